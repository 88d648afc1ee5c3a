# `cpack -G DEB`: one Debian package of everything `cmake --install` lays out. Its Depends
# line is computed by dpkg-shlibdeps from the installed binaries, never written by hand.
set(CPACK_PACKAGE_NAME brisel)
set(CPACK_PACKAGE_VENDOR "Brisel developers")
set(CPACK_PACKAGE_CONTACT "Brisel developers <brisel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "drive a running signal-analysis application from scripts and AI agents")
set(CPACK_PACKAGE_DESCRIPTION
  "The client library Brisel64 with its C header, CMake package and pkg-config file; the\
 command-line tool brisel; the Model Context Protocol server brisel-mcp; and analyser-sim,\
 a stand-in for the application.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Debug information stays in the build tree; the package ships what runs.
set(CPACK_STRIP_FILES ON)
include(CPack)
