// A capture as the stand-in keeps it: identity, phase timings and the two decoded reports.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sim/status_codes.h"

namespace brisel::sim {

struct Report {
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;  ///< annotation rows have an empty timestamp cell

  /// Index of the first header beginning with "timestamp" (ASCII case ignored), if any.
  std::optional<size_t> timestamp_column() const;
};

struct CaptureIdentity {
  std::string title;
  std::string instrument;
  std::string serial;
  std::string recorded;
};

/// How long each phase of a capture lasts when the stand-in replays it.
struct CaptureTimings {
  int trigger_wait_ms = 500;
  int capture_ms = 3000;
  int analysis_ms = 1000;
};

struct Capture {
  CaptureIdentity identity;
  std::optional<CaptureTimings> timings;
  bool has_la = false;                  ///< opens as a logic-analyser page
  std::optional<Report> decode_report;  ///< the LA decode report, when decoded
  bool has_px = false;                  ///< opens as an exerciser page
  std::optional<Report> px_report;
};

/// Reads a capture file. A file that cannot be opened is InputFileDirInvalid; one that is
/// not a capture of this format (bad JSON, wrong version, wrong field types, no page) is
/// InputSettingFileFormatError. `error` gets a human-readable reason either way.
std::expected<Capture, Status> load_capture(const std::filesystem::path& path, std::string* error = nullptr);

/// Writes a capture file; false with `error` set when the file cannot be written.
bool save_capture(const Capture& capture, const std::filesystem::path& path, std::string* error = nullptr);

/// A synthetic capture whose decode report and exerciser report each hold `rows` rows,
/// about one in 200 of them an annotation row. Deterministic for a given row count.
Capture generate_capture(std::uint64_t rows);

/// The capture a new page records when a capture starts with no logic-analyser page open.
Capture default_live_capture();

}  // namespace brisel::sim
