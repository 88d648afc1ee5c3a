// The Engine's connection rule: which errors of a tool's work leave the connection for the next
// call and which drop it, so that the next call opens a new session. The entry points are
// scripted because some of these errors (a dead connection reported as ConnectionLost) cannot
// be had from the real library on cue.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "mcp/engine.h"
#include "support/fake_library.h"

namespace brisel::mcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

Operation failing_with(CoreError error) {
  return [error](Connection&) -> std::expected<json, CoreError> { return std::unexpected(error); };
}
const Operation succeeding = [](Connection&) -> std::expected<json, CoreError> { return json::object(); };

TEST(EngineConnection, OnlyErrorsOfAGoneConnectionDropIt) {
  struct Case {
    const char* label;
    CoreError error;
    bool dropped;
  };
  const Case cases[] = {
      {"application not started", err::ApplicationNotStarted{"Corva_KR40"}, true},
      {"failed to connect", err::FailedToConnect{StatusCode::named(StatusKind::FailedToConnect)}, true},
      {"command: connection not valid", err::Command{StatusCode::named(StatusKind::ConnectionNotValid)}, true},
      {"command: connection lost", err::Command{StatusCode::named(StatusKind::ConnectionLost)}, false},
      {"command: no return data", err::Command{StatusCode::named(StatusKind::NoReturnData)}, false},
      {"busy", err::Busy{StatusCode::named(StatusKind::SwBusy)}, false},
      {"timeout", err::Timeout{1s}, false},
      {"unexpected reply", err::UnexpectedReply{"a row or column count"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::FakeLibrary library;
    int loads = 0;
    EngineSettings settings;
    settings.load = [&](const std::optional<std::string>&) -> std::expected<ClientLibrary, CoreError> {
      ++loads;
      return library.table();
    };
    Engine engine(std::move(settings));
    ASSERT_TRUE(engine.run(succeeding, false));
    ASSERT_TRUE(engine.connected());

    EXPECT_FALSE(engine.run(failing_with(c.error), false));
    EXPECT_EQ(engine.connected(), !c.dropped);
    EXPECT_EQ(library.count("viCloseRM"), c.dropped ? 1u : 0u) << "a dropped session is closed";

    EXPECT_TRUE(engine.run(succeeding, false));
    EXPECT_EQ(library.count("viOpenRM"), c.dropped ? 2u : 1u) << "the next call opens a new session only after a drop";
    EXPECT_EQ(loads, 1) << "the library stays bound";
  }
}

// Once the program is stopping, the operation under way sees its session give up (no command
// begins), and no later call acts at all.
TEST(EngineStop, GivesUpWhatRunsAndStartsNothing) {
  testing::FakeLibrary library;
  EngineSettings settings;
  settings.load = [&](const std::optional<std::string>&) -> std::expected<ClientLibrary, CoreError> {
    return library.table();
  };
  Engine engine(std::move(settings));
  ASSERT_TRUE(engine.run(succeeding, false));
  const Operation stopping_midway = [&](Connection& connection) -> std::expected<json, CoreError> {
    engine.stop();
    auto reply = connection.adapter.session().command("*STB?");
    if (!reply) return std::unexpected(std::move(reply.error()));
    return json::object();
  };
  const auto given_up = engine.run(stopping_midway, false);
  ASSERT_FALSE(given_up);
  EXPECT_EQ(given_up.error().data.value_or(json()).value("kind", ""), "timeout");
  EXPECT_EQ(library.count("viWrite"), 0u) << "the command after the stop was not begun";

  bool ran = false;
  const auto refused = engine.run(
      [&](Connection&) -> std::expected<json, CoreError> {
        ran = true;
        return json::object();
      },
      false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, CANCELLED_BEFORE_START);
  EXPECT_FALSE(ran);
}

// A cancel ends a pause at once: the call whose client has gone stops at its next wait, not at
// the end of it.
TEST(CallCancellation, CancelWakesAPause) {
  // Shared with the pausing thread, which a failure leaves behind.
  auto cancellation = std::make_shared<CallCancellation>();
  auto pause_returned = std::make_shared<std::promise<bool>>();
  auto result = pause_returned->get_future();
  std::thread pausing([cancellation, pause_returned] { pause_returned->set_value(cancellation->pause(1h)); });
  // Most likely inside the pause by then; a cancel before it must end it as well.
  std::this_thread::sleep_for(50ms);
  cancellation->cancel();
  // The bound only catches a pause that waits out its hour.
  if (result.wait_for(60s) != std::future_status::ready) {
    pausing.detach();
    FAIL() << "the cancel did not wake the pause";
  }
  pausing.join();
  EXPECT_FALSE(result.get());
  EXPECT_FALSE(cancellation->pause(1h)) << "a pause after the cancel does not wait";
  EXPECT_TRUE(CallCancellation().pause(1ms)) << "a pause nobody cancels runs its course";
}

}  // namespace
}  // namespace brisel::mcp
