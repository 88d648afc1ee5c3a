// The stand-in's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/app_type_table.h"
#include "sim/export_writer.h"
#include "sim/faults.h"
#include "sim/instrument.h"

namespace brisel::sim {

struct SimOptions {
  std::string app_type{common::DEFAULT_APP_TYPE.option};
  std::vector<std::string> open;
  bool presence_only = false;
  bool quiet = false;
  InstrumentOptions instrument;
  ExportWriterOptions exports;
  FaultOptions faults;
  std::optional<std::string> generate_capture;
  std::uint64_t rows = 1000;
};

/// The local-server name of an application type ("kr" -> "Corva_KR40"); empty if unknown.
std::string server_name_for(const std::string& app_type);

/// Parses the command line. Returns the options, or the exit status to leave with at once
/// (after --help, or after a usage error that has been reported on standard error).
struct ParsedCommandLine {
  std::optional<SimOptions> options;
  int exit_status = 0;
};
ParsedCommandLine parse_command_line(int argc, char** argv);

}  // namespace brisel::sim
