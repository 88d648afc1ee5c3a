// Moving report rows out of the application through a temporary export file.
#include "core/report_transfer.h"

#include <chrono>
#include <system_error>

#include "core/clock.h"
#include "core/commands.h"
#include "core/platform.h"
#include "core/session.h"
#include "core/text.h"

namespace brisel {
namespace {

// Names taken by someone else are skipped; past this many, the directory is not usable.
constexpr int MAX_NAME_ATTEMPTS = 64;

// How long a file that stopped growing short of the rows asked for stays unchanged before it
// is looked at again: a short pause mid-write ends within it, and the row count is not asked
// on every poll.
constexpr std::chrono::milliseconds SHORT_FILE_QUIET_PERIOD{250};

// Data lines in an export's text (lines that are not blank, after the header line), whether
// its last line is finished, and whether an unended last line at least ends as a cell does.
struct ExportShape {
  std::uint64_t data_lines = 0;
  bool ends_with_line_feed = false;
  bool last_line_ends_a_cell = false;
};

bool ends_a_cell(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.ends_with(',')) line.remove_suffix(1);
  return line.size() >= 3 && line.ends_with('"');
}

ExportShape export_shape(std::string_view text) {
  ExportShape shape;
  shape.ends_with_line_feed = !text.empty() && text.back() == '\n';
  if (!shape.ends_with_line_feed) shape.last_line_ends_a_cell = ends_a_cell(text.substr(text.rfind('\n') + 1));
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

// After the quiet period and a fresh row count: an application may end its file without a line
// feed, so a last line that ends as a cell does counts, where one cut inside a value does not.
bool holds_counted_rows(const ExportShape& shape, std::uint64_t counted) {
  return holds_rows(shape, counted) || (shape.data_lines == counted && shape.last_line_ends_a_cell);
}

constexpr std::string_view NEVER_FINISHED = "an export file the application never finished writing";
CoreError never_finished() { return err::UnexpectedReply{NEVER_FINISHED}; }
// The same, when the time for it ran out: the application may only have been slow.
CoreError ran_out(std::chrono::nanoseconds limit) { return err::UnexpectedReply{NEVER_FINISHED, limit}; }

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

std::expected<ReportTransfer::ExportFile, CoreError> ReportTransfer::transfer_export(
    ReportSource source, std::string_view flags, std::uint64_t wanted_rows, std::optional<ReportSource> recount) {
  const std::filesystem::path directory = files_.directory();
  const std::uint32_t process = platform::process_id();
  // The file is created here, private to this user, before the application is told to
  // write it: the temporary directory is shared, and a name someone else made is not ours.
  // Only a taken name is worth another try; a full disk or a read-only directory is not.
  std::filesystem::path file;
  std::string command;
  std::error_code created = std::make_error_code(std::errc::file_exists);
  for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS && created == std::errc::file_exists; ++attempt) {
    file = directory / export_file_name(process, next_export_file_number());
    // Nothing is created yet when either check fails. A path that is not text cannot be told
    // to the application: a stand-in character would send it to another file.
    const auto text = path_for_command(file);
    if (!text) {
      return std::unexpected(CoreError(err::TemporaryFile{display_path(directory), "its path is not valid UTF-8"}));
    }
    auto quoted = quote_parameter(*text);
    if (!quoted) return std::unexpected(std::move(quoted.error()));
    command = report_save_command(source, *quoted, flags);
    created = files_.create(file);
  }
  if (created == std::errc::file_exists) {
    return std::unexpected(CoreError(err::TemporaryFile{
        display_path(directory), "the " + std::to_string(MAX_NAME_ATTEMPTS) + " names tried were all taken"}));
  }
  if (created)
    return std::unexpected(CoreError(err::TemporaryFile{display_path(directory), platform::error_text(created)}));

  const RemoveOnExit remove(files_, file);
  auto sent = channel_.command(command);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return wait_for_export_file(file, wanted_rows, recount);
}

std::expected<ReportTransfer::ExportFile, CoreError> ReportTransfer::wait_for_export_file(
    const std::filesystem::path& path, std::uint64_t wanted_rows, std::optional<ReportSource> recount) {
  // A timeout too large for the clock means no deadline at all.
  Clock& clock = channel_.clock();
  const auto deadline = deadline_after(clock.now(), channel_.config().command_timeout);
  const auto passed = [&] { return deadline && clock.now() >= *deadline; };
  const auto timed_out = [&] { return std::unexpected(ran_out(channel_.config().command_timeout)); };
  // Polls look at the length only: reading a large file on every poll while the application
  // writes it would compete with the writer. The text is read once the length stops changing,
  // so at most one copy of the file is held at a time.
  const auto length_now = [&] { return files_.size_of(path).value_or(0); };
  std::uint64_t previous = length_now();
  if (passed()) return timed_out();
  // A length that stops changing is not enough on its own: an application that pauses
  // mid-write, or whose disk filled, leaves a stable but short file. Such a file is held, not
  // read again while its length stays, and looked at once it has been quiet for a while: a
  // range goes back to the caller said short; a whole report is taken only if the report
  // itself now holds no more rows than the file, else the wait goes on. Never at the
  // deadline: a short file then is one the application did not finish.
  std::optional<std::string> held;
  ExportShape held_shape;
  Clock::time_point quiet_since{};
  bool looked_at = false;
  std::uint64_t wanted = wanted_rows;
  const auto waiting_since = clock.now();
  while (true) {
    clock.sleep_for(channel_.config().max_backoff);
    // Given up (the program is stopping): the file goes, as after any failure.
    if (channel_.cancel_requested())
      return std::unexpected(
          err::Timeout{std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - waiting_since)});
    const std::uint64_t length = length_now();
    if (length == 0 || length != previous) {
      held.reset();
    } else if (!held) {
      auto text = files_.read_text(path);
      // A read that disagrees with the length saw the file change again.
      if (text && text->size() == length) {
        const ExportShape shape = export_shape(*text);
        if (holds_rows(shape, wanted)) return ExportFile{std::move(*text), false};
        held = std::move(text);
        held_shape = shape;
        quiet_since = clock.now();
        looked_at = false;
      }
    }
    if (held && !looked_at && clock.now() - quiet_since >= SHORT_FILE_QUIET_PERIOD) {
      if (!recount) return ExportFile{std::move(*held), true};
      looked_at = true;
      // A busy or slow answer is the application's own, worth asking again; one that no
      // longer answers at all left the file unfinished.
      auto count = channel_.command(row_count_command(*recount));
      if (!count) {
        if (count.error().is<err::Busy>() || count.error().is<err::Timeout>()) {
          return std::unexpected(std::move(count.error()));
        }
        return std::unexpected(never_finished());
      }
      auto rows = parse_count(*count);
      if (!rows) return std::unexpected(never_finished());
      wanted = *rows;
      if (holds_counted_rows(held_shape, wanted)) return ExportFile{std::move(*held), false};
    }
    previous = length;
    if (passed()) return timed_out();
  }
}

std::expected<std::string, CoreError> ReportTransfer::transfer_whole_report(ReportSource source, std::uint64_t rows) {
  auto file = transfer_export(source, whole_report_flags(source), rows, source);
  if (!file) return std::unexpected(std::move(file.error()));
  return std::move(file->text);
}

std::expected<ReportTable, CoreError> ReportTransfer::fetch_exerciser_rows(std::uint64_t first, std::uint64_t last,
                                                                           std::optional<std::uint64_t> total,
                                                                           std::uint64_t columns) {
  const std::uint64_t wanted = last - first + 1;
  const bool whole_fits = !total || *total <= max_scan_rows_;
  // The application leaves out the last row of a range. A page that does not reach the end
  // asks for one row more, so the row left out is one it does not need; a page that does
  // reach the end takes the whole report, where nothing is left out.
  if (total && last + 1 >= *total && whole_fits) {
    auto whole = transfer_whole_report(ReportSource::Exerciser, *total);
    if (!whole) return std::unexpected(std::move(whole.error()));
    return cut_table(*whole, first, wanted);
  }
  const std::uint64_t asked_last = last == UINT64_MAX ? last : last + 1;
  auto range = transfer_export(ReportSource::Exerciser, range_flags(first, asked_last, columns), wanted, std::nullopt);
  if (!range) return std::unexpected(std::move(range.error()));
  if (!range->short_of_rows) return cut_table(range->text, 0, wanted);
  // Fewer rows came than the page needs: the whole report has them, when it may be read.
  if (!whole_fits)
    return std::unexpected(CoreError(err::UnexpectedReply{"an exerciser range export that left out rows"}));
  auto whole = transfer_whole_report(ReportSource::Exerciser, total.value_or(last + 1));
  if (!whole) return std::unexpected(std::move(whole.error()));
  return cut_table(*whole, first, wanted);
}

std::expected<ReportTable, CoreError> ReportTransfer::fetch_rows(ReportSource source, std::uint64_t first,
                                                                 std::uint64_t last, std::uint64_t columns) {
  if (last < first) return ReportTable{};
  if (source == ReportSource::Exerciser) return fetch_exerciser_rows(first, last, std::nullopt, columns);
  auto text = transfer_whole_report(source, last - first + 1);
  if (!text) return std::unexpected(std::move(text.error()));
  return cut_table(*text, 0, last - first + 1);
}

}  // namespace brisel
