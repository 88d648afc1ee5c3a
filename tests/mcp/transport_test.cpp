// The file-descriptor transport over a real pipe: line splitting, CRLF, the length cap, the last line.
#include <unistd.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/transport_posix.h"

namespace brisel::mcp {
namespace {

TEST(FdLineSource, SplitsLinesAndSkipsOverLongOnes) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string input = "first\r\n" + std::string(5000, 'x') + "\nsecond\n" + std::string(20000, 'y') + "\nlast";
  std::thread writer([&] {
    // Small pieces, so lines straddle reads.
    for (std::size_t i = 0; i < input.size(); i += 777) {
      std::string piece = input.substr(i, 777);
      ASSERT_EQ(::write(fds[1], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    }
    ::close(fds[1]);
  });
  FdLineSource source(fds[0], 1000);
  auto line = source.next();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, "first");
  line = source.next();
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->too_long);
  line = source.next();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, "second");
  EXPECT_FALSE(line->too_long);
  line = source.next();
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->too_long);
  line = source.next();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, "last");
  EXPECT_FALSE(source.next());
  writer.join();
  ::close(fds[0]);
}

// A stop request ends the input from another thread, whether the reader already waits on a
// silent client or comes to it later.
TEST(FdLineSource, InterruptEndsTheInputFromAnotherThread) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdLineSource source(fds[0]);
  ASSERT_EQ(::write(fds[1], "one\ntwo\n", 8), 8);
  auto first = source.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "one");
  std::optional<std::optional<InputLine>> seen;
  std::thread reader([&] {
    auto line = source.next();       // "two" is buffered already
    if (line) line = source.next();  // the client says nothing more
    seen = line;
  });
  source.interrupt();
  reader.join();
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE(*seen) << "the input did not end";
  EXPECT_FALSE(source.next());
  ::close(fds[1]);
  ::close(fds[0]);
}

TEST(FdMessageSink, WritesEachMessageWithItsLineFeed) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    FdMessageSink sink(fds[1]);
    EXPECT_TRUE(sink.write(R"({"a":1})"));
    EXPECT_TRUE(sink.write(R"({"b":2})"));
  }
  ::close(fds[1]);
  char buffer[64] = {};
  ssize_t n = ::read(fds[0], buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "{\"a\":1}\n{\"b\":2}\n");
  ::close(fds[0]);
}

// Messages larger than the pipe holds go out in several partial writes; messages from several
// threads must still arrive whole, each once, never interleaved.
TEST(FdMessageSink, LargeMessagesFromManyThreadsArriveWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  constexpr int THREADS = 4;
  constexpr int EACH = 3;
  std::string received;
  std::thread reader([&] {
    char chunk[4096];
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) received.append(chunk, static_cast<std::size_t>(n));
  });
  {
    FdMessageSink sink(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t)
      writers.emplace_back([&sink, t] {
        for (int i = 0; i < EACH; ++i) EXPECT_TRUE(sink.write(std::string(300000, static_cast<char>('a' + t))));
      });
    for (std::thread& writer : writers) writer.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::map<char, int> whole_lines;
  std::istringstream lines(received);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_EQ(line.size(), 300000u);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "two messages interleaved";
    ++whole_lines[line[0]];
  }
  EXPECT_EQ(whole_lines, (std::map<char, int>{{'a', EACH}, {'b', EACH}, {'c', EACH}, {'d', EACH}}));
  EXPECT_EQ(received.back(), '\n');
}

}  // namespace
}  // namespace brisel::mcp
