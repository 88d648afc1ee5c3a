// The command channel against a scripted client library: opening, sending, polling, reading.
#include "core/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <vector>

#include "support/fake_clock.h"
#include "support/fake_library.h"

namespace brisel {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeLibrary;
using testing::Pause;
using Sleeps = std::vector<std::chrono::nanoseconds>;

/// The number the library reports for a status.
std::int32_t code(StatusKind kind) { return StatusCode::named(kind).code(); }

class SessionTest : public ::testing::Test {
 protected:
  Session open_session(SessionConfig config = {}, std::int32_t app_type = 0) {
    auto session = Session::open(lib.table(), app_type, config, clock);
    EXPECT_TRUE(session.has_value()) << session.error().message();
    lib.clear_calls();
    clock->pauses.clear();
    return std::move(*session);
  }

  FakeLibrary lib;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

/// `spins` yields followed by sleeps of `sleeps`: the pauses of a poll loop.
std::vector<Pause> poll_pauses(std::size_t spins, const Sleeps& sleeps) {
  std::vector<Pause> pauses(spins, testing::yield_pause());
  for (auto slept : sleeps) pauses.push_back(testing::sleep_pause(slept));
  return pauses;
}

// ---- opening and closing ----

TEST_F(SessionTest, OpenSelectsTheTypeThenConnects) {
  auto session = Session::open(lib.table(), 101, SessionConfig{}, clock);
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
  lib.open = [&] { return lib.fail(code(StatusKind::ApplicationNotStarted)); };
  { auto session = Session::open(lib.table(), 0, SessionConfig{}, clock); }
  EXPECT_EQ(lib.count("viCloseRM"), 0u);
}

// The library answers DllNotReady until its worker is up: opening retries every 10 ms until
// the open wait, measured from the call, has passed.
TEST_F(SessionTest, OpenWaitsOutALibraryThatIsNotReadyYet) {
  struct Case {
    const char* name;
    int not_ready;  // refusals before the library is ready; -1: never ready
    std::chrono::nanoseconds open_wait;
    std::size_t sleeps;
    bool opens;
  };
  const Case cases[] = {
      {"ready at once", 0, 5s, 0, true},          {"ready on the fourth try", 3, 5s, 3, true},
      {"never ready", -1, 5s, 500, false},        {"never ready, a short wait", -1, 200ms, 20, false},
      {"never ready, no wait", -1, 0s, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lib.clear_calls();
    clock->pauses.clear();
    int not_ready = c.not_ready;
    lib.select = [&](std::int32_t) { return not_ready-- != 0 ? lib.fail(code(StatusKind::DllNotReady)) : 1; };
    SessionConfig config;
    config.open_wait = c.open_wait;
    auto session = Session::open(lib.table(), 0, config, clock);
    EXPECT_EQ(clock->pauses, poll_pauses(0, Sleeps(c.sleeps, 10ms)));
    EXPECT_EQ(lib.count("viSelectAppType"), c.sleeps + 1);
    EXPECT_EQ(session.has_value(), c.opens);
    EXPECT_EQ(lib.count("viOpenRM"), c.opens ? 1u : 0u);
    if (!c.opens) {
      ASSERT_TRUE(session.error().is<err::Busy>());
      EXPECT_EQ(session.error().as<err::Busy>()->status.kind(), StatusKind::DllNotReady);
      EXPECT_EQ(session.error().message(), "the application is busy; retry the command");
    }
  }
}

// The library's worker publishes its client between viSelectAppType, which found none and
// answered 0, and viErrCode, which then reads the new client's NoError.
TEST_F(SessionTest, OpenRetriesASelectionRefusedWithoutAReason) {
  int refused = 1;
  lib.select = [&](std::int32_t) { return refused-- > 0 ? lib.fail(code(StatusKind::NoError)) : 1; };
  auto session = Session::open(lib.table(), 0, SessionConfig{}, clock);
  ASSERT_TRUE(session.has_value()) << session.error().message();
  EXPECT_EQ(lib.names(), (std::vector<std::string>{"viSelectAppType", "viErrCode", "viSelectAppType", "viOpenRM"}));
}

TEST_F(SessionTest, OpenGivesUpAsBusyWhenSelectionStaysRefusedWithoutAReason) {
  lib.select = [&](std::int32_t) { return lib.fail(code(StatusKind::NoError)); };
  SessionConfig config;
  config.open_wait = 100ms;
  auto session = Session::open(lib.table(), 0, config, clock);
  ASSERT_FALSE(session.has_value());
  ASSERT_TRUE(session.error().is<err::Busy>());
  EXPECT_EQ(session.error().as<err::Busy>()->status.kind(), StatusKind::DllNotReady);
  EXPECT_EQ(lib.count("viOpenRM"), 0u);
}

TEST_F(SessionTest, SelectFailureFollowsTheCommandRule) {
  lib.select = [&](std::int32_t) { return lib.fail(code(StatusKind::SelAppTypeInvalid)); };
  auto session = Session::open(lib.table(), 0, SessionConfig{}, clock);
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
      {code(StatusKind::ApplicationNotStarted), 100, "the application is not running (no Corva_KR40 server)"},
      {code(StatusKind::ApplicationNotStarted), 101, "the application is not running (no Corva_HZ90 server)"},
      {code(StatusKind::FailedToConnect), 0, "could not connect to the running application: FailedToConnect"},
      {code(StatusKind::SwBusy), 0, "the application is busy; retry the command"},
  };
  for (const auto& c : cases) {
    lib.clear_calls();
    lib.open = [&] { return lib.fail(c.status); };
    auto session = Session::open(lib.table(), c.app_type, SessionConfig{}, clock);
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
  EXPECT_EQ(lib.names(), (std::vector<std::string>{"viWrite", "viGetCommandResult", "viRead"}));
}

TEST_F(SessionTest, InteriorNulIsRefusedBeforeAnythingIsSent) {
  Session session = open_session();
  auto reply = session.command(std::string_view("*FILE:LOAD \"a\0b\"", 16));
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().is<err::InteriorNul>());
  EXPECT_TRUE(lib.calls().empty());
}

// A send refused with FailedToCommunicate is retried after a sleep that starts at 250 us and
// grows fourfold up to 10 ms; the last refusal is Busy.
TEST_F(SessionTest, SendRetriesWithABackoffGrowingFourfold) {
  struct Case {
    std::uint32_t attempts;  // as configured
    int refusals;            // -1: every send is refused
    Sleeps sleeps;
    bool sent;
  };
  const Case cases[] = {
      {4, 0, {}, true},
      {4, 3, {250us, 1ms, 4ms}, true},
      {4, -1, {250us, 1ms, 4ms}, false},
      {6, -1, {250us, 1ms, 4ms, 10ms, 10ms}, false},
      {1, -1, {}, false},
      {0, -1, {}, false},  // taken as one attempt
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.attempts << " attempts, " << c.refusals << " refusals");
    SessionConfig config;
    config.write_attempts = c.attempts;
    Session session = open_session(config);
    int refusals = c.refusals;
    lib.write = [&](const char*) { return refusals-- != 0 ? lib.fail(code(StatusKind::FailedToCommunicate)) : 1; };
    auto reply = session.command("*STB?");
    EXPECT_EQ(clock->pauses, poll_pauses(0, c.sleeps));
    EXPECT_EQ(lib.count("viWrite"), c.sleeps.size() + 1);
    if (c.sent) {
      ASSERT_TRUE(reply.has_value()) << reply.error().message();
      EXPECT_EQ(*reply, std::nullopt);
    } else {
      ASSERT_FALSE(reply.has_value());
      ASSERT_TRUE(reply.error().is<err::Busy>());
      EXPECT_EQ(reply.error().as<err::Busy>()->status.kind(), StatusKind::FailedToCommunicate);
      EXPECT_EQ(lib.count("viGetCommandResult"), 0u);
    }
  }
}

TEST_F(SessionTest, OtherSendFailuresFailAtOnce) {
  const struct {
    std::int32_t status;
    const char* message;
  } cases[] = {
      {code(StatusKind::PreviousCmdProcessing), "the application is busy; retry the command"},
      {code(StatusKind::ConnectionNotValid), "command failed: ConnectionNotValid"},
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

// A command still running is polled again after a yield alone for the first 64 polls, then
// after sleeps that start at 250 us and double up to 10 ms.
TEST_F(SessionTest, PollsSpinFirstThenSleepWithGrowingIntervals) {
  struct Case {
    int running;  // polls that find the command still running
    std::uint32_t spin_polls;
    std::vector<Pause> pauses;
  };
  const Case cases[] = {
      {0, 64, {}},
      {1, 64, poll_pauses(1, {})},
      {64, 64, poll_pauses(64, {})},
      {65, 64, poll_pauses(64, {250us})},
      {72, 64, poll_pauses(64, {250us, 500us, 1ms, 2ms, 4ms, 8ms, 10ms, 10ms})},
      {3, 0, poll_pauses(0, {250us, 500us, 1ms})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.running << " running, " << c.spin_polls << " spins");
    SessionConfig config;
    config.spin_polls = c.spin_polls;
    Session session = open_session(config);
    int running = c.running;
    lib.poll = [&] { return running-- > 0 ? 3 : 0; };
    auto reply = session.command("*LA:CAPTURE:STOP");
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_EQ(lib.count("viGetCommandResult"), static_cast<std::size_t>(c.running) + 1);
    EXPECT_EQ(clock->pauses, c.pauses);
  }
}

TEST_F(SessionTest, TimeoutReconnectsAndLeavesTheSessionUsable) {
  SessionConfig config;
  config.command_timeout = 1s;
  Session session = open_session(config);
  lib.poll = [] { return 3; };
  auto reply = session.command("*LA:CAPTURE:START");
  ASSERT_FALSE(reply.has_value());
  ASSERT_TRUE(reply.error().is<err::Timeout>());
  EXPECT_EQ(reply.error().message(), "command did not finish within 1s");
  // 64 yields, 15.75 ms of growing sleeps, then 10 ms sleeps: the first poll at or past the
  // limit comes after 99 of them.
  Sleeps sleeps{250us, 500us, 1ms, 2ms, 4ms, 8ms};
  sleeps.insert(sleeps.end(), 99, 10ms);
  EXPECT_EQ(clock->pauses, poll_pauses(64, sleeps));
  EXPECT_EQ(clock->elapsed(), 1005750us);
  EXPECT_EQ(lib.count("viGetCommandResult"), 170u);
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
  config.spin_polls = 0;
  Session session = open_session(config);
  int asked = 0;
  // Asked once before the command is sent, then after each poll.
  session.set_cancel_check([&] { return ++asked >= 4; });
  lib.poll = [] { return 3; };
  auto reply = session.command("*LA:CAPTURE:START");
  ASSERT_FALSE(reply.has_value());
  ASSERT_TRUE(reply.error().is<err::Timeout>());
  // It reports the time it waited, not the hour it was allowed.
  EXPECT_EQ(reply.error().as<err::Timeout>()->duration, 750us);
  EXPECT_EQ(asked, 4);
  // Once given up, the next command is not begun.
  const std::size_t writes = lib.count("viWrite");
  EXPECT_TRUE(session.command("*STB?").error().is<err::Timeout>());
  EXPECT_EQ(lib.count("viWrite"), writes);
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
  Session session = open_session(config);
  clock->advance(1h);
  int running = 5;
  lib.poll = [&] { return running-- > 0 ? 3 : 0; };
  auto reply = session.command("*STB?");
  EXPECT_TRUE(reply.has_value()) << reply.error().message();
}

// Application type 101 waits for its answer inside viWrite: that wait counts against the
// time limit, and a library that held the command past the limit is not reported as quicker.
TEST_F(SessionTest, AnswerWaitInsideTheWriteCountsAgainstTheTimeLimit) {
  struct Case {
    std::int32_t app_type;
    std::chrono::nanoseconds write_holds;
    bool polls_once;  // the limit has passed when the write returns
    std::chrono::nanoseconds reported;
  };
  const Case cases[] = {
      {101, 300ms, true, 300ms},
      {101, 300100us, true, 301ms},  // in whole milliseconds, rounded up
      {101, 50ms, false, 200ms},
      {0, 300ms, false, 200ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.app_type << ", write holds " << c.write_holds.count() << "ns");
    SessionConfig config;
    config.command_timeout = 200ms;
    Session session = open_session(config, c.app_type);
    lib.write = [&](const char*) {
      clock->advance(c.write_holds);
      return 1;
    };
    lib.poll = [] { return 3; };
    auto reply = session.command("*IDN?");
    ASSERT_FALSE(reply.has_value());
    ASSERT_TRUE(reply.error().is<err::Timeout>()) << reply.error().message();
    EXPECT_EQ(reply.error().as<err::Timeout>()->duration, c.reported);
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
  lib.read = [&](char*, std::int32_t) { return lib.fail(code(StatusKind::NoError)); };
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
  lib.read = [&](char*, std::int32_t) { return lib.fail(code(StatusKind::DataBufferTooSmall)); };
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
  lib.read = [&](char*, std::int32_t) { return lib.fail(code(StatusKind::NoReturnData)); };
  auto reply = session.command("*IDN?");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(), "command failed: NoReturnData");
}

TEST_F(SessionTest, InvalidUtf8ReplyKeepsTheBytesAndThePosition) {
  Session session = open_session();
  lib.reply =
      "ok\xE2\x82"
      "A";
  lib.reply_present = true;
  auto reply = session.command("*IDN?");
  ASSERT_FALSE(reply.has_value());
  const auto* error = reply.error().as<err::NotUtf8>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->bytes,
            "ok\xE2\x82"
            "A");
  EXPECT_EQ(error->error, (Utf8Error{2, 2}));
  EXPECT_EQ(reply.error().message(), "the response is not valid UTF-8: invalid utf-8 sequence of 2 bytes from index 2");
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
