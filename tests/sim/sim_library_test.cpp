// analyser-sim as a process, driven through the real client library over a real socket.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

#include "client/wire_protocol.h"
#include "core/report.h"
#include "support/brisel_library.h"
#include "support/test_support.h"
#include "tests/sim/sim_test_util.h"

namespace brisel::sim {
namespace {

using brisel::testing::BriselLibrary;
using brisel::testing::Exchange;
using brisel::testing::samples_dir;
using brisel::testing::SimProcess;
using brisel::testing::TempDir;

constexpr int SW_BUSY = 1004;
constexpr int UNKNOWN_COMMAND = 9997;
constexpr int INPUT_FILE_DIR_INVALID = 1010;

// Mixes one-byte characters with ü and «, two bytes each in UTF-8, and an emoji that takes four
// bytes and a surrogate pair in UTF-16. A byte count mistaken for a character count anywhere on
// the way would change the reply.
const std::string IDENTITY = "Corva,Prüfgerät «KR» 😀,SIM-7,2.0";

// Every test gets its own TMPDIR, for the stand-in and for this process's client library
// alike (Qt looks the socket up there), and a connected library.
class SimLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    // Closes while TMPDIR still names the test's directory. Tests that never connect the library,
    // or close it themselves, leave connected_ false.
    if (connected_) lib().close();
    if (old_tmpdir_)
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

  // A failed ASSERT leaves only this function, not the test that called it; connected_ then stays
  // false, so TearDown() does not close a connection that was never opened.
  void start(std::vector<std::string> args) {
    args.push_back("--quiet");
    ASSERT_TRUE(sim_.start(tmp_.path(), args)) << sim_.error();
    ASSERT_TRUE(lib().select_app_type(0));
    ASSERT_TRUE(lib().open()) << "viOpenRM failed with " << lib().err_code();
    connected_ = true;
  }

  // Raw, not through the core's Session: the test sees what the stand-in answered.
  static const BriselLibrary& lib() { return brisel::testing::ready_library(); }

  // Connects a plain Unix socket to the stand-in's server, as a second client would.
  int raw_connect() {
    const std::string path = (tmp_.path() / "Corva_KR40").string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Bounded by the size of sun_path and zero-terminated, whatever the length of the temporary
    // path.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      // A socket that was created but could not connect is closed here, so -1 means the caller
      // owns nothing. On success the caller must close the descriptor.
      if (fd >= 0) ::close(fd);
      return -1;
    }
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }

  // Declared before sim_, so it is destroyed after it and the directory outlives the process
  // object.
  TempDir tmp_;
  SimProcess sim_;
  bool connected_ = false;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(SimLibraryTest, AnswersQueriesCommandsAndFailures) {
  start({"--identity", IDENTITY});
  const Exchange idn = lib().command("*IDN?");
  EXPECT_EQ(idn.result, 1);
  EXPECT_EQ(idn.status, 0);
  EXPECT_EQ(idn.replies, std::vector<std::string>{IDENTITY});

  const Exchange close = lib().command("*FILE:CLOSE -ALL");
  // Result 0 is success too: the command finished but has no reply to read.
  EXPECT_EQ(close.result, 0);
  EXPECT_EQ(close.status, 0);

  const Exchange unknown = lib().command("*NO:SUCH:COMMAND");
  EXPECT_EQ(unknown.result, 2);
  EXPECT_EQ(unknown.status, UNKNOWN_COMMAND);

  // The path is quoted inside the command. Nothing creates none.json, so the load fails with a
  // status of its own, unlike the one for an unknown command.
  const Exchange missing = lib().command("*FILE:LOAD \"" + (tmp_.path() / "none.json").string() + "\"");
  EXPECT_EQ(missing.result, 2);
  EXPECT_EQ(missing.status, INPUT_FILE_DIR_INVALID);

  EXPECT_EQ(lib().command("*STB?").replies, std::vector<std::string>{"1"});  // still serving
}

// Each way of framing a reply that the library understands gives the same text.
class ReplyFramingTest : public SimLibraryTest, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(ReplyFramingTest, GivesTheSameText) {
  std::vector<std::string> args = GetParam();
  args.insert(args.end(), {"--identity", IDENTITY});
  start(args);
  // Repeated on one connection, with a command that has no reply in between: bytes left over from
  // one answer would spoil the next.
  for (int i = 0; i < 3; ++i) {
    const Exchange idn = lib().command("*IDN?");
    EXPECT_EQ(idn.result, 1);
    EXPECT_EQ(idn.status, 0);
    EXPECT_EQ(idn.replies, std::vector<std::string>{IDENTITY});
    EXPECT_EQ(lib().command("*FILE:CLOSE -ALL").result, 0);
  }
}

// The empty list is the plain framing, the baseline for the others; the last case combines two
// faults.
INSTANTIATE_TEST_SUITE_P(Faults, ReplyFramingTest,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--fault-byte-counted"},
                                           std::vector<std::string>{"--fault-data-frames"},
                                           std::vector<std::string>{"--fault-garbage", "37"},
                                           std::vector<std::string>{"--fault-garbage", "5", "--fault-byte-counted"}));

TEST_F(SimLibraryTest, BusyForTheFirstAnswersOnly) {
  // The value is command=count: with 2, the first two *STB? fail as busy and the third is
  // answered.
  start({"--fault-busy", "*STB?=2"});
  for (int i = 0; i < 2; ++i) {
    const Exchange busy = lib().command("*STB?");
    EXPECT_EQ(busy.result, 2);
    EXPECT_EQ(busy.status, SW_BUSY);
  }
  EXPECT_EQ(lib().command("*STB?").replies, std::vector<std::string>{"1"});
  EXPECT_EQ(lib().command("*IDN?").result, 1);
}

TEST_F(SimLibraryTest, DelayedAnswerArrivesAfterThePendingPhase) {
  start({"--fault-delay", "*IDN?=300"});
  // Uses write() alone, since command() would wait for the answer and the pending phase could not
  // be seen.
  ASSERT_TRUE(lib().write("*IDN?"));
  EXPECT_EQ(lib().command_result(), 3);  // not answered yet: the delay is far longer than this
  EXPECT_EQ(lib().wait_result(), 1);
}

TEST_F(SimLibraryTest, NeverAnsweredCommandLeavesTheStandInServingTheNextConnection) {
  start({"--fault-never-answer", "*LA:CAPTURE:STATUS?"});
  ASSERT_TRUE(lib().write("*LA:CAPTURE:STATUS?"));
  // The short bound ends the wait; 3 means the command is still pending, not that it failed.
  EXPECT_EQ(lib().wait_result(std::chrono::milliseconds(300)), 3);
  lib().close();
  // The same process must accept a new connection although it never answered the old one's
  // command.
  ASSERT_TRUE(lib().open());
  EXPECT_EQ(lib().command("*STB?").replies, std::vector<std::string>{"1"});
}

TEST_F(SimLibraryTest, DroppedConnectionCanBeReopened) {
  start({"--fault-drop-on", "*LA:CAPTURE:START"});
  ASSERT_TRUE(lib().write("*LA:CAPTURE:START"));
  // No answer comes: the stand-in closed the connection instead, which fails the command.
  EXPECT_EQ(lib().wait_result(std::chrono::seconds(10)), 2);
  // The log ties the failure to the injected drop and not to some other error; the line is
  // expected even though start() passes --quiet.
  EXPECT_NE(sim_.log_text().find("dropping the connection on *LA:CAPTURE:START"), std::string::npos);
  lib().close();
  ASSERT_TRUE(lib().open());
  EXPECT_EQ(lib().command("*STB?").replies, std::vector<std::string>{"1"});
}

TEST_F(SimLibraryTest, SecondClientIsClosedWhileTheFirstIsServed) {
  start({});
  // A completed round trip shows that the first client is being served before the second one
  // connects.
  EXPECT_EQ(lib().command("*STB?").result, 1);
  const int fd = raw_connect();
  ASSERT_GE(fd, 0);
  char byte;
  EXPECT_EQ(::read(fd, &byte, 1), 0);  // closed at once, without a word
  ::close(fd);
  EXPECT_EQ(lib().command("*STB?").replies, std::vector<std::string>{"1"});
}

TEST_F(SimLibraryTest, ClientThatReconnectsAtOnceIsNotTakenForASecondClient) {
  start({});
  // First through the library: each round closes and reopens with no pause, and the command shows
  // that the new connection is really served.
  for (int i = 0; i < 25; ++i) {
    lib().close();
    ASSERT_TRUE(lib().open()) << "round " << i;
    ASSERT_EQ(lib().command("*STB?").replies, std::vector<std::string>{"1"}) << "round " << i;
  }
  const QByteArray stb = wire::encode_text_frame(QStringLiteral("*STB?"));
  const QByteArray answer = wire::encode_text_reply(QStringLiteral("1")) + wire::encode_result_frame(1, 0);
  // The library must let go first, or it would be the served client and each raw connection the
  // refused second one. Clearing connected_ keeps TearDown() from closing again.
  lib().close();
  connected_ = false;
  for (int i = 0; i < 50; ++i) {
    const int fd = raw_connect();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, stb.constData(), static_cast<size_t>(stb.size())), stb.size());
    QByteArray in;
    char buf[256];
    // A stream socket may deliver the answer in pieces, so reading goes on until the expected size
    // is there. A refusal gives 0 and a timeout -1; both fail the assertion.
    while (in.size() < answer.size()) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      ASSERT_GT(n, 0) << "refused in round " << i;
      in.append(buf, static_cast<int>(n));
    }
    EXPECT_EQ(in, answer);
    ::close(fd);
  }
}

TEST_F(SimLibraryTest, ByteGarbageAndUnexpectedFramesFromAClientAreSurvived) {
  // Starts the process directly, not through start(), so the library is not connected and the raw
  // socket is the first client.
  ASSERT_TRUE(sim_.start(tmp_.path(), {"--quiet"})) << sim_.error();
  const int fd = raw_connect();
  ASSERT_GE(fd, 0);
  // The length of 10 is two control bytes, seven letters and 0xFF, without the terminating zero.
  // The letter g is no hex digit, so it ends the \x02 escape.
  QByteArray bytes("\x01\x02garbage\xFF", 10);
  bytes += wire::encode_data_frame("a data frame is not a command");
  bytes += wire::encode_text_frame(QString());  // a null text
  bytes += wire::encode_text_frame(QStringLiteral("*STB?"));
  ASSERT_EQ(::write(fd, bytes.constData(), static_cast<size_t>(bytes.size())), bytes.size());

  // Answers: a failure for the null text, then the reply and result of *STB?.
  QByteArray in;
  char buf[4096];
  const QByteArray expected_tail = wire::encode_text_reply(QStringLiteral("1")) + wire::encode_result_frame(1, 0);
  // Waits for the last expected answer, as one read may end anywhere within the answers.
  while (!in.endsWith(expected_tail)) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0) << "the stand-in closed or stalled; got " << in.toHex().toStdString();
    in.append(buf, static_cast<int>(n));
  }
  // The failure comes first, so neither the garbage nor the data frame before the null text drew
  // an answer.
  EXPECT_TRUE(in.startsWith(wire::encode_result_frame(2, 1009)));
  ::close(fd);
  // Signal 0 delivers nothing; it only checks that the process still exists.
  EXPECT_EQ(::kill(sim_.pid(), 0), 0);
}

TEST_F(SimLibraryTest, FileFrameCarriesOneCommand) {
  start({"--identity", IDENTITY});
  const auto script = tmp_.path() / "cmd.txt";
  // The line end in the file must not become part of the command: the reply has to equal that of a
  // plain *IDN?.
  testing::write_file(script, "*IDN?\n");
  ASSERT_TRUE(lib().write_from_file(script.c_str()));
  EXPECT_EQ(lib().wait_result(), 1);
  char buf[256];
  const int n = lib().read(buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), IDENTITY);
}

TEST_F(SimLibraryTest, ExportWrittenOverTimeIsCompleteInTheEnd) {
  const auto capture = tmp_.path() / "gen.json";
  const auto gen = brisel::testing::run_process(
      {brisel::testing::sim_path().string(), "--generate-capture", capture.string(), "--rows", "3000"});
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  start({"--open", capture.string(), "--export-rate", "200000"});
  EXPECT_EQ(lib().command("*PX:REPORT:ROWCOUNT?").replies, std::vector<std::string>{"3000"});

  const auto out = tmp_.path() / "px.csv";
  testing::write_file(out, "");  // the core creates the file before it asks for the export
  const Exchange save = lib().command("*PX:REPORT:SAVE \"" + out.string() + "\" -SAVEALL");
  ASSERT_EQ(save.result, 0);
  ASSERT_EQ(save.status, 0);
  // At this rate the file takes well over a second; it is still growing when the command is done.
  const auto first = std::filesystem::file_size(out);
  std::uintmax_t size = first;
  std::string text;
  // Sleeps add up to at most 100 s. If the file is still incomplete then, the row count below
  // fails.
  for (int i = 0; i < 20000; ++i) {
    text = testing::read_file(out);
    // Both tests are needed: a growing file can end in a line break at any row boundary, and the
    // row count alone does not show that the last row is whole.
    if (!text.empty() && text.ends_with("\r\n") && parse_report(text).rows.size() == 3000) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  size = text.size();
  // Growth after the command had reported success shows that a finished SAVE does not mean a
  // finished file.
  EXPECT_LT(first, size);
  const ReportTable t = parse_report(text);
  EXPECT_EQ(t.rows.size(), 3000u);
  EXPECT_EQ(t.unreadable_rows, 0u);
}

TEST_F(SimLibraryTest, CaptureRunsThroughItsPhasesToAFullReport) {
  start({"--open", (samples_dir() / "i2c-sensor-bus.capture.json").string(), "--trigger-ms", "50", "--capture-ms",
         "200", "--analysis-ms", "50"});
  EXPECT_EQ(lib().command("*LA:CAPTURE:START").result, 0);
  // Sent straight after the first START, while the configured phases, 50 + 200 + 50 ms, are still
  // running.
  EXPECT_EQ(lib().command("*LA:CAPTURE:START").status, 1011);  // CaptureAlreadyRunning
  std::vector<std::string> states;
  for (int i = 0; i < 4000; ++i) {
    const auto state = lib().command("*LA:CAPTURE:STATUS?").replies.at(0);
    // Keeps only changes, so a phase seen in many polls is stored once.
    if (states.empty() || states.back() != state) states.push_back(state);
    if (state == "Analysis Finished") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), "Analysis Finished");
  // Phases appear in order; a slow machine may skip one between two polls.
  const std::vector<std::string> order = {"Wait For Trigger", "Capturing", "Analyzing", "Analysis Finished"};
  // pos only moves forward. Wait For Trigger, Analyzing, Analysis Finished passes with pos at 0, 2
  // and 3; a phase that comes back, or an unknown one, runs pos to 4 and fails.
  size_t pos = 0;
  for (const auto& s : states) {
    while (pos < order.size() && order[pos] != s) ++pos;
    ASSERT_LT(pos, order.size()) << "phase out of order: " << s;
  }
  EXPECT_EQ(lib().command("*STB?").replies, std::vector<std::string>{"1"});
  EXPECT_EQ(lib().command("*LA:CAPTURE:PROGRESS?").replies, std::vector<std::string>{"100%"});
  // Read once the analysis is over, when the report has its full 20 rows.
  EXPECT_EQ(lib().command("*LA:DECODEREPORT:ROWCOUNT?").replies, std::vector<std::string>{"20"});
}

}  // namespace
}  // namespace brisel::sim
