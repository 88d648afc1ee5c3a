// The transport on Windows: standard input and output as handles, each served by a thread
// that makes the blocking ReadFile or WriteFile calls.
#include "mcp/transport_windows.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>

namespace brisel::mcp {

/// What a source and its reading thread share; the thread keeps it alive as long as it runs.
struct HandleReader {
  HANDLE handle = nullptr;
  HANDLE thread = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> chunks;
  std::size_t front_used = 0;  // bytes of chunks.front() already taken
  std::size_t queued = 0;      // bytes not yet taken
  bool ended = false;
  bool stop = false;
  bool woken = false;  // the program stops reading; the thread may still wait in ReadFile
  std::optional<std::string> failure;
};

/// What a sink and its writing thread share: one message at a time and how far it has got.
struct HandleWriter {
  HANDLE handle = nullptr;
  HANDLE thread = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  std::string pending;
  std::size_t done = 0;
  bool has_work = false;
  bool failed = false;
  DWORD error = 0;
  bool stop = false;
};

namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting write looks whether the client has closed its input meanwhile.
constexpr std::chrono::milliseconds INPUT_CHECK_INTERVAL{50};
constexpr DWORD CHUNK_BYTES = 65536;

// The words the POSIX build uses for the same faults, so a client reads the same message on
// both systems; other errors in the system's own words.
std::string error_text(DWORD error) {
  switch (error) {
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return "Broken pipe";
    case ERROR_INVALID_HANDLE:
      return "Bad file descriptor";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "No space left on device";
    default:
      break;
  }
  char* text = nullptr;
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
      MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = length > 0 && text ? std::string(text, length) : std::string();
  if (text) ::LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
    message.pop_back();
  return message.empty() ? "system error " + std::to_string(error) : message;
}

template <typename State>
HANDLE start_thread(const std::shared_ptr<State>& state, LPTHREAD_START_ROUTINE body) {
  auto* keep = new std::shared_ptr<State>(state);
  HANDLE thread = ::CreateThread(nullptr, 0, body, keep, 0, nullptr);
  if (!thread) delete keep;
  return thread;
}

DWORD WINAPI read_input(void* parameter) {
  const std::unique_ptr<std::shared_ptr<HandleReader>> keep(static_cast<std::shared_ptr<HandleReader>*>(parameter));
  HandleReader& reader = **keep;
  std::string chunk;
  for (;;) {
    {
      std::unique_lock lock(reader.mutex);
      reader.changed.wait(lock, [&] { return reader.stop || reader.queued < MAX_READ_AHEAD_BYTES; });
      if (reader.stop) return 0;
    }
    chunk.resize(CHUNK_BYTES);
    DWORD got = 0;
    const BOOL ok = ::ReadFile(reader.handle, chunk.data(), CHUNK_BYTES, &got, nullptr);
    const DWORD error = ok ? 0 : ::GetLastError();
    std::lock_guard lock(reader.mutex);
    if (ok && got > 0) {
      chunk.resize(got);
      reader.queued += got;
      reader.chunks.push_back(std::move(chunk));
      chunk = std::string();
      reader.changed.notify_all();
      continue;
    }
    // An empty read is the end, as the C runtime takes it too (Wine reports a POSIX pipe's end
    // so); a Windows pipe whose writer has gone ends with "broken pipe", also a normal end.
    if (!ok && error != ERROR_BROKEN_PIPE && error != ERROR_HANDLE_EOF && error != ERROR_OPERATION_ABORTED)
      reader.failure = "could not read standard input: " + error_text(error);
    reader.ended = true;
    reader.changed.notify_all();
    return 0;
  }
}

DWORD WINAPI write_output(void* parameter) {
  const std::unique_ptr<std::shared_ptr<HandleWriter>> keep(static_cast<std::shared_ptr<HandleWriter>*>(parameter));
  HandleWriter& writer = **keep;
  std::unique_lock lock(writer.mutex);
  for (;;) {
    writer.changed.wait(lock, [&] { return writer.stop || writer.has_work; });
    if (!writer.has_work) return 0;
    // `pending` stays as it is while `has_work` is set, so it is written from outside the lock.
    while (writer.done < writer.pending.size()) {
      const char* from = writer.pending.data() + writer.done;
      const auto want = static_cast<DWORD>(std::min<std::size_t>(CHUNK_BYTES, writer.pending.size() - writer.done));
      lock.unlock();
      DWORD put = 0;
      const BOOL ok = ::WriteFile(writer.handle, from, want, &put, nullptr);
      const DWORD error = ok ? 0 : ::GetLastError();
      lock.lock();
      if (!ok || put == 0) {
        writer.failed = true;
        writer.error = ok ? ERROR_NO_DATA : error;
        break;
      }
      writer.done += put;
      writer.changed.notify_all();
    }
    writer.has_work = false;
    writer.changed.notify_all();
    if (writer.failed) return 0;
  }
}

// A thread blocked in ReadFile or WriteFile is woken where the system can; otherwise it stays
// blocked, holding only its shared state, until the process ends.
void release_thread(HANDLE thread) {
  if (!thread) return;
  ::CancelSynchronousIo(thread);
  ::CloseHandle(thread);
}

}  // namespace

HandleLineSource::HandleLineSource(void* handle, std::size_t max_line)
    : ChunkedLineSource(max_line), reader_(std::make_shared<HandleReader>()) {
  reader_->handle = handle;
  reader_->thread = start_thread(reader_, read_input);
  if (!reader_->thread) {
    reader_->failure = "could not read standard input: " + error_text(::GetLastError());
    reader_->ended = true;
  }
}

HandleLineSource::~HandleLineSource() {
  bool reading;
  {
    std::lock_guard lock(reader_->mutex);
    reader_->stop = true;
    reading = !reader_->ended;
    reader_->changed.notify_all();
  }
  if (reading) {
    release_thread(reader_->thread);
  } else if (reader_->thread) {
    ::WaitForSingleObject(reader_->thread, INFINITE);  // it has ended or is about to
    ::CloseHandle(reader_->thread);
  }
}

void HandleLineSource::wake() {
  std::lock_guard lock(reader_->mutex);
  reader_->woken = true;
  reader_->changed.notify_all();
}

std::size_t HandleLineSource::read_some(char* data, std::size_t size) {
  std::unique_lock lock(reader_->mutex);
  reader_->changed.wait(lock, [&] { return reader_->queued > 0 || reader_->ended || reader_->woken; });
  if (reader_->woken) return 0;
  std::size_t taken = 0;
  while (taken < size && !reader_->chunks.empty()) {
    const std::string& front = reader_->chunks.front();
    const std::size_t n = std::min(size - taken, front.size() - reader_->front_used);
    std::copy_n(front.data() + reader_->front_used, n, data + taken);
    taken += n;
    reader_->front_used += n;
    if (reader_->front_used == front.size()) {
      reader_->chunks.pop_front();
      reader_->front_used = 0;
    }
  }
  reader_->queued -= taken;
  reader_->changed.notify_all();
  return taken;
}

std::optional<std::string> HandleLineSource::failure() const {
  std::lock_guard lock(reader_->mutex);
  return reader_->failure;
}

bool HandleLineSource::input_ended() const {
  std::lock_guard lock(reader_->mutex);
  return reader_->ended;
}

HandleMessageSink::HandleMessageSink(void* handle, const HandleLineSource* input, std::chrono::milliseconds grace)
    : writer_(std::make_shared<HandleWriter>()), input_(input), grace_(grace) {
  writer_->handle = handle;
  writer_->thread = start_thread(writer_, write_output);
  if (!writer_->thread) {
    broken_ = true;
    failure_ = "could not write standard output: " + error_text(::GetLastError());
  }
}

HandleMessageSink::~HandleMessageSink() {
  bool writing;
  {
    std::lock_guard lock(writer_->mutex);
    writer_->stop = true;
    writing = writer_->has_work;
    writer_->changed.notify_all();
  }
  if (writing) {
    release_thread(writer_->thread);
  } else if (writer_->thread) {
    ::WaitForSingleObject(writer_->thread, INFINITE);  // idle: it ends at once
    ::CloseHandle(writer_->thread);
  }
}

bool HandleMessageSink::write(std::string_view message) {
  std::lock_guard serial(mutex_);
  if (broken_) return false;
  if (abandoned_) return true;
  HandleWriter& writer = *writer_;
  std::unique_lock lock(writer.mutex);
  writer.pending.assign(message);
  writer.pending += '\n';
  writer.done = 0;
  writer.has_work = true;
  writer.changed.notify_all();

  std::size_t seen = 0;
  std::optional<Clock::time_point> idle_since;  // set while the client has gone and nothing moves
  while (writer.has_work) {
    writer.changed.wait_for(lock, INPUT_CHECK_INTERVAL);
    if (!writer.has_work) break;
    if (writer.done != seen) {
      seen = writer.done;
      idle_since.reset();
    }
    if (!input_ || !input_->input_ended()) continue;
    const auto now = Clock::now();
    if (!idle_since) idle_since = now;
    if (now - *idle_since >= grace_) {
      // Part of a message may be out; the client that hung up will not read the rest.
      abandoned_ = true;
      return true;
    }
  }
  if (writer.failed) {
    broken_ = true;
    failure_ = "could not write standard output: " + error_text(writer.error);
    return false;
  }
  return true;
}

std::optional<std::string> HandleMessageSink::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

StandardStreams open_standard_streams() {
  auto input = std::make_unique<HandleLineSource>(::GetStdHandle(STD_INPUT_HANDLE));
  auto output = std::make_unique<HandleMessageSink>(::GetStdHandle(STD_OUTPUT_HANDLE), input.get());
  return {std::move(input), std::move(output)};
}

void prepare_standard_streams() {
  for (FILE* stream : {stdin, stdout, stderr}) _setmode(_fileno(stream), _O_BINARY);
}

}  // namespace brisel::mcp
