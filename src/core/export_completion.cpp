// Waiting until a report export that the user asked for is whole in its file.
#include "core/export_completion.h"

#include <algorithm>

#include "core/adapter.h"
#include "core/clock.h"
#include "core/platform.h"

namespace brisel {

std::uint64_t report_file_lines(std::uint64_t rows, bool with_header) {
  return rows == UINT64_MAX ? rows : rows + (with_header ? 1 : 0);
}

std::uint64_t count_lines(std::string_view text) {
  const auto ended = static_cast<std::uint64_t>(std::ranges::count(text, '\n'));
  return ended + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

ReportFileWait wait_for_report_file(ExportFiles& files, Clock& clock, const std::filesystem::path& path,
                                    std::uint64_t lines_expected, std::chrono::nanoseconds longest) {
  const auto start = clock.now();
  const auto deadline = deadline_after(start, longest);
  ReportFileWait seen;
  seen.lines_expected = lines_expected;
  seen.length = files.size_of(path);
  // The length whose text was last counted, and whether that text's last line was ended: a
  // file that holds still short of its lines is not read again until it changes.
  std::optional<std::uint64_t> counted;
  bool ended = false;
  // Since when the file has held still with every line there but the last one unended.
  bool unended = false;
  Clock::time_point unended_since{};
  while (true) {
    clock.sleep_for(REPORT_FILE_POLL);
    const auto length = files.size_of(path);
    const bool still = length && length == seen.length;
    seen.growing = length && !still;
    seen.length = length;
    if (!still) unended = false;
    if (still && *length > 0 && length != counted) {
      const auto text = files.read_text(path);
      seen.unreadable = !text;
      // A read that disagrees with the length saw the file change again.
      if (text && text->size() == *length) {
        counted = length;
        seen.lines_seen = count_lines(*text);
        ended = text->back() == '\n';
      }
    }
    if (still && length == counted && seen.lines_seen >= lines_expected) {
      const auto now = clock.now();
      if (!ended && !unended) unended_since = now;
      unended = !ended;
      seen.complete = ended || now - unended_since >= REPORT_FILE_QUIET_PERIOD;
    }
    if (seen.complete || (deadline && clock.now() >= *deadline)) break;
  }
  seen.waited = clock.now() - start;
  return seen;
}

ReportFileWait Adapter::wait_for_report_file(const ExportOutcome& outcome, bool with_header,
                                             std::chrono::nanoseconds longest) {
  return brisel::wait_for_report_file(*files_, session_.clock(), platform::path_from_text(outcome.path),
                                      report_file_lines(outcome.rows, with_header), longest);
}

}  // namespace brisel
