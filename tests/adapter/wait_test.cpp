// Waiting for the application to settle: polls, sleeps, the closing queries, and errors.
#include "adapter_fixture.h"

namespace brisel::testing {
namespace {

using namespace std::chrono_literals;
using Sleeps = std::vector<std::chrono::nanoseconds>;
using WaitTest = ScriptedAdapterTest;

void script_details() {
  auto& app = ScriptedApp::instance();
  app.on("*LA:CAPTURE:STATUS?", reply("Analysis Finished"));
  app.on("*LA:CAPTURE:TRIGGERED?", reply("1"));
  app.on("*LA:CAPTURE:PROGRESS?", reply("100%"));
}

TEST_F(WaitTest, IdleAtOnceAsksOnceWithoutSleeping) {
  script_details();
  app.on("*STB?", reply("1\n"));
  auto a = make_scripted_adapter();
  const auto outcome = a.adapter->wait_for_capture(10s);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->settled);
  EXPECT_TRUE(outcome->status.ready);
  EXPECT_EQ(outcome->polls, 1u);
  EXPECT_EQ(a.clock->sleeps, Sleeps{});
  EXPECT_EQ(outcome->waited, 0ns);
  EXPECT_EQ(outcome->status.state, "Analysis Finished");
  EXPECT_TRUE(outcome->status.triggered);
  EXPECT_EQ(outcome->status.progress_percent, 100.0);
  EXPECT_EQ(app.commands(), (std::vector<std::string>{"*STB?", "*LA:CAPTURE:STATUS?", "*LA:CAPTURE:TRIGGERED?",
                                                      "*LA:CAPTURE:PROGRESS?"}));
}

TEST_F(WaitTest, IdleOnTheThirdQuestion) {
  script_details();
  app.on("*STB?", {reply("0"), reply("16"), reply(" 1 ")});
  auto a = make_scripted_adapter();
  const auto outcome = a.adapter->wait_for_capture(10s);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->settled);
  EXPECT_EQ(outcome->polls, 3u);
  EXPECT_EQ(a.clock->sleeps, (Sleeps{100ms, 200ms}));
  EXPECT_EQ(outcome->waited, 300ms);
}

TEST_F(WaitTest, ZeroWaitAsksOnceAndStillReadsTheDetails) {
  script_details();
  app.on("*STB?", reply("0"));
  auto a = make_scripted_adapter();
  const auto outcome = a.adapter->wait_for_capture(0s);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->settled);
  EXPECT_FALSE(outcome->status.ready);
  EXPECT_EQ(outcome->polls, 1u);
  EXPECT_EQ(a.clock->sleeps, Sleeps{});
  EXPECT_EQ(app.commands().size(), 4u);
}

TEST_F(WaitTest, BusyForThreeSecondsBacksOffToOneSecondSteps) {
  script_details();
  app.on("*STB?", reply("0"));
  auto a = make_scripted_adapter();
  const auto outcome = a.adapter->wait_for_capture(3s);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->settled);
  EXPECT_EQ(a.clock->sleeps, (Sleeps{100ms, 200ms, 400ms, 800ms, 1s, 1s}));
  EXPECT_EQ(outcome->polls, 7u);
  EXPECT_EQ(outcome->waited, 3500ms);
}

TEST_F(WaitTest, CancelEndsTheWaitAfterTheSleepWithoutTheDetails) {
  script_details();
  app.on("*STB?", reply("0"));
  auto a = make_scripted_adapter();
  // The user interrupts during the second sleep.
  a.adapter->session().set_cancel_check([&] { return a.clock->sleeps.size() >= 2; });
  const auto outcome = a.adapter->wait_for_capture(60s);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->settled);
  EXPECT_EQ(outcome->polls, 2u);
  EXPECT_EQ(outcome->status.state, "");
  EXPECT_EQ(outcome->waited, 300ms);
  EXPECT_EQ(app.commands(), (std::vector<std::string>{"*STB?", "*STB?"}));
}

TEST_F(WaitTest, CommandErrorsEndTheWait) {
  script_details();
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

TEST_F(WaitTest, FailingProgressAfterSettlingIsTheError) {
  app.on("*STB?", reply("1"));
  app.on("*LA:CAPTURE:STATUS?", reply("Idle"));
  app.on("*LA:CAPTURE:TRIGGERED?", reply("0"));
  app.on("*LA:CAPTURE:PROGRESS?", fail(StatusKind::UnknownError));
  auto a = make_scripted_adapter();
  EXPECT_EQ(a.adapter->wait_for_capture(10s).error().message(), "command failed: UnknownError");
}

TEST_F(WaitTest, RealClockWaitsAtLeastTheTimeGiven) {
  script_details();
  app.on("*STB?", reply("0"));
  auto session = Session::open(app.library(), std::chrono::steady_clock::now(), 0, SessionConfig{});
  ASSERT_TRUE(session);
  Adapter adapter(std::move(*session), make_system_export_files());
  const auto outcome = adapter.wait_for_capture(250ms);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->settled);
  // Asked at 0, after 100 ms and after 300 ms; a slow machine may pass 250 ms a poll early.
  EXPECT_GE(outcome->polls, 2u);
  EXPECT_LE(outcome->polls, 3u);
  EXPECT_GE(outcome->waited, 250ms);
}

}  // namespace
}  // namespace brisel::testing
