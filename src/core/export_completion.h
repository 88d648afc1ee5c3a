// Waiting until a report export that the user asked for is whole in its file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/clock.h"
#include "core/export_files.h"
#include "core/platform.h"
#include "core/records.h"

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
  /// The path still named the file that was there before the save, unwritten since.
  bool older = false;
  /// The wait ended because the connection to the application was gone.
  bool connection_lost = false;
  std::chrono::nanoseconds waited{0};
};

/// A report export and what the wait for its file saw.
struct WaitedExport {
  ExportOutcome outcome;
  ReportFileWait file;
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
/// `longest` has passed. Only the file's stamp is asked at each poll; the text is read once it
/// holds still. A `longest` too large for the clock waits without a deadline.
///
/// `before` is the stamp of what stood at the path before the save was sent: an application
/// may answer the save before it empties an older file of that name, so the path counts only
/// once it no longer names that file unwritten. `connected`, when set, is asked at every poll
/// that does not find the file whole; false ends the wait, since a writer that is gone will
/// not finish the file.
ReportFileWait wait_for_report_file(ExportFiles& files, Clock& clock, const std::filesystem::path& path,
                                    std::uint64_t lines_expected, std::chrono::nanoseconds longest,
                                    const std::optional<platform::FileStamp>& before = std::nullopt,
                                    const std::function<bool()>& connected = {});

}  // namespace brisel
