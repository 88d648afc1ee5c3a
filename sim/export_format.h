// Renders a report as the application's export file: CSV cells as ="value", or plain text.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "sim/capture.h"

namespace brisel::sim {

enum class ExportFormat { Csv, Text };

/// ".csv" (any letter case) writes CSV; every other extension writes text.
ExportFormat export_format_for(const std::filesystem::path& path);

struct ExportLayout {
  bool include_timestamp = true;      ///< false: the timestamp column is left out (-NOTS)
  bool timestamp_in_seconds = false;  ///< picosecond timestamps written as seconds (-USESEC)
  bool include_header = true;         ///< false: no header line (-NOHEADER)
  size_t first_row = 0;               ///< rows first_row..last_row, both included
  size_t last_row = SIZE_MAX;
  size_t first_column = 0;  ///< columns first_column..last_column, both included
  size_t last_column = SIZE_MAX;
};

/// The export file's text. CSV: a header line of the names separated by commas, ending with
/// a comma, then one line per row with every cell written as an equals sign and the value in
/// double quotes, separated by commas; lines end with CR LF. Values are written as they are.
std::string render_export(const Report& report, const ExportLayout& layout, ExportFormat format);

/// "123456789" picoseconds as "0.000123456789"; other text (a date, a blank) unchanged.
std::string picoseconds_as_seconds(const std::string& cell);

}  // namespace brisel::sim
