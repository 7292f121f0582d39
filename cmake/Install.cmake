# Where things go on `cmake --install` (and in the Debian package, which is made from the
# "helper" component only).
#
#   <libexecdir>/external-browser-helper/ExternalBrowserHelper   started by the agent, not by people
#   <mandir>/man1/ExternalBrowserHelper.1.gz
#   <datadir>/doc/external-browser-helper/{README.md,changelog.gz,copyright}
#   <datadir>/doc/external-browser-helper/docs/<the integrator's documents>.md
#   <bindir>/{agent-sim,http-echo-server,mock-idp}                component "tools"

# GNUInstallDirs would name the documentation folder after the project; Debian names it after
# the package.
set(CMAKE_INSTALL_DOCDIR "share/doc/external-browser-helper" CACHE PATH "Documentation (DOCDIR)")
include(GNUInstallDirs)

set(EBH_PACKAGE_NAME "external-browser-helper")
set(EBH_PACKAGE_MAINTAINER "ExternalBrowserHelper authors <maintainers@external-browser-helper.org>"
    CACHE STRING "Maintainer named in the Debian changelog and package")
# Programs 0755, documents 0644, whatever the umask of the build (the linker makes the program
# with the umask's bits).
set(_program_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                  WORLD_EXECUTE)
set(_document_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${_program_mode})

install(TARGETS ExternalBrowserHelper
        RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/${EBH_PACKAGE_NAME}
        PERMISSIONS ${_program_mode} COMPONENT helper)
install(TARGETS agent-sim http-echo-server mock-idp
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} PERMISSIONS ${_program_mode} COMPONENT tools)

# Compressed documents, as Debian ships them: gzip -9n (no name or time stamp in the file).
find_program(GZIP_PROGRAM gzip REQUIRED)
set(_docs ${PROJECT_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${_docs}/changelog @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/ExternalBrowserHelper.1.in ${_docs}/ExternalBrowserHelper.1 @ONLY)
set(_gz)
foreach(_file ${_docs}/changelog ${_docs}/ExternalBrowserHelper.1)
  get_filename_component(_name ${_file} NAME)
  add_custom_command(OUTPUT ${_docs}/${_name}.gz
                     COMMAND ${GZIP_PROGRAM} -9n -c ${_file} > ${_docs}/${_name}.gz
                     DEPENDS ${_file} VERBATIM)
  list(APPEND _gz ${_docs}/${_name}.gz)
endforeach()

# The README and the integrator's documents, as in the source tree (README.md beside docs/), so
# that their links work where they are installed; a link to a file that is not installed becomes
# plain text naming it in the source tree. Not compressed: a compressed target breaks the links.
set(EBH_INSTALLED_DOCS agent-protocol.md identity-provider.md deployment.md troubleshooting.md
                       behaviour.md)
set(_installed README.md)
foreach(_doc ${EBH_INSTALLED_DOCS})
  list(APPEND _installed docs/${_doc})
endforeach()
set(_linked)
foreach(_doc ${_installed})
  add_custom_command(OUTPUT ${_docs}/doc/${_doc}
                     COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/${_doc}
                             -DOUTPUT=${_docs}/doc/${_doc} -DNAME=${_doc} "-DINSTALLED=${_installed}"
                             -P ${PROJECT_SOURCE_DIR}/cmake/InstalledDocument.cmake
                     DEPENDS ${PROJECT_SOURCE_DIR}/${_doc} ${PROJECT_SOURCE_DIR}/cmake/InstalledDocument.cmake
                     VERBATIM)
  list(APPEND _linked ${_docs}/doc/${_doc})
endforeach()
# The documents as they are installed: the compressed manual page and changelog, and the README
# and the integrator's documents with their links to files left out made plain text.
add_custom_target(installed_docs ALL DEPENDS ${_gz} ${_linked})

install(FILES ${_docs}/ExternalBrowserHelper.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 PERMISSIONS ${_document_mode} COMPONENT helper)
install(FILES ${_docs}/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/copyright ${_docs}/doc/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} PERMISSIONS ${_document_mode} COMPONENT helper)
install(DIRECTORY ${_docs}/doc/docs DESTINATION ${CMAKE_INSTALL_DOCDIR}
        FILE_PERMISSIONS ${_document_mode} DIRECTORY_PERMISSIONS ${_program_mode} COMPONENT helper)
