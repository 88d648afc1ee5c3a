// The adapter's simple operations: identity, capture files, images, start, stop and status.
#include "core/adapter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/adapter_internal.h"
#include "core/text.h"

namespace brisel {
namespace detail {

std::expected<std::string, CoreError> require_reply(
    std::expected<std::optional<std::string>, CoreError> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if (!*result) return std::unexpected(CoreError(err::Command{StatusCode::named(StatusKind::NoReturnData)}));
  return std::move(**result);
}

bool is_one(std::string_view reply) { return text::trim(reply) == "1"; }

}  // namespace detail

namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string_view report_source_name(ReportSource source) {
  return source == ReportSource::Exerciser ? "exerciser" : "la";
}

std::optional<ReportSource> parse_report_source(std::string_view text) {
  if (text == "exerciser") return ReportSource::Exerciser;
  if (text == "la") return ReportSource::La;
  return std::nullopt;
}

std::string_view report_display_name(ReportSource source) {
  return source == ReportSource::Exerciser ? "Exerciser" : "Logic Analyzer decode";
}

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

namespace {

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
  const long long position = first < point ? static_cast<long long>(point - first) - 1
                                           : -static_cast<long long>(first - point);
  // Compared without adding: an exponent near the 64-bit limit would overflow the sum.
  return exponent > -position;
}

}  // namespace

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
  if (equals_ignoring_ascii_case(value, "inf") || equals_ignoring_ascii_case(value, "infinity")) {
    number = std::numeric_limits<double>::infinity();
  } else if (equals_ignoring_ascii_case(value, "nan")) {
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

Adapter::Adapter(Session session, std::unique_ptr<ReportFileReader> reader)
    : session_(std::move(session)), reader_(std::move(reader)) {}

std::expected<std::string, CoreError> Adapter::query(std::string_view command) {
  return detail::require_reply(session_.command(command));
}

std::expected<std::string, CoreError> Adapter::identity() { return query("*IDN?"); }

std::expected<std::vector<std::string>, CoreError> Adapter::list_devices() {
  auto id = identity();
  if (!id) return std::unexpected(std::move(id.error()));
  return std::vector<std::string>{std::move(*id)};
}

namespace {
// Operations whose result is nothing accept any reply, absent or not.
std::expected<void, CoreError> ignore_reply(std::expected<std::optional<std::string>, CoreError> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}
}  // namespace

std::expected<void, CoreError> Adapter::open_capture(std::string_view path) {
  auto command = open_capture_command(path);
  if (!command) return std::unexpected(std::move(command.error()));
  return ignore_reply(session_.command(*command));
}

std::expected<void, CoreError> Adapter::export_waveform_image(std::string_view path) {
  auto command = waveform_image_command(path);
  if (!command) return std::unexpected(std::move(command.error()));
  return ignore_reply(session_.command(*command));
}

std::expected<void, CoreError> Adapter::close_capture(bool all) {
  return ignore_reply(session_.command(all ? "*FILE:CLOSE -ALL" : "*FILE:CLOSE -CURRENT"));
}

std::expected<void, CoreError> Adapter::start_capture() {
  return ignore_reply(session_.command("*LA:CAPTURE:START"));
}

std::expected<void, CoreError> Adapter::stop_capture() {
  return ignore_reply(session_.command("*LA:CAPTURE:STOP"));
}

std::expected<void, CoreError> Adapter::read_capture_details(CaptureStatus& status) {
  auto state = query("*LA:CAPTURE:STATUS?");
  if (!state) return std::unexpected(std::move(state.error()));
  auto triggered = query("*LA:CAPTURE:TRIGGERED?");
  if (!triggered) return std::unexpected(std::move(triggered.error()));
  auto progress = query("*LA:CAPTURE:PROGRESS?");
  if (!progress) return std::unexpected(std::move(progress.error()));
  status.state = std::move(*state);
  status.triggered = detail::is_one(*triggered);
  status.progress_percent = parse_percent(*progress);
  return {};
}

std::expected<CaptureStatus, CoreError> Adapter::capture_status() {
  CaptureStatus status;
  auto state = query("*LA:CAPTURE:STATUS?");
  if (!state) return std::unexpected(std::move(state.error()));
  auto ready = query("*STB?");
  if (!ready) return std::unexpected(std::move(ready.error()));
  auto triggered = query("*LA:CAPTURE:TRIGGERED?");
  if (!triggered) return std::unexpected(std::move(triggered.error()));
  auto progress = query("*LA:CAPTURE:PROGRESS?");
  if (!progress) return std::unexpected(std::move(progress.error()));
  status.state = std::move(*state);
  status.ready = detail::is_one(*ready);
  status.triggered = detail::is_one(*triggered);
  status.progress_percent = parse_percent(*progress);
  return status;
}

}  // namespace brisel
