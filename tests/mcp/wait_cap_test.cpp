// wait_for_capture as a tool: whatever the agent asks for, the wait stops after 600 seconds,
// and its progress steps count the polls. The application is scripted and the clock moves
// only when slept on, so ten minutes of waiting take no time.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapter/scripted_app.h"
#include "mcp/catalogue.h"

namespace brisel::mcp {
namespace {

using nlohmann::json;
using testing::ScriptedApp;

// An application that waits for a trigger and never goes idle.
testing::ScriptedAdapter busy_application() {
  ScriptedApp& app = ScriptedApp::instance();
  app.reset();
  app.on("*STB?", testing::reply("0"));
  app.on("*LA:CAPTURE:STATUS?", testing::reply("Wait For Trigger"));
  app.on("*LA:CAPTURE:TRIGGERED?", testing::reply("0"));
  app.on("*LA:CAPTURE:PROGRESS?", testing::reply("0"));
  return testing::make_scripted_adapter();
}

TEST(WaitForCaptureTool, TheWaitIsCappedAtSixHundredSeconds) {
  // Sleeps of 0.1, 0.2, 0.4 and 0.8 s and then 1 s each: the first check at or past a limit
  // of L whole seconds (L > 1) comes at L + 0.5 s.
  struct Case {
    std::uint64_t asked;
    double waited;
  };
  const Case cases[] = {{0, 0.0},
                        {30, 30.5},
                        {599, 599.5},
                        {600, 600.5},
                        {601, 600.5},
                        {100000, 600.5},
                        {std::numeric_limits<std::uint64_t>::max(), 600.5}};
  const Catalogue catalogue;
  const Tool& tool = *catalogue.find("wait_for_capture");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    auto scripted = busy_application();
    Connection connection{*scripted.adapter};

    const json raw = {{"timeout_seconds", c.asked}};
    auto operation = tool.prepare(&raw, {});
    ASSERT_TRUE(operation) << operation.error().message;
    auto result = (*operation)(connection);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ((*result)["settled"], false);
    EXPECT_EQ((*result)["waited_seconds"], c.waited);
  }
}

// Progress is told once per poll that the wait goes on after, with the polls so far; the
// application's phase is asked only when a step reads it.
TEST(WaitForCaptureTool, ProgressCountsThePollsAndReadsTheStateOnlyWhenAsked) {
  struct Case {
    const char* name;
    bool asked;  // whether the caller wants progress at all
    bool read_state;
    std::vector<std::uint32_t> steps;
    std::size_t status_questions;  // the closing one included
  };
  const Case cases[] = {
      {"reading the state", true, true, {1, 2, 3, 4, 5}, 6},
      {"counting only", true, false, {1, 2, 3, 4, 5}, 1},
      {"no progress asked for", false, false, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto scripted = busy_application();
    Connection connection{*scripted.adapter};
    std::vector<std::uint32_t> steps;
    std::vector<std::optional<std::string>> states;
    ProgressFn progress;
    if (c.asked) {
      progress = [&](std::uint32_t polls, const StateReader& read_state) {
        steps.push_back(polls);
        if (c.read_state) states.push_back(read_state());
      };
    }
    auto outcome = wait_with_progress(connection, std::chrono::seconds(2), progress);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->polls, 6u);
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(states, std::vector<std::optional<std::string>>(c.read_state ? 5 : 0, "Wait For Trigger"));
    EXPECT_EQ(ScriptedApp::instance().count("*STB?"), 6u);
    EXPECT_EQ(ScriptedApp::instance().count("*LA:CAPTURE:STATUS?"), c.status_questions);
  }
}

}  // namespace
}  // namespace brisel::mcp
