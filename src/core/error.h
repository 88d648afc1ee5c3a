// The one error type of the instrument core and the message of each of its variants.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/status_code.h"
#include "core/text.h"

namespace brisel {

/// Operations the core can refuse outright for the options they were given.
enum class Operation : std::uint8_t { ReportExport };
/// How messages name an operation: "report export".
std::string_view operation_name(Operation operation);

namespace err {
struct LibraryLoad {
  std::string path;
  std::string source;
};
struct MissingSymbol {
  std::string path;
  std::string_view symbol;
};
struct LibraryNotFound {};
struct ApplicationNotStarted {
  std::string_view server_name;
};
struct FailedToConnect {
  StatusCode status;
};
struct Busy {
  StatusCode status;
};
struct PreconditionFailed {
  std::string_view page;
};
struct PageLimitReached {};
struct UnspecifiedFailure {};
struct Timeout {
  std::chrono::nanoseconds duration;
};
struct Command {
  StatusCode status;
};
struct InteriorNul {};
struct UnquotableParameter {
  std::string_view reason;
};
struct MissingFileExtension {
  std::string_view what;
  std::string_view example;
};
struct NothingToExport {
  std::string_view report;
};
struct ReportTooLargeToScan {
  std::uint64_t rows;
  std::uint64_t limit;
};
struct UnknownColumn {
  std::string name;
  std::vector<std::string> available;
};
struct UnexpectedReply {
  std::string_view what;
  /// Set when waiting for it ran out of time: the limit that ran out, for the programs to say
  /// how to raise. The message stays the same.
  std::optional<std::chrono::nanoseconds> time_limit = std::nullopt;
};
struct NotUtf8 {
  std::string bytes;
  Utf8Error error;
};
/// `operation` cannot be done with the options given; each program names it in its own words.
struct Unsupported {
  Operation operation;
  std::string_view reason;
};
/// No temporary export file could be made in `directory` (shown as text), nothing sent.
struct TemporaryFile {
  std::string directory;
  std::string reason;
};
}  // namespace err

/// The one error of every core operation. Variants in their declared order.
class CoreError {
 public:
  using Variant =
      std::variant<err::LibraryLoad, err::MissingSymbol, err::LibraryNotFound, err::ApplicationNotStarted,
                   err::FailedToConnect, err::Busy, err::PreconditionFailed, err::PageLimitReached,
                   err::UnspecifiedFailure, err::Timeout, err::Command, err::InteriorNul, err::UnquotableParameter,
                   err::MissingFileExtension, err::NothingToExport, err::ReportTooLargeToScan, err::UnknownColumn,
                   err::UnexpectedReply, err::NotUtf8, err::Unsupported, err::TemporaryFile>;

  template <class T>
  requires std::is_constructible_v<Variant, T&&> CoreError(T&& value)
      : value_(std::forward<T>(value)) {}  // NOLINT: implicit by design

  const Variant& value() const { return value_; }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&value_);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }

  /// The user-facing message, e.g. "command failed: SwBusy".
  std::string message() const;

 private:
  Variant value_;
};

}  // namespace brisel
