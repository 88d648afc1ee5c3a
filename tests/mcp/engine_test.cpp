// The Engine's connection rule: which errors of a tool's work leave the connection for the next
// call and which drop it, so that the next call opens a new session. The entry points are
// scripted because some of these errors (a dead connection reported as ConnectionLost) cannot
// be had from the real library on cue.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "mcp/engine.h"

namespace brisel::mcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::atomic<int> g_opens{0};
std::atomic<int> g_closes{0};

std::int32_t accept_select(std::int32_t) { return 1; }
std::int32_t count_open() {
  ++g_opens;
  return 1;
}
std::int32_t count_close() {
  ++g_closes;
  return 1;
}
std::int32_t unused_write(const char*) { return 0; }
std::int32_t unused_read(char*, std::int32_t) { return 0; }
std::int32_t no_code() { return 0; }

ClientLibrary counting_library() {
  ClientLibrary library;
  library.viSelectAppType = accept_select;
  library.viOpenRM = count_open;
  library.viCloseRM = count_close;
  library.viWrite = unused_write;
  library.viRead = unused_read;
  library.viErrCode = no_code;
  library.viGetCommandResult = no_code;
  return library;
}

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
    g_opens = 0;
    g_closes = 0;
    int loads = 0;
    EngineSettings settings;
    settings.load = [&loads](const std::optional<std::string>&) -> std::expected<ClientLibrary, CoreError> {
      ++loads;
      return counting_library();
    };
    Engine engine(std::move(settings));
    ASSERT_TRUE(engine.run(succeeding, false));
    ASSERT_TRUE(engine.connected());

    EXPECT_FALSE(engine.run(failing_with(c.error), false));
    EXPECT_EQ(engine.connected(), !c.dropped);
    EXPECT_EQ(g_closes, c.dropped ? 1 : 0) << "a dropped session is closed";

    EXPECT_TRUE(engine.run(succeeding, false));
    EXPECT_EQ(g_opens, c.dropped ? 2 : 1) << "the next call opens a new session only after a drop";
    EXPECT_EQ(loads, 1) << "the library stays bound";
  }
}

}  // namespace
}  // namespace brisel::mcp
