# Run by ctest after the tests (CTestCustom.cmake): a skipped test shows only as "Skipped" in
# ctest's summary, so one line says why the interop tests skip and what to run.
if(NOT EXISTS "${INTEROP_DIR}/node_modules")
  message(NOTICE "The MCP interop tests skip until their SDK clients are installed: run `npm ci` in ${INTEROP_DIR}")
endif()
