// The command channel against a scripted client library: opening, sending, polling, reading.
#include "core/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "support/fake_library.h"

namespace brisel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeLibrary;

constexpr std::int32_t NO_ERROR = 0;
constexpr std::int32_t APPLICATION_NOT_STARTED = 2;
constexpr std::int32_t FAILED_TO_CONNECT = 3;
constexpr std::int32_t CONNECTION_NOT_VALID = 4;
constexpr std::int32_t FAILED_TO_COMMUNICATE = 6;
constexpr std::int32_t NO_RETURN_DATA = 7;
constexpr std::int32_t DATA_BUFFER_TOO_SMALL = 9;
constexpr std::int32_t SEL_APP_TYPE_INVALID = 11;
constexpr std::int32_t PREVIOUS_CMD_PROCESSING = 12;
constexpr std::int32_t SW_BUSY = 1004;
constexpr std::int32_t DLL_NOT_READY = 9999;

class SessionTest : public ::testing::Test {
 protected:
  Session open_session(SessionConfig config = {}, std::int32_t app_type = 0) {
    auto session = Session::open(lib.table(), Clock::now(), app_type, config);
    EXPECT_TRUE(session.has_value()) << session.error().message();
    lib.clear_calls();
    return std::move(*session);
  }

  FakeLibrary lib;
};

// ---- opening and closing ----

TEST_F(SessionTest, OpenSelectsTheTypeThenConnects) {
  auto session = Session::open(lib.table(), Clock::now(), 101, SessionConfig{});
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(lib.names(), (std::vector<std::string>{"viSelectAppType", "viOpenRM"}));
  EXPECT_EQ(lib.calls().at(0).argument, 101);
  EXPECT_EQ(session->app_type_value(), 101);
}

TEST_F(SessionTest, DroppingClosesOnceAndMovesDoNotCloseTwice) {
  {
    Session first = open_session();
    Session second = std::move(first);
    Session third = std::move(second);
    EXPECT_EQ(lib.count("viCloseRM"), 0u);
  }
  EXPECT_EQ(lib.count("viCloseRM"), 1u);
}

TEST_F(SessionTest, FailedOpenClosesNothing) {
  lib.open = [&] { return lib.fail(APPLICATION_NOT_STARTED); };
  { auto session = Session::open(lib.table(), Clock::now(), 0, SessionConfig{}); }
  EXPECT_EQ(lib.count("viCloseRM"), 0u);
}

TEST_F(SessionTest, OpenWaitsOutALibraryThatIsNotReadyYet) {
  int not_ready = 3;
  lib.select = [&](std::int32_t) { return not_ready-- > 0 ? lib.fail(DLL_NOT_READY) : 1; };
  const auto start = Clock::now();
  auto session = Session::open(lib.table(), start, 0, SessionConfig{});
  ASSERT_TRUE(session.has_value()) << session.error().message();
  const auto selects = lib.calls_to("viSelectAppType");
  ASSERT_EQ(selects.size(), 4u);
  for (std::size_t i = 1; i < selects.size(); ++i) EXPECT_GE(selects[i].at - selects[i - 1].at, 10ms);
  EXPECT_EQ(lib.count("viOpenRM"), 1u);
}

// The library's worker publishes its client between viSelectAppType, which found none and
// answered 0, and viErrCode, which then reads the new client's NoError.
TEST_F(SessionTest, OpenRetriesASelectionRefusedWithoutAReason) {
  int refused = 1;
  lib.select = [&](std::int32_t) { return refused-- > 0 ? lib.fail(NO_ERROR) : 1; };
  auto session = Session::open(lib.table(), Clock::now(), 0, SessionConfig{});
  ASSERT_TRUE(session.has_value()) << session.error().message();
  EXPECT_EQ(lib.names(),
            (std::vector<std::string>{"viSelectAppType", "viErrCode", "viSelectAppType", "viOpenRM"}));
}

TEST_F(SessionTest, OpenGivesUpAsBusyWhenSelectionStaysRefusedWithoutAReason) {
  lib.select = [&](std::int32_t) { return lib.fail(NO_ERROR); };
  SessionConfig config;
  config.open_wait = 100ms;
  auto session = Session::open(lib.table(), Clock::now(), 0, config);
  ASSERT_FALSE(session.has_value());
  ASSERT_TRUE(session.error().is<err::Busy>());
  EXPECT_EQ(session.error().as<err::Busy>()->status.kind(), StatusKind::DllNotReady);
  EXPECT_EQ(lib.count("viOpenRM"), 0u);
}

TEST_F(SessionTest, OpenGivesUpAsBusyWhenNotReadyPastTheWait) {
  lib.select = [&](std::int32_t) { return lib.fail(DLL_NOT_READY); };
  SessionConfig config;
  config.open_wait = 200ms;
  const auto start = Clock::now();
  auto session = Session::open(lib.table(), start, 0, config);
  ASSERT_FALSE(session.has_value());
  ASSERT_TRUE(session.error().is<err::Busy>());
  EXPECT_EQ(session.error().as<err::Busy>()->status.kind(), StatusKind::DllNotReady);
  EXPECT_EQ(session.error().message(), "the application is busy; retry the command");
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_GE(lib.count("viSelectAppType"), 2u);
  EXPECT_EQ(lib.count("viOpenRM"), 0u);
}

TEST_F(SessionTest, OpenWaitIsMeasuredFromTheCreationInstant) {
  lib.select = [&](std::int32_t) { return lib.fail(DLL_NOT_READY); };
  auto session = Session::open(lib.table(), Clock::now() - 10s, 0, SessionConfig{});
  ASSERT_FALSE(session.has_value());
  EXPECT_TRUE(session.error().is<err::Busy>());
  EXPECT_EQ(lib.count("viSelectAppType"), 1u);
}

TEST_F(SessionTest, SelectFailureFollowsTheCommandRule) {
  lib.select = [&](std::int32_t) { return lib.fail(SEL_APP_TYPE_INVALID); };
  auto session = Session::open(lib.table(), Clock::now(), 0, SessionConfig{});
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().message(), "command failed: SelAppTypeInvalid");
  EXPECT_EQ(lib.count("viOpenRM"), 0u);
}

TEST_F(SessionTest, OpenFailureFollowsTheOpenRuleWithoutRetry) {
  const struct {
    std::int32_t status;
    std::int32_t app_type;
    const char* message;
  } cases[] = {
      {APPLICATION_NOT_STARTED, 100, "the application is not running (no Corva_KR40 server)"},
      {APPLICATION_NOT_STARTED, 101, "the application is not running (no Corva_HZ90 server)"},
      {FAILED_TO_CONNECT, 0, "could not connect to the running application: FailedToConnect"},
      {SW_BUSY, 0, "the application is busy; retry the command"},
  };
  for (const auto& c : cases) {
    lib.clear_calls();
    lib.open = [&] { return lib.fail(c.status); };
    auto session = Session::open(lib.table(), Clock::now(), c.app_type, SessionConfig{});
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().message(), c.message);
    EXPECT_EQ(lib.count("viOpenRM"), 1u);
  }
}

// ---- sending ----

TEST_F(SessionTest, CommandSendsItsTextAndReturnsTheReplyUntrimmed) {
  Session session = open_session();
  lib.reply = "Corva,Analyser,0,2.0\r\n";
  lib.reply_present = true;
  auto reply = session.command("*IDN?");
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(*reply, std::optional<std::string>("Corva,Analyser,0,2.0\r\n"));
  EXPECT_EQ(lib.calls_to("viWrite").at(0).text, "*IDN?");
  EXPECT_EQ(lib.names(),
            (std::vector<std::string>{"viWrite", "viGetCommandResult", "viRead"}));
}

TEST_F(SessionTest, InteriorNulIsRefusedBeforeAnythingIsSent) {
  Session session = open_session();
  auto reply = session.command(std::string_view("*FILE:LOAD \"a\0b\"", 16));
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().is<err::InteriorNul>());
  EXPECT_TRUE(lib.calls().empty());
}

TEST_F(SessionTest, SendRetriesFailedToCommunicateWithGrowingSleeps) {
  Session session = open_session();
  int failures = 3;
  lib.write = [&](const char*) { return failures-- > 0 ? lib.fail(FAILED_TO_COMMUNICATE) : 1; };
  auto reply = session.command("*STB?");
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(*reply, std::nullopt);
  const auto writes = lib.calls_to("viWrite");
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_GE(writes[1].at - writes[0].at, 250us);
  EXPECT_GE(writes[2].at - writes[1].at, 1ms);
  EXPECT_GE(writes[3].at - writes[2].at, 4ms);
}

TEST_F(SessionTest, SendGivesUpAsBusyAfterTheLastAttempt) {
  const struct {
    std::uint32_t configured;
    std::size_t made;
  } cases[] = {{4, 4}, {1, 1}, {0, 1}, {6, 6}};
  for (const auto& c : cases) {
    SessionConfig config;
    config.write_attempts = c.configured;
    Session session = open_session(config);
    lib.write = [&](const char*) { return lib.fail(FAILED_TO_COMMUNICATE); };
    auto reply = session.command("*STB?");
    ASSERT_FALSE(reply.has_value());
    ASSERT_TRUE(reply.error().is<err::Busy>());
    EXPECT_EQ(reply.error().as<err::Busy>()->status.kind(), StatusKind::FailedToCommunicate);
    EXPECT_EQ(lib.count("viWrite"), c.made) << c.configured;
    EXPECT_EQ(lib.count("viGetCommandResult"), 0u);
  }
}

TEST_F(SessionTest, OtherSendFailuresFailAtOnce) {
  const struct {
    std::int32_t status;
    const char* message;
  } cases[] = {
      {PREVIOUS_CMD_PROCESSING, "the application is busy; retry the command"},
      {CONNECTION_NOT_VALID, "command failed: ConnectionNotValid"},
  };
  for (const auto& c : cases) {
    Session session = open_session();
    lib.write = [&](const char*) { return lib.fail(c.status); };
    auto reply = session.command("*STB?");
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message(), c.message);
    EXPECT_EQ(lib.count("viWrite"), 1u);
  }
}

// ---- polling ----

TEST_F(SessionTest, CommandResultsOutsideTheKnownOnesAreReportedRaw) {
  const struct {
    std::int32_t result;
    const char* message;
  } cases[] = {
      {7, "command failed: Other(7)"},
      {9999, "command failed: Other(9999)"},
      {-1, "command failed: Other(-1)"},
  };
  for (const auto& c : cases) {
    Session session = open_session();
    lib.poll = [&] { return c.result; };
    auto reply = session.command("*LA:CAPTURE:START");
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message(), c.message);
    ASSERT_TRUE(reply.error().is<err::Command>());
    EXPECT_EQ(reply.error().as<err::Command>()->status.kind(), StatusKind::Other);
  }
}

TEST_F(SessionTest, FailedCommandFollowsTheCommandRule) {
  Session session = open_session();
  lib.poll = [&] { return lib.fail(1005, 2); };
  auto reply = session.command("*LA:CAPTURE:START");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(), "command needs the LA page to be open first");
}

TEST_F(SessionTest, PollsSpinFirstThenSleepWithGrowingIntervals) {
  Session session = open_session();
  int running = 70;
  lib.poll = [&] { return running-- > 0 ? 3 : 0; };
  const auto start = Clock::now();
  auto reply = session.command("*LA:CAPTURE:STOP");
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(lib.count("viGetCommandResult"), 71u);
  // 64 yields, then sleeps of 250 us, 500 us, 1, 2, 4 and 8 ms.
  EXPECT_GE(Clock::now() - start, 15750us);
  const auto polls = lib.calls_to("viGetCommandResult");
  EXPECT_GE(polls[70].at - polls[69].at, 8ms);
  EXPECT_GE(polls[66].at - polls[65].at, 500us);
}

TEST_F(SessionTest, TimeoutReconnectsAndLeavesTheSessionUsable) {
  SessionConfig config;
  config.command_timeout = 1s;
  Session session = open_session(config);
  lib.poll = [] { return 3; };
  const auto start = Clock::now();
  auto reply = session.command("*LA:CAPTURE:START");
  ASSERT_FALSE(reply.has_value());
  EXPECT_GE(Clock::now() - start, 1s);
  ASSERT_TRUE(reply.error().is<err::Timeout>());
  EXPECT_EQ(reply.error().message(), "command did not finish within 1s");
  EXPECT_EQ(lib.count("viCloseRM"), 1u);
  EXPECT_EQ(lib.count("viOpenRM"), 1u);
  const auto names = lib.names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "viCloseRM");
  EXPECT_EQ(names.back(), "viOpenRM");

  lib.clear_calls();
  lib.poll = [] { return 0; };
  auto next = session.command("*STB?");
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(lib.count("viWrite"), 1u);
  EXPECT_EQ(lib.count("viSelectAppType"), 0u);
}

TEST_F(SessionTest, CancelAbandonsTheCommandLikeATimeoutAndLeavesTheSessionUsable) {
  SessionConfig config;
  config.command_timeout = 1h;
  Session session = open_session(config);
  int asked = 0;
  session.set_cancel_check([&] { return ++asked >= 3; });
  lib.poll = [] { return 3; };
  auto reply = session.command("*LA:CAPTURE:START");
  ASSERT_FALSE(reply.has_value());
  ASSERT_TRUE(reply.error().is<err::Timeout>());
  // It reports the time it waited, not the hour it was allowed.
  EXPECT_LT(reply.error().as<err::Timeout>()->duration, std::chrono::nanoseconds(1h));
  EXPECT_EQ(asked, 3);
  const auto names = lib.names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "viCloseRM");
  EXPECT_EQ(names.back(), "viOpenRM");

  session.set_cancel_check(nullptr);
  lib.poll = [] { return 0; };
  EXPECT_TRUE(session.command("*STB?").has_value());
}

TEST_F(SessionTest, DeadlineStartsAfterTheSendNotAtCreation) {
  SessionConfig config;
  config.command_timeout = 500ms;
  auto opened = Session::open(lib.table(), Clock::now() - 1h, 0, config);
  ASSERT_TRUE(opened.has_value());
  int running = 5;
  lib.poll = [&] { return running-- > 0 ? 3 : 0; };
  auto reply = opened->command("*STB?");
  EXPECT_TRUE(reply.has_value()) << reply.error().message();
}

// Application type 101 waits for its answer inside viWrite: that wait counts against the
// time limit, and a library that held the command past the limit is not reported as quicker.
TEST_F(SessionTest, AnswerWaitInsideTheWriteCountsAgainstTheTimeLimit) {
  struct Case {
    std::int32_t app_type;
    std::chrono::milliseconds write_holds;
    bool polls_once;  // the limit has passed when the write returns
    std::chrono::milliseconds reported_at_least;
  };
  for (const Case& c : {Case{101, 300ms, true, 300ms}, Case{101, 50ms, false, 200ms}, Case{0, 300ms, false, 200ms}}) {
    SCOPED_TRACE(::testing::Message() << "type " << c.app_type << ", write holds " << c.write_holds.count() << "ms");
    SessionConfig config;
    config.command_timeout = 200ms;
    Session session = open_session(config, c.app_type);
    lib.write = [&c](const char*) {
      std::this_thread::sleep_for(c.write_holds);
      return 1;
    };
    lib.poll = [] { return 3; };
    auto reply = session.command("*IDN?");
    ASSERT_FALSE(reply.has_value());
    ASSERT_TRUE(reply.error().is<err::Timeout>()) << reply.error().message();
    EXPECT_GE(reply.error().as<err::Timeout>()->duration, c.reported_at_least);
    EXPECT_EQ(lib.count("viGetCommandResult") == 1, c.polls_once);
  }
}

TEST_F(SessionTest, HugeTimeoutMeansNoDeadlineRatherThanOverflow) {
  Session session = open_session(SessionConfig::with_timeout_seconds(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(session.config().command_timeout, std::chrono::nanoseconds::max());
  int running = 3;
  lib.poll = [&] { return running-- > 0 ? 3 : 0; };
  auto reply = session.command("*STB?");
  EXPECT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(lib.count("viCloseRM"), 0u);
}

TEST(SessionConfigTest, ProgramsDefaultsWithTheGivenTimeout) {
  const SessionConfig config = SessionConfig::with_timeout_seconds(30);
  EXPECT_EQ(config.command_timeout, 30s);
  EXPECT_EQ(config.initial_backoff, 250us);
  EXPECT_EQ(config.max_backoff, 10ms);
  EXPECT_EQ(config.open_wait, 5s);
  EXPECT_EQ(config.reply_buffer_initial, 4096u);
  EXPECT_EQ(config.reply_buffer_max, 67108864u);
  EXPECT_EQ(config.spin_polls, 64u);
  EXPECT_EQ(config.write_attempts, 4u);
}

// ---- reading ----

TEST_F(SessionTest, EmptyReadWithNoErrorIsAPresentEmptyReply) {
  Session session = open_session();
  lib.poll = [] { return 1; };
  lib.read = [&](char*, std::int32_t) { return lib.fail(NO_ERROR); };
  auto reply = session.command("*LA:DECODEREPORT:ROWCOUNT?");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, std::optional<std::string>(""));
}

TEST_F(SessionTest, FinishedWithoutReplyIsAbsent) {
  Session session = open_session();
  auto reply = session.command("*FILE:CLOSE");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, std::nullopt);
  EXPECT_EQ(lib.count("viRead"), 0u);
}

TEST_F(SessionTest, ReplyBufferDoublesUntilTheReplyFits) {
  const struct {
    std::size_t size;
    std::vector<std::int64_t> capacities;
  } cases[] = {
      {4095, {4096}},
      {4096, {4096, 8192}},
      {20000, {4096, 8192, 16384, 32768}},
  };
  for (const auto& c : cases) {
    Session session = open_session();
    lib.reply = std::string(c.size, 'r');
    lib.reply_present = true;
    auto reply = session.command("*PX:REPORT:ROWCOUNT?");
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    ASSERT_TRUE(reply->has_value());
    EXPECT_EQ((*reply)->size(), c.size);
    std::vector<std::int64_t> capacities;
    for (const auto& call : lib.calls_to("viRead")) capacities.push_back(call.argument);
    EXPECT_EQ(capacities, c.capacities) << c.size;
  }
}

TEST_F(SessionTest, ReplyThatNeverFitsFailsAtTheLargestBuffer) {
  Session session = open_session();
  lib.poll = [] { return 1; };
  lib.read = [&](char*, std::int32_t) { return lib.fail(DATA_BUFFER_TOO_SMALL); };
  auto reply = session.command("*PX:REPORT:ROWCOUNT?");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(), "command failed: DataBufferTooSmall");
  const auto reads = lib.calls_to("viRead");
  ASSERT_EQ(reads.size(), 15u);
  EXPECT_EQ(reads.front().argument, 4096);
  EXPECT_EQ(reads.back().argument, 67108864);
}

TEST_F(SessionTest, ReadNeverTakesMoreBytesThanTheBuffer) {
  Session session = open_session();
  lib.poll = [] { return 1; };
  lib.read = [](char* buffer, std::int32_t capacity) {
    std::fill(buffer, buffer + capacity, 'x');
    return capacity + 100;
  };
  auto reply = session.command("*IDN?");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)->size(), 4096u);
}

TEST_F(SessionTest, OtherReadFailuresFollowTheCommandRule) {
  Session session = open_session();
  lib.poll = [] { return 1; };
  lib.read = [&](char*, std::int32_t) { return lib.fail(NO_RETURN_DATA); };
  auto reply = session.command("*IDN?");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(), "command failed: NoReturnData");
}

TEST_F(SessionTest, InvalidUtf8ReplyKeepsTheBytesAndThePosition) {
  Session session = open_session();
  lib.reply = "ok\xE2\x82" "A";
  lib.reply_present = true;
  auto reply = session.command("*IDN?");
  ASSERT_FALSE(reply.has_value());
  const auto* error = reply.error().as<err::NotUtf8>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->bytes, "ok\xE2\x82" "A");
  EXPECT_EQ(error->error, (Utf8Error{2, 2}));
  EXPECT_EQ(reply.error().message(),
            "the response is not valid UTF-8: invalid utf-8 sequence of 2 bytes from index 2");
}

// ---- quoting ----

TEST(QuoteParameter, WrapsTextAndRefusesEmptyOrQuoted) {
  EXPECT_EQ(quote_parameter(R"(C:\My Captures\run 1.ala)"), std::string(R"("C:\My Captures\run 1.ala")"));
  EXPECT_EQ(quote_parameter("caf\xC3\xA9,\t;"), std::string("\"caf\xC3\xA9,\t;\""));
  EXPECT_EQ(quote_parameter(std::string_view("a\0b", 3)), std::string("\"a\0b\"", 5));

  auto empty = quote_parameter("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "parameter cannot be expressed in a command: parameter is empty");

  for (std::string_view quoted : {"\"", "a\"b", "ab\""}) {
    auto result = quote_parameter(quoted);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(),
              "parameter cannot be expressed in a command: parameter contains a double quote, "
              "which the command parser cannot escape");
  }
}

}  // namespace
}  // namespace brisel
