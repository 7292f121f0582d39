# The Debian package: `cpack -G DEB` in a release build gives
# external-browser-helper_<version>_<arch>.deb with the "helper" component only (the tools stay
# out), Depends computed by dpkg-shlibdeps, stripped binaries, and beside it
# external-browser-helper-dbgsym_<version>_<arch>.ddeb with their debug information under
# /usr/lib/debug/.build-id/. Two builds of one source give the same bits: the archives' dates are
# the build's date (cmake/SourceDate.cmake), the modes are fixed, the paths mapped
# (cmake/ProjectOptions.cmake).

set(CPACK_PACKAGE_NAME ${EBH_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "the ExternalBrowserHelper authors")
set(CPACK_PACKAGE_CONTACT "${EBH_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${EBH_PACKAGE_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "single sign-on in the default browser for a VPN agent")
# The extended description: lines under 80 columns; "." alone is an empty line.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "ExternalBrowserHelper lets a VPN agent complete a single sign-on login in\n"
  "the user's own default browser. The agent starts it in the user's desktop\n"
  "session with the port of its local JSON IPC channel. The helper serves HTTP\n"
  "on 127.0.0.1:29786 and [::1]:29786, opens the browser on the login URL the\n"
  "agent sends, captures the sign-on token when the identity provider sends\n"
  "the browser back, redirects the browser to the return URL when that is\n"
  "safe, and hands the token to the agent.\n"
  ".\n"
  "The helper is installed in /usr/libexec/external-browser-helper: it is\n"
  "started by the agent, not by people.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# CPackDeb strips the binaries itself when it splits off their debug information.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_GENERATOR DEB)
# Only the helper's component goes into the package.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};helper;/")
# Folders as Debian has them (0755), whatever the umask of the build.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${EBH_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The browser openers the helper tries when BROWSER is unset: xdg-open, then sensible-browser.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, sensible-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Read by cpack before it packages: the build's date for every date in the archives, and a
# package without its Depends is an error. The modes of the staged files are fixed before the
# archives are made; after, each package is made again by dpkg-deb with fixed modes (cpack's own
# ar members follow the umask) and the helper's is checked for its Depends.
configure_file(${PROJECT_SOURCE_DIR}/packaging/CPackOptions.cmake.in
               ${PROJECT_BINARY_DIR}/CPackOptions.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackOptions.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/FixModes.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/FinishPackage.cmake)

include(CPack)
