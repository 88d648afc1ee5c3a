// Whole-process scenarios of the client library, run as child processes by the tests.
#pragma once

namespace brisel::testing {

/// Exit status of a scenario whose condition did not arise in this run (a race it cannot force).
inline constexpr int NOT_READY_UNSEEN = 3;

/// Runs the named scenario in this (fresh) process; 0 when it went as expected.
int run_client_scenario(const char* name, int argc, char** argv);

}  // namespace brisel::testing
