// Whole-process scenarios of the client library, run as child processes by the tests.
#pragma once

namespace brisel::testing {

/// Runs the named scenario in this (fresh) process; 0 when it went as expected.
int run_client_scenario(const char* name, int argc, char** argv);

}  // namespace brisel::testing
