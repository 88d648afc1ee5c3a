// The command channel through the real client library to a running analyser-sim.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "core/session.h"
#include "core/text.h"
#include "support/test_support.h"

namespace brisel {
namespace {

using namespace std::chrono_literals;

// The client library is loaded once per process and reads TMPDIR when it connects, so
// each test points TMPDIR at its own directory before anything else happens.
class SessionIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* inherited = std::getenv("TMPDIR")) inherited_tmpdir = inherited;
    ASSERT_EQ(setenv("TMPDIR", tmp.path().c_str(), 1), 0);
    auto loaded = ClientLibrary::load(testing::library_path().string());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    library = *loaded;
  }

  void TearDown() override {
    sim.stop();
    // The next test's directory is made under the inherited one, not under this one.
    if (inherited_tmpdir) {
      setenv("TMPDIR", inherited_tmpdir->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  void start_sim(const std::vector<std::string>& args = {"--quiet"}) {
    ASSERT_TRUE(sim.start(tmp.path(), args)) << sim.error();
  }

  testing::TempDir tmp;
  testing::SimProcess sim;
  ClientLibrary library;
  std::optional<std::string> inherited_tmpdir;
};

TEST_F(SessionIntegrationTest, OpensAndRunsCommands) {
  start_sim();
  auto session = Session::open(library, 0, SessionConfig::with_timeout_seconds(30));
  ASSERT_TRUE(session.has_value()) << session.error().message();

  for (const char* command : {"*IDN?", "*STB?", "*IDN?"}) {
    auto reply = session->command(command);
    ASSERT_TRUE(reply.has_value()) << command << ": " << reply.error().message();
    ASSERT_TRUE(reply->has_value()) << command;
    EXPECT_FALSE(text::is_blank(**reply)) << command;
  }
}

TEST_F(SessionIntegrationTest, NoRunningApplicationNamesItsServer) {
  auto session = Session::open(library, 0, SessionConfig::with_timeout_seconds(30));
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().message(), "the application is not running (no Corva_KR40 server)");
}

TEST_F(SessionIntegrationTest, TimeoutReconnectsAndTheNextCommandWorks) {
  start_sim({"--quiet", "--fault-never-answer", "*STB?"});
  auto session = Session::open(library, 0, SessionConfig::with_timeout_seconds(1));
  ASSERT_TRUE(session.has_value()) << session.error().message();

  auto stuck = session->command("*STB?");
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error().message(), "command did not finish within 1s");

  auto next = session->command("*IDN?");
  ASSERT_TRUE(next.has_value()) << next.error().message() << "\n" << sim.log_text();
  EXPECT_TRUE(next->has_value());
}

// Whether the connection is still there is asked of the library alone: nothing reaches the
// application, a reply waiting to be read stays, and the application's end is seen.
TEST_F(SessionIntegrationTest, StillConnectedAsksTheLibraryAlone) {
  start_sim({});
  auto session = Session::open(library, 0, SessionConfig::with_timeout_seconds(30));
  ASSERT_TRUE(session.has_value()) << session.error().message();
  ASSERT_EQ(library.viWrite("*IDN?"), 1);
  while (library.viGetCommandResult() == 3) std::this_thread::sleep_for(1ms);
  const auto log_before = sim.log_text();
  EXPECT_TRUE(session->still_connected());
  EXPECT_TRUE(session->still_connected());
  EXPECT_EQ(sim.log_text(), log_before);
  std::string reply(256, '\0');
  EXPECT_GT(library.viRead(reply.data(), static_cast<std::int32_t>(reply.size())), 0);

  sim.kill();
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (session->still_connected() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(session->still_connected());
}

}  // namespace
}  // namespace brisel
