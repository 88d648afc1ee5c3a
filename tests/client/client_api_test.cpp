// libBrisel64 loaded with dlopen and driven through its exports against a scripted peer over a
// real local socket; fresh-process cases run as child processes of this binary.
#include "client_scenarios.h"
#include "scripted_peer.h"
#include "support/brisel_library.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace bt = brisel::testing;
namespace wire = brisel::wire;
using namespace std::chrono_literals;

namespace {

bt::BriselLibrary& lib() { return bt::ready_library(); }

std::filesystem::path temp_dir() { return std::getenv("TMPDIR"); }

/// A file of `size` bytes that holds no blocks: its bytes read as zeros.
std::string sparse_file(const char* name, off_t size) {
  const std::string path = (temp_dir() / name).string();
  std::ofstream{path};
  if (::truncate(path.c_str(), size) != 0) throw std::runtime_error("cannot size " + path);
  return path;
}

/// `size` bytes of `pattern` over and over and a terminating zero, made of one block of a few
/// megabytes mapped again and again: a string of a gigabyte or more without the memory.
class RepeatedText {
 public:
  RepeatedText(const std::string& pattern, size_t size) {
    std::string block;
    while (block.size() < BLOCK) block += pattern;
    block.resize(BLOCK);  // BLOCK is a multiple of every pattern's length used here
    const int fd = ::memfd_create("repeated-text", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, block.data(), BLOCK) != ssize_t(BLOCK)) throw std::runtime_error("memfd");
    length_ = (size / BLOCK + 1) * BLOCK;
    void* base = ::mmap(nullptr, length_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) throw std::runtime_error("cannot reserve address space");
    base_ = static_cast<char*>(base);
    for (size_t at = 0; at < length_; at += BLOCK) {
      const bool last = at + BLOCK == length_;  // private and writable, for the terminating zero
      if (::mmap(base_ + at, BLOCK, last ? PROT_READ | PROT_WRITE : PROT_READ,
                 (last ? MAP_PRIVATE : MAP_SHARED) | MAP_FIXED, fd, 0) == MAP_FAILED) {
        throw std::runtime_error("cannot map the block");
      }
    }
    ::close(fd);
    base_[size] = '\0';
  }
  ~RepeatedText() { ::munmap(base_, length_); }
  RepeatedText(const RepeatedText&) = delete;
  RepeatedText& operator=(const RepeatedText&) = delete;

  const char* c_str() const { return base_; }

 private:
  static constexpr size_t BLOCK = 3 << 20;
  char* base_ = nullptr;
  size_t length_ = 0;
};

class ClientApi : public testing::Test {
 protected:
  void SetUp() override {
    lib();
    lib().select_app_type(0);
  }
  void TearDown() override {
    lib().close();
    lib().select_app_type(0);
  }

  static void connect(bt::ScriptedPeer& peer) {
    ASSERT_EQ(lib().open(), 1) << "status " << lib().err_code();
    ASSERT_TRUE(peer.accept());
  }

  /// Sends `command`, checks that the peer receives exactly it, and answers with `answer`.
  static int exchange(bt::ScriptedPeer& peer, const char* command, const QByteArray& answer) {
    EXPECT_EQ(lib().write(command), 1) << "status " << lib().err_code();
    const auto received = peer.read_command();
    EXPECT_TRUE(received);
    if (received) {
      EXPECT_EQ(received->text, QString::fromUtf8(command));
    }
    peer.send(answer);
    return lib().wait_result();
  }

  static std::string read_text(int capacity = 256) {
    std::vector<char> buffer(size_t(capacity), '\x7f');
    const int n = lib().read(buffer.data(), capacity);
    return n > 0 ? std::string(buffer.data(), size_t(n)) : std::string();
  }
};

TEST_F(ClientApi, SelectAppTypeRefusesValuesOutsideTheTable) {
  struct Case {
    int type;
    int ok;
    int status;
  };
  for (const Case& c : std::vector<Case>{{101, 1, BriselNoError},
                                         {102, 0, BriselSelAppTypeInvalid},
                                         {-1, 0, BriselSelAppTypeInvalid},
                                         {0, 1, BriselNoError},
                                         {std::numeric_limits<int>::min(), 0, BriselSelAppTypeInvalid}}) {
    EXPECT_EQ(lib().select_app_type(c.type), c.ok) << c.type;
    EXPECT_EQ(lib().err_code(), c.status) << c.type;
  }
}

TEST_F(ClientApi, EachAppTypeLooksForItsApplicationName) {
  struct Case {
    int type;
    const char* name;
  };
  for (const Case& c : std::vector<Case>{{0, "Corva_KR40"},
                                         {1, "Corva_DMX"},
                                         {2, "Corva_GSL"},
                                         {3, "Corva_RJM"},
                                         {4, "Corva_QV70"},
                                         {50, "Corva_KR40"},
                                         {101, "Corva_HZ90"}}) {
    SCOPED_TRACE(c.name);
    bt::ScriptedPeer peer(c.name);
    ASSERT_EQ(lib().select_app_type(c.type), 1);
    connect(peer);
    EXPECT_EQ(lib().close(), 1);
    EXPECT_TRUE(peer.wait_for_eof());
  }
}

TEST_F(ClientApi, OpenWithoutPresenceSegmentMakesNoConnectionAttempt) {
  bt::ScriptedPeer peer("Corva_KR40", /*present=*/false);
  EXPECT_EQ(lib().open(), 0);
  EXPECT_EQ(lib().err_code(), BriselApplicationNotStarted);
  EXPECT_FALSE(peer.connection_pending());
}

TEST_F(ClientApi, OpenWhileConnectedKeepsTheConnection) {
  bt::ScriptedPeer peer("Corva_KR40");
  connect(peer);
  EXPECT_EQ(lib().open(), 0);
  EXPECT_EQ(lib().err_code(), BriselAlreadyOpen);
  EXPECT_EQ(lib().select_app_type(1), 0);
  EXPECT_EQ(lib().err_code(), BriselSelAppAfterVmOpened);
  EXPECT_FALSE(peer.connection_pending());
  EXPECT_EQ(exchange(peer, "*IDN?", wire::encode_text_reply("id") + wire::encode_result_frame(1, 0)), 1);
  EXPECT_EQ(read_text(), "id");
}

TEST_F(ClientApi, OpenFailsWhenNothingListens) {
  bt::ScriptedPeer peer("Corva_KR40");
  ::unlink(peer.path().c_str());  // presence segment held, but no socket to connect to
  EXPECT_EQ(lib().open(), 0);
  EXPECT_EQ(lib().err_code(), BriselFailedToConnect);
}

TEST_F(ClientApi, OpenThatThePeerNeverAcceptsFailsAfterItsLimit) {
  {
    bt::ScriptedPeer peer("Corva_KR40", true, /*backlog=*/0);
    // Fill the backlog so that the library's connection can neither complete nor be refused.
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) fillers.push_back(peer.connect_from_outside());
    EXPECT_EQ(lib().open(), 0);
    EXPECT_EQ(lib().err_code(), BriselFailedToConnect);
    for (int fd : fillers) ::close(fd);
  }
  // The next open starts over.
  bt::ScriptedPeer fresh("Corva_KR40");
  connect(fresh);
}

TEST_F(ClientApi, CommandGoesOutAsExactlyOneTextFrame) {
  bt::ScriptedPeer peer("Corva_KR40");
  connect(peer);
  EXPECT_EQ(lib().command_result(), BriselCommandNone);
  ASSERT_EQ(lib().write("*IDN?"), 1);
  EXPECT_EQ(lib().command_result(), BriselCommandPending);
  EXPECT_EQ(peer.take_raw(5s, 30), wire::encode_text_frame("*IDN?"));
  peer.send(wire::encode_result_frame(0, 0));
  EXPECT_EQ(lib().wait_result(), 0);
  EXPECT_EQ(lib().err_code(), BriselNoError);
  EXPECT_EQ(lib().read(std::vector<char>(8).data(), 8), 0);
  EXPECT_EQ(lib().err_code(), BriselNoReturnData);
}

TEST_F(ClientApi, NullCommandIsSentAsTheNullString) {
  bt::ScriptedPeer peer("Corva_KR40");
  connect(peer);
  ASSERT_EQ(lib().write(nullptr), 1);
  const auto received = peer.read_command();
  ASSERT_TRUE(received);
  EXPECT_TRUE(received->text.isNull());
}

TEST_F(ClientApi, SecondCommandWhilePendingIsRefusedAndNotSent) {
  bt::ScriptedPeer peer("Corva_KR40");
  connect(peer);
  ASSERT_EQ(lib().write("*STB?"), 1);
  EXPECT_EQ(lib().write("*SECOND"), 0);
  EXPECT_EQ(lib().err_code(), BriselPreviousCmdProcessing);
  EXPECT_EQ(lib().write_from_file("/nonexistent"), 0);
  EXPECT_EQ(lib().err_code(), BriselPreviousCmdProcessing);
  ASSERT_EQ(peer.read_command()->text, "*STB?");
  peer.send(wire::encode_text_reply("0") + wire::encode_result_frame(1, 0));
  EXPECT_EQ(lib().wait_result(), 1);
  EXPECT_EQ(exchange(peer, "*THIRD", wire::encode_result_frame(0, 0)), 0);  // the refused one never arrived
}

TEST_F(ClientApi, ReadNeedsRoomForTheTerminatingZero) {
  bt::ScriptedPeer peer("Corva_KR40");
  connect(peer);
  const std::string reply = "Corva,KR40,\xC2\xB5";  // 13 bytes in UTF-8
  ASSERT_EQ(
      exchange(peer, "*IDN?", wire::encode_text_reply(QString::fromStdString(reply)) + wire::encode_result_frame(1, 0)),
      1);
  const int length = int(reply.size());
  std::vector<char> buffer(size_t(length) + 1, '\x7f');
  EXPECT_EQ(lib().read(buffer.data(), length), 0);
  EXPECT_EQ(lib().err_code(), BriselDataBufferTooSmall);
  EXPECT_EQ(lib().read(buffer.data(), -5), 0);
  EXPECT_EQ(lib().err_code(), BriselDataBufferTooSmall);
  EXPECT_EQ(lib().read(nullptr, 100), 0);
  EXPECT_EQ(lib().err_code(), BriselInputNullPointer);
  ASSERT_EQ(lib().read(buffer.data(), length + 1), length);
  EXPECT_EQ(std::string(buffer.data(), size_t(length)), reply);
  EXPECT_EQ(buffer[size_t(length)], '\0');
  EXPECT_EQ(lib().err_code(), BriselInputNullPointer);  // a successful read leaves the code alone
}

TEST_F(ClientApi, RepliesAreReadInArrivalOrderAndAZeroByteEndsWhatIsCopied) {
  bt::ScriptedPeer peer("Corva_KR40");
  connect(peer);
  const QString with_zero = QString::fromLatin1("ab\0cd", 5);
  ASSERT_EQ(exchange(peer, "*Q",
                     wire::encode_text_reply("first") + wire::encode_data_frame("second") +
                         wire::encode_text_reply(with_zero) + wire::encode_result_frame(1, 0)),
            1);
  EXPECT_EQ(read_text(), "first");
  EXPECT_EQ(read_text(), "second");
  char buffer[16];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(lib().read(buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "ab");
  EXPECT_EQ(lib().read(buffer, sizeof buffer), 0);
  EXPECT_EQ(lib().err_code(), BriselNoReturnData);
}

TEST_F(ClientApi, StatusFromAResultFrameStaysUntilSomethingStoresACode) {
  bt::ScriptedPeer peer("Corva_KR40");
  connect(peer);
  ASSERT_EQ(exchange(peer, "*LA:CAPTURE:START", wire::encode_text_reply("") + wire::encode_result_frame(2, 1011)), 2);
  EXPECT_EQ(lib().err_code(), 1011);
  // An empty reply reads as 0 bytes, yet it was taken off the queue and the code stays.
  EXPECT_EQ(lib().read(std::vector<char>(8).data(), 8), 0);
  EXPECT_EQ(lib().err_code(), 1011);
  EXPECT_EQ(lib().write("*STB?"), 1);
  EXPECT_EQ(lib().err_code(), 1011);
  ASSERT_TRUE(peer.read_command());
  peer.send(wire::encode_result_frame(0, 0));
  EXPECT_EQ(lib().wait_result(), 0);
  EXPECT_EQ(lib().err_code(), BriselNoError);
}

TEST_F(ClientApi, ByteCountedReplyFollowedByItsResult) {
  bt::ScriptedPeer peer("Corva_KR40");
  connect(peer);
  ASSERT_EQ(exchange(peer, "*IDN?",
                     wire::encode_text_reply("HELLO", wire::TextLength::Bytes) + wire::encode_result_frame(1, 0)),
            1);
  EXPECT_EQ(read_text(), "HELLO");
}

TEST_F(ClientApi, WriteFromFileSendsTheBytesWithoutTheByteOrderMark) {
  bt::ScriptedPeer peer("Corva_KR40");
  connect(peer);
  const auto dir = std::filesystem::path(std::getenv("TMPDIR"));
  const auto write_file = [&](const char* name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  };
  struct Case {
    std::string path;
    int ok;
    int status;
  };
  for (const Case& c :
       std::vector<Case>{{write_file("bom-only.txt", "\xEF\xBB\xBF"), 0, BriselInputSettingFileFormatError},
                         {write_file("empty.txt", ""), 0, BriselInputSettingFileFormatError},
                         {(dir / "missing.txt").string(), 0, BriselInputSettingFileFormatError}}) {
    EXPECT_EQ(lib().write_from_file(c.path.c_str()), c.ok) << c.path;
    EXPECT_EQ(lib().err_code(), c.status) << c.path;
  }
  EXPECT_EQ(lib().write_from_file(nullptr), 0);
  EXPECT_EQ(lib().err_code(), BriselConnectionNotValid);
  EXPECT_EQ(lib().command_result(), BriselCommandNone);

  ASSERT_EQ(lib().write_from_file(write_file("script.txt", "\xEF\xBB\xBF*RST\n*IDN?\n").c_str()), 1);
  EXPECT_EQ(lib().err_code(), BriselNoError);
  const auto received = peer.read_command();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->type, wire::FILE_FRAME);
  EXPECT_EQ(received->file_bytes, "*RST\n*IDN?\n");
}

// The path is the caller's bytes: a name that is not valid UTF-8 must not be turned into the
// name of another file, here the one with U+FFFD where the odd byte was.
TEST_F(ClientApi, WriteFromFileOpensThePathBytesAsGiven) {
  bt::ScriptedPeer peer("Corva_KR40");
  connect(peer);
  const std::string path = (temp_dir() / "command-\xFF.txt").string();
  std::ofstream(path, std::ios::binary) << "*THE:RIGHT:FILE";
  std::ofstream(temp_dir() / "command-\xEF\xBF\xBD.txt", std::ios::binary) << "*THE:DECOY";
  ASSERT_EQ(lib().write_from_file(path.c_str()), 1) << "status " << lib().err_code();
  const auto received = peer.read_command();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->file_bytes, "*THE:RIGHT:FILE");
}

// A file too large for one frame is refused before anything is allocated for it, and so is
// one whose frame fits the protocol but not in memory; the command state is left as it was
// and the next command goes out as usual.
TEST_F(ClientApi, WriteFromFileRefusesFilesThatCannotBeOneFrame) {
  bt::ScriptedPeer peer("Corva_KR40");
  connect(peer);
  constexpr off_t max_payload = off_t(wire::MAX_FRAME_SIZE) - wire::DATA_HEADER_SIZE;
  struct Case {
    const char* name;
    off_t size;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"two-gigabytes.bin", off_t(2) << 30, BriselInputSettingFileFormatError},
           {"one-byte-over.bin", max_payload + 1, BriselInputSettingFileFormatError},
           // Within the protocol's limit, but larger than one array can be.
           {"beyond-an-array.bin", max_payload - 7, BriselUnknownError},
       }) {
    SCOPED_TRACE(c.name);
    const std::string path = sparse_file(c.name, c.size);
    EXPECT_EQ(lib().write_from_file(path.c_str()), 0);
    EXPECT_EQ(lib().err_code(), c.status);
    EXPECT_EQ(lib().command_result(), BriselCommandNone);
    std::filesystem::remove(path);
  }
  EXPECT_EQ(exchange(peer, "*IDN?", wire::encode_text_reply("id") + wire::encode_result_frame(1, 0)), 1);
  EXPECT_EQ(read_text(), "id");
}

// A command of more than a gigabyte: one whose frame would pass the protocol's limit is
// refused by its length alone; one that would fit, but whose text cannot be held, fails as an
// allocation. Neither is sent, and neither takes the place of a pending command.
TEST_F(ClientApi, WriteRefusesCommandsThatCannotBeOneFrame) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the race checker would record every byte read of a gigabyte-long string";
#endif
  bt::ScriptedPeer peer("Corva_KR40");
  connect(peer);
  struct Case {
    const char* name;
    std::string pattern;
    size_t size;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"1.1 GB of ASCII", "A", 1'100'000'000, 1015 /* InputParameterInvalid */},
           {"1.2 GB of three-byte characters", "\xE4\xB8\x80", 1'200'000'001, BriselUnknownError},
       }) {
    SCOPED_TRACE(c.name);
    const RepeatedText command(c.pattern, c.size);
    EXPECT_EQ(lib().write(command.c_str()), 0);
    EXPECT_EQ(lib().err_code(), c.status);
    EXPECT_EQ(lib().command_result(), BriselCommandNone);
  }
  EXPECT_EQ(exchange(peer, "*IDN?", wire::encode_text_reply("id") + wire::encode_result_frame(1, 0)), 1);
  EXPECT_EQ(read_text(), "id");
}

// The file is read outside the client's mutex; a command started meanwhile by another thread
// must keep the file's command from going out beside it. A FIFO holds the reader still.
TEST_F(ClientApi, CommandStartedWhileAFileIsReadRefusesTheFile) {
  bt::ScriptedPeer peer("Corva_KR40");
  connect(peer);
  const std::string fifo = (temp_dir() / "slow-command").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int from_file = -1;
  int status = -1;
  std::thread reader([&] {
    from_file = lib().write_from_file(fifo.c_str());
    status = lib().err_code();
  });
  // Opening the FIFO for writing succeeds once the library has it open for reading.
  int fd = -1;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  if (fd < 0) reader.detach();  // it waits for a writer that will not come
  ASSERT_GE(fd, 0) << "the library never opened the file";
  ::fcntl(fd, F_SETFL, 0);
  EXPECT_EQ(lib().write("*FIRST"), 1);
  ASSERT_EQ(::write(fd, "*FROM:FILE", 10), 10);
  ::close(fd);
  reader.join();
  EXPECT_EQ(from_file, 0);
  EXPECT_EQ(status, BriselPreviousCmdProcessing);
  const auto first = peer.read_command();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "*FIRST");
  peer.send(wire::encode_result_frame(0, 0));
  EXPECT_EQ(lib().wait_result(), 0);
  // The file's command never went out: the next thing the peer reads is the next command.
  EXPECT_EQ(exchange(peer, "*NEXT", wire::encode_result_frame(0, 0)), 0);
}

// Closing with a command pending is the caller's own doing: the status stays what it was.
TEST_F(ClientApi, CloseWithACommandPendingLeavesTheStatus) {
  bt::ScriptedPeer peer("Corva_KR40");
  connect(peer);
  ASSERT_EQ(exchange(peer, "*LA:CAPTURE:START", wire::encode_result_frame(2, 1011)), 2);
  ASSERT_EQ(lib().write("*LA:CAPTURE:STATUS?"), 1);
  ASSERT_TRUE(peer.read_command());
  EXPECT_EQ(lib().close(), 1);
  EXPECT_TRUE(peer.wait_for_eof());
  EXPECT_EQ(lib().err_code(), 1011);
  EXPECT_EQ(lib().command_result(), BriselCommandPending);  // until the next open
}

TEST_F(ClientApi, CallsThatNeedAConnectionRefuseWithoutOne) {
  char buffer[8];
  EXPECT_EQ(lib().close(), 0);
  EXPECT_EQ(lib().err_code(), BriselConnectionNotValid);
  EXPECT_EQ(lib().select_app_type(0), 1);
  EXPECT_EQ(lib().write("*IDN?"), 0);
  EXPECT_EQ(lib().err_code(), BriselConnectionNotValid);
  EXPECT_EQ(lib().select_app_type(0), 1);
  EXPECT_EQ(lib().read(buffer, 8), 0);
  EXPECT_EQ(lib().err_code(), BriselConnectionNotValid);
  EXPECT_EQ(lib().select_app_type(0), 1);
  EXPECT_EQ(lib().write_from_file("/etc/hostname"), 0);
  EXPECT_EQ(lib().err_code(), BriselConnectionNotValid);
}

// A command pending when the application goes away can never be answered: it fails at once
// with ConnectionLost, so a caller polling for it need not wait for its own time limit.
TEST_F(ClientApi, PeerClosingWhileACommandIsPendingFailsIt) {
  bt::ScriptedPeer peer("Corva_KR40");
  connect(peer);
  ASSERT_EQ(lib().write("*LA:CAPTURE:STATUS?"), 1);
  ASSERT_TRUE(peer.read_command());
  peer.send(wire::encode_text_reply("partial"));  // a reply, then the application goes away
  EXPECT_EQ(lib().wait_result(), 1);
  ASSERT_EQ(lib().write("*NEXT"), 1);
  ASSERT_TRUE(peer.read_command());
  peer.drop_connection();
  EXPECT_EQ(lib().wait_result(), BriselCommandNotSent);
  EXPECT_EQ(lib().err_code(), BriselConnectionLost);
  // Reads and commands are refused from then on.
  char buffer[16];
  EXPECT_EQ(lib().read(buffer, 16), 0);
  EXPECT_EQ(lib().err_code(), BriselConnectionNotValid);
  EXPECT_EQ(lib().write("*AFTER"), 0);
  EXPECT_EQ(lib().err_code(), BriselConnectionNotValid);
  EXPECT_EQ(lib().command_result(), BriselCommandNotSent);
  EXPECT_EQ(lib().close(), 0);
  // The next open starts again from no command.
  connect(peer);
  EXPECT_EQ(lib().command_result(), BriselCommandNone);
}

// A disconnection with no command pending leaves the finished command's result alone.
TEST_F(ClientApi, PeerClosingAfterTheAnswerKeepsTheResult) {
  bt::ScriptedPeer peer("Corva_KR40");
  connect(peer);
  EXPECT_EQ(exchange(peer, "*STB?", wire::encode_result_frame(0, 1011)), 0);
  peer.drop_connection();
  char buffer[16];
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (lib().read(buffer, 16) != 0 || lib().err_code() != BriselConnectionNotValid) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the disconnection was never seen";
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(lib().command_result(), 0);
}

TEST_F(ClientApi, CloseDisconnectsAndAllowsANewSelection) {
  bt::ScriptedPeer peer("Corva_KR40");
  connect(peer);
  EXPECT_EQ(lib().close(), 1);
  EXPECT_TRUE(peer.wait_for_eof());
  EXPECT_EQ(lib().select_app_type(3), 1);
  bt::ScriptedPeer other("Corva_RJM");
  connect(other);
}

TEST_F(ClientApi, GarbageAndIncomingFileFramesAreSkipped) {
  bt::ScriptedPeer peer("Corva_KR40");
  connect(peer);
  ASSERT_EQ(exchange(peer, "*IDN?",
                     QByteArray::fromHex("00112233445566778899") + wire::encode_file_frame("ignored") +
                         wire::encode_text_reply("kept") + wire::encode_result_frame(1, 0)),
            1);
  EXPECT_EQ(read_text(), "kept");
}

// The same exports against the stand-in application, as the programs meet it.
TEST_F(ClientApi, IdentifiesTheStandInApplication) {
  bt::SimProcess sim;
  ASSERT_TRUE(sim.start(std::getenv("TMPDIR"))) << sim.error();
  ASSERT_EQ(sim.server_name(), "Corva_KR40");
  ASSERT_EQ(lib().open(), 1) << "status " << lib().err_code();
  ASSERT_EQ(lib().write("*IDN?"), 1);
  EXPECT_EQ(lib().wait_result(), 1);
  EXPECT_FALSE(read_text().empty());
  EXPECT_EQ(lib().close(), 1);
  EXPECT_EQ(sim.stop(), 0) << sim.log_text();
}

// Application type 101 waits inside the write; the peer answers from a thread of its own.
class RawDataApplication : public ClientApi {
 protected:
  void SetUp() override {
    ClientApi::SetUp();
    ASSERT_EQ(lib().select_app_type(101), 1);
  }
};

TEST_F(RawDataApplication, WriteReturnsOnceTheDataReplyIsThere) {
  bt::ScriptedPeer peer("Corva_HZ90");
  connect(peer);
  const QByteArray raw("\x00\x01\xFF\x00", 4);
  // The result comes in a later packet, once the reply has been read: the write must not wait
  // for it, and its status, set by the worker when it arrives, cannot overtake the reads' own.
  std::promise<void> replies_read;
  std::thread application([&, once_read = replies_read.get_future()] {
    if (!peer.read_command()) return;
    peer.send(wire::encode_data_frame(raw));
    once_read.wait();
    peer.send(wire::encode_result_frame(129, 0));
  });
  EXPECT_EQ(lib().write("*PX:DATA?"), 1);
  EXPECT_EQ(lib().wait_result(), 1);
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(lib().read(buffer, 3), 0);
  EXPECT_EQ(lib().err_code(), BriselDataBufferTooSmall);
  EXPECT_EQ(lib().read(buffer, 4), 4);  // raw bytes: exactly the capacity, no zero added
  EXPECT_EQ(QByteArray(buffer, 4), raw);
  EXPECT_EQ(lib().read(buffer, 8), 0);
  EXPECT_EQ(lib().err_code(), BriselNoReturnData);
  replies_read.set_value();
  application.join();
}

TEST_F(RawDataApplication, WriteReturnsWhenTheResultCarriesNoReply) {
  bt::ScriptedPeer peer("Corva_HZ90");
  connect(peer);
  std::thread application([&] {
    if (peer.read_command()) peer.send(wire::encode_result_frame(2, 1009));
  });
  EXPECT_EQ(lib().write("*BAD"), 1);
  application.join();
  EXPECT_EQ(lib().command_result(), 2);
  EXPECT_EQ(lib().err_code(), 1009);
}

TEST_F(RawDataApplication, WaitEndsWhenTheConnectionIsLost) {
  bt::ScriptedPeer peer("Corva_HZ90");
  connect(peer);
  std::thread application([&] {
    if (peer.read_command()) peer.drop_connection();
  });
  EXPECT_EQ(lib().write("*NEVER:ANSWERED"), 1);
  application.join();
  EXPECT_EQ(lib().wait_result(), BriselCommandNotSent);
  EXPECT_EQ(lib().err_code(), BriselConnectionLost);
}

// An empty data reply is the whole answer: the write returns without waiting for more, long
// before the result frame, which the peer holds back until then.
TEST_F(RawDataApplication, EmptyDataReplyEndsTheWait) {
  bt::ScriptedPeer peer("Corva_HZ90");
  connect(peer);
  std::atomic<bool> write_returned{false};
  std::thread application([&] {
    if (!peer.read_command()) return;
    peer.send(wire::encode_data_frame({}));
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!write_returned && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    peer.send(wire::encode_result_frame(129, 1011));
  });
  EXPECT_EQ(lib().write("*PX:DATA?"), 1);
  write_returned = true;
  EXPECT_NE(lib().err_code(), 1011) << "the write waited for the result frame";
  application.join();
  // The peer has sent the result frame; the library may not have taken it in yet.
  EXPECT_EQ(lib().wait_result(), 1);
  char buffer[8];
  EXPECT_EQ(lib().read(buffer, sizeof buffer), 0);
  EXPECT_EQ(lib().err_code(), BriselNoReturnData);
}

// The wait inside the write is bounded by the send limit, half a second: an application that
// reads a command and never answers holds the caller no longer than that. The bound checked is
// generous for a loaded machine and still far below what a limit of seconds would give.
TEST_F(RawDataApplication, UnansweredCommandReleasesTheWriteWithinTheSendLimit) {
  bt::ScriptedPeer peer("Corva_HZ90");
  connect(peer);
  std::thread application([&] { peer.read_command(); });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(lib().write("*NEVER:ANSWERED"), 1);
  const auto held = std::chrono::steady_clock::now() - started;
  application.join();
  EXPECT_LT(held, 3s);
  EXPECT_EQ(lib().command_result(), BriselCommandPending);
}

// A command that takes longer than a send may stays pending once the write returns; the
// caller polls for it as for every other type and the answer still arrives.
TEST_F(RawDataApplication, SlowAnswerIsPolledForAfterTheWrite) {
  bt::ScriptedPeer peer("Corva_HZ90");
  connect(peer);
  std::atomic<bool> write_returned{false};
  std::thread application([&] {
    if (!peer.read_command()) return;
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!write_returned && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    peer.send(wire::encode_data_frame("late") + wire::encode_result_frame(129, 0));
  });
  EXPECT_EQ(lib().write("*PX:SLOW?"), 1);
  write_returned = true;
  EXPECT_EQ(lib().command_result(), BriselCommandPending);
  EXPECT_EQ(lib().wait_result(), 1);
  application.join();
  char buffer[8];
  ASSERT_EQ(lib().read(buffer, sizeof buffer), 4);
  EXPECT_EQ(QByteArray(buffer, 4), "late");
}

// --- Fresh processes ------------------------------------------------------------------------

bt::ProcessResult run_scenario(const std::string& name) {
  bt::TempDir dir("brisel-client-child-");
  bt::ProcessOptions options;
  options.env["TMPDIR"] = dir.path().string();
  options.timeout = 60s;
  // Qt is built without frame pointers: LeakSanitizer needs the slow unwinder to see the Qt
  // frames its suppressions name.
  const char* lsan = std::getenv("LSAN_OPTIONS");
  options.env["LSAN_OPTIONS"] = std::string(lsan ? lsan : "") + (lsan && *lsan ? ":" : "") + "fast_unwind_on_malloc=0";
  return bt::run_process({std::filesystem::read_symlink("/proc/self/exe").string(), "--scenario", name}, options);
}

class FreshProcess : public testing::TestWithParam<const char*> {};

TEST_P(FreshProcess, EndsCleanly) {
  const auto result = run_scenario(GetParam());
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.term_signal, 0);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FreshProcess,
                         testing::Values("exit_while_connected", "dlclose_while_connected", "dlclose_before_ready",
                                         "beside_host_application"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--scenario") == 0) return bt::run_client_scenario(argv[2], argc, argv);
  // A private temporary directory for this process: Qt puts the socket and segment key files there.
  bt::TempDir dir("brisel-client-");
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
