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
                                    std::uint64_t lines_expected, std::chrono::nanoseconds longest,
                                    const std::optional<platform::FileStamp>& before,
                                    const std::function<bool()>& connected) {
  const auto start = clock.now();
  const auto deadline = deadline_after(start, longest);
  ReportFileWait seen;
  seen.lines_expected = lines_expected;
  // Once the path names anything else, or the file has been written, it is the new file.
  seen.older = before.has_value();
  const auto look = [&]() -> std::optional<std::uint64_t> {
    const auto stamp = files.stamp_of(path);
    seen.older = seen.older && stamp == before;
    if (!stamp) return std::nullopt;
    return stamp->size;
  };
  seen.length = look();
  // The length whose text was last counted, and whether that text's last line was ended: a
  // file that holds still short of its lines is not read again until it changes.
  std::optional<std::uint64_t> counted;
  bool ended = false;
  // Since when the file has held still with every line there but the last one unended.
  bool unended = false;
  Clock::time_point unended_since{};
  while (true) {
    clock.sleep_for(REPORT_FILE_POLL);
    // The look that first finds the new file has no length of it to compare with.
    const bool was_older = seen.older;
    const auto length = look();
    const bool still = !was_older && length && length == seen.length;
    seen.growing = length && !still && !seen.older;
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
    if (seen.complete) break;
    if (connected && !connected()) {
      seen.connection_lost = true;
      break;
    }
    if (deadline && clock.now() >= *deadline) break;
  }
  seen.waited = clock.now() - start;
  return seen;
}

std::expected<WaitedExport, CoreError> Adapter::export_report_and_wait(const ExportRequest& request,
                                                                       std::chrono::nanoseconds longest) {
  const auto path = platform::path_from_text(request.path);
  // Noted before anything is sent, so that the save cannot have touched it yet.
  const auto before = files_->stamp_of(path);
  auto outcome = export_report(request);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  auto file = brisel::wait_for_report_file(*files_, session_.clock(), path,
                                           report_file_lines(outcome->rows, request.include_header), longest, before,
                                           [this] { return session_.still_connected(); });
  return WaitedExport{std::move(*outcome), file};
}

}  // namespace brisel
