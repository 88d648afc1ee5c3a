// The application's commands and the rules that read their replies.
#include "core/commands.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/platform.h"
#include "core/session.h"
#include "core/text.h"
#include "core/whole_number.h"

namespace brisel {
namespace {

CoreError bad_count() { return err::UnexpectedReply{"a row or column count"}; }

// For a well-formed decimal number that a double cannot hold: whether its magnitude lies above
// the range (rather than below it), from the position of its first significant digit and its
// exponent.
bool decimal_magnitude_is_large(std::string_view number) {
  const std::size_t e = number.find_first_of("eE");
  const std::string_view mantissa = number.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = number.substr(e + 1);
    const bool exponent_negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), exponent).ec != std::errc()) {
      return !exponent_negative;  // an exponent beyond 64 bits decides alone
    }
    if (exponent_negative) exponent = -exponent;
  }
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return false;
  const long long position =
      first < point ? static_cast<long long>(point - first) - 1 : -static_cast<long long>(first - point);
  // Compared without adding: an exponent near the 64-bit limit would overflow the sum.
  return exponent > -position;
}

}  // namespace

bool has_file_extension(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && dot + 1 != name.size();
}

std::expected<std::string, CoreError> open_capture_command(std::string_view path) {
  auto quoted = quote_parameter(path);
  if (!quoted) return std::unexpected(std::move(quoted.error()));
  return "*FILE:LOAD " + *quoted;
}

std::expected<std::string, CoreError> waveform_image_command(std::string_view path) {
  // The name check comes first, so an empty path reads as a missing extension.
  if (!has_file_extension(path)) {
    return std::unexpected(CoreError(err::MissingFileExtension{"the image path", ".png"}));
  }
  auto quoted = quote_parameter(path);
  if (!quoted) return std::unexpected(std::move(quoted.error()));
  return "*FILE:SAVEIMAGE " + *quoted + " -WAVEAREA";
}

std::string_view close_capture_command(bool all) { return all ? "*FILE:CLOSE -ALL" : "*FILE:CLOSE -CURRENT"; }

std::string_view row_count_command(ReportSource source) {
  return source == ReportSource::Exerciser ? "*PX:REPORT:ROWCOUNT?" : "*LA:DECODEREPORT:ROWCOUNT?";
}

std::string_view column_count_command(ReportSource source) {
  return source == ReportSource::Exerciser ? "*PX:REPORT:COLUMNCOUNT?" : "*LA:DECODEREPORT:COLUMNCOUNT?";
}

std::expected<std::string, CoreError> report_export_command(ReportSource source, const ExportRequest& request) {
  std::string flags;
  if (source == ReportSource::La) {
    if (!request.include_timestamp) flags += " -NOTS";
    if (request.timestamp_in_seconds) flags += " -USESEC";
    if (!request.include_header) flags += " -NOHEADER";
  } else {
    if (!request.include_timestamp || request.timestamp_in_seconds || !request.include_header) {
      return std::unexpected(CoreError(err::Unsupported{
          Operation::ReportExport,
          "the Exerciser report has no layout flags; *PX:REPORT:SAVE accepts only -SAVEALL, -SAVESPLIT, "
          "-SAVERANGE, -ADVRPT and -SPLITDUR"}));
    }
    flags = " -SAVEALL";
  }
  if (!has_file_extension(request.path)) {
    return std::unexpected(CoreError(err::MissingFileExtension{"the report path", ".csv"}));
  }
  // The user's path goes to the application as given, backslashes included.
  auto quoted = quote_parameter(request.path);
  if (!quoted) return std::unexpected(std::move(quoted.error()));
  return report_save_command(source, *quoted, flags);
}

std::string report_save_command(ReportSource source, std::string_view quoted_path, std::string_view flags) {
  std::string command = source == ReportSource::La ? "*LA:DECODEREPORT:SAVE " : "*PX:REPORT:SAVE ";
  command += quoted_path;
  command += flags;
  return command;
}

std::string_view whole_report_flags(ReportSource source) {
  // The decode report's save has no range; the exerciser's whole report is -SAVEALL, which
  // loses nothing, unlike a range.
  return source == ReportSource::La ? "" : " -SAVEALL";
}

std::string range_flags(std::uint64_t first, std::uint64_t last, std::uint64_t columns) {
  const std::uint64_t last_column = columns == 0 ? 0 : columns - 1;
  return " -SAVERANGE " + std::to_string(first) + " " + std::to_string(last) + " 0 " + std::to_string(last_column);
}

std::string display_path(const std::filesystem::path& path) {
  const std::string native = platform::path_text(path);
  std::string_view rest = native;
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
  return out;
}

std::optional<std::string> path_for_command(const std::filesystem::path& path) {
  std::string out = platform::path_text(path);
  if (text::validate_utf8(out)) return std::nullopt;
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::expected<std::string, CoreError> require_reply(std::expected<std::optional<std::string>, CoreError> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if (!*result) return std::unexpected(CoreError(err::Command{StatusCode::named(StatusKind::NoReturnData)}));
  return std::move(**result);
}

bool is_one(std::string_view reply) { return text::trim(reply) == "1"; }

std::expected<std::uint64_t, CoreError> parse_count(const std::optional<std::string>& reply) {
  if (!reply) return std::unexpected(CoreError(err::Command{StatusCode::named(StatusKind::NoReturnData)}));
  const auto value = parse_whole_number(text::trim(*reply));
  if (!value) return std::unexpected(bad_count());
  return *value;
}

std::optional<double> parse_percent(std::string_view reply) {
  std::string_view value = text::trim(reply);
  if (value.empty() || value.back() != '%') return std::nullopt;
  value = text::trim(value.substr(0, value.size() - 1));
  bool negative = false;
  if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
    negative = value.front() == '-';
    value.remove_prefix(1);
  }
  if (value.empty()) return std::nullopt;
  double number = 0;
  if (text::equals_ignoring_ascii_case(value, "inf") || text::equals_ignoring_ascii_case(value, "infinity")) {
    number = std::numeric_limits<double>::infinity();
  } else if (text::equals_ignoring_ascii_case(value, "nan")) {
    number = std::numeric_limits<double>::quiet_NaN();
  } else {
    // Only digits and a point may start the number; from_chars would also take "nan(...)".
    const char first = value.front();
    if (!(first >= '0' && first <= '9') && first != '.') return std::nullopt;
    const auto [end, ec] =
        std::from_chars(value.data(), value.data() + value.size(), number, std::chars_format::general);
    if (end != value.data() + value.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
      // from_chars leaves the number unset here; a decimal number reads as the nearest double,
      // which beyond the range is infinity or zero.
      number = decimal_magnitude_is_large(value) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc()) {
      return std::nullopt;
    }
  }
  return negative ? -number : number;
}

}  // namespace brisel
