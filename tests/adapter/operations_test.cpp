// The simple operations over a scripted application: command texts, reply rules, status.
#include <cmath>
#include <limits>

#include "adapter_fixture.h"

namespace brisel::testing {
namespace {

using Strings = std::vector<std::string>;
using OperationsTest = ScriptedAdapterTest;

// Calls the adapter's simple operations and compares the exact commands sent, and how replies and
// refusals turn into values and errors. Replies are scripted by command text before the call, and
// the command list read afterwards shows both the order and any early stop. Operations that return
// no value succeed here even with no reply scripted. The table tests for file extensions and
// percentages call those rules directly, without the application.
TEST_F(OperationsTest, FixedCommandsAreSentExactly) {
  auto a = make_scripted_adapter();
  ASSERT_TRUE(a.adapter->close_capture(true));
  ASSERT_TRUE(a.adapter->close_capture(false));
  ASSERT_TRUE(a.adapter->start_capture());
  ASSERT_TRUE(a.adapter->stop_capture());
  ASSERT_TRUE(a.adapter->open_capture("C:\\caps\\run 1.cap"));
  ASSERT_TRUE(a.adapter->export_waveform_image("/tmp/shots/wave.final.png"));
  EXPECT_EQ(app.commands(),
            (Strings{"*FILE:CLOSE -ALL", "*FILE:CLOSE -CURRENT", "*LA:CAPTURE:START", "*LA:CAPTURE:STOP",
                     "*FILE:LOAD \"C:\\caps\\run 1.cap\"", "*FILE:SAVEIMAGE \"/tmp/shots/wave.final.png\" -WAVEAREA"}));
}

TEST_F(OperationsTest, OperationsWithoutResultAcceptAnyReply) {
  app.on("*LA:CAPTURE:START", reply("whatever"));
  app.on("*LA:CAPTURE:STOP", reply(""));
  auto a = make_scripted_adapter();
  EXPECT_TRUE(a.adapter->start_capture());
  EXPECT_TRUE(a.adapter->stop_capture());
}

// The three replies are used up in order, one for each call, and list_devices draws on the same
// *IDN? query as identity. The leading space and the line end must survive; a missing reply is an
// error, while an empty one gives a list with one empty string.
TEST_F(OperationsTest, IdentityIsTheReplyUntrimmedAndNeedsOne) {
  app.on("*IDN?", {reply(" Corva,KR40,1.0\r\n"), no_reply(), reply("")});
  auto a = make_scripted_adapter();
  EXPECT_EQ(a.adapter->identity().value(), " Corva,KR40,1.0\r\n");
  const auto absent = a.adapter->list_devices();
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "command failed: NoReturnData");
  EXPECT_EQ(a.adapter->list_devices().value(), Strings{""});  // empty is not absent
}

// An empty path fails differently in the two operations: open_capture reports the empty parameter,
// while the image export checks for an extension first and reports that.
TEST_F(OperationsTest, BadPathsSendNothing) {
  auto a = make_scripted_adapter();
  const auto quoted = a.adapter->open_capture("C:/a\"b.cap");
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().message(),
            "parameter cannot be expressed in a command: parameter contains a double quote, which the command "
            "parser cannot escape");
  const auto empty = a.adapter->open_capture("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "parameter cannot be expressed in a command: parameter is empty");
  const auto image = a.adapter->export_waveform_image("");
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().message(), "the image path must name a file with an extension, such as .png");
  // This name has an extension, so it gets past the first check and fails on the quote.
  EXPECT_TRUE(a.adapter->export_waveform_image("shot\".png").error().is<err::UnquotableParameter>());
  EXPECT_TRUE(app.commands().empty());
}

// Two refusal statuses get an error of their own in place of the plain "command failed" text: too
// many open pages, and an LA page that is not open.
TEST_F(OperationsTest, RefusalsFollowTheCommandRule) {
  app.on("*FILE:LOAD \"x.cap\"", fail(StatusKind::SubWndCntExceed));
  app.on("*LA:CAPTURE:START", fail(StatusKind::LaSubWndInvalid));
  auto a = make_scripted_adapter();
  EXPECT_TRUE(a.adapter->open_capture("x.cap").error().is<err::PageLimitReached>());
  EXPECT_EQ(a.adapter->start_capture().error().message(), "command needs the LA page to be open first");
}

struct ExtensionCase {
  const char* path;
  bool ok;
};

TEST(FileExtension, LastDotOfTheFileNameNeitherFirstNorLast) {
  const ExtensionCase cases[] = {
      {"shot.png", true},
      {"wave.final.bmp", true},
      {"a.b", true},
      {"C:\\out\\r.txt", true},
      {"a.b.c", true},
      {"shot", false},
      {".png", false},
      {"shot.", false},
      {"dir.d/shot", false},
      {"C:/out/", false},
      {"C:\\out\\", false},
      {"", false},
      {"C:/out.d/report", false},
      {"report.", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_file_extension(c.path), c.ok) << c.path;
    EXPECT_EQ(waveform_image_command(c.path).has_value(), c.ok) << c.path;
  }
}

// The state text keeps its line feed, whereas the reply "1\r\n" still reads as ready, since flags
// are trimmed before they are compared. The progress loses its percent sign and becomes 37.
TEST_F(OperationsTest, CaptureStatusReadsFourRepliesInOrder) {
  app.on("*LA:CAPTURE:STATUS?", reply("Wait For Trigger\n"));
  app.on("*STB?", reply("1\r\n"));
  app.on("*LA:CAPTURE:TRIGGERED?", reply("0"));
  app.on("*LA:CAPTURE:PROGRESS?", reply("37%"));
  auto a = make_scripted_adapter();
  const auto status = a.adapter->capture_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, "Wait For Trigger\n");
  EXPECT_TRUE(status->ready);
  EXPECT_FALSE(status->triggered);
  EXPECT_EQ(status->progress_percent, 37.0);
  EXPECT_EQ(app.commands(),
            (Strings{"*LA:CAPTURE:STATUS?", "*STB?", "*LA:CAPTURE:TRIGGERED?", "*LA:CAPTURE:PROGRESS?"}));
}

// The two flags are true only when the trimmed reply is exactly "1". It is a text comparison and
// not a number, so "01" and "17" are false. Trimming covers the no-break space, whose literal is
// split so that the hex escape does not swallow the digit after it.
TEST_F(OperationsTest, CaptureStatusOneRule) {
  const std::pair<const char*, bool> cases[] = {
      {" 1 ", true},
      {"1\n", true},
      {"\xC2\xA0"
       "1",
       true},
      {"01", false},
      {"0", false},
      {"17", false},
      {"", false},
      {"1 1", false},
  };
  for (const auto& [text, expected] : cases) {
    app.reset();
    app.on("*LA:CAPTURE:STATUS?", reply("Idle"));
    app.on("*STB?", reply(text));
    app.on("*LA:CAPTURE:TRIGGERED?", reply(text));
    app.on("*LA:CAPTURE:PROGRESS?", reply("n/a"));
    auto a = make_scripted_adapter();
    const auto status = a.adapter->capture_status();
    ASSERT_TRUE(status) << text;
    EXPECT_EQ(status->ready, expected) << text;
    EXPECT_EQ(status->triggered, expected) << text;
    // A progress reply that is no percentage leaves the value empty and does not fail the whole
    // status.
    EXPECT_EQ(status->progress_percent, std::nullopt);
  }
}

// The third query is refused, so the fourth is never sent and no partial status comes back. The
// Busy error keeps the status it was made from.
TEST_F(OperationsTest, CaptureStatusStopsAtTheFirstFailure) {
  app.on("*LA:CAPTURE:STATUS?", reply("Capturing"));
  app.on("*STB?", reply("0"));
  app.on("*LA:CAPTURE:TRIGGERED?", fail(StatusKind::SwBusy));
  auto a = make_scripted_adapter();
  const auto status = a.adapter->capture_status();
  ASSERT_FALSE(status);
  ASSERT_TRUE(status.error().is<err::Busy>());
  EXPECT_EQ(status.error().as<err::Busy>()->status.kind(), StatusKind::SwBusy);
  EXPECT_EQ(app.count("*LA:CAPTURE:PROGRESS?"), 0u);
}

// A missing reply is an error here, although an empty one to the same query merely reads as not
// ready.
TEST_F(OperationsTest, CaptureStatusNeedsEveryReply) {
  app.on("*LA:CAPTURE:STATUS?", reply("Idle"));
  app.on("*STB?", no_reply());
  auto a = make_scripted_adapter();
  EXPECT_EQ(a.adapter->capture_status().error().message(), "command failed: NoReturnData");
  EXPECT_EQ(app.commands().size(), 2u);
}

// The accepted form is one decimal number, optional blanks and a percent sign, with blanks allowed
// around the whole. Hex, a decimal comma and a doubled sign give no value.
TEST(PercentRule, Table) {
  constexpr double INF = std::numeric_limits<double>::infinity();
  // The extreme rows need digits and exponent weighed together: 12345678901234567890e290 is about
  // 1.2e309, above the largest double, although neither part is out of range alone. 0.0001e-320 is
  // 1e-324, under half the smallest subnormal, so it rounds to zero. Exponents at the 64-bit
  // limits must not wrap when the digit count is added.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"42%", 42.0},
      {" 12.5 % \r\n", 12.5},
      {"100 %", 100.0},
      {"+3%", 3.0},
      {"-2.5e1%", -25.0},
      {"1E2%", 100.0},
      {".5%", 0.5},
      {"0%", 0.0},
      {"42", std::nullopt},
      {"%", std::nullopt},
      {"n/a%", std::nullopt},
      {"", std::nullopt},
      {"4 2%", std::nullopt},
      {"1,5%", std::nullopt},
      {"nan(1)%", std::nullopt},
      {"++1%", std::nullopt},
      {"0x10%", std::nullopt},
      // Beyond what a double holds: the nearest double, as for any other decimal number.
      {"1e400%", INF},
      {"-1e400 %", -INF},
      {"1e-400%", 0.0},
      {"-1e-400%", -0.0},
      {"0e999%", 0.0},
      {"0.0001e-320%", 0.0},
      {"1000e99999999999999999999%", INF},
      {"1e-99999999999999999999%", 0.0},
      {"1184467440e9223372036854775807%", INF},
      {"0.001e-9223372036854775808%", 0.0},
      {"12345678901234567890e290%", INF},
      {"0.00000000000000000001e-320%", 0.0},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_percent(text), expected) << text;
  EXPECT_TRUE(std::isinf(parse_percent("inf%").value()));
  EXPECT_TRUE(std::isinf(parse_percent("-Infinity %").value()));
  // NaN does not equal itself, so it cannot stand in the table, which compares with EXPECT_EQ.
  EXPECT_TRUE(std::isnan(parse_percent("NaN%").value()));
}

}  // namespace
}  // namespace brisel::testing
