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
# The licence texts come from the dependency folder that scripts/setup-windows.sh built. The
# files carry a fixed time stamp, so the same build gives the same zip.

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

set(_stage ${PROJECT_BINARY_DIR}/release/${EBH_WINDOWS_ZIP_NAME})
set(_zip ${PROJECT_BINARY_DIR}/${EBH_WINDOWS_ZIP_NAME}.zip)
add_custom_command(
  OUTPUT ${_zip}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_stage}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_stage}/licenses
  COMMAND ${CMAKE_STRIP} --strip-all -o ${_stage}/ExternalBrowserHelper.exe
          $<TARGET_FILE:ExternalBrowserHelper>
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/LICENSE ${_stage}/LICENSE
  COMMAND ${CMAKE_COMMAND} -E copy ${_license_files} ${_stage}/licenses/
  COMMAND ${CMAKE_COMMAND} -E rm -f ${_zip}
  COMMAND ${CMAKE_COMMAND} -E chdir ${_stage} ${CMAKE_COMMAND} -E tar cf ${_zip} --format=zip
          "--mtime=2026-12-23 12:00:00 UTC" -- ExternalBrowserHelper.exe LICENSE licenses
  DEPENDS ExternalBrowserHelper ${PROJECT_SOURCE_DIR}/LICENSE ${_license_files}
  COMMENT "Windows release zip ${EBH_WINDOWS_ZIP_NAME}.zip"
  VERBATIM)
# Part of every Windows build: the zip is what the release publishes, and a test checks it.
add_custom_target(windows_zip ALL DEPENDS ${_zip})
