// Status codes of the client library and the one error type of the instrument core.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brisel {

/// The client library's status codes, in their declared order (not numeric order).
enum class StatusKind : std::uint8_t {
  NoError, AlreadyOpen, ApplicationNotStarted, FailedToConnect, ConnectionNotValid,
  ConnectionLost, FailedToCommunicate, NoReturnData, InputNullPointer, DataBufferTooSmall,
  SelAppAfterVmOpened, SelAppTypeInvalid, PreviousCmdProcessing, InputParameterUnknown,
  InputParameterIncompleted, Timeout, NotSupported, IncompleteCommand, SubWndCntExceed,
  SubWndInvalid, SwBusy, LaSubWndInvalid, PaSubWndInvalid, PxSubWndInvalid, PxSubWndViewerMode,
  NotAteMode, DecodeExportNotReady, DecodeReportInvalid, TimingReportInvalid,
  InputCommandFormatError, InputFileDirInvalid, CaptureAlreadyRunning, CaptureNotRunning,
  RowColIndexInvalid, SelectIndexInvalid, InputParameterInvalid, InputSettingFileFormatError,
  FileAccessError, TransitionReportInvalid, MeasurementReportInvalid, WaveformNotReady,
  UnsupportFeature, UnfinishedFeature, UnknownCommandError, UnknownError, DllNotReady,
  Other,
};

/// A typed view of a signed 32-bit status code; `Other` keeps the raw value.
class StatusCode {
 public:
  /// The named code of `kind`; `kind` must not be `Other`.
  static StatusCode named(StatusKind kind);
  static StatusCode from_code(std::int32_t code);
  /// `Other` carrying `code` as it is, even when the code has a name (an unknown command result).
  static StatusCode other(std::int32_t code) { return StatusCode(StatusKind::Other, code); }

  StatusKind kind() const { return kind_; }
  /// The numeric code: the table's value, or the raw value for `Other`.
  std::int32_t code() const { return code_; }
  /// "SwBusy", "Other(1020)".
  std::string to_string() const;

  friend bool operator==(const StatusCode&, const StatusCode&) = default;

 private:
  StatusCode(StatusKind kind, std::int32_t code) : kind_(kind), code_(code) {}
  StatusKind kind_;
  std::int32_t code_;
};

/// The name of a named status kind ("SwBusy"); "Other" for `Other`.
std::string_view status_name(StatusKind kind);

/// Where a byte string stops being UTF-8, as a standard decoder reports it.
struct Utf8Error {
  std::size_t valid_up_to = 0;                ///< offset of the first byte that does not decode
  std::optional<std::uint8_t> error_len;      ///< length of the bad sequence; empty: input ended mid-sequence
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};
/// "invalid utf-8 sequence of {n} bytes from index {i}" or "incomplete utf-8 byte sequence from index {i}".
std::string describe(const Utf8Error& error);

namespace err {
struct LibraryLoad { std::string path; std::string source; };
struct MissingSymbol { std::string path; std::string_view symbol; };
struct LibraryNotFound {};
struct ApplicationNotStarted { std::string_view server_name; };
struct FailedToConnect { StatusCode status; };
struct Busy { StatusCode status; };
struct PreconditionFailed { std::string_view page; };
struct PageLimitReached {};
struct UnspecifiedFailure {};
struct Timeout { std::chrono::nanoseconds duration; };
struct Command { StatusCode status; };
struct InteriorNul {};
struct UnquotableParameter { std::string_view reason; };
struct MissingFileExtension { std::string_view what; std::string_view example; };
struct NothingToExport { std::string_view report; };
struct ReportTooLargeToScan { std::uint64_t rows; std::uint64_t limit; };
struct UnknownColumn { std::string name; std::vector<std::string> available; };
struct UnexpectedReply { std::string_view what; };
struct NotUtf8 { std::string bytes; Utf8Error error; };
struct Unsupported { std::string_view tool; std::string_view reason; };
/// The temporary export file could not be created, for a reason other than a taken name.
struct TemporaryFile { std::string directory; std::string reason; };
}  // namespace err

/// The one error of every core operation. Variants in their declared order.
class CoreError {
 public:
  using Variant = std::variant<err::LibraryLoad, err::MissingSymbol, err::LibraryNotFound,
                               err::ApplicationNotStarted, err::FailedToConnect, err::Busy,
                               err::PreconditionFailed, err::PageLimitReached,
                               err::UnspecifiedFailure, err::Timeout, err::Command,
                               err::InteriorNul, err::UnquotableParameter,
                               err::MissingFileExtension, err::NothingToExport,
                               err::ReportTooLargeToScan, err::UnknownColumn,
                               err::UnexpectedReply, err::NotUtf8, err::Unsupported,
                               err::TemporaryFile>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  CoreError(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT: implicit by design

  const Variant& value() const { return value_; }
  template <class T> const T* as() const { return std::get_if<T>(&value_); }
  template <class T> bool is() const { return std::holds_alternative<T>(value_); }

  /// The user-facing message, e.g. "command failed: SwBusy".
  std::string message() const;

 private:
  Variant value_;
};

/// "30s", "1.5s", "500ms".
std::string render_duration(std::chrono::nanoseconds duration);

/// The command rule: a failed write, read, poll or application-type selection.
CoreError command_error(StatusCode status);
/// The open rule: a failed viOpenRM, naming the server of `app_type_value`.
CoreError open_error(StatusCode status, std::int32_t app_type_value);

}  // namespace brisel
