// brisel-mcp --tasks over a real pipe against analyser-sim, in transcripts written from the two
// revisions' documents: task-augmented calls of a 2025-11-25 session and the tasks extension of
// 2026-07-28 requests, and without the option the server as it was.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/mcp_process.h"
#include "support/test_support.h"

namespace brisel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A task id as the server makes them: a version 4 UUID in lower case.
bool is_task_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return text[14] == '4';
}

// 2027-01-05T03:15:01.123Z
bool is_time(std::string_view text) {
  constexpr std::string_view SHAPE = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (text.size() != SHAPE.size()) return false;
  for (std::size_t i = 0; i < SHAPE.size(); ++i)
    if (SHAPE[i] == 'd' ? !(text[i] >= '0' && text[i] <= '9') : text[i] != SHAPE[i]) return false;
  return true;
}

/// Matches one answer with its expected line. In the expected line {{task:NAME}} stands for a
/// task id (bound at its first sight, the same id afterwards), {{time}} for an instant, and
/// {{progress}} for a waiting task's status message, which it may not have yet. Says what
/// differs, or nothing.
std::optional<std::string> difference(std::string_view expected, std::string_view answer,
                                      std::map<std::string, std::string>& tasks) {
  std::size_t at = 0;
  while (!expected.empty()) {
    const std::size_t open = expected.find("{{");
    const std::string_view literal = expected.substr(0, open);
    if (answer.substr(at, literal.size()) != literal)
      return "differs at byte " + std::to_string(at) + ": expected " + std::string(literal.substr(0, 80));
    at += literal.size();
    if (open == std::string_view::npos) break;
    const std::size_t close = expected.find("}}", open);
    const std::string_view placeholder = expected.substr(open + 2, close - open - 2);
    expected.remove_prefix(close + 2);
    if (placeholder.starts_with("task:")) {
      const std::string name(placeholder.substr(5));
      const std::string_view id = answer.substr(at, 36);
      if (!is_task_id(id)) return "no task id at byte " + std::to_string(at);
      auto [bound, fresh] = tasks.emplace(name, std::string(id));
      if (!fresh && bound->second != id) return "task " + name + " is " + bound->second + ", not " + std::string(id);
      at += id.size();
    } else if (placeholder == "time") {
      if (!is_time(answer.substr(at, 24))) return "no ISO 8601 time at byte " + std::to_string(at);
      at += 24;
    } else if (placeholder == "progress") {
      constexpr std::string_view MEMBER = R"(,"statusMessage":"Still waiting after )";
      if (answer.substr(at, MEMBER.size()) == MEMBER) {
        const std::size_t end = answer.find('"', at + MEMBER.size());
        if (end == std::string_view::npos) return "an unended status message";
        at = end + 1;
      }
    } else {
      return "unknown placeholder " + std::string(placeholder);
    }
  }
  if (at != answer.size()) return "the answer goes on after byte " + std::to_string(at);
  return std::nullopt;
}

class McpTasks : public ::testing::Test {
 protected:
  // A transcript: `<name>.in` sent a line at a time, each request's answer awaited before the
  // next line goes (a line beginning "& " is not awaited); the answers, in the order they come,
  // matched with `<name>.out` (see difference). In `.in`, {{task:NAME}} is the id an earlier
  // answer bound; in both, {{samples}} is the stand-in's sample captures. A line "#until TEXT" sends
  // the next line again until its answer holds TEXT, and only that answer counts; "#pause MS"
  // waits that long (to let a task's time to live run out); other "#" lines are comments.
  void expect_transcript(const std::string& name, std::vector<std::string> server_args,
                         std::vector<std::string> sim_args = {"--quiet"}) {
    ASSERT_TRUE(sim_.start(tmp_.path(), sim_args)) << sim_.error();
    server_args.insert(server_args.end(), {"--library", library_path().string()});
    McpProcess server(server_args, {{"TMPDIR", tmp_.path().string()}}, tmp_.path() / "mcp-stderr.txt");
    const fs::path dir = BRISEL_MCP_TRANSCRIPTS;
    auto expected = lines_of(dir / (name + ".out"));
    ASSERT_FALSE(expected.empty());
    for (std::string& line : expected) replace_all(line, "{{samples}}", samples_dir().string());
    std::map<std::string, std::string> tasks;
    std::vector<std::string> answers;
    std::optional<std::string> until;

    // Reads until the answer to `id`; the answers on the way (to requests not awaited) count.
    const auto await_answer = [&](const nlohmann::json& id) -> std::optional<std::string> {
      while (auto line = server.read_line(60s)) {
        const auto message = nlohmann::json::parse(*line);
        if (message.contains("id") && message["id"] == id) return line;
        answers.push_back(*line);
      }
      return std::nullopt;
    };
    for (std::string line : lines_of(dir / (name + ".in"))) {
      if (line.starts_with("#until ")) {
        until = line.substr(7);
        continue;
      }
      if (line.starts_with("#pause ")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(line.substr(7))));
        continue;
      }
      if (line.empty() || line.starts_with("#")) continue;
      const bool awaited = !line.starts_with("& ");
      if (!awaited) line.erase(0, 2);
      replace_all(line, "{{samples}}", samples_dir().string());
      for (const auto& [task, id] : tasks) replace_all(line, "{{task:" + task + "}}", id);
      const auto request = nlohmann::json::parse(line);
      if (!awaited || !request.contains("id")) {
        ASSERT_TRUE(server.send_line(line));
        continue;
      }
      // The bound only catches a hang: a task that never ends fails here.
      const auto give_up = std::chrono::steady_clock::now() + 60s;
      std::optional<std::string> answer;
      do {
        if (answer) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(server.send_line(line));
        answer = await_answer(request["id"]);
        ASSERT_TRUE(answer) << "no answer to " << line;
      } while (until && answer->find(*until) == std::string::npos && std::chrono::steady_clock::now() < give_up);
      if (until) {
        ASSERT_NE(answer->find(*until), std::string::npos) << *answer;
      }
      until.reset();
      answers.push_back(*answer);
      // Ids bound here may be named by the next line.
      if (answers.size() <= expected.size()) difference(expected[answers.size() - 1], answers.back(), tasks);
    }
    server.close_stdin();
    EXPECT_EQ(server.wait(), 0);
    EXPECT_EQ(server.stderr_text(), "");
    std::map<std::string, std::string> bound;
    ASSERT_EQ(answers.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto differs = difference(expected[i], answers[i], bound);
      EXPECT_FALSE(differs) << "answer " << i << ": " << differs.value_or("") << "\n  got: " << answers[i];
    }
  }

  TempDir tmp_{"brisel-mcp-tasks-"};
  SimProcess sim_;
};

// The trigger never comes, so a wait lasts as long as it is let.
const std::vector<std::string> NEVER_TRIGGERS = {"--quiet", "--trigger-ms", "3600000"};

// A 2025-11-25 session: the capability and the tools' execution; a task's result fetched while
// it runs and after it ended; a ten-minute wait polled, cancelled, and the engine free at once;
// a task past its time to live forgotten and its wait given up; a failed task's error; bad input.
TEST_F(McpTasks, TaskAugmentedCallsInA2025Session) { expect_transcript("tasks_core", {"--tasks"}, NEVER_TRIGGERS); }

// 2026-07-28 requests: tasks only for a client that declares the extension, the outcome carried
// by tasks/get, update and cancel acknowledged, and the capability error for one that did not.
TEST_F(McpTasks, TheTasksExtensionOf2026Requests) { expect_transcript("tasks_extension", {"--tasks"}, NEVER_TRIGGERS); }

// Without --tasks a task request is an ordinary call and the tasks methods are not there.
TEST_F(McpTasks, WithoutTheOptionCallsAreServedAsBefore) { expect_transcript("tasks_off", {}); }

}  // namespace
}  // namespace brisel::testing
