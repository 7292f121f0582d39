# The Windows release artefact, beside the Debian package: every Windows build (target
# windows_zip) makes <dir>/ExternalBrowserHelper-<version>-windows-x86_64.zip with
#
#   ExternalBrowserHelper.exe                  stripped; statically linked, needs no DLL beside it
#   LICENSE                                    this project's licence
#   licenses/OpenSSL-LICENSE.txt               the libraries linked into the executable
#   licenses/ICU-LICENSE.txt
#   licenses/mingw-w64-runtime-and-winpthreads.txt
#   licenses/gcc-runtime-library-exception.txt
#
# and beside it <dir>/ExternalBrowserHelper-<version>-windows-x86_64-unstripped.exe, the exe
# before strip, for turning crash lines into source lines.
#
# The licence texts come from the dependency folder that scripts/setup-windows.sh built.
#
# The same sources give the same exe and zip, byte for byte, wherever they are checked out and
# whenever they are built:
#   - the time of the release is the tree's build date (SOURCE_DATE_EPOCH, EBH_RELEASE_DATE or the
#     last commit, see cmake/SourceDate.cmake); it is the exe's PE time stamp (the linker and strip
#     read SOURCE_DATE_EPOCH) and the time of every file in the zip;
#   - the source and build folders are mapped out of every path the compiler writes (assertion
#     texts, debug information).
# The helper also carries a version resource (cmake/windows/VersionInfo.rc.in).

# --- The time of the release ---------------------------------------------------------------------
# The one build date of the tree (cmake/SourceDate.cmake), the same as the Debian package's.
message(STATUS "Windows release time: ${EBH_SOURCE_DATE_EPOCH} (seconds since 1970, UTC)")
set(_epoch ${EBH_SOURCE_DATE_EPOCH})
# The linker and strip both write the PE time stamp: the current time unless SOURCE_DATE_EPOCH
# is set in their environment.
set(_with_epoch ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${_epoch})
set_property(TARGET ExternalBrowserHelper PROPERTY CXX_LINKER_LAUNCHER ${_with_epoch})

# --- Paths ----------------------------------------------------------------------------------------
# The build folder first: GCC takes the map given last that matches, and the build folder may lie
# inside the source folder.
set(_prefix_maps
  "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=;-ffile-prefix-map=${PROJECT_BINARY_DIR}/=>")
target_compile_options(project_options INTERFACE ${_prefix_maps})
# Boost's compiled parts are built in the build folder from sources of their own
# (cmake/windows/boost), without the project's options.
foreach(_boost_part ebh_boost_json ebh_boost_url)
  if(TARGET ${_boost_part})
    target_compile_options(${_boost_part} PRIVATE ${_prefix_maps})
  endif()
endforeach()

# --- Size ----------------------------------------------------------------------------------------
# Each function and object in a section of its own (the libraries of the dependency folder are
# built the same way), so that the helper's link leaves out what nothing calls: most of
# OpenSSL's algorithms, and of Boost and the C++ library.
target_compile_options(project_options INTERFACE
  "$<$<COMPILE_LANGUAGE:C,CXX>:-ffunction-sections;-fdata-sections>")
target_link_options(ExternalBrowserHelper PRIVATE LINKER:--gc-sections)

# --- The version resource -------------------------------------------------------------------------
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE EBH_RC_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
if(NOT EBH_RC_COPYRIGHT MATCHES "^Copyright [0-9]+(-[0-9]+)? (.+)$")
  message(FATAL_ERROR "LICENSE has no line 'Copyright <year> <holder>'")
endif()
set(EBH_RC_COMPANY "${CMAKE_MATCH_2}")
set(EBH_RC_PRODUCT "Tesmaro External Web Browser Helper")
set(_tweak 0)
if(PROJECT_VERSION_TWEAK)
  set(_tweak ${PROJECT_VERSION_TWEAK})
endif()
set(EBH_RC_VERSION_COMMAS
    "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},${_tweak}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/VersionInfo.rc.in
               ${PROJECT_BINARY_DIR}/generated/VersionInfo.rc @ONLY)
target_sources(ExternalBrowserHelper PRIVATE ${PROJECT_BINARY_DIR}/generated/VersionInfo.rc)

# --- The zip --------------------------------------------------------------------------------------
set(_licenses ${EBH_WINDOWS_DEPS}/licenses)
set(_license_files
    ${_licenses}/OpenSSL-LICENSE.txt
    ${_licenses}/ICU-LICENSE.txt
    ${_licenses}/mingw-w64-runtime-and-winpthreads.txt
    ${_licenses}/gcc-runtime-library-exception.txt)
foreach(_file ${_license_files})
  if(NOT EXISTS ${_file})
    message(FATAL_ERROR "Licence notice ${_file} is missing: run scripts/setup-windows.sh")
  endif()
endforeach()

set(_zip_licenses)
foreach(_file ${_license_files})
  get_filename_component(_name ${_file} NAME)
  list(APPEND _zip_licenses licenses/${_name})
endforeach()
list(SORT _zip_licenses)

# The zip is written by a script of its own: cmake -E tar records each file's access and change
# times and owner, which differ from one checkout to the next.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_stage ${PROJECT_BINARY_DIR}/release/${EBH_WINDOWS_ZIP_NAME})
set(_zip ${PROJECT_BINARY_DIR}/${EBH_WINDOWS_ZIP_NAME}.zip)
# The same exe with its symbols and line tables, published beside the zip: it turns the module
# offsets of a crash line into source lines (docs/troubleshooting.md).
set(_unstripped ${PROJECT_BINARY_DIR}/${EBH_WINDOWS_ZIP_NAME}-unstripped.exe)
add_custom_command(
  OUTPUT ${_zip} ${_unstripped}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_stage}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_stage}/licenses
  COMMAND ${_with_epoch} ${CMAKE_STRIP} --strip-all -o ${_stage}/ExternalBrowserHelper.exe
          $<TARGET_FILE:ExternalBrowserHelper>
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:ExternalBrowserHelper> ${_unstripped}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/LICENSE ${_stage}/LICENSE
  COMMAND ${CMAKE_COMMAND} -E copy ${_license_files} ${_stage}/licenses/
  # Every file named, in a fixed order (a folder would be read in the file system's order).
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/windows/release_zip.py ${_zip} ${_epoch}
          ${_stage} ExternalBrowserHelper.exe LICENSE ${_zip_licenses}
  DEPENDS ExternalBrowserHelper ${PROJECT_SOURCE_DIR}/LICENSE ${_license_files}
          ${PROJECT_SOURCE_DIR}/cmake/windows/release_zip.py
  COMMENT "Windows release zip ${EBH_WINDOWS_ZIP_NAME}.zip"
  VERBATIM)
# Part of every Windows build: the zip is what the release publishes, and a test checks it.
add_custom_target(windows_zip ALL DEPENDS ${_zip})
