# The zip that `cpack -G ZIP` makes, unpacked and used as a user would (package_test.sh).
if(TARGET Brisel64)
  add_test(NAME windows_package
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
            ${PROJECT_VERSION})
  # Its first run makes its own Wine prefix, which takes a while on a busy machine.
  set_tests_properties(windows_package PROPERTIES TIMEOUT 600 LABELS package)
endif()
