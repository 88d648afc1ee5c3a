// Writes export files over time, in chunks, on a thread of its own, as the application does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "sim/status_codes.h"

namespace brisel::sim {

struct ExportWriterOptions {
  /// Writing speed; a file is written in chunks of this rate times the chunk interval.
  std::uint64_t bytes_per_second = 64ull << 20;
  /// Fault: the file is truncated and then never written (it stays empty).
  bool never_finish = false;
  /// Fault: two bytes that are not UTF-8 are written after the first line.
  bool invalid_utf8 = false;
  /// Fault: the rows after the header lose the equals sign before each quoted cell, as plain
  /// comma-separated values, which the row grammar does not accept.
  bool garbled_rows = false;
  /// Fault: a file stops growing once it holds this many bytes, as on a disk that filled; the
  /// save command still succeeds.
  std::optional<std::uint64_t> stop_after;
  /// Fault: writing a file stops for `pause` once it holds this many bytes, then goes on.
  std::optional<std::uint64_t> pause_at;
  std::chrono::milliseconds pause{0};
  /// The save is answered before an older file at the path is emptied: the file is opened at
  /// once, so an unwritable path still fails the command, but emptied and written only this
  /// long after.
  std::optional<std::chrono::milliseconds> answer_first;
  /// For tests: runs in start() once the file has been opened (and so emptied), while start
  /// holds no lock, so that a test can let the writer's thread run there.
  std::function<void()> on_opened;
  /// For tests: runs on the writer's thread after each round of chunks.
  std::function<void()> on_round;
};

class ExportWriter {
 public:
  explicit ExportWriter(ExportWriterOptions options = {});
  /// Writes out what is still pending, then stops the thread.
  ~ExportWriter();
  ExportWriter(const ExportWriter&) = delete;
  ExportWriter& operator=(const ExportWriter&) = delete;

  /// Opens (creates or truncates) the file at once, so that an unwritable path is reported as
  /// FileAccessError to the command; writes the first chunk and leaves the rest to the thread.
  /// A file still being written under the same path is abandoned, before the file is emptied.
  Status start(const std::filesystem::path& path, std::string content);

  /// Blocks until every pending file is complete (never-finish files excepted); for tests.
  void wait_idle();
  size_t pending() const;

  std::chrono::microseconds chunk_interval() const { return interval_; }
  size_t chunk_bytes() const { return chunk_; }

 private:
  struct Job {
    std::filesystem::path path;
    int fd = -1;
    std::string content;
    size_t written = 0;
    bool paused = false;  // the pause has begun (and may be over)
    std::chrono::steady_clock::time_point resume_at{};
    std::optional<std::chrono::steady_clock::time_point> empty_at;  // not emptied yet
  };

  // Drops an older job of the same path, then opens the file and writes the first chunk.
  Status begin(Job job);
  void run();
  // Writes the next chunk; true when the job is finished (or failed) and can go.
  bool write_chunk(Job& job);

  ExportWriterOptions options_;
  size_t chunk_ = 0;
  std::chrono::microseconds interval_{0};

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::list<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace brisel::sim
