// The operations both programs offer over an open session, and the facts about them that every
// front end states the same way.
#pragma once

#include <array>
#include <cstddef>

namespace brisel {

enum class InstrumentOperation {
  Identity,
  ListDevices,
  OpenCapture,
  ExportWaveformImage,
  CloseCapture,
  WaitForCapture,
  ExportReport,
  StartCapture,
  StopCapture,
  CaptureStatus,
  QueryTransactions,
  /// A command text the caller wrote: nothing is known of what it does.
  RawCommand,
};

struct OperationFacts {
  InstrumentOperation operation;
  /// Sending the same call again after a timeout cannot change the instrument twice: the
  /// caller may retry it. False for what opens, closes, starts or stops something.
  bool repeat_safe;
};

inline constexpr std::array<OperationFacts, 12> OPERATION_FACTS{{
    {InstrumentOperation::Identity, true},
    {InstrumentOperation::ListDevices, true},
    {InstrumentOperation::OpenCapture, false},
    {InstrumentOperation::ExportWaveformImage, true},
    {InstrumentOperation::CloseCapture, false},
    {InstrumentOperation::WaitForCapture, true},
    {InstrumentOperation::ExportReport, true},
    {InstrumentOperation::StartCapture, false},
    {InstrumentOperation::StopCapture, false},
    {InstrumentOperation::CaptureStatus, true},
    {InstrumentOperation::QueryTransactions, true},
    {InstrumentOperation::RawCommand, false},
}};

constexpr const OperationFacts& facts_of(InstrumentOperation operation) {
  return OPERATION_FACTS[static_cast<std::size_t>(operation)];
}

// The table is indexed by the enum: every entry in its place, none missing.
consteval bool facts_in_enum_order() {
  for (std::size_t i = 0; i < OPERATION_FACTS.size(); ++i)
    if (static_cast<std::size_t>(OPERATION_FACTS[i].operation) != i) return false;
  return static_cast<std::size_t>(InstrumentOperation::RawCommand) + 1 == OPERATION_FACTS.size();
}
static_assert(facts_in_enum_order());

constexpr bool repeat_safe(InstrumentOperation operation) { return facts_of(operation).repeat_safe; }

}  // namespace brisel
