// The client library's status codes: their names, their numbers and the typed view of one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brisel {

/// The client library's status codes, in their declared order (not numeric order).
enum class StatusKind : std::uint8_t {
  NoError,
  AlreadyOpen,
  ApplicationNotStarted,
  FailedToConnect,
  ConnectionNotValid,
  ConnectionLost,
  FailedToCommunicate,
  NoReturnData,
  InputNullPointer,
  DataBufferTooSmall,
  SelAppAfterVmOpened,
  SelAppTypeInvalid,
  PreviousCmdProcessing,
  InputParameterUnknown,
  InputParameterIncompleted,
  Timeout,
  NotSupported,
  IncompleteCommand,
  SubWndCntExceed,
  SubWndInvalid,
  SwBusy,
  LaSubWndInvalid,
  PaSubWndInvalid,
  PxSubWndInvalid,
  PxSubWndViewerMode,
  NotAteMode,
  DecodeExportNotReady,
  DecodeReportInvalid,
  TimingReportInvalid,
  InputCommandFormatError,
  InputFileDirInvalid,
  CaptureAlreadyRunning,
  CaptureNotRunning,
  RowColIndexInvalid,
  SelectIndexInvalid,
  InputParameterInvalid,
  InputSettingFileFormatError,
  FileAccessError,
  TransitionReportInvalid,
  MeasurementReportInvalid,
  WaveformNotReady,
  UnsupportFeature,
  UnfinishedFeature,
  UnknownCommandError,
  UnknownError,
  DllNotReady,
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

}  // namespace brisel
