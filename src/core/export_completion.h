// Waiting until a report export that the user asked for is whole in its file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/clock.h"
#include "core/export_files.h"

namespace brisel {

/// What the wait for a report file saw last.
struct ReportFileWait {
  /// The file held every line expected and had stopped growing.
  bool complete = false;
  std::uint64_t lines_expected = 0;
  /// Lines in the last read of the file.
  std::uint64_t lines_seen = 0;
  /// The file's length at the last poll; nothing when it was not there.
  std::optional<std::uint64_t> length;
  /// Its length changed at the last poll.
  bool growing = false;
  /// Its length had stayed the same but its text could not be read (not UTF-8, say).
  bool unreadable = false;
  std::chrono::nanoseconds waited{0};
};

/// How often the wait looks at the file's length.
inline constexpr std::chrono::milliseconds REPORT_FILE_POLL{20};
/// How long a file whose last line has no line end must stay unchanged before that line counts:
/// the writer may be in the middle of it.
inline constexpr std::chrono::milliseconds REPORT_FILE_QUIET_PERIOD{250};

/// Lines of a finished export of `rows` report rows: one per row (annotation rows included),
/// plus the header line unless it was left out.
std::uint64_t report_file_lines(std::uint64_t rows, bool with_header);

/// Lines in `text`: every line feed ends one; text after the last line feed is one more when it
/// is not empty. Blank lines count, since a row of empty cells is written as one.
std::uint64_t count_lines(std::string_view text);

/// Polls `path` until it holds `lines_expected` lines and its length stops changing, or until
/// `longest` has passed. Only the length is asked at each poll; the text is read once it holds
/// still. A `longest` too large for the clock waits without a deadline.
ReportFileWait wait_for_report_file(ExportFiles& files, Clock& clock, const std::filesystem::path& path,
                                    std::uint64_t lines_expected, std::chrono::nanoseconds longest);

}  // namespace brisel
