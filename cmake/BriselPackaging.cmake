# `cpack -G DEB`: four Debian packages, split as Debian splits a library and its programs.
#   libbrisel64-2    the shared library, in the multiarch directory, with shlibs and ldconfig
#   libbrisel64-dev  the header, the .so link, the CMake package, pkg-config, the C example
#   brisel           brisel and brisel-mcp, their man pages, the bash completion
#   brisel-sim       analyser-sim, its man page and sample captures
# Each Depends line comes from dpkg-shlibdeps, and from the shlibs file for the library, never by
# hand. Build the packages from a tree configured with -DCMAKE_INSTALL_PREFIX=/usr, for which
# GNUInstallDirs picks the multiarch library directory.
# A release sets the maintainer at configure time. The default's host is under .invalid, a name
# reserved never to resolve: a well-formed address, as Debian requires, that cannot be taken for
# anybody's real one.
set(BRISEL_DEB_MAINTAINER "Brisel developers <brisel@maintainer.invalid>" CACHE STRING
    "Maintainer field of the Debian packages, as \"Name <address>\"")
set(BRISEL_DEB_DISTRIBUTION "bookworm" CACHE STRING "Distribution named in the packages' changelog")

set(CPACK_PACKAGE_NAME brisel)
set(CPACK_PACKAGE_VENDOR "Brisel developers")
set(CPACK_PACKAGE_CONTACT "${BRISEL_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BRISEL_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds Brisel64 among the packages being built through this directory.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Built here, not by Debian from a source package: a Debian revision of 1, so the changelog is
# changelog.Debian.gz as for any packaged upstream release.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(BRISEL_DEB_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
# Debug information stays in the build tree; the packages ship what runs.
set(CPACK_STRIP_FILES ON)
# Only the four packages: an install rule without a component (the Python package's, or sim/'s
# own rule for analyser-sim) is for `cmake --install` alone.
set(CPACK_COMPONENTS_ALL lib dev programs sim)

set(soversion ${PROJECT_VERSION_MAJOR})
set(lib_package libbrisel64-${soversion})
set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${lib_package})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libbrisel64-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME brisel)
set(CPACK_DEBIAN_SIM_PACKAGE_NAME brisel-sim)
# Packages of one build go together; the programs load the library at run time, so
# dpkg-shlibdeps cannot see that dependency.
set(exact "(= ${BRISEL_DEB_VERSION})")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${lib_package} ${exact}")
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS "${lib_package} ${exact}")
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_RECOMMENDS "bash-completion")
set(CPACK_DEBIAN_SIM_PACKAGE_SUGGESTS "brisel")

# Each package's synopsis, then its description in lines that fit 80 columns.
set(CPACK_COMPONENT_LIB_DESCRIPTION "client library for driving a signal-analysis application
Brisel64 holds one connection over a local socket to a running signal-analysis
application (a logic analyser that decodes bus traffic into reports and also
runs an exerciser) and exports eight C functions that send it commands and read
its replies.")
set(CPACK_COMPONENT_DEV_DESCRIPTION "client library for driving a signal-analysis application - development files
The C header brisel/brisel.h, the unversioned link to Brisel64, its CMake
package (Brisel::Brisel64), its pkg-config file (brisel) and a complete example
program in C.")
set(CPACK_COMPONENT_PROGRAMS_DESCRIPTION "drive a running signal-analysis application from scripts and AI agents
brisel offers the application's operations as subcommands that print
tab-separated results; brisel-mcp serves them to an AI agent over the Model
Context Protocol.")
set(CPACK_COMPONENT_SIM_DESCRIPTION "stand-in for the signal-analysis application that brisel drives
analyser-sim plays the application on its local socket, with real state and
faults on demand, so that brisel, brisel-mcp and programs using Brisel64 can be
tried and tested without it. Sample captures are in
/usr/share/brisel-sim/samples.")

# What every Debian package carries: /usr/share/doc/<package>/copyright and changelog.Debian.gz.
# Only the packages install them (EXCLUDE_FROM_ALL), not a plain `cmake --install`.
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(debian_dir ${PROJECT_BINARY_DIR}/debian)
foreach(component lib dev programs sim)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(BRISEL_DEB_PACKAGE ${package})
  set(BRISEL_DEB_DATE "${changelog_date}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${debian_dir}/${package}/changelog @ONLY)
  # gzip -n leaves name and time out of the header, so the bytes follow the text alone.
  execute_process(COMMAND gzip -9nf ${debian_dir}/${package}/changelog RESULT_VARIABLE gzip_failed)
  if(gzip_failed)
    message(FATAL_ERROR "gzip failed on ${debian_dir}/${package}/changelog")
  endif()
  file(RENAME ${debian_dir}/${package}/changelog.gz ${debian_dir}/${package}/changelog.Debian.gz)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${debian_dir}/${package}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# The library's package tells dpkg-shlibdeps which package provides it, and has ldconfig run
# after the library is installed or removed, by a trigger; the maintainer scripts that CPack
# writes for the same purpose are taken out once the packages are built.
file(WRITE ${debian_dir}/${lib_package}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${debian_dir}/${lib_package}/triggers)
# CPack hands its scripts only variables named CPACK_*.
set(CPACK_BRISEL_LIB_PACKAGE ${lib_package})
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/BriselDebPostBuild.cmake)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_BRISEL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/BriselCPackCheck.cmake)
include(CPack)
