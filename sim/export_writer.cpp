// Writes export files over time, in chunks, on a thread of its own, as the application does.
#include "sim/export_writer.h"

#include <algorithm>

#include "sim/sim_platform.h"

namespace brisel::sim {
namespace {

constexpr auto BASE_INTERVAL = std::chrono::microseconds(2000);

void close_fd(int& fd) {
  platform::close_file(fd);
  fd = -1;
}

}  // namespace

ExportWriter::ExportWriter(ExportWriterOptions options) : options_(options) {
  const std::uint64_t rate = std::max<std::uint64_t>(options_.bytes_per_second, 1);
  const std::uint64_t per_interval = rate * BASE_INTERVAL.count() / 1'000'000;
  if (per_interval >= 1) {
    chunk_ = static_cast<size_t>(per_interval);
    interval_ = BASE_INTERVAL;
  } else {
    chunk_ = 1;
    interval_ = std::chrono::microseconds(1'000'000 / rate);
  }
  thread_ = std::thread([this] { run(); });
}

ExportWriter::~ExportWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

Status ExportWriter::start(const std::filesystem::path& path, std::string content) {
  if (options_.garbled_rows) {
    const size_t nl = content.find('\n');
    for (size_t at = content.find("=\"", nl == std::string::npos ? content.size() : nl); at != std::string::npos;
         at = content.find("=\"", at))
      content.erase(at, 1);
  }
  if (options_.invalid_utf8) {
    const size_t nl = content.find('\n');
    content.insert(nl == std::string::npos ? 0 : nl + 1, "\xFF\xFE");
  }
  if (options_.stop_after && *options_.stop_after < content.size()) content.resize(*options_.stop_after);
  Job job;
  job.path = path;
  job.content = std::move(content);
  const Status status = begin(std::move(job));
  if (options_.on_opened && status == Status::NoError) options_.on_opened();
  return status;
}

Status ExportWriter::begin(Job job) {
  std::lock_guard lock(mutex_);
  // The older job goes before the file is emptied: once it is, no chunk of the older may land
  // at its old offset.
  std::erase_if(jobs_, [&](Job& older) {
    if (older.path != job.path) return false;
    close_fd(older.fd);
    return true;
  });
  const bool empties_later = options_.answer_first && !options_.never_finish;
  job.fd = platform::open_export_file(job.path, !empties_later);
  const Status status = job.fd < 0 ? Status::FileAccessError : Status::NoError;
  if (empties_later) job.empty_at = std::chrono::steady_clock::now() + *options_.answer_first;
  // The first chunk goes out before the command is answered: a small file is then complete
  // at once, a large one is visibly still growing.
  if (job.fd >= 0 && !options_.never_finish && !write_chunk(job)) {
    jobs_.push_back(std::move(job));
    wake_.notify_all();
    return status;
  }
  if (job.fd >= 0) close_fd(job.fd);
  // The dropped older job may have been the last one.
  if (jobs_.empty()) idle_.notify_all();
  return status;
}

bool ExportWriter::write_chunk(Job& job) {
  if (job.empty_at) {
    // On shutdown the file is written at once, as below.
    if (!stopping_ && std::chrono::steady_clock::now() < *job.empty_at) return false;
    job.empty_at.reset();
    if (!platform::empty_file(job.fd)) return true;
  }
  const bool pausing = options_.pause_at && !stopping_;
  if (pausing && job.paused && std::chrono::steady_clock::now() < job.resume_at) return false;
  size_t n = std::min(chunk_, job.content.size() - job.written);
  if (pausing && !job.paused) n = std::min<std::uint64_t>(n, *options_.pause_at - job.written);
  if (n > 0) {
    const long w = platform::write_some(job.fd, job.content.data() + job.written, n);
    if (w <= 0) return true;  // disk full or the like: the file stays short, as it would
    job.written += static_cast<size_t>(w);
  }
  const bool done = job.written >= job.content.size();
  if (pausing && !job.paused && !done && job.written >= *options_.pause_at) {
    job.paused = true;
    job.resume_at = std::chrono::steady_clock::now() + options_.pause;
  }
  return done;
}

void ExportWriter::run() {
  std::unique_lock lock(mutex_);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) return;
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      next = std::chrono::steady_clock::now() + interval_;
      continue;
    }
    if (!stopping_) {
      wake_.wait_until(lock, next, [&] { return stopping_; });
    }
    next += interval_;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;  // fell behind: do not burst to catch up
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      bool done = write_chunk(*it);
      // On shutdown the rest goes out at once rather than leaving half a file behind.
      while (stopping_ && !done) done = write_chunk(*it);
      if (done) {
        close_fd(it->fd);
        it = jobs_.erase(it);
      } else {
        ++it;
      }
    }
    if (options_.on_round) options_.on_round();
    if (jobs_.empty()) idle_.notify_all();
  }
}

void ExportWriter::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return jobs_.empty(); });
}

size_t ExportWriter::pending() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

}  // namespace brisel::sim
