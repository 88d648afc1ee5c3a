// The Windows handle transport over real anonymous pipes: line splitting, whole messages from
// many threads, a failed write told, and a client that hangs up not holding the program.
#include <windows.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/transport_windows.h"

namespace brisel::mcp {
namespace {

struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  // A small buffer, so large messages block the writer until the reader takes them.
  explicit Pipe(DWORD size = 4096) { EXPECT_TRUE(::CreatePipe(&read, &write, nullptr, size)); }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read) ::CloseHandle(std::exchange(read, nullptr));
  }
  void close_write() {
    if (write) ::CloseHandle(std::exchange(write, nullptr));
  }
  void put(const std::string& bytes) const {
    DWORD put = 0;
    ASSERT_TRUE(::WriteFile(write, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr));
    ASSERT_EQ(put, bytes.size());
  }
  std::string drain() const {
    std::string all;
    char chunk[4096];
    for (DWORD got = 0; ::ReadFile(read, chunk, sizeof chunk, &got, nullptr) && got > 0;) all.append(chunk, got);
    return all;
  }
};

TEST(HandleLineSource, SplitsLinesAndSkipsOverLongOnes) {
  Pipe pipe;
  const std::string input = "first\r\n" + std::string(5000, 'x') + "\nsecond\n" + std::string(20000, 'y') + "\nlast";
  std::thread writer([&] {
    // Small pieces, so lines straddle reads.
    for (std::size_t i = 0; i < input.size(); i += 777) pipe.put(input.substr(i, 777));
    pipe.close_write();
  });
  HandleLineSource source(pipe.read, 1000);
  std::vector<std::string> lines;
  while (auto line = source.next()) lines.push_back(line->too_long ? "<too long>" : line->text);
  writer.join();
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "<too long>", "second", "<too long>", "last"}));
  EXPECT_TRUE(source.input_ended());
  EXPECT_FALSE(source.failure());
}

// Messages far larger than the pipe holds, from several threads, arrive whole, each once.
TEST(HandleMessageSink, LargeMessagesFromManyThreadsArriveWhole) {
  Pipe pipe;
  constexpr int THREADS = 4;
  constexpr int EACH = 3;
  std::string received;
  std::thread reader([&] { received = pipe.drain(); });
  {
    HandleMessageSink sink(pipe.write);
    EXPECT_TRUE(sink.write(R"({"a":1})"));
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t)
      writers.emplace_back([&sink, t] {
        for (int i = 0; i < EACH; ++i) EXPECT_TRUE(sink.write(std::string(300000, static_cast<char>('b' + t))));
      });
    for (std::thread& writer : writers) writer.join();
    EXPECT_FALSE(sink.failure());
  }
  pipe.close_write();
  reader.join();

  ASSERT_EQ(received.substr(0, 8), "{\"a\":1}\n");
  std::map<char, int> whole_lines;
  std::istringstream lines(received.substr(8));
  for (std::string line; std::getline(lines, line);) {
    ASSERT_EQ(line.size(), 300000u);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "two messages interleaved";
    ++whole_lines[line[0]];
  }
  EXPECT_EQ(whole_lines, (std::map<char, int>{{'b', EACH}, {'c', EACH}, {'d', EACH}, {'e', EACH}}));
  EXPECT_EQ(received.find('\r'), std::string::npos);
}

TEST(HandleMessageSink, AWriteToAClosedPipeIsToldAndStaysFailed) {
  Pipe pipe;
  pipe.close_read();
  HandleMessageSink sink(pipe.write);
  EXPECT_FALSE(sink.write("{}"));
  EXPECT_EQ(sink.failure(), "could not write standard output: Broken pipe");
  EXPECT_FALSE(sink.write("{}"));
}

// The client stops reading. While its input is open the write waits for it however long it
// takes; once it closes its input, a stuck write is given up after the grace, later messages
// are dropped, and neither the sink nor the source holds up their destruction.
TEST(HandleMessageSink, WaitsForAReaderButGivesUpOnceTheClientHasGone) {
  constexpr auto GRACE = std::chrono::milliseconds(100);
  Pipe input;
  Pipe output;
  auto source = std::make_unique<HandleLineSource>(input.read);
  auto sink = std::make_unique<HandleMessageSink>(output.write, source.get(), GRACE);

  // A late reader, well past the grace: nothing is dropped while the input is open.
  std::string received;
  std::thread late_reader([&] {
    std::this_thread::sleep_for(10 * GRACE);
    char chunk[65536];
    for (DWORD got = 0; received.size() < 100001 && ::ReadFile(output.read, chunk, sizeof chunk, &got, nullptr);)
      received.append(chunk, got);
  });
  EXPECT_TRUE(sink->write(std::string(100000, 'x')));
  late_reader.join();
  EXPECT_EQ(received, std::string(100000, 'x') + "\n");

  // Now nobody reads, and the client closes its input.
  input.close_write();
  while (source->next()) {
  }
  EXPECT_TRUE(sink->write(std::string(1000000, 'y')));  // given up, not a failure
  EXPECT_TRUE(sink->write("{}"));
  EXPECT_FALSE(sink->failure());
  sink.reset();
  source.reset();
}

// A source whose client keeps the input open and silent can still be destroyed.
TEST(HandleLineSource, DestroyedWhileTheInputIsOpen) {
  Pipe input;
  auto source = std::make_unique<HandleLineSource>(input.read);
  EXPECT_FALSE(source->input_ended());
  source.reset();
}

}  // namespace
}  // namespace brisel::mcp
