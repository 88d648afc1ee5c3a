// Moving report rows out of the application through a temporary export file.
#include <chrono>
#include <system_error>

#include "core/adapter.h"
#include "core/commands.h"
#include "core/platform.h"
#include "core/text.h"

namespace brisel {
namespace {

// Names taken by someone else are skipped; past this many, the directory is not usable.
constexpr int MAX_NAME_ATTEMPTS = 64;

// How long a file that stopped growing short of the rows asked for stays unchanged before it
// is taken as written. An application that pauses mid-write resumes within it; one that
// dropped rows or died never will. The deadline cuts it short.
constexpr std::chrono::milliseconds SHORT_FILE_QUIET_PERIOD{250};

// Data lines in an export's text (lines that are not blank, after the header line), and
// whether its last line is finished.
struct ExportShape {
  std::uint64_t data_lines = 0;
  bool ends_with_line_feed = false;
};

ExportShape export_shape(std::string_view text) {
  ExportShape shape;
  shape.ends_with_line_feed = !text.empty() && text.back() == '\n';
  bool header_seen = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (!text::is_blank(line)) {
      if (header_seen) ++shape.data_lines;
      header_seen = true;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return shape;
}

// Every row wanted is there and finished: more lines than wanted, or as many with the last
// one ended.
bool holds_rows(const ExportShape& shape, std::uint64_t wanted) {
  return shape.data_lines > wanted || (shape.data_lines == wanted && shape.ends_with_line_feed);
}

CoreError never_finished() { return err::UnexpectedReply{"an export file the application never finished writing"}; }

// The table of rows skip .. skip + count - 1 of an export; unreadable lines are counted over
// the whole file.
ReportTable cut_table(std::string_view text, std::uint64_t skip, std::uint64_t count) {
  ReportScanner scanner(text);
  ReportTable table;
  table.headers = scanner.headers();
  std::vector<std::string_view> cells;
  std::uint64_t index = 0;
  while (scanner.next(cells)) {
    if (index >= skip && index - skip < count) table.rows.emplace_back(cells.begin(), cells.end());
    ++index;
  }
  table.unreadable_rows = scanner.unreadable_rows();
  return table;
}

// Removes the temporary file on every path once it exists.
class RemoveOnExit {
 public:
  RemoveOnExit(ExportFiles& files, std::filesystem::path path) : files_(files), path_(std::move(path)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() { files_.remove(path_); }

 private:
  ExportFiles& files_;
  std::filesystem::path path_;
};

}  // namespace

std::expected<Adapter::ExportFile, CoreError> Adapter::transfer_export(ReportSource source, std::string_view flags,
                                                                       std::uint64_t wanted_rows) {
  const std::filesystem::path directory = files_->directory();
  const std::uint32_t process = platform::process_id();
  // The file is created here, private to this user, before the application is told to
  // write it: the temporary directory is shared, and a name someone else made is not ours.
  // Only a taken name is worth another try; a full disk or a read-only directory is not.
  std::filesystem::path file;
  std::string command;
  std::error_code created = std::make_error_code(std::errc::file_exists);
  for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS && created == std::errc::file_exists; ++attempt) {
    file = directory / export_file_name(process, next_export_file_number());
    auto quoted = quote_parameter(path_for_command(file));
    if (!quoted) return std::unexpected(std::move(quoted.error()));  // nothing created yet
    command = report_save_command(source, *quoted, flags);
    created = files_->create(file);
  }
  if (created == std::errc::file_exists) {
    return std::unexpected(CoreError(err::Command{StatusCode::named(StatusKind::FileAccessError)}));
  }
  if (created) return std::unexpected(CoreError(err::TemporaryFile{platform::path_text(directory), created.message()}));

  const RemoveOnExit remove(*files_, file);
  auto sent = session_.command(command);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return wait_for_export_file(file, wanted_rows);
}

std::expected<Adapter::ExportFile, CoreError> Adapter::wait_for_export_file(const std::filesystem::path& path,
                                                                            std::uint64_t wanted_rows) {
  // A timeout too large for the clock means no deadline at all.
  Clock& clock = session_.clock();
  const auto deadline = platform::deadline_after(clock.now(), session_.config().command_timeout);
  const auto passed = [&] { return deadline && clock.now() >= *deadline; };
  // Polls look at the length only: reading a large file on every poll while the application
  // writes it would compete with the writer. The text is read once the length stops changing,
  // so at most one copy of the file is held at a time.
  const auto length_now = [&] { return files_->size_of(path).value_or(0); };
  std::uint64_t previous = length_now();
  if (passed()) return std::unexpected(never_finished());
  // A length that stops changing is not enough on its own: an application that pauses
  // mid-write leaves a stable but short file for a moment. Such a file is taken once it has
  // stayed the same for the quiet period, or when the deadline comes first, and said short.
  bool stable = false;
  Clock::time_point stable_since{};
  while (true) {
    clock.sleep_for(session_.config().max_backoff);
    const std::uint64_t length = length_now();
    std::optional<std::string> text;
    if (length > 0 && length == previous) text = files_->read_text(path);
    // A read that disagrees with the length saw the file change again.
    if (text && text->size() == length) {
      if (holds_rows(export_shape(*text), wanted_rows)) return ExportFile{std::move(*text), false};
      const auto now = clock.now();
      if (!stable) stable_since = now;
      stable = true;
      if (now - stable_since >= SHORT_FILE_QUIET_PERIOD || passed()) return ExportFile{std::move(*text), true};
    } else {
      stable = false;
    }
    previous = length;
    if (passed()) return std::unexpected(never_finished());
  }
}

std::expected<std::string, CoreError> Adapter::transfer_whole_report(ReportSource source, std::uint64_t rows) {
  auto file = transfer_export(source, whole_report_flags(source), rows);
  if (!file) return std::unexpected(std::move(file.error()));
  // A whole report that stopped short is taken as it is, nothing else would hold more, but
  // only while the application still answers: one that died mid-write left it unfinished.
  if (file->short_of_rows) {
    if (!session_.command(row_count_command(source))) return std::unexpected(never_finished());
  }
  return std::move(file->text);
}

std::expected<ReportTable, CoreError> Adapter::fetch_exerciser_rows(std::uint64_t first, std::uint64_t last,
                                                                    std::optional<std::uint64_t> total,
                                                                    std::uint64_t columns) {
  const std::uint64_t wanted = last - first + 1;
  const bool whole_fits = !total || *total <= MAX_SCAN_ROWS;
  // The application leaves out the last row of a range. A page that does not reach the end
  // asks for one row more, so the row left out is one it does not need; a page that does
  // reach the end takes the whole report, where nothing is left out.
  if (total && last + 1 >= *total && whole_fits) {
    auto whole = transfer_whole_report(ReportSource::Exerciser, *total);
    if (!whole) return std::unexpected(std::move(whole.error()));
    return cut_table(*whole, first, wanted);
  }
  const std::uint64_t asked_last = last == UINT64_MAX ? last : last + 1;
  auto range = transfer_export(ReportSource::Exerciser, range_flags(first, asked_last, columns), wanted);
  if (!range) return std::unexpected(std::move(range.error()));
  if (!range->short_of_rows) return cut_table(range->text, 0, wanted);
  // Fewer rows came than the page needs: the whole report has them, when it may be read.
  if (!whole_fits)
    return std::unexpected(CoreError(err::UnexpectedReply{"an exerciser range export that left out rows"}));
  auto whole = transfer_whole_report(ReportSource::Exerciser, total.value_or(last + 1));
  if (!whole) return std::unexpected(std::move(whole.error()));
  return cut_table(*whole, first, wanted);
}

std::expected<ReportTable, CoreError> Adapter::fetch_rows(ReportSource source, std::uint64_t first, std::uint64_t last,
                                                          std::uint64_t columns) {
  if (last < first) return ReportTable{};
  if (source == ReportSource::Exerciser) return fetch_exerciser_rows(first, last, std::nullopt, columns);
  auto text = transfer_whole_report(source, last - first + 1);
  if (!text) return std::unexpected(std::move(text.error()));
  return cut_table(*text, 0, last - first + 1);
}

}  // namespace brisel
