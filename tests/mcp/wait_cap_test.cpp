// wait_for_capture's own limit: whatever the agent asks for, the wait stops after 600 seconds.
// The application is scripted and the clock moves only when slept on, so ten minutes of
// waiting take no time.
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "adapter/scripted_app.h"
#include "mcp/catalogue.h"

namespace brisel::mcp {
namespace {

using nlohmann::json;
using testing::ScriptedApp;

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
    ScriptedApp& app = ScriptedApp::instance();
    app.reset();
    app.on("*STB?", testing::reply("0"));
    app.on("*LA:CAPTURE:STATUS?", testing::reply("Wait For Trigger"));
    app.on("*LA:CAPTURE:TRIGGERED?", testing::reply("0"));
    app.on("*LA:CAPTURE:PROGRESS?", testing::reply("0"));
    auto scripted = testing::make_scripted_adapter();
    HookedWaitClock unused_hook;
    Connection connection{*scripted.adapter, unused_hook};

    const json raw = {{"timeout_seconds", c.asked}};
    auto operation = tool.prepare(&raw, {});
    ASSERT_TRUE(operation) << operation.error().message;
    auto result = (*operation)(connection);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ((*result)["settled"], false);
    EXPECT_EQ((*result)["waited_seconds"], c.waited);
  }
}

}  // namespace
}  // namespace brisel::mcp
