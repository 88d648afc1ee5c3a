// The file-descriptor transport over a real pipe: line splitting, CRLF, the length cap, the last line.
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "mcp/transport.h"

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

}  // namespace
}  // namespace brisel::mcp
