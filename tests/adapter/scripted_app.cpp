// The scripted application behind the fake library, and the helpers of the adapter tests.
#include "scripted_app.h"

#include <algorithm>
#include <stdexcept>

namespace brisel::testing {
namespace {

std::int32_t code_of(StatusKind kind) { return StatusCode::named(kind).code(); }

// viGetCommandResult's values for a finished command.
constexpr std::int32_t FINISHED_WITHOUT_REPLY = 0;
constexpr std::int32_t REPLY_WAITING = 1;
constexpr std::int32_t FAILED = 2;
constexpr std::int32_t PENDING = 3;

}  // namespace

Answer reply(std::string text) { return Answer{Answer::Kind::Reply, std::move(text), StatusKind::NoError, {}}; }
Answer no_reply() { return Answer{}; }
Answer fail(StatusKind status) { return Answer{Answer::Kind::Fail, {}, status, {}}; }
Answer never_answered() { return Answer{Answer::Kind::Pending, {}, StatusKind::NoError, {}}; }

// The one instance is built on first use and shared by the whole process, so scripts and recorded
// calls carry over from test to test until reset is called.
ScriptedApp& ScriptedApp::instance() {
  static ScriptedApp app;
  return app;
}

ScriptedApp::ScriptedApp() {
  fake_.write = [this](const char* command) {
    answer(command);
    return 1;
  };
  fake_.poll = [this] {
    switch (current_.kind) {
      case Answer::Kind::Reply:
        return REPLY_WAITING;
      case Answer::Kind::NoReply:
        return FINISHED_WITHOUT_REPLY;
      case Answer::Kind::Pending:
        return PENDING;
      case Answer::Kind::Fail:
        break;
    }
    return fake_.fail(code_of(current_.status), FAILED);
  };
  // The reply stays readable until the next command; an empty one is a present empty reply.
  fake_.read = [this](char* buffer, std::int32_t capacity) {
    if (current_.reply.empty()) return fake_.fail(code_of(StatusKind::NoError));
    return fake_.copy_reply(current_.reply, buffer, capacity);
  };
}

// The callbacks set up by the constructor are left in place, so the fake can be scripted again at
// once.
void ScriptedApp::reset() {
  exact_.clear();
  prefixed_.clear();
  current_ = no_reply();
  fake_.status = code_of(StatusKind::NoError);
  fake_.clear_calls();
}

void ScriptedApp::on(const std::string& command, Answer answer) { exact_[command] = {std::move(answer)}; }

// Answers are used in order and the last one repeats: with two answers, the third call gets the
// second again. An empty list counts as no script, so the prefixes are tried.
void ScriptedApp::on(const std::string& command, std::vector<Answer> answers) {
  exact_[command] = std::deque<Answer>(answers.begin(), answers.end());
}

void ScriptedApp::on_prefix(const std::string& prefix, Answer answer) { prefixed_[prefix] = std::move(answer); }

std::vector<std::string> ScriptedApp::commands() const {
  std::vector<std::string> out;
  for (const LibraryCall& call : fake_.calls_to("viWrite")) out.push_back(call.text);
  return out;
}

std::size_t ScriptedApp::count(const std::string& command) const {
  return static_cast<std::size_t>(std::ranges::count(commands(), command));
}

// An exact script wins over prefixes, and among prefixes the longest wins: *PX:REPORT: beats *PX:
// for *PX:REPORT:ROWCOUNT?. Clearing current_ first means an unscripted command finishes without a
// reply instead of repeating the previous answer.
void ScriptedApp::answer(const std::string& command) {
  current_ = no_reply();
  if (auto found = exact_.find(command); found != exact_.end() && !found->second.empty()) {
    current_ = found->second.front();
    if (found->second.size() > 1) found->second.pop_front();
  } else {
    std::size_t longest = 0;
    for (const auto& [prefix, answer] : prefixed_) {
      // The >= lets an empty prefix match as a catch-all while longest is still 0.
      if (command.starts_with(prefix) && prefix.size() >= longest) {
        longest = prefix.size();
        current_ = answer;
      }
    }
  }
  // The effect runs before write returns, so its changes are in place by the first poll.
  if (current_.effect) current_.effect(command);
}

ClientLibrary ScriptedApp::library() { return fake_.table(); }

// The clock is shared with the session, so a test can control the session's time through the
// result. Without files given, the adapter works on the real file system.
ScriptedAdapter make_scripted_adapter(std::int32_t app_type_value, std::unique_ptr<ExportFiles> files,
                                      SessionConfig config) {
  ScriptedAdapter result;
  result.clock = std::make_shared<FakeClock>();
  auto session = Session::open(ScriptedApp::instance().library(), app_type_value, config, result.clock);
  if (!session) throw std::runtime_error("scripted session did not open: " + session.error().message());
  if (!files) files = make_system_export_files();
  result.adapter = std::make_unique<Adapter>(std::move(*session), std::move(files));
  return result;
}

}  // namespace brisel::testing
