// Status codes, error messages and the command and open rules.
#include "core/status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace brisel {
namespace {

using namespace std::chrono_literals;

// One row of the table below. The position of a row is checked as well as its contents: it must
// equal the numeric value of the kind, so rows follow the order of the enumeration and not that of
// the codes.
struct NamedCode {
  StatusKind kind;
  std::int32_t code;
  const char* name;
};

// Written out again on purpose: the declared order and the numbers are a contract with the library.
const NamedCode EXPECTED[] = {
    {StatusKind::NoError, 0, "NoError"},
    {StatusKind::AlreadyOpen, 1, "AlreadyOpen"},
    {StatusKind::ApplicationNotStarted, 2, "ApplicationNotStarted"},
    {StatusKind::FailedToConnect, 3, "FailedToConnect"},
    {StatusKind::ConnectionNotValid, 4, "ConnectionNotValid"},
    {StatusKind::ConnectionLost, 5, "ConnectionLost"},
    {StatusKind::FailedToCommunicate, 6, "FailedToCommunicate"},
    {StatusKind::NoReturnData, 7, "NoReturnData"},
    {StatusKind::InputNullPointer, 8, "InputNullPointer"},
    {StatusKind::DataBufferTooSmall, 9, "DataBufferTooSmall"},
    {StatusKind::SelAppAfterVmOpened, 10, "SelAppAfterVmOpened"},
    {StatusKind::SelAppTypeInvalid, 11, "SelAppTypeInvalid"},
    {StatusKind::PreviousCmdProcessing, 12, "PreviousCmdProcessing"},
    {StatusKind::InputParameterUnknown, 13, "InputParameterUnknown"},
    {StatusKind::InputParameterIncompleted, 14, "InputParameterIncompleted"},
    {StatusKind::Timeout, 15, "Timeout"},
    {StatusKind::NotSupported, 1000, "NotSupported"},
    {StatusKind::IncompleteCommand, 1001, "IncompleteCommand"},
    {StatusKind::SubWndCntExceed, 1003, "SubWndCntExceed"},
    {StatusKind::SubWndInvalid, 1002, "SubWndInvalid"},
    {StatusKind::SwBusy, 1004, "SwBusy"},
    {StatusKind::LaSubWndInvalid, 1005, "LaSubWndInvalid"},
    {StatusKind::PaSubWndInvalid, 1006, "PaSubWndInvalid"},
    {StatusKind::PxSubWndInvalid, 1034, "PxSubWndInvalid"},
    {StatusKind::PxSubWndViewerMode, 1038, "PxSubWndViewerMode"},
    {StatusKind::NotAteMode, 1036, "NotAteMode"},
    {StatusKind::DecodeExportNotReady, 1037, "DecodeExportNotReady"},
    {StatusKind::DecodeReportInvalid, 1007, "DecodeReportInvalid"},
    {StatusKind::TimingReportInvalid, 1008, "TimingReportInvalid"},
    {StatusKind::InputCommandFormatError, 1009, "InputCommandFormatError"},
    {StatusKind::InputFileDirInvalid, 1010, "InputFileDirInvalid"},
    {StatusKind::CaptureAlreadyRunning, 1011, "CaptureAlreadyRunning"},
    {StatusKind::CaptureNotRunning, 1012, "CaptureNotRunning"},
    {StatusKind::RowColIndexInvalid, 1013, "RowColIndexInvalid"},
    {StatusKind::SelectIndexInvalid, 1014, "SelectIndexInvalid"},
    {StatusKind::InputParameterInvalid, 1015, "InputParameterInvalid"},
    {StatusKind::InputSettingFileFormatError, 1016, "InputSettingFileFormatError"},
    {StatusKind::FileAccessError, 1017, "FileAccessError"},
    {StatusKind::TransitionReportInvalid, 1018, "TransitionReportInvalid"},
    {StatusKind::MeasurementReportInvalid, 1019, "MeasurementReportInvalid"},
    {StatusKind::WaveformNotReady, 1024, "WaveformNotReady"},
    {StatusKind::UnsupportFeature, 9995, "UnsupportFeature"},
    {StatusKind::UnfinishedFeature, 9996, "UnfinishedFeature"},
    {StatusKind::UnknownCommandError, 9997, "UnknownCommandError"},
    {StatusKind::UnknownError, 9998, "UnknownError"},
    {StatusKind::DllNotReady, 9999, "DllNotReady"},
};

// Checks the lookups in both directions, number to kind and kind to number, along with the name.
// Declared order and code order differ: SubWndCntExceed is at index 18 with code 1003, just before
// SubWndInvalid at 19 with 1002. Sorting either list by code would break the test.
TEST(StatusCode, EveryNamedCodeRoundTripsInDeclaredOrder) {
  // A row lost from the table would otherwise go unnoticed if it were the last one, since the loop
  // only visits the rows that are there.
  ASSERT_EQ(std::size(EXPECTED), 46u);
  for (std::size_t i = 0; i < std::size(EXPECTED); ++i) {
    const NamedCode& row = EXPECTED[i];
    SCOPED_TRACE(row.name);
    // Ties the enumeration to the table: a kind inserted or moved in the middle shifts the values
    // of those after it, and the first row out of place is named in the trace.
    EXPECT_EQ(static_cast<std::size_t>(row.kind), i);
    const StatusCode status = StatusCode::from_code(row.code);
    EXPECT_EQ(status.kind(), row.kind);
    EXPECT_EQ(status.code(), row.code);
    EXPECT_EQ(status.to_string(), row.name);
    EXPECT_EQ(status_name(row.kind), row.name);
    // Equality with the status made from the number shows that both ways of building it give the
    // same value.
    EXPECT_EQ(StatusCode::named(row.kind), status);
  }
}

// The numbers sit at the edges of the assigned ranges and in their gaps: 16 follows Timeout, 999
// precedes NotSupported, 1035 lies between 1034 and 1036, and 10000 follows DllNotReady. None may
// be rounded to a neighbour or lost, and negative values down to INT32_MIN keep their sign.
TEST(StatusCode, UnassignedCodesBecomeOtherKeepingTheValue) {
  const struct {
    std::int32_t code;
    const char* text;
  } cases[] = {
      {1020, "Other(1020)"}, {1035, "Other(1035)"},   {-1, "Other(-1)"},
      {16, "Other(16)"},     {10000, "Other(10000)"}, {999, "Other(999)"},
      {1039, "Other(1039)"}, {9994, "Other(9994)"},   {INT32_MIN, "Other(-2147483648)"},
  };
  for (const auto& c : cases) {
    const StatusCode status = StatusCode::from_code(c.code);
    EXPECT_EQ(status.kind(), StatusKind::Other) << c.code;
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.to_string(), c.text);
  }
  // The bare name has no number to show, because a kind alone does not carry the raw code; only
  // StatusCode::to_string adds it.
  EXPECT_EQ(status_name(StatusKind::Other), "Other");
}

// Pins the exact wording of the messages, which the session tests compare too. Errors are built
// directly here, so the text depends on the variant alone: Command holding SwBusy reads "command
// failed: SwBusy", although the command rule would have turned that status into Busy.
TEST(CoreErrorMessage, EveryVariantReadsAsWritten) {
  const struct {
    CoreError error;
    const char* text;
  } cases[] = {
      {err::LibraryLoad{"/opt/x.so", "no such file"},
       "could not load the Brisel client library from /opt/x.so: no such file"},
      {err::MissingSymbol{"/opt/x.so", "viErrCode"},
       "the Brisel client library at /opt/x.so does not export viErrCode"},
      {err::LibraryNotFound{}, "no Brisel client library found; pass --library or set BRISEL_LIBRARY"},
      {err::ApplicationNotStarted{"Corva_KR40"}, "the application is not running (no Corva_KR40 server)"},
      {err::FailedToConnect{StatusCode::named(StatusKind::FailedToConnect)},
       "could not connect to the running application: FailedToConnect"},
      {err::Busy{StatusCode::named(StatusKind::SwBusy)}, "the application is busy; retry the command"},
      {err::PreconditionFailed{"LA"}, "command needs the LA page to be open first"},
      {err::PageLimitReached{}, "the application is holding its maximum number of pages; close one first"},
      {err::UnspecifiedFailure{}, "the application refused the command without giving a reason"},
      {err::Timeout{30s}, "command did not finish within 30s"},
      {err::Command{StatusCode::from_code(1020)}, "command failed: Other(1020)"},
      {err::Command{StatusCode::named(StatusKind::SwBusy)}, "command failed: SwBusy"},
      {err::InteriorNul{}, "command contains an interior NUL byte and cannot be sent"},
      {err::UnquotableParameter{"parameter is empty"},
       "parameter cannot be expressed in a command: parameter is empty"},
      {err::MissingFileExtension{"the image path", ".png"},
       "the image path must name a file with an extension, such as .png"},
      {err::NothingToExport{"Exerciser"}, "the Exerciser report has no rows, so there is nothing to export"},
      {err::ReportTooLargeToScan{200001, 200000},
       "the report holds 200001 rows, more than the 200000 that can be read in one go; narrow "
       "the capture"},
      {err::UnknownColumn{"Addr", {"Time", "Data"}}, "no column named Addr; the report has Time, Data"},
      {err::UnknownColumn{"Addr", {}}, "no column named Addr; the report has "},
      {err::UnexpectedReply{"a row or column count"}, "could not make sense of a row or column count"},
      {err::NotUtf8{"\xff", Utf8Error{0, 1}},
       "the response is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {err::Unsupported{Operation::ReportExport, "no flags"},
       "report export with these options is not available over Brisel: no flags"},
      {err::TemporaryFile{"/ro", "Read-only file system"},
       "could not create a temporary export file in /ro: Read-only file system"},
  };
  // Collects the variant index of each row. Rows that share a variant, such as the two Command and
  // the two UnknownColumn rows, count once.
  std::set<std::size_t> variants_seen;
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    variants_seen.insert(c.error.value().index());
  }
  // The set must be as large as the variant itself, so a new kind of error fails here until it has
  // a row with its message.
  EXPECT_EQ(variants_seen.size(), std::variant_size_v<CoreError::Variant>);
}

// command_error always returns an error, so callers must have established the failure first. The
// groups are tested in turn: no reason given, busy, page limit, missing page, and the rest as
// Command with its status.
TEST(CommandRule, MapsEachStatusGroup) {
  auto named = [](StatusKind kind) { return StatusCode::named(kind); };
  // Once a session is open, this status no longer says that the application is missing, so it
  // becomes an unspecified failure. The open rule below gives the same status a different meaning.
  EXPECT_TRUE(command_error(named(StatusKind::ApplicationNotStarted)).is<err::UnspecifiedFailure>());
  for (StatusKind kind : {StatusKind::FailedToCommunicate, StatusKind::PreviousCmdProcessing, StatusKind::SwBusy,
                          StatusKind::DecodeExportNotReady, StatusKind::WaveformNotReady, StatusKind::DllNotReady}) {
    const CoreError error = command_error(named(kind));
    ASSERT_TRUE(error.is<err::Busy>()) << status_name(kind);
    // All of these share one message, so the status kept in the error is the only way to tell them
    // apart.
    EXPECT_EQ(error.as<err::Busy>()->status, named(kind));
    EXPECT_EQ(error.message(), "the application is busy; retry the command");
  }
  EXPECT_TRUE(command_error(named(StatusKind::SubWndCntExceed)).is<err::PageLimitReached>());
  const struct {
    StatusKind kind;
    // The page named in the error. SubWndInvalid does not say which page was needed, hence "any".
    std::string_view page;
  } pages[] = {{StatusKind::SubWndInvalid, "any"},
               {StatusKind::LaSubWndInvalid, "LA"},
               {StatusKind::PaSubWndInvalid, "PA"},
               {StatusKind::PxSubWndInvalid, "PX"}};
  for (const auto& p : pages) {
    const CoreError error = command_error(named(p.kind));
    ASSERT_TRUE(error.is<err::PreconditionFailed>());
    EXPECT_EQ(error.as<err::PreconditionFailed>()->page, p.page);
  }
  // Statuses without a group of their own. PxSubWndViewerMode is not treated as a missing PX page,
  // FailedToConnect is special only while opening, and the unassigned 1020 keeps its number.
  for (StatusCode status :
       {named(StatusKind::NoError), named(StatusKind::AlreadyOpen), named(StatusKind::FailedToConnect),
        named(StatusKind::PxSubWndViewerMode), StatusCode::from_code(1020)}) {
    const CoreError error = command_error(status);
    ASSERT_TRUE(error.is<err::Command>()) << status.to_string();
    EXPECT_EQ(error.as<err::Command>()->status, status);
  }
  // Even NoError yields an error here. That is why the session handles a selection refused with
  // NoError itself before this rule could see it.
  EXPECT_EQ(command_error(named(StatusKind::NoError)).message(), "command failed: NoError");
}

// Opening adds two cases of its own in front of the command rule: an application that is not
// started, named by its server, and a failed connection, which keeps its status.
TEST(OpenRule, NamesTheServerAndKeepsFailedToConnect) {
  const StatusCode not_started = StatusCode::named(StatusKind::ApplicationNotStarted);
  const struct {
    // The application type passed to viSelectAppType. 0 and 100 both lead to Corva_KR40, and 55, a
    // value with no server of its own, gets Corva_HZ90 just as 101 does.
    std::int32_t value;
    std::string_view server;
  } servers[] = {{0, "Corva_KR40"}, {1, "Corva_DMX"},    {2, "Corva_GSL"},    {3, "Corva_RJM"},
                 {4, "Corva_QV70"}, {100, "Corva_KR40"}, {101, "Corva_HZ90"}, {55, "Corva_HZ90"}};
  for (const auto& s : servers) {
    const CoreError error = open_error(not_started, s.value);
    ASSERT_TRUE(error.is<err::ApplicationNotStarted>());
    EXPECT_EQ(error.as<err::ApplicationNotStarted>()->server_name, s.server) << s.value;
  }
  EXPECT_EQ(open_error(not_started, 0).message(), "the application is not running (no Corva_KR40 server)");

  const StatusCode failed = StatusCode::named(StatusKind::FailedToConnect);
  const CoreError connect = open_error(failed, 0);
  ASSERT_TRUE(connect.is<err::FailedToConnect>());
  EXPECT_EQ(connect.as<err::FailedToConnect>()->status, failed);

  // Everything else falls through to the command rule.
  EXPECT_TRUE(open_error(StatusCode::named(StatusKind::SwBusy), 0).is<err::Busy>());
  // UnknownError belongs to no group in either rule, so it passes through both and ends as
  // Command.
  EXPECT_TRUE(open_error(StatusCode::named(StatusKind::UnknownError), 0).is<err::Command>());
}

}  // namespace
}  // namespace brisel
