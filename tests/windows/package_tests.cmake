# The Windows package, and brisel-mcp.exe under the MCP SDK client. Both start analyser-sim.exe,
# so they share a Wine prefix of their own (named pipes are per prefix) and take turns on it.
if(NOT TARGET Brisel64)
  return()
endif()
set(alone_prefix ${CMAKE_CURRENT_BINARY_DIR}/wine-prefix-alone)
add_test(NAME windows_alone_prefix COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package_prefix.sh ${alone_prefix})
set_tests_properties(windows_alone_prefix PROPERTIES TIMEOUT 600 FIXTURES_SETUP wine_prefix_alone
  RESOURCE_LOCK wine_prefix_alone)

# The zip that `cpack -G ZIP` makes, unpacked and used as a user would (package_test.sh).
add_test(NAME windows_package
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
          ${PROJECT_VERSION})
set_tests_properties(windows_package PROPERTIES TIMEOUT 300 LABELS package RESOURCE_LOCK wine_prefix_alone
  FIXTURES_REQUIRED wine_prefix_alone ENVIRONMENT "WINEPREFIX=${alone_prefix}")

# The installer that `cpack -G NSIS` makes, signed with a certificate made for the run, in a
# Wine prefix of its own made afresh (installer_test.sh).
find_program(BRISEL_MAKENSIS makensis)
find_program(BRISEL_OSSLSIGNCODE osslsigncode)
if(BRISEL_MAKENSIS AND BRISEL_OSSLSIGNCODE)
  add_test(NAME windows_installer
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/installer_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
            ${PROJECT_VERSION})
  set_tests_properties(windows_installer PROPERTIES TIMEOUT 600 LABELS package)
else()
  message(STATUS "The installer's test not registered: makensis or osslsigncode was not found "
    "(scripts/install-deps.sh --windows installs them)")
endif()

find_program(BRISEL_NODE node)
if(NOT BRISEL_NODE)
  message(STATUS "brisel-mcp.exe under the MCP SDK client not registered: node was not found")
  return()
endif()
add_test(NAME windows_mcp_interop COMMAND ${BRISEL_NODE} ${PROJECT_SOURCE_DIR}/tests/interop/interop_windows.mjs)
set_tests_properties(windows_mcp_interop PROPERTIES
  LABELS interop
  SKIP_RETURN_CODE 77
  TIMEOUT 300
  RESOURCE_LOCK wine_prefix_alone
  FIXTURES_REQUIRED wine_prefix_alone
  ENVIRONMENT "BRISEL_MCP=$<TARGET_FILE:brisel-mcp>;ANALYSER_SIM=$<TARGET_FILE:analyser-sim>;WINE_RUN=${PROJECT_SOURCE_DIR}/cmake/wine-run.sh;SAMPLE=${PROJECT_SOURCE_DIR}/sim/samples/i2c-sensor-bus.capture.json;WINEPREFIX=${alone_prefix}")

# brisel-mcp.exe --http under the v1 and v2 SDK clients, and over TLS with a certificate made
# for the run: the Linux scripts, which run the Windows programs under Wine given WINE_RUN.
foreach(script http_v1 http_v2 http_tls)
  add_test(NAME windows_mcp_${script} COMMAND ${BRISEL_NODE} ${PROJECT_SOURCE_DIR}/tests/interop/${script}.mjs)
  set_tests_properties(windows_mcp_${script} PROPERTIES
    LABELS interop
    SKIP_RETURN_CODE 77
    TIMEOUT 300
    RESOURCE_LOCK wine_prefix_alone
    FIXTURES_REQUIRED wine_prefix_alone
    ENVIRONMENT "BRISEL_MCP=$<TARGET_FILE:brisel-mcp>;ANALYSER_SIM=$<TARGET_FILE:analyser-sim>;BRISEL_LIBRARY_FILE=$<TARGET_FILE:Brisel64>;WINE_RUN=${PROJECT_SOURCE_DIR}/cmake/wine-run.sh;WINEPREFIX=${alone_prefix}")
endforeach()
