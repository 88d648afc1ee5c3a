// Waiting for the application to settle: polls, sleeps, the closing queries, and errors.
#include "adapter_fixture.h"

#include <numeric>

namespace brisel::testing {
namespace {

using namespace std::chrono_literals;
using Sleeps = std::vector<std::chrono::nanoseconds>;
using WaitTest = ScriptedAdapterTest;

// Fixed replies for the three closing queries. *STB? is not among them, so each test scripts its
// own answers to it.
void script_details() {
  auto& app = ScriptedApp::instance();
  app.on("*LA:CAPTURE:STATUS?", reply("Analysis Finished"));
  app.on("*LA:CAPTURE:TRIGGERED?", reply("1"));
  app.on("*LA:CAPTURE:PROGRESS?", reply("100%"));
}

// The first answer is already 1, so the wait goes straight from one *STB? to the closing queries
// and never sleeps. The line break in the reply must not spoil the match, and "100%" has to come
// back as the number 100.
TEST_F(WaitTest, IdleAtOnceAsksOnceWithoutSleeping) {
  script_details();
  app.on("*STB?", reply("1\n"));
  auto a = make_scripted_adapter();
  const auto outcome = a.adapter->wait_for_capture(10s);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->settled);
  EXPECT_TRUE(outcome->status.ready);
  EXPECT_EQ(outcome->polls, 1u);
  EXPECT_EQ(a.clock->sleeps(), Sleeps{});
  EXPECT_EQ(outcome->waited, 0ns);
  EXPECT_EQ(outcome->status.state, "Analysis Finished");
  EXPECT_TRUE(outcome->status.triggered);
  EXPECT_EQ(outcome->status.progress_percent, 100.0);
  EXPECT_EQ(app.commands(), (std::vector<std::string>{"*STB?", "*LA:CAPTURE:STATUS?", "*LA:CAPTURE:TRIGGERED?",
                                                      "*LA:CAPTURE:PROGRESS?"}));
}

// The intervals double from 100 ms to at most 1 s, and the clock is compared after each
// answer and before the sleep. Each poll the wait goes on after is reported before its sleep,
// with the polls and the time so far.
TEST_F(WaitTest, SleepsBackOffFromATenthOfASecondToOneSecond) {
  struct Case {
    const char* name;
    // The last answer repeats once the list is used up: a single "0" serves all seven polls of the
    // 3 s case.
    std::vector<Answer> stb;
    std::chrono::nanoseconds longest;
    // The last sleep is not shortened to fit the limit. For 3 s the first five sleeps add up to
    // 2.5 s, still below the limit, so a full 1 s follows and the wait ends at 3.5 s. Reaching the
    // limit exactly is enough to stop: 100 + 200 + 400 ms is 700 ms, and no fourth sleep follows.
    Sleeps sleeps;
    bool settled;
  };
  const Case cases[] = {
      {"idle at once", {reply("1\n")}, 10s, {}, true},
      {"idle on the third question", {reply("0"), reply("16"), reply(" 1 ")}, 10s, {100ms, 200ms}, true},
      {"zero wait on a busy application", {reply("0")}, 0s, {}, false},
      {"busy for 3 s", {reply("0")}, 3s, {100ms, 200ms, 400ms, 800ms, 1s, 1s}, false},
      {"busy for 10 s", {reply("0")}, 10s, {100ms, 200ms, 400ms, 800ms, 1s, 1s, 1s, 1s, 1s, 1s, 1s, 1s, 1s}, false},
      {"a limit the sleeps reach exactly", {reply("0")}, 700ms, {100ms, 200ms, 400ms}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts checked below are per case, so the shared application starts afresh before its
    // replies are scripted again.
    app.reset();
    script_details();
    app.on("*STB?", c.stb);
    auto a = make_scripted_adapter();
    struct Report {
      WaitPoll poll;
      // Read from the clock inside the callback; a report made after its sleep would show one
      // sleep too many.
      std::size_t sleeps_before;
    };
    std::vector<Report> reports;
    const auto outcome = a.adapter->wait_for_capture(c.longest, [&](const WaitPoll& poll) {
      reports.push_back({poll, a.clock->sleeps().size()});
    });
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(a.clock->sleeps(), c.sleeps);
    EXPECT_EQ(outcome->settled, c.settled);
    EXPECT_EQ(outcome->status.ready, c.settled);
    // The wait begins and ends with a poll, so there is always one more poll than sleeps.
    EXPECT_EQ(outcome->polls, c.sleeps.size() + 1);
    EXPECT_EQ(app.count("*STB?"), c.sleeps.size() + 1);
    // Every command answers at once, so the time waited is the sleeps' sum.
    EXPECT_EQ(outcome->waited, std::accumulate(c.sleeps.begin(), c.sleeps.end(), 0ns));
    // The closing queries are sent once even when the time runs out.
    EXPECT_EQ(app.count("*LA:CAPTURE:PROGRESS?"), 1u);
    // The poll that ends the wait is not reported, so a wait that is idle at once gives no
    // reports.
    ASSERT_EQ(reports.size(), c.sleeps.size());
    for (std::size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i].poll.polls, i + 1);
      // For the third report, i is 2 and the time so far is 100 + 200 = 300 ms.
      EXPECT_EQ(reports[i].poll.waited, std::accumulate(c.sleeps.begin(), c.sleeps.begin() + i, 0ns)) << i;
      EXPECT_EQ(reports[i].sleeps_before, i) << "reported before the sleep that follows poll " << i + 1;
    }
  }
}

TEST_F(WaitTest, ThePollReportMaySendCommandsOfItsOwn) {
  script_details();
  app.on("*STB?", {reply("0"), reply("1")});
  auto a = make_scripted_adapter();
  std::vector<std::string> states;
  const auto outcome = a.adapter->wait_for_capture(10s, [&](const WaitPoll&) {
    auto state = a.adapter->session().command("*LA:CAPTURE:STATUS?");
    // A failure here leaves only the lambda, and the wait carries on.
    ASSERT_TRUE(state && *state);
    states.push_back(**state);
  });
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_TRUE(outcome->settled);
  EXPECT_EQ(states, std::vector<std::string>{"Analysis Finished"});
  // The first status query is the callback's, between the two polls; the second belongs to the
  // closing queries.
  EXPECT_EQ(app.commands(), (std::vector<std::string>{"*STB?", "*LA:CAPTURE:STATUS?", "*STB?", "*LA:CAPTURE:STATUS?",
                                                      "*LA:CAPTURE:TRIGGERED?", "*LA:CAPTURE:PROGRESS?"}));
}

// Cancelling is not an error: the call succeeds with an unsettled outcome whose state stays empty.
TEST_F(WaitTest, CancelEndsTheWaitAfterTheSleepWithoutTheDetails) {
  script_details();
  app.on("*STB?", reply("0"));
  auto a = make_scripted_adapter();
  // The user interrupts during the second sleep.
  a.adapter->session().set_cancel_check([&] { return a.clock->sleeps().size() >= 2; });
  const auto outcome = a.adapter->wait_for_capture(60s);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->settled);
  EXPECT_EQ(outcome->polls, 2u);
  EXPECT_EQ(outcome->status.state, "");
  // The check turns true once 100 ms and 200 ms have been slept, and no third poll follows.
  EXPECT_EQ(outcome->waited, 300ms);
  EXPECT_EQ(app.commands(), (std::vector<std::string>{"*STB?", "*STB?"}));
}

// A pause of the caller's own replaces the clock's sleep; the one that says stop ends the wait
// there, and no command is cut short to do it.
TEST_F(WaitTest, APauseThatSaysStopEndsTheWaitWithoutTheDetails) {
  script_details();
  app.on("*STB?", reply("0"));
  auto a = make_scripted_adapter();
  Sleeps paused;
  const auto outcome = a.adapter->wait_for_capture(60s, {}, [&](std::chrono::nanoseconds interval) {
    paused.push_back(interval);
    // True for the first two pauses, false for the third, so the 400 ms interval is handed over
    // but no fourth poll is made.
    return paused.size() < 3;
  });
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->settled);
  EXPECT_EQ(outcome->polls, 3u);
  EXPECT_EQ(outcome->status.state, "");
  EXPECT_EQ(paused, (Sleeps{100ms, 200ms, 400ms}));
  EXPECT_EQ(a.clock->sleeps(), Sleeps{}) << "the pause takes the sleep's place";
  EXPECT_EQ(app.commands(), (std::vector<std::string>{"*STB?", "*STB?", "*STB?"}));
}

TEST_F(WaitTest, CommandErrorsEndTheWait) {
  script_details();
  // A failure on a later poll is returned at once, neither retried nor followed by the closing
  // queries.
  app.on("*STB?", {reply("0"), fail(StatusKind::SwBusy)});
  auto a = make_scripted_adapter();
  const auto busy = a.adapter->wait_for_capture(10s);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is<err::Busy>());
  EXPECT_EQ(app.count("*STB?"), 2u);
  EXPECT_EQ(app.count("*LA:CAPTURE:STATUS?"), 0u);
}

TEST_F(WaitTest, AbsentReplyIsNoReturnData) {
  app.on("*STB?", no_reply());
  auto a = make_scripted_adapter();
  EXPECT_EQ(a.adapter->wait_for_capture(10s).error().message(), "command failed: NoReturnData");
}

// Settling is not enough for success: one failed closing query replaces the whole outcome with its
// error.
TEST_F(WaitTest, FailingProgressAfterSettlingIsTheError) {
  app.on("*STB?", reply("1"));
  app.on("*LA:CAPTURE:STATUS?", reply("Idle"));
  app.on("*LA:CAPTURE:TRIGGERED?", reply("0"));
  app.on("*LA:CAPTURE:PROGRESS?", fail(StatusKind::UnknownError));
  auto a = make_scripted_adapter();
  EXPECT_EQ(a.adapter->wait_for_capture(10s).error().message(), "command failed: UnknownError");
}

}  // namespace
}  // namespace brisel::testing
