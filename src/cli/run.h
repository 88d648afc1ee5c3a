// One run of brisel after parsing: bind, connect, perform one subcommand, disconnect.
#pragma once

#include <cstdio>

#include "cli/command_line.h"

namespace brisel::cli {

/// Runs `cli`: results on `out`, remarks and the error report on `err`. Returns the exit
/// status, 0 or 1.
int run(const Cli& cli, std::FILE* out, std::FILE* err);

/// The whole program: parse, then run.
int main_entry(int argc, const char* const* argv);

}  // namespace brisel::cli
