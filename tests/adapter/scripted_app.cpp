// The scripted application's entry points and helpers.
#include "scripted_app.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace brisel::testing {
namespace {

// Numeric codes of the few statuses the fake reports.
std::int32_t code_of(StatusKind kind) { return StatusCode::named(kind).code(); }

std::int32_t fake_select_app_type(std::int32_t) { return 1; }
std::int32_t fake_open_rm() { return 1; }
std::int32_t fake_close_rm() { return 1; }
std::int32_t fake_write(const char* command) {
  ScriptedApp::instance().write(command);
  return 1;
}
std::int32_t fake_command_result() {
  switch (ScriptedApp::instance().current().kind) {
    case Answer::Kind::Reply: return 1;
    case Answer::Kind::NoReply: return 0;
    case Answer::Kind::Fail: break;
  }
  ScriptedApp::instance().error_code = code_of(ScriptedApp::instance().current().status);
  return 2;
}
std::int32_t fake_read(char* buffer, std::int32_t size) {
  auto& app = ScriptedApp::instance();
  const std::string& text = app.current().reply;
  if (text.empty()) {
    app.error_code = 0;
    return 0;
  }
  if (text.size() + 1 > static_cast<std::size_t>(size)) {
    app.error_code = code_of(StatusKind::DataBufferTooSmall);
    return 0;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<std::int32_t>(text.size());
}
std::int32_t fake_error_code() { return ScriptedApp::instance().error_code; }

}  // namespace

Answer reply(std::string text) { return Answer{Answer::Kind::Reply, std::move(text), StatusKind::NoError, {}}; }
Answer no_reply() { return Answer{}; }
Answer fail(StatusKind status) { return Answer{Answer::Kind::Fail, {}, status, {}}; }

ScriptedApp& ScriptedApp::instance() {
  static ScriptedApp app;
  return app;
}

void ScriptedApp::reset() { *this = ScriptedApp(); }

void ScriptedApp::on(const std::string& command, Answer answer) { exact_[command] = {std::move(answer)}; }

void ScriptedApp::on(const std::string& command, std::vector<Answer> answers) {
  exact_[command] = std::deque<Answer>(answers.begin(), answers.end());
}

void ScriptedApp::on_prefix(const std::string& prefix, Answer answer) { prefixed_[prefix] = std::move(answer); }

std::size_t ScriptedApp::count(const std::string& command) const {
  return static_cast<std::size_t>(std::ranges::count(commands_, command));
}

void ScriptedApp::write(const std::string& command) {
  commands_.push_back(command);
  current_ = no_reply();
  if (auto found = exact_.find(command); found != exact_.end() && !found->second.empty()) {
    current_ = found->second.front();
    if (found->second.size() > 1) found->second.pop_front();
  } else {
    std::size_t longest = 0;
    for (const auto& [prefix, answer] : prefixed_) {
      if (command.starts_with(prefix) && prefix.size() >= longest) {
        longest = prefix.size();
        current_ = answer;
      }
    }
  }
  if (current_.effect) current_.effect(command);
}

ClientLibrary ScriptedApp::library() const {
  ClientLibrary library;
  library.viSelectAppType = fake_select_app_type;
  library.viOpenRM = fake_open_rm;
  library.viCloseRM = fake_close_rm;
  library.viWrite = fake_write;
  library.viRead = fake_read;
  library.viErrCode = fake_error_code;
  library.viGetCommandResult = fake_command_result;
  return library;
}

std::error_code ScriptedFiles::create(const std::filesystem::path& path) {
  if (std::ranges::find(created, path) != created.end()) return std::make_error_code(std::errc::file_exists);
  created.push_back(path);
  return {};
}

const std::optional<std::string>& ScriptedFiles::current() const {
  const std::size_t index = std::min(std::max<std::size_t>(measured.size(), 1), contents_.size()) - 1;
  return contents_.at(index);
}

std::optional<std::uint64_t> ScriptedFiles::size_of(const std::filesystem::path& path) {
  measured.push_back(path);
  if (!current()) return std::nullopt;
  return current()->size();
}

std::optional<std::string> ScriptedFiles::read_text(const std::filesystem::path& path) {
  read.push_back(path);
  return current();
}

ScriptedAdapter make_scripted_adapter(std::int32_t app_type_value, std::unique_ptr<ExportFiles> files,
                                      SessionConfig config) {
  auto session = Session::open(ScriptedApp::instance().library(), std::chrono::steady_clock::now(),
                               app_type_value, config);
  if (!session) throw std::runtime_error("scripted session did not open: " + session.error().message());
  auto clock = std::make_unique<FakeClock>();
  ScriptedAdapter result;
  result.clock = clock.get();
  if (!files) files = make_system_export_files();
  result.adapter = std::make_unique<Adapter>(std::move(*session), std::move(files), std::move(clock));
  return result;
}

}  // namespace brisel::testing
