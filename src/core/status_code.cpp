// Everything derived from the shared status-code table.
#include "core/status_code.h"

#include <cstddef>
#include <string>

#include "brisel/brisel.h"
#include "common/status_table.h"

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
  if (kind_ == StatusKind::Other) return "Other(" + std::to_string(code_) + ")";
  return std::string(entry(kind_).name);
}

std::string_view status_name(StatusKind kind) {
  if (kind == StatusKind::Other) return "Other";
  return entry(kind).name;
}

}  // namespace brisel
