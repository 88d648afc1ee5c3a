// One run of brisel after parsing: bind, connect, perform one subcommand, disconnect.
#pragma once

#include <cstdio>

#include "cli/command_line.h"

namespace brisel::cli {

/// Runs `cli`: results on `out`, remarks and the error report on `err`. Returns the exit
/// status: 0 or 1, or 130 or 143 when a stop request (SIGINT, SIGTERM) cut the run short.
int run(const Cli& cli, std::FILE* out, std::FILE* err);

/// The whole program: parse, then run.
int main_entry(int argc, const char* const* argv);

}  // namespace brisel::cli
