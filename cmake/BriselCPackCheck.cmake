# Read by cpack before each generator (CPACK_PROJECT_CONFIG_FILE). Debian packages keep the
# library in the multiarch directory, which GNUInstallDirs chooses only for the prefix /usr.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_BRISEL_LIBDIR MATCHES "^lib/[^/]+-[^/]+$")
  message(FATAL_ERROR "Debian packages need the multiarch library directory, but this tree installs "
                      "into ${CPACK_BRISEL_LIBDIR}: configure it with -DCMAKE_INSTALL_PREFIX=/usr")
endif()
