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
#include "support/scripted_files.h"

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

/// An adapter over a real Session on the scripted application, both on `clock`. `files` is
/// handed to the adapter; keep a raw pointer to inspect it. Without `files`, the real ones.
struct ScriptedAdapter {
  std::unique_ptr<Adapter> adapter;
  std::shared_ptr<FakeClock> clock;
};
ScriptedAdapter make_scripted_adapter(std::int32_t app_type_value = 0, std::unique_ptr<ExportFiles> files = nullptr,
                                      SessionConfig config = {});

}  // namespace brisel::testing
