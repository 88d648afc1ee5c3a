# Session::command against analyser-sim beside the raw client-library round trip. It runs
# analyser-sim with the tests' support library, so it is built only with the tests.
if(BRISEL_BUILD_TESTS)
  add_executable(bench_session_command ${CMAKE_CURRENT_LIST_DIR}/session_command_bench.cpp)
  target_link_libraries(bench_session_command PRIVATE brisel_core brisel_test_support benchmark::benchmark)
  add_dependencies(bench_session_command Brisel64 analyser-sim)
endif()

# UTF-8 validation over an export-sized text.
add_executable(bench_text ${CMAKE_CURRENT_LIST_DIR}/text_bench.cpp)
target_link_libraries(bench_text PRIVATE brisel_core benchmark::benchmark)
