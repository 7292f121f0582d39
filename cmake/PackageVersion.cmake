# The version of the Debian package, EBH_PACKAGE_VERSION: the project's version and the release.
#
# The Debian release the package is built for goes into its version (1.0.0~deb12, 1.0.0~deb13),
# so that the packages of two releases can stand in one archive: each depends on its release's
# libraries. Read from the build machine's /etc/os-release; empty where that is no numbered
# Debian release.
set(_suffix "")
if(EXISTS /etc/os-release)
  file(STRINGS /etc/os-release _os_id REGEX "^ID=")
  file(STRINGS /etc/os-release _os_version REGEX "^VERSION_ID=")
  if(_os_id STREQUAL "ID=debian" AND _os_version MATCHES "^VERSION_ID=\"?([0-9]+)")
    set(_suffix "~deb${CMAKE_MATCH_1}")
  endif()
endif()
set(EBH_PACKAGE_VERSION_SUFFIX "${_suffix}" CACHE STRING
    "Appended to the project version in the Debian package (~deb12 on Debian 12)")
set(EBH_PACKAGE_VERSION "${PROJECT_VERSION}${EBH_PACKAGE_VERSION_SUFFIX}")
