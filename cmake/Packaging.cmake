# The Debian package: `cpack -G DEB` in a release build gives
# external-browser-helper_<version>_<arch>.deb with the "helper" component only (the tools stay
# out), Depends computed by dpkg-shlibdeps, and stripped binaries.

set(CPACK_PACKAGE_NAME ${EBH_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "the ExternalBrowserHelper authors")
set(CPACK_PACKAGE_CONTACT "${EBH_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "single sign-on in the default browser for a VPN agent")
# The extended description: lines under 80 columns; "." alone is an empty line.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "ExternalBrowserHelper lets a VPN agent complete a single sign-on login in\n"
  "the user's own default browser. The agent starts it in the user's desktop\n"
  "session with the port of its local JSON IPC channel. The helper serves HTTP\n"
  "on 127.0.0.1:29786, opens the browser on the login URL the agent sends,\n"
  "captures the sign-on token when the identity provider sends the browser\n"
  "back, redirects the browser to the return URL when that is safe, and hands\n"
  "the token to the agent.\n"
  ".\n"
  "The helper is installed in /usr/libexec/external-browser-helper: it is\n"
  "started by the agent, not by people.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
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
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
