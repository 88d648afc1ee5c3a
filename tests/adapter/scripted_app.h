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
#include "support/fake_clock.h"
#include "support/fake_library.h"

namespace brisel::testing {

/// How the scripted application finishes one command.
struct Answer {
  /// Pending: the command is never answered, so the session's wait for it runs out.
  enum class Kind { Reply, NoReply, Fail, Pending };
  Kind kind = Kind::NoReply;
  std::string reply;                        ///< for Reply
  StatusKind status = StatusKind::NoError;  ///< for Fail
  /// Runs when the command is sent, with its text (e.g. to write an export file).
  std::function<void(const std::string&)> effect;
};
Answer reply(std::string text);
Answer no_reply();
Answer fail(StatusKind status);
Answer never_answered();

/// The application behind the fake library's entry points. One per process: the entry
/// points are plain functions. Commands are answered by exact text first, then by the longest
/// scripted prefix; an unscripted command finishes without a reply. A queue's last answer repeats.
class ScriptedApp {
 public:
  static ScriptedApp& instance();
  void reset();

  void on(const std::string& command, Answer answer);
  void on(const std::string& command, std::vector<Answer> answers);
  void on_prefix(const std::string& prefix, Answer answer);

  /// Every command sent, in order.
  std::vector<std::string> commands() const;
  std::size_t count(const std::string& command) const;

  ClientLibrary library();

 private:
  ScriptedApp();
  void answer(const std::string& command);

  FakeLibrary fake_;
  std::map<std::string, std::deque<Answer>> exact_;
  std::map<std::string, Answer> prefixed_;
  Answer current_;
};

/// Export files that never reach the disk. Every file goes through one scripted sequence of
/// contents, one step each time its length or stamp is asked (once a poll); the last one
/// stays. Reading gives the contents last measured. A stamp names file 1 of volume 1, written
/// (`modified`) at the step where its current contents began. Records what was created,
/// measured, read and removed.
class ScriptedFiles final : public ExportFiles {
 public:
  explicit ScriptedFiles(std::vector<std::optional<std::string>> contents) : contents_(std::move(contents)) {}
  std::filesystem::path directory() override { return "/scripted"; }
  std::error_code create(const std::filesystem::path& path) override;
  std::optional<std::uint64_t> size_of(const std::filesystem::path& path) override;
  std::optional<platform::FileStamp> stamp_of(const std::filesystem::path& path) override;
  std::optional<std::string> read_text(const std::filesystem::path& path) override;
  void remove(const std::filesystem::path& path) override { removed.push_back(path); }

  std::vector<std::filesystem::path> created;   ///< in order
  std::vector<std::filesystem::path> measured;  ///< every length asked, in order
  std::vector<std::filesystem::path> read;      ///< in order
  std::vector<std::filesystem::path> removed;   ///< in order

 private:
  std::size_t current_step() const;
  const std::optional<std::string>& current() const;
  std::vector<std::optional<std::string>> contents_;
};

/// An adapter over a real Session on the scripted application, both on `clock`. `files` is
/// handed to the adapter; keep a raw pointer to inspect it. Without `files`, the real ones.
struct ScriptedAdapter {
  std::unique_ptr<Adapter> adapter;
  std::shared_ptr<FakeClock> clock;
};
ScriptedAdapter make_scripted_adapter(std::int32_t app_type_value = 0, std::unique_ptr<ExportFiles> files = nullptr,
                                      SessionConfig config = {});

}  // namespace brisel::testing
