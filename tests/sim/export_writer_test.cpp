// Export files written over time: chunking, overwriting, unwritable paths and the faults.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "sim/export_writer.h"
#include "support/test_support.h"
#include "tests/sim/sim_test_util.h"

namespace brisel::sim {
namespace {

using brisel::testing::TempDir;
using sim::testing::read_file;
using sim::testing::write_file;

std::string content_of(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "=\"" + std::to_string(i) + "\",=\"é\"\r\n";
  s.resize(n);
  return s;
}

TEST(ExportWriterTest, SmallFileIsCompleteWhenStartReturns) {
  TempDir tmp;
  ExportWriter writer;
  const auto path = tmp.path() / "a.csv";
  write_file(path, std::string(100000, 'z'));  // an older, longer file is truncated
  ASSERT_EQ(writer.start(path, "H,\r\n=\"1\"\r\n"), Status::NoError);
  EXPECT_EQ(read_file(path), "H,\r\n=\"1\"\r\n");
  EXPECT_EQ(writer.pending(), 0u);
}

TEST(ExportWriterTest, LargeFileGrowsInChunksUntilComplete) {
  TempDir tmp;
  ExportWriter writer({.bytes_per_second = 1'000'000});  // 2000 bytes every 2 ms
  EXPECT_EQ(writer.chunk_bytes(), 2000u);
  const auto path = tmp.path() / "big.csv";
  const std::string content = content_of(40000);
  ASSERT_EQ(writer.start(path, content), Status::NoError);
  const auto first = std::filesystem::file_size(path);
  EXPECT_EQ(first, 2000u);  // the first chunk only
  writer.wait_idle();
  EXPECT_EQ(read_file(path), content);
}

TEST(ExportWriterTest, KeepsTheModeOfAFileItOverwrites) {
  TempDir tmp;
  ExportWriter writer;
  const auto path = tmp.path() / "private.csv";
  write_file(path, "");
  ::chmod(path.c_str(), 0600);
  ASSERT_EQ(writer.start(path, "x"), Status::NoError);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(ExportWriterTest, UnwritablePathIsAFileAccessError) {
  TempDir tmp;
  ExportWriter writer;
  EXPECT_EQ(writer.start(tmp.path() / "missing" / "a.csv", "x"), Status::FileAccessError);
  EXPECT_EQ(writer.start(tmp.path(), "x"), Status::FileAccessError);
}

// The newer export empties the file while the older one is still being written; a chunk of
// the older written after that, at its old offset, would leave NULs and stale rows behind the
// new content. The writer is held once the file is opened, and its thread writes a round there.
TEST(ExportWriterTest, NewerExportOfTheSamePathReplacesTheOlder) {
  TempDir tmp;
  std::mutex mutex;
  std::condition_variable rounds_changed;
  int rounds = 0;
  std::optional<ExportWriter> writer;
  ExportWriterOptions options{.bytes_per_second = 100'000};  // 200 bytes every 2 ms
  options.on_round = [&] {
    {
      std::lock_guard lock(mutex);
      ++rounds;
    }
    rounds_changed.notify_all();
  };
  options.on_opened = [&] {
    if (writer->pending() == 0) return;  // nothing is left that could write
    std::unique_lock lock(mutex);
    const int seen = rounds;
    // The bound only catches a hang.
    ASSERT_TRUE(rounds_changed.wait_for(lock, std::chrono::seconds(60), [&] { return rounds > seen; }));
  };
  writer.emplace(options);
  const auto path = tmp.path() / "same.csv";
  // Ten thousand rounds at the least: still being written when the newer one starts.
  ASSERT_EQ(writer->start(path, content_of(2'000'000)), Status::NoError);
  ASSERT_EQ(writer->start(path, "short"), Status::NoError);
  writer->wait_idle();
  EXPECT_EQ(read_file(path), "short");
}

// Answering first: when start returns (and the save is answered) the older file at the path
// is as it was; it is emptied and written once the delay is over, or at once on shutdown.
TEST(ExportWriterTest, AnswerFirstLeavesTheOlderFileUntilItsDelayIsOver) {
  TempDir tmp;
  const auto path = tmp.path() / "r.csv";
  const std::string older(1000, 'o');
  const std::string newer = "H,\r\n=\"1\"\r\n";
  {
    write_file(path, older);
    ExportWriter writer({.answer_first = std::chrono::hours(1)});
    ASSERT_EQ(writer.start(path, newer), Status::NoError);
    EXPECT_EQ(read_file(path), older);
    EXPECT_EQ(writer.pending(), 1u);
    // The path is still opened at once: an unwritable one fails the save.
    EXPECT_EQ(writer.start(tmp.path() / "missing" / "a.csv", "x"), Status::FileAccessError);
  }
  EXPECT_EQ(read_file(path), newer);
  write_file(path, older);
  ExportWriter writer({.answer_first = std::chrono::milliseconds(1)});
  ASSERT_EQ(writer.start(path, newer), Status::NoError);
  writer.wait_idle();
  EXPECT_EQ(read_file(path), newer);
}

TEST(ExportWriterTest, FaultsLeaveTheFileEmptyNotUtf8OrGarbled) {
  TempDir tmp;
  {
    ExportWriter writer({.never_finish = true});
    write_file(tmp.path() / "n.csv", "old");
    ASSERT_EQ(writer.start(tmp.path() / "n.csv", "H,\r\n=\"1\"\r\n"), Status::NoError);
    writer.wait_idle();
    EXPECT_EQ(read_file(tmp.path() / "n.csv"), "");
  }
  {
    ExportWriter writer({.invalid_utf8 = true});
    ASSERT_EQ(writer.start(tmp.path() / "u.csv", "H,\r\n=\"1\"\r\n"), Status::NoError);
    writer.wait_idle();
    EXPECT_EQ(read_file(tmp.path() / "u.csv"), "H,\r\n\xFF\xFE=\"1\"\r\n");
  }
  {
    ExportWriter writer({.garbled_rows = true});
    ASSERT_EQ(writer.start(tmp.path() / "g.csv", "=\"H\",\r\n=\"1\",=\"a\"\r\n=\"2\"\r\n"), Status::NoError);
    writer.wait_idle();
    EXPECT_EQ(read_file(tmp.path() / "g.csv"), "=\"H\",\r\n\"1\",\"a\"\r\n\"2\"\r\n") << "the header line is kept";
  }
  {
    // A full disk: the file ends where the room did, mid-line, and the save still succeeds.
    ExportWriter writer({.bytes_per_second = 1'000'000, .stop_after = 5000});
    ASSERT_EQ(writer.start(tmp.path() / "f.csv", content_of(40000)), Status::NoError);
    writer.wait_idle();
    EXPECT_EQ(read_file(tmp.path() / "f.csv"), content_of(5000));
  }
}

TEST(ExportWriterTest, PausedFileStopsAtItsMarkThenGoesOn) {
  TempDir tmp;
  const std::string content = content_of(40000);
  {
    // A pause longer than any test: the file stays at its mark until the writer is destroyed,
    // which writes it out.
    ExportWriter writer({.pause_at = 3000, .pause = std::chrono::hours(1)});
    ASSERT_EQ(writer.start(tmp.path() / "held.csv", content), Status::NoError);
    EXPECT_EQ(read_file(tmp.path() / "held.csv"), content.substr(0, 3000));
    EXPECT_EQ(writer.pending(), 1u);
  }
  EXPECT_EQ(read_file(tmp.path() / "held.csv"), content);
  ExportWriter writer({.pause_at = 3000, .pause = std::chrono::milliseconds(20)});
  ASSERT_EQ(writer.start(tmp.path() / "brief.csv", content), Status::NoError);
  writer.wait_idle();
  EXPECT_EQ(read_file(tmp.path() / "brief.csv"), content);
  // A mark beyond the end is never reached.
  ASSERT_EQ(writer.start(tmp.path() / "small.csv", "H,\r\n"), Status::NoError);
  EXPECT_EQ(writer.pending(), 0u);
}

TEST(ExportWriterTest, DestructionFinishesPendingFiles) {
  TempDir tmp;
  const std::string content = content_of(200000);
  {
    ExportWriter writer({.bytes_per_second = 1000});
    ASSERT_EQ(writer.start(tmp.path() / "slow.csv", content), Status::NoError);
  }
  EXPECT_EQ(read_file(tmp.path() / "slow.csv"), content);
}

}  // namespace
}  // namespace brisel::sim
