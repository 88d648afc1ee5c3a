// The scripted client library: trampolines from the entry-point table into the current script.
#include "scripted_library.h"

#include <algorithm>
#include <cstring>

namespace brisel::testing {
namespace {

// The session calls plain function pointers, so they reach the script through one global.
ScriptedLibrary* current = nullptr;

// Appends to the log before the scripted function runs, so a script that looks at calls already
// sees the call it is answering.
void record(const char* name, std::int64_t argument = 0, std::string text = {}) {
  current->calls.push_back({name, argument, std::move(text)});
}

// Like the other trampolines, it needs a living ScriptedLibrary, as current is dereferenced
// without a check.
std::int32_t select_trampoline(std::int32_t type) {
  record("viSelectAppType", type);
  return current->select(type);
}
std::int32_t open_trampoline() {
  record("viOpenRM");
  return current->open();
}
std::int32_t close_trampoline() {
  record("viCloseRM");
  return current->close();
}
std::int32_t write_trampoline(const char* text) {
  // The text is copied into the log, so the caller's buffer may go away afterwards; it must not be
  // null.
  record("viWrite", 0, text);
  return current->write(text);
}
std::int32_t read_trampoline(char* buffer, std::int32_t capacity) {
  record("viRead", capacity);
  return current->read(buffer, capacity);
}
std::int32_t err_trampoline() {
  record("viErrCode");
  // The code comes from a plain field and not from a script function, so it keeps its value until
  // something sets it again.
  return current->status;
}
std::int32_t poll_trampoline() {
  record("viGetCommandResult");
  return current->poll();
}

}  // namespace

ScriptedLibrary::ScriptedLibrary() {
  // The newest object receives the calls, so tests should keep one alive at a time. The default
  // read and poll capture this, which ties them to this object's address.
  current = this;
  select = [](std::int32_t) { return 1; };
  open = [] { return 1; };
  close = [] { return 1; };
  write = [](const char*) { return 1; };
  read = [this](char* buffer, std::int32_t capacity) { return read_like_library(buffer, capacity); };
  poll = [this] { return reply_present ? 1 : 0; };
}

// A table handed out earlier must not be called after this point.
ScriptedLibrary::~ScriptedLibrary() { current = nullptr; }

ClientLibrary ScriptedLibrary::table() const {
  ClientLibrary library;
  library.viSelectAppType = &select_trampoline;
  library.viOpenRM = &open_trampoline;
  library.viCloseRM = &close_trampoline;
  library.viWrite = &write_trampoline;
  library.viRead = &read_trampoline;
  library.viErrCode = &err_trampoline;
  library.viGetCommandResult = &poll_trampoline;
  return library;
}

std::int32_t ScriptedLibrary::read_like_library(char* buffer, std::int32_t capacity) {
  constexpr std::int32_t NO_RETURN_DATA = 7;
  constexpr std::int32_t DATA_BUFFER_TOO_SMALL = 9;
  // Having no reply is reported before the capacity is looked at, so a tiny buffer without a reply
  // gives 7 and not 9.
  if (!reply_present) return fail(NO_RETURN_DATA);
  const auto n = static_cast<std::int32_t>(reply.size());
  // The library also writes a terminating NUL, so the reply must be shorter than the buffer.
  if (n >= capacity) return fail(DATA_BUFFER_TOO_SMALL);
  // A reply of 4 bytes needs a capacity of at least 5, the last byte being for the NUL.
  std::memcpy(buffer, reply.data(), reply.size());
  buffer[n] = '\0';
  // A reply can be read once: the default poll then gives 0 and a second read fails. When the
  // buffer was too small this line is not reached, so the caller can retry with a larger one.
  reply_present = false;
  return n;
}

std::size_t ScriptedLibrary::count(const std::string& name) const {
  return static_cast<std::size_t>(
      std::count_if(calls.begin(), calls.end(), [&](const LibraryCall& c) { return c.name == name; }));
}

std::vector<std::string> ScriptedLibrary::names() const {
  std::vector<std::string> out;
  for (const LibraryCall& call : calls) out.push_back(call.name);
  return out;
}

std::vector<LibraryCall> ScriptedLibrary::calls_to(const std::string& name) const {
  std::vector<LibraryCall> out;
  for (const LibraryCall& call : calls) {
    if (call.name == name) out.push_back(call);
  }
  return out;
}

}  // namespace brisel::testing
