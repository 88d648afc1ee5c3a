// Status codes of the client library, the core's error messages and the two conversion rules.
#include "core/status.h"

#include <algorithm>
#include <array>
#include <string>
#include <type_traits>

#include "brisel/brisel.h"
#include "common/status_table.h"
#include "core/app_types.h"

namespace brisel {
namespace {

using common::STATUS_CODES;
using common::StatusRow;

// The shared table is indexed by kind, so its rows must follow the enumeration exactly: one
// row per named kind, and the codes that the client library's header names on their kinds.
static_assert(STATUS_CODES.size() == static_cast<std::size_t>(StatusKind::Other));

const StatusRow& entry(StatusKind kind) { return STATUS_CODES[static_cast<std::size_t>(kind)]; }

constexpr bool on_its_kind(StatusKind kind, std::int32_t code) {
  return STATUS_CODES[static_cast<std::size_t>(kind)].code == code;
}
static_assert(on_its_kind(StatusKind::NoError, BriselNoError));
static_assert(on_its_kind(StatusKind::AlreadyOpen, BriselAlreadyOpen));
static_assert(on_its_kind(StatusKind::ApplicationNotStarted, BriselApplicationNotStarted));
static_assert(on_its_kind(StatusKind::FailedToConnect, BriselFailedToConnect));
static_assert(on_its_kind(StatusKind::ConnectionNotValid, BriselConnectionNotValid));
static_assert(on_its_kind(StatusKind::ConnectionLost, BriselConnectionLost));
static_assert(on_its_kind(StatusKind::FailedToCommunicate, BriselFailedToCommunicate));
static_assert(on_its_kind(StatusKind::NoReturnData, BriselNoReturnData));
static_assert(on_its_kind(StatusKind::InputNullPointer, BriselInputNullPointer));
static_assert(on_its_kind(StatusKind::DataBufferTooSmall, BriselDataBufferTooSmall));
static_assert(on_its_kind(StatusKind::SelAppAfterVmOpened, BriselSelAppAfterVmOpened));
static_assert(on_its_kind(StatusKind::SelAppTypeInvalid, BriselSelAppTypeInvalid));
static_assert(on_its_kind(StatusKind::PreviousCmdProcessing, BriselPreviousCmdProcessing));
static_assert(on_its_kind(StatusKind::InputSettingFileFormatError, BriselInputSettingFileFormatError));
static_assert(on_its_kind(StatusKind::UnknownError, BriselUnknownError));
static_assert(on_its_kind(StatusKind::DllNotReady, BriselDllNotReady));

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += separator;
    out += items[i];
  }
  return out;
}

// Replaces each "{}" in `pattern` with the next argument, in order.
std::string as_text(std::string_view text) { return std::string(text); }
template <class T>
  requires std::is_integral_v<T>
std::string as_text(T number) {
  return std::to_string(number);
}

template <class... Args>
std::string fill(std::string_view pattern, const Args&... args) {
  const std::string values[] = {as_text(args)...};
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' &&
        next < sizeof...(Args)) {
      out += values[next++];
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

StatusCode StatusCode::named(StatusKind kind) {
  // `Other` has no code of its own; keep it meaningful rather than reading past the table.
  if (kind == StatusKind::Other) return StatusCode(StatusKind::Other, 0);
  return StatusCode(kind, entry(kind).code);
}

StatusCode StatusCode::from_code(std::int32_t code) {
  if (const StatusRow* row = common::find_status(code)) {
    return StatusCode(static_cast<StatusKind>(row - STATUS_CODES.data()), code);
  }
  return StatusCode(StatusKind::Other, code);
}

std::string StatusCode::to_string() const {
  if (kind_ == StatusKind::Other) return fill("Other({})", code_);
  return std::string(entry(kind_).name);
}

std::string_view status_name(StatusKind kind) {
  if (kind == StatusKind::Other) return "Other";
  return entry(kind).name;
}

std::string describe(const Utf8Error& error) {
  if (error.error_len) {
    return fill("invalid utf-8 sequence of {} bytes from index {}", static_cast<unsigned>(*error.error_len),
                       error.valid_up_to);
  }
  return fill("incomplete utf-8 byte sequence from index {}", error.valid_up_to);
}

std::string render_duration(std::chrono::nanoseconds duration) {
  constexpr std::int64_t kPerSecond = 1'000'000'000;
  constexpr std::int64_t kPerMilli = 1'000'000;
  // A value with its fraction written only when there is one, trailing zeros dropped.
  auto with_fraction = [](std::int64_t whole, std::int64_t fraction, int digits,
                          std::string_view unit) {
    if (fraction == 0) return fill("{}{}", whole, unit);
    std::string frac = std::to_string(fraction);
    frac.insert(0, static_cast<std::size_t>(digits) - frac.size(), '0');
    while (frac.back() == '0') frac.pop_back();
    return fill("{}.{}{}", whole, frac, unit);
  };
  const std::int64_t ns = std::max<std::int64_t>(duration.count(), 0);
  if (ns >= kPerSecond) return with_fraction(ns / kPerSecond, ns % kPerSecond, 9, "s");
  // Under one second: milliseconds, "500ms", "0.25ms".
  return with_fraction(ns / kPerMilli, ns % kPerMilli, 6, "ms");
}

std::string CoreError::message() const {
  return std::visit(
      Overloaded{
          [](const err::LibraryLoad& e) {
            return fill("could not load the Brisel client library from {}: {}", e.path,
                               e.source);
          },
          [](const err::MissingSymbol& e) {
            return fill("the Brisel client library at {} does not export {}", e.path,
                               e.symbol);
          },
          [](const err::LibraryNotFound&) {
            return std::string(
                "no Brisel client library found; pass --library or set BRISEL_LIBRARY");
          },
          [](const err::ApplicationNotStarted& e) {
            return fill("the application is not running (no {} server)", e.server_name);
          },
          [](const err::FailedToConnect& e) {
            return fill("could not connect to the running application: {}",
                               e.status.to_string());
          },
          [](const err::Busy&) { return std::string("the application is busy; retry the command"); },
          [](const err::PreconditionFailed& e) {
            return fill("command needs the {} page to be open first", e.page);
          },
          [](const err::PageLimitReached&) {
            return std::string(
                "the application is holding its maximum number of pages; close one first");
          },
          [](const err::UnspecifiedFailure&) {
            return std::string("the application refused the command without giving a reason");
          },
          [](const err::Timeout& e) {
            return fill("command did not finish within {}", render_duration(e.duration));
          },
          [](const err::Command& e) {
            return fill("command failed: {}", e.status.to_string());
          },
          [](const err::InteriorNul&) {
            return std::string("command contains an interior NUL byte and cannot be sent");
          },
          [](const err::UnquotableParameter& e) {
            return fill("parameter cannot be expressed in a command: {}", e.reason);
          },
          [](const err::MissingFileExtension& e) {
            return fill("{} must name a file with an extension, such as {}", e.what,
                               e.example);
          },
          [](const err::NothingToExport& e) {
            return fill("the {} report has no rows, so there is nothing to export",
                               e.report);
          },
          [](const err::ReportTooLargeToScan& e) {
            return fill(
                "the report holds {} rows, more than the {} that can be read in one go; narrow "
                "the capture",
                e.rows, e.limit);
          },
          [](const err::UnknownColumn& e) {
            return fill("no column named {}; the report has {}", e.name,
                               join(e.available, ", "));
          },
          [](const err::UnexpectedReply& e) {
            return fill("could not make sense of {}", e.what);
          },
          [](const err::NotUtf8& e) {
            return fill("the response is not valid UTF-8: {}", describe(e.error));
          },
          [](const err::Unsupported& e) {
            return fill("{} is not available over Brisel: {}", e.tool, e.reason);
          },
          [](const err::TemporaryFile& e) {
            return fill("could not create a temporary export file in {}: {}", e.directory, e.reason);
          },
      },
      value_);
}

CoreError command_error(StatusCode status) {
  switch (status.kind()) {
    case StatusKind::ApplicationNotStarted:
      return err::UnspecifiedFailure{};
    case StatusKind::FailedToCommunicate:
    case StatusKind::PreviousCmdProcessing:
    case StatusKind::SwBusy:
    case StatusKind::DecodeExportNotReady:
    case StatusKind::WaveformNotReady:
    case StatusKind::DllNotReady:
      return err::Busy{status};
    case StatusKind::SubWndCntExceed:
      return err::PageLimitReached{};
    case StatusKind::SubWndInvalid:
      return err::PreconditionFailed{"any"};
    case StatusKind::LaSubWndInvalid:
      return err::PreconditionFailed{"LA"};
    case StatusKind::PaSubWndInvalid:
      return err::PreconditionFailed{"PA"};
    case StatusKind::PxSubWndInvalid:
      return err::PreconditionFailed{"PX"};
    default:
      return err::Command{status};
  }
}

CoreError open_error(StatusCode status, std::int32_t app_type_value) {
  switch (status.kind()) {
    case StatusKind::ApplicationNotStarted:
      return err::ApplicationNotStarted{server_name_for(app_type_value)};
    case StatusKind::FailedToConnect:
      return err::FailedToConnect{status};
    default:
      return command_error(status);
  }
}

}  // namespace brisel
