# What `cmake --install` lays out beside the programs and the library: the CMake package
# (Brisel::Brisel64), the pkg-config file, the C example, man pages and the bash completion of
# brisel. Every file belongs to one component, and each component is one Debian package
# (BriselPackaging.cmake): lib (the shared library), dev (what building against it needs),
# programs (brisel, brisel-mcp) and sim (the stand-in and its samples).
include(CMakePackageConfigHelpers)

# CMake package. The exported target carries the header's include directory; its private
# dependencies (Qt, the frame code) stay inside the shared library.
set(BRISEL_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Brisel)
install(EXPORT BriselTargets
  NAMESPACE Brisel::
  FILE BriselTargets.cmake
  DESTINATION ${BRISEL_CMAKE_PACKAGE_DIR}
  COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/BriselConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/BriselConfig.cmake
  INSTALL_DESTINATION ${BRISEL_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/BriselConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/cmake/BriselConfig.cmake
  ${PROJECT_BINARY_DIR}/cmake/BriselConfigVersion.cmake
  DESTINATION ${BRISEL_CMAKE_PACKAGE_DIR}
  COMPONENT dev)

# pkg-config file, named after the project as the CMake package is. Its prefix is found from
# the file's own place, because `cmake --install --prefix` chooses the prefix after configure.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  message(FATAL_ERROR "brisel.pc needs CMAKE_INSTALL_LIBDIR relative to the prefix, not ${CMAKE_INSTALL_LIBDIR}")
endif()
file(RELATIVE_PATH BRISEL_PC_PREFIX_FROM_PCFILEDIR "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file(${CMAKE_CURRENT_LIST_DIR}/brisel.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/brisel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/brisel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The C example: a project of its own, built against the installed package.
set(BRISEL_EXAMPLES_DIR ${CMAKE_INSTALL_DATADIR}/doc/libbrisel64-dev/examples)
install(FILES ${PROJECT_SOURCE_DIR}/examples/c/CMakeLists.txt ${PROJECT_SOURCE_DIR}/examples/c/brisel_idn.c
  DESTINATION ${BRISEL_EXAMPLES_DIR} COMPONENT dev)

# The sample captures the stand-in opens; sim/ installs the program into the same component.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/sim/samples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/brisel-sim/samples
  COMPONENT sim FILES_MATCHING PATTERN "*.capture.json")

# Man pages from the programs' own --help and --version, which load neither the client library
# nor anything of the application, with the sections --help cannot give from man/. AUTO
# generates them where help2man is installed, except in sanitizer trees, whose instrumented
# programs have nothing to add to a man page.
set(BRISEL_MAN_PAGES AUTO CACHE STRING "Generate man pages with help2man: AUTO, ON or OFF")
set_property(CACHE BRISEL_MAN_PAGES PROPERTY STRINGS AUTO ON OFF)
find_program(HELP2MAN_EXECUTABLE help2man)
find_program(GZIP_EXECUTABLE gzip)
set(BRISEL_HAVE_MAN_PAGES OFF)
if(BRISEL_MAN_PAGES STREQUAL "AUTO")
  if(HELP2MAN_EXECUTABLE AND GZIP_EXECUTABLE AND NOT BRISEL_SANITIZE)
    set(BRISEL_HAVE_MAN_PAGES ON)
  elseif(NOT BRISEL_SANITIZE)
    message(STATUS "help2man or gzip not found: no man pages (Debian packages help2man, gzip)")
  endif()
elseif(BRISEL_MAN_PAGES)
  if(NOT HELP2MAN_EXECUTABLE OR NOT GZIP_EXECUTABLE)
    message(FATAL_ERROR "BRISEL_MAN_PAGES is ON but help2man or gzip was not found (Debian packages help2man, gzip)")
  endif()
  set(BRISEL_HAVE_MAN_PAGES ON)
endif()

# Bash completion of brisel, and the man page's section on subcommands, generated from its
# --help so that subcommands, options and their values cannot drift from the program.
set(BRISEL_COMPLETION ${PROJECT_BINARY_DIR}/completion/brisel)
set(BRISEL_MAN_SUBCOMMANDS ${PROJECT_BINARY_DIR}/man/brisel-subcommands.h2m)
# In sanitizer trees a leak report from this build step would fail the build; the tests are
# where leaks are looked for.
set(from_help_env)
if(BRISEL_SANITIZE)
  set(from_help_env ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0)
endif()
add_custom_command(OUTPUT ${BRISEL_COMPLETION} ${BRISEL_MAN_SUBCOMMANDS}
  COMMAND ${from_help_env} ${CMAKE_COMMAND} -DBRISEL=$<TARGET_FILE:brisel> -DOUTPUT=${BRISEL_COMPLETION}
          -DMAN_INCLUDE=${BRISEL_MAN_SUBCOMMANDS} -P ${CMAKE_CURRENT_LIST_DIR}/BriselFromHelp.cmake
  DEPENDS brisel ${CMAKE_CURRENT_LIST_DIR}/BriselFromHelp.cmake
  COMMENT "Generating the bash completion of brisel and its man page's subcommand section"
  VERBATIM)
add_custom_target(brisel_completion ALL DEPENDS ${BRISEL_COMPLETION})
install(FILES ${BRISEL_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  COMPONENT programs)

if(BRISEL_HAVE_MAN_PAGES)
  set(man_dir ${PROJECT_BINARY_DIR}/man)
  file(MAKE_DIRECTORY ${man_dir})
  set(man_pages)
  foreach(entry
      "brisel|programs|drive a running signal-analysis application from the shell"
      "brisel-mcp|programs|serve a running signal-analysis application over the Model Context Protocol"
      "analyser-sim|sim|stand-in for the signal-analysis application, for tests and demonstrations")
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 program)
    list(GET parts 1 component)
    list(GET parts 2 name)
    set(includes)
    set(include_files)
    if(EXISTS ${PROJECT_SOURCE_DIR}/man/${program}.h2m)
      list(APPEND includes --include ${PROJECT_SOURCE_DIR}/man/${program}.h2m)
      list(APPEND include_files ${PROJECT_SOURCE_DIR}/man/${program}.h2m)
    endif()
    if(program STREQUAL "brisel")
      list(APPEND includes --include ${BRISEL_MAN_SUBCOMMANDS})
      list(APPEND include_files ${BRISEL_MAN_SUBCOMMANDS})
    endif()
    # The stand-in has no --version of its own.
    set(version)
    if(program STREQUAL "analyser-sim")
      set(version "--version-string=${PROJECT_VERSION}")
    endif()
    # Compressed as Debian ships them: -n keeps the name and time out, so the bytes depend on
    # the text alone.
    add_custom_command(OUTPUT ${man_dir}/${program}.1 ${man_dir}/${program}.1.gz
      COMMAND ${HELP2MAN_EXECUTABLE} --no-info --no-discard-stderr --section 1 --name ${name} ${version}
              ${includes} --output ${man_dir}/${program}.1 $<TARGET_FILE:${program}>
      COMMAND ${GZIP_EXECUTABLE} -9nf --keep ${man_dir}/${program}.1
      DEPENDS ${program} ${include_files}
      COMMENT "Generating the man page of ${program}"
      VERBATIM)
    list(APPEND man_pages ${man_dir}/${program}.1.gz)
    install(FILES ${man_dir}/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  endforeach()
  add_custom_target(brisel_man_pages ALL DEPENDS ${man_pages})
endif()
