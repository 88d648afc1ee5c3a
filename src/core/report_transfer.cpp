// Moving report rows out of the application through a temporary export file.
#include <atomic>
#include <chrono>
#include <system_error>

#include "core/adapter.h"
#include "core/platform.h"
#include "core/text.h"

namespace brisel {
namespace {

std::atomic<std::uint64_t> export_file_sequence{0};

// Names taken by someone else are skipped; past this many, the directory is not usable.
constexpr int MAX_NAME_ATTEMPTS = 64;

// How long a file that holds fewer rows than asked for must stay unchanged before it is
// taken as written: the exerciser may drop the end of a row range.
constexpr std::chrono::seconds SHORT_FILE_QUIET_PERIOD{1};

// Data lines in an export's text (lines with any non-blank byte after the header line), and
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
    if (line.find_first_not_of(" \t\r\v\f") != std::string_view::npos) {
      if (header_seen) ++shape.data_lines;
      header_seen = true;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return shape;
}

CoreError never_finished() { return err::UnexpectedReply{"an export file the application never finished writing"}; }

std::string export_command(ReportSource source, const std::string& quoted_path, std::uint64_t first,
                           std::uint64_t last, std::uint64_t columns) {
  if (source == ReportSource::La) return "*LA:DECODEREPORT:SAVE " + quoted_path;
  const std::uint64_t last_column = columns == 0 ? 0 : columns - 1;
  return "*PX:REPORT:SAVE " + quoted_path + " -SAVERANGE " + std::to_string(first) + " " +
         std::to_string(last) + " 0 " + std::to_string(last_column);
}

// Removes the temporary file on every path once it exists; a failure to remove is ignored.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::filesystem::path path) : path_(std::move(path)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }

 private:
  std::filesystem::path path_;
};

}  // namespace

std::uint64_t next_export_file_number() {
  return export_file_sequence.fetch_add(1, std::memory_order_relaxed);
}

std::string export_file_name(std::uint32_t process_id, std::uint64_t number) {
  return "brisel-page-" + std::to_string(process_id) + "-" + std::to_string(number) + ".csv";
}

std::string path_for_command(const std::filesystem::path& path) {
  std::string_view rest = path.native();
  std::string out;
  out.reserve(rest.size());
  while (!rest.empty()) {
    const auto bad = text::validate_utf8(rest);
    if (!bad) {
      out += rest;
      break;
    }
    out += rest.substr(0, bad->valid_up_to);
    out += "\xEF\xBF\xBD";  // U+FFFD
    rest.remove_prefix(bad->error_len ? bad->valid_up_to + *bad->error_len : rest.size());
  }
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::expected<std::string, CoreError> Adapter::transfer_export(ReportSource source, std::uint64_t first,
                                                               std::uint64_t last, std::uint64_t columns) {
  const std::filesystem::path directory = platform::temp_directory();
  const std::uint32_t process = platform::process_id();
  // The file is created here, private to this user, before the application is told to
  // write it: the temporary directory is shared, and a name someone else made is not ours.
  std::filesystem::path file;
  std::string command;
  bool created = false;
  for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS && !created; ++attempt) {
    file = directory / export_file_name(process, next_export_file_number());
    auto quoted = quote_parameter(path_for_command(file));
    if (!quoted) return std::unexpected(std::move(quoted.error()));  // nothing created yet
    command = export_command(source, *quoted, first, last, columns);
    created = platform::create_private_file(file);
  }
  if (!created) return std::unexpected(CoreError(err::Command{StatusCode::named(StatusKind::FileAccessError)}));

  const RemoveOnExit remove(file);
  auto sent = session_.command(command);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return wait_for_export_file(file, source, last >= first ? last - first + 1 : 0);
}

std::expected<std::string, CoreError> Adapter::wait_for_export_file(const std::filesystem::path& path,
                                                                    ReportSource source,
                                                                    std::uint64_t wanted_rows) {
  // A timeout too large for the clock means no deadline at all.
  const auto deadline = platform::deadline_after(clock_->now(), session_.config().command_timeout);
  const auto passed = [&] { return deadline && clock_->now() >= *deadline; };
  // Only lengths are kept between reads, so at most one copy of the file is held at a time.
  std::size_t previous = 0;
  if (auto first = reader_->read_text(path)) previous = first->size();
  if (passed()) return std::unexpected(never_finished());
  // A length that stops changing is not enough on its own: an application that pauses or
  // dies mid-write leaves a stable but short file, and taking it would lose rows silently.
  bool stable = false;
  std::chrono::steady_clock::time_point stable_since{};
  while (true) {
    clock_->sleep_for(session_.config().max_backoff);
    auto text = reader_->read_text(path);
    const std::size_t length = text ? text->size() : 0;
    if (length > 0 && length == previous) {
      const ExportShape shape = export_shape(*text);
      const bool whole = shape.data_lines > wanted_rows ||
                         (shape.data_lines == wanted_rows && shape.ends_with_line_feed);
      if (whole) return std::move(*text);
      const auto now = clock_->now();
      if (!stable) stable_since = now;
      stable = true;
      // The whole decode report must arrive in full; a range may legitimately come back short.
      const bool may_be_short = source == ReportSource::Exerciser || shape.data_lines >= wanted_rows;
      if (may_be_short && now - stable_since >= SHORT_FILE_QUIET_PERIOD) return std::move(*text);
    } else {
      stable = false;
    }
    previous = length;
    if (passed()) return std::unexpected(never_finished());
  }
}

std::expected<ReportTable, CoreError> Adapter::fetch_rows(ReportSource source, std::uint64_t first,
                                                          std::uint64_t last, std::uint64_t columns) {
  auto text = transfer_export(source, first, last, columns);
  if (!text) return std::unexpected(std::move(text.error()));
  const std::uint64_t wanted = last >= first ? last - first + 1 : 0;
  ReportScanner scanner(*text);
  ReportTable table;
  table.headers = scanner.headers();
  std::vector<std::string_view> cells;
  // Rows past the range asked for are dropped; unreadable lines are counted over the whole file.
  while (scanner.next(cells)) {
    if (table.rows.size() < wanted) table.rows.emplace_back(cells.begin(), cells.end());
  }
  table.unreadable_rows = scanner.unreadable_rows();
  return table;
}

}  // namespace brisel
