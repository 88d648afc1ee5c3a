// The fake client library: trampolines from the entry-point table into the current fake.
#include "support/fake_library.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/status.h"

namespace brisel::testing {
namespace {

std::atomic<FakeLibrary*> current{nullptr};

FakeLibrary& fake() { return *current.load(); }

std::int32_t select_entry(std::int32_t type) {
  fake().log("viSelectAppType", type);
  return fake().select(type);
}
std::int32_t open_entry() {
  fake().log("viOpenRM");
  return fake().open();
}
std::int32_t close_entry() {
  fake().log("viCloseRM");
  return fake().close();
}
std::int32_t write_entry(const char* text) {
  fake().log("viWrite", 0, text);
  return fake().write(text);
}
std::int32_t read_entry(char* buffer, std::int32_t capacity) {
  fake().log("viRead", capacity);
  return fake().read(buffer, capacity);
}
std::int32_t err_code_entry() {
  fake().log("viErrCode");
  return fake().status;
}
std::int32_t command_result_entry() {
  fake().log("viGetCommandResult");
  return fake().poll();
}

std::int32_t code_of(StatusKind kind) { return StatusCode::named(kind).code(); }

// The library also writes a terminating NUL, so the text must be shorter than the buffer.
bool fits(std::string_view text, std::int32_t capacity) {
  return text.size() < static_cast<std::size_t>(std::max(capacity, 0));
}

}  // namespace

FakeLibrary::FakeLibrary() {
  select = [](std::int32_t) { return 1; };
  open = [] { return 1; };
  close = [] { return 1; };
  write = [](const char*) { return 1; };
  read = [this](char* buffer, std::int32_t capacity) { return read_like_library(buffer, capacity); };
  poll = [this] { return reply_present ? 1 : 0; };
}

FakeLibrary::~FakeLibrary() {
  FakeLibrary* self = this;
  current.compare_exchange_strong(self, nullptr);
}

ClientLibrary FakeLibrary::table() {
  current = this;
  ClientLibrary library;
  library.viSelectAppType = &select_entry;
  library.viOpenRM = &open_entry;
  library.viCloseRM = &close_entry;
  library.viWrite = &write_entry;
  library.viRead = &read_entry;
  library.viErrCode = &err_code_entry;
  library.viGetCommandResult = &command_result_entry;
  return library;
}

std::int32_t FakeLibrary::copy_reply(std::string_view text, char* buffer, std::int32_t capacity) {
  if (!fits(text, capacity)) return fail(code_of(StatusKind::DataBufferTooSmall));
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return static_cast<std::int32_t>(text.size());
}

std::int32_t FakeLibrary::read_like_library(char* buffer, std::int32_t capacity) {
  if (!reply_present) return fail(code_of(StatusKind::NoReturnData));
  // A reply that does not fit stays for a larger buffer.
  if (fits(reply, capacity)) reply_present = false;
  return copy_reply(reply, buffer, capacity);
}

void FakeLibrary::log(const char* name, std::int64_t argument, std::string text) {
  std::lock_guard lock(log_mutex_);
  calls_.push_back({name, argument, std::move(text), std::chrono::steady_clock::now()});
}

std::vector<LibraryCall> FakeLibrary::calls() const {
  std::lock_guard lock(log_mutex_);
  return calls_;
}

void FakeLibrary::clear_calls() {
  std::lock_guard lock(log_mutex_);
  calls_.clear();
}

std::size_t FakeLibrary::count(std::string_view name) const {
  std::lock_guard lock(log_mutex_);
  return static_cast<std::size_t>(std::ranges::count(calls_, name, &LibraryCall::name));
}

std::vector<std::string> FakeLibrary::names() const {
  std::lock_guard lock(log_mutex_);
  std::vector<std::string> out;
  for (const LibraryCall& call : calls_) out.push_back(call.name);
  return out;
}

std::vector<LibraryCall> FakeLibrary::calls_to(std::string_view name) const {
  std::lock_guard lock(log_mutex_);
  std::vector<LibraryCall> out;
  for (const LibraryCall& call : calls_) {
    if (call.name == name) out.push_back(call);
  }
  return out;
}

}  // namespace brisel::testing
