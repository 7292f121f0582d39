# Where things go on `cmake --install` (and in the Debian package, which is made from the
# "helper" component only).
#
#   <libexecdir>/external-browser-helper/ExternalBrowserHelper   started by the agent, not by people
#   <mandir>/man1/ExternalBrowserHelper.1.gz
#   <datadir>/doc/external-browser-helper/{README.md.gz,changelog.gz,copyright}
#   <bindir>/{agent-sim,http-echo-server,mock-idp}                component "tools"

# GNUInstallDirs would name the documentation folder after the project; Debian names it after
# the package.
set(CMAKE_INSTALL_DOCDIR "share/doc/external-browser-helper" CACHE PATH "Documentation (DOCDIR)")
include(GNUInstallDirs)

set(EBH_PACKAGE_NAME "external-browser-helper")
set(EBH_PACKAGE_MAINTAINER "ExternalBrowserHelper authors <maintainers@external-browser-helper.org>"
    CACHE STRING "Maintainer named in the Debian changelog and package")
# The release date of this version, for the Debian changelog (RFC 5322 date). A fixed text keeps
# the package reproducible.
set(EBH_RELEASE_DATE "Wed, 23 Dec 2026 12:00:00 +0000" CACHE STRING "Release date of this version")

install(TARGETS ExternalBrowserHelper
        RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/${EBH_PACKAGE_NAME} COMPONENT helper)
install(TARGETS agent-sim http-echo-server mock-idp
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)

# Compressed documents, as Debian ships them: gzip -9n (no name or time stamp in the file).
find_program(GZIP_PROGRAM gzip REQUIRED)
set(_docs ${PROJECT_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${_docs}/changelog @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/ExternalBrowserHelper.1.in ${_docs}/ExternalBrowserHelper.1 @ONLY)
set(_gz)
foreach(_file ${_docs}/changelog ${_docs}/ExternalBrowserHelper.1 ${PROJECT_SOURCE_DIR}/README.md)
  get_filename_component(_name ${_file} NAME)
  add_custom_command(OUTPUT ${_docs}/${_name}.gz
                     COMMAND ${GZIP_PROGRAM} -9n -c ${_file} > ${_docs}/${_name}.gz
                     DEPENDS ${_file} VERBATIM)
  list(APPEND _gz ${_docs}/${_name}.gz)
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${_gz})

install(FILES ${_docs}/ExternalBrowserHelper.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT helper)
install(FILES ${_docs}/README.md.gz ${_docs}/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT helper)
