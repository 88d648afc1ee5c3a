// A scripted application behind the client library's seven entry points, for adapter tests.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/adapter.h"
#include "core/commands.h"
#include "core/loader.h"
#include "core/session.h"

namespace brisel::testing {

/// How the scripted application finishes one command.
struct Answer {
  enum class Kind { Reply, NoReply, Fail };
  Kind kind = Kind::NoReply;
  std::string reply;                   ///< for Reply
  StatusKind status = StatusKind::NoError;  ///< for Fail
  /// Runs when the command is sent, with its text (e.g. to write an export file).
  std::function<void(const std::string&)> effect;
};
Answer reply(std::string text);
Answer no_reply();
Answer fail(StatusKind status);

/// The application that the entry points talk to. One per process: the entry points are
/// plain functions. Commands are answered by exact text first, then by the longest scripted
/// prefix; an unscripted command finishes without a reply. A queue's last answer repeats.
class ScriptedApp {
 public:
  static ScriptedApp& instance();
  void reset();

  void on(const std::string& command, Answer answer);
  void on(const std::string& command, std::vector<Answer> answers);
  void on_prefix(const std::string& prefix, Answer answer);

  /// Every command sent, in order.
  const std::vector<std::string>& commands() const { return commands_; }
  std::size_t count(const std::string& command) const;

  ClientLibrary library() const;

  // Called by the entry points.
  void write(const std::string& command);
  const Answer& current() const { return current_; }
  std::int32_t error_code = 0;

 private:
  std::map<std::string, std::deque<Answer>> exact_;
  std::map<std::string, Answer> prefixed_;
  std::vector<std::string> commands_;
  Answer current_;
};

/// A clock that moves only when slept on, recording each sleep.
class FakeClock final : public WaitClock {
 public:
  std::chrono::steady_clock::time_point now() override { return now_; }
  void sleep_for(std::chrono::nanoseconds duration) override {
    sleeps.push_back(duration);
    now_ += duration;
  }
  std::vector<std::chrono::nanoseconds> sleeps;

 private:
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

/// Export files that never reach the disk. Every file goes through one scripted sequence of
/// contents, one step each time its length is asked (once a poll); the last one stays. Reading
/// gives the contents last measured. Records what was created, measured, read and removed.
class ScriptedFiles final : public ExportFiles {
 public:
  explicit ScriptedFiles(std::vector<std::optional<std::string>> contents) : contents_(std::move(contents)) {}
  std::filesystem::path directory() override { return "/scripted"; }
  std::error_code create(const std::filesystem::path& path) override;
  std::optional<std::uint64_t> size_of(const std::filesystem::path& path) override;
  std::optional<std::string> read_text(const std::filesystem::path& path) override;
  void remove(const std::filesystem::path& path) override { removed.push_back(path); }

  std::vector<std::filesystem::path> created;   ///< in order
  std::vector<std::filesystem::path> measured;  ///< every length asked, in order
  std::vector<std::filesystem::path> read;      ///< in order
  std::vector<std::filesystem::path> removed;   ///< in order

 private:
  const std::optional<std::string>& current() const;
  std::vector<std::optional<std::string>> contents_;
};

/// An adapter over a real Session on the scripted application. `clock` and `files` are
/// handed to the adapter; keep raw pointers to inspect them. Without `files`, the real ones.
struct ScriptedAdapter {
  std::unique_ptr<Adapter> adapter;
  FakeClock* clock = nullptr;
};
ScriptedAdapter make_scripted_adapter(std::int32_t app_type_value = 0,
                                      std::unique_ptr<ExportFiles> files = nullptr,
                                      SessionConfig config = {});

}  // namespace brisel::testing
