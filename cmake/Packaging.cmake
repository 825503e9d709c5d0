# The Debian package, built by `cpack -G DEB` in the build directory
# (`make package`). It holds what cmake/Install.cmake installs, under /usr,
# and depends on whatever the executable links against.

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "quillet")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Brightforge")
set(CPACK_PACKAGE_CONTACT "Brightforge <quillet@example.org>")
set(CPACK_PACKAGE_HOMEPAGE_URL "${PROJECT_HOMEPAGE_URL}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "plain-text editor that writes exactly the bytes you choose")
set(CPACK_PACKAGE_DESCRIPTION
"Quillet is a small Qt plain-text editor. Its Open and Save dialogs carry an
Encoding drop-down offering ASCII, UNICODE (UTF-16 little-endian) and UTF8;
the entry chosen there, not a guess from the file's content, decides how the
bytes are read and written. UTF-8 is decoded strictly: invalid bytes are
reported, never quietly replaced.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Brightforge <quillet@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION "editors")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PROJECT_HOMEPAGE_URL}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")

include(CPack)
