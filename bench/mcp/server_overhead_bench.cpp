// The server's own work per tool call, with no application and no pipe: the same capture_status
// through the whole dispatcher (parse, argument decoding, the hand-off to a blocking thread, the
// engine lock, the result written as JSON) and through the core alone, both against a client
// library that answers every command at once. The difference is what the server adds.
// The answer for a 500-row page is timed on its own, since its cost grows with the page.
// A page read as a task is timed beside the same page read by a plain call, in both revisions.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/adapter.h"
#include "mcp/catalogue.h"
#include "mcp/engine.h"
#include "mcp/json_text.h"
#include "mcp/server.h"

namespace {

using nlohmann::json;

// A client library that finishes every command at once with a fixed reply for it.
thread_local std::string g_last_command;

std::int32_t ok_select(std::int32_t) { return 1; }
std::int32_t ok_open() { return 1; }
std::int32_t ok_close() { return 1; }
std::int32_t no_error() { return 0; }
std::int32_t reply_waiting() { return 1; }
std::int32_t remember(const char* command) {
  g_last_command = command;
  return 1;
}
std::int32_t answer(char* buffer, std::int32_t capacity) {
  const char* reply = g_last_command == "*LA:CAPTURE:STATUS?"     ? "Stopped"
                      : g_last_command == "*LA:CAPTURE:PROGRESS?" ? "100"
                                                                  : "1";
  const auto n = static_cast<std::int32_t>(std::strlen(reply));
  if (n >= capacity) return 0;
  std::memcpy(buffer, reply, static_cast<std::size_t>(n) + 1);
  return n;
}

brisel::ClientLibrary instant_library() {
  brisel::ClientLibrary library;
  library.viSelectAppType = ok_select;
  library.viOpenRM = ok_open;
  library.viCloseRM = ok_close;
  library.viWrite = remember;
  library.viRead = answer;
  library.viErrCode = no_error;
  library.viGetCommandResult = reply_waiting;
  return library;
}

// Counts answers; the benchmark thread waits for each one, as a client waits for its reply.
class CountingSink final : public brisel::mcp::MessageSink {
 public:
  bool write(std::string_view) override {
    answers_.fetch_add(1, std::memory_order_release);
    return true;
  }
  void wait_for(std::uint64_t count) const {
    while (answers_.load(std::memory_order_acquire) < count) std::this_thread::yield();
  }
  std::uint64_t answers() const { return answers_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> answers_{0};
};

void BM_CaptureStatusThroughCore(benchmark::State& state) {
  auto session = brisel::Session::open(instant_library(), 0, brisel::SessionConfig::with_timeout_seconds(30));
  if (!session) {
    state.SkipWithError("session did not open");
    return;
  }
  brisel::Adapter adapter(std::move(*session), brisel::make_system_export_files());
  for (auto _ : state) {
    auto status = adapter.capture_status();
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_CaptureStatusThroughCore);

void BM_CaptureStatusThroughServer(benchmark::State& state) {
  brisel::mcp::EngineSettings settings;
  settings.load = [](const std::optional<std::string>&) -> std::expected<brisel::ClientLibrary, brisel::CoreError> {
    return instant_library();
  };
  auto engine = std::make_shared<brisel::mcp::Engine>(std::move(settings));
  const brisel::mcp::Catalogue catalogue;
  CountingSink sink;
  brisel::mcp::Server server(catalogue, engine, sink);
  server.handle_line(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
  server.handle_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  const std::string call =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"capture_status","arguments":{}}})";
  std::uint64_t expected = sink.answers();
  for (auto _ : state) {
    server.handle_line(call);
    sink.wait_for(++expected);
  }
}
BENCHMARK(BM_CaptureStatusThroughServer);

// The JSON answer for a page of `rows` rows shaped like the stand-in's I2C decode report.
void BM_PageAnswer(benchmark::State& state) {
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < state.range(0); ++i)
    rows.push_back({std::to_string(49718805 + 1000 * i), "I2C", "0x50", "Write", "9C BD A0 F5", "ACK", "EEPROM page"});
  for (auto _ : state) {
    auto copy = rows;  // the page the core hands over, consumed by the answer
    json page = {{"filtered", false},
                 {"headers", {"Timestamp(ps)", "Protocol", "Address", "R/W", "Data", "ACK", "Description"}},
                 {"rows", brisel::mcp::table_json(std::move(copy))},
                 {"total_rows", 5000}};
    std::string text = brisel::mcp::tool_answer(json(3), page);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_PageAnswer)->Arg(500);

// A page of `rows` rows shaped like the stand-in's I2C decode report, as the core hands it over.
std::vector<std::vector<std::string>> page_rows(std::int64_t rows) {
  std::vector<std::vector<std::string>> page;
  for (std::int64_t i = 0; i < rows; ++i)
    page.push_back({std::to_string(49718805 + 1000 * i), "I2C", "0x50", "Write", "9C BD A0 F5", "ACK", "EEPROM page"});
  return page;
}

// The task catalogue, its query_transactions reading a page of `rows` rows at once instead of
// through a report transfer: the transfer's own time (the application writing the file, the
// core's wait for it) is the same for a plain call and a task, and would bury the difference.
// The arguments are still decoded by the tool's own record.
brisel::mcp::Catalogue instant_page_catalogue(std::int64_t rows) {
  const brisel::mcp::Catalogue standard(brisel::mcp::ToolHints::Off, brisel::mcp::TaskSupport::On);
  std::vector<brisel::mcp::Tool> tools = standard.tools();
  auto shared_rows = std::make_shared<const std::vector<std::vector<std::string>>>(page_rows(rows));
  for (brisel::mcp::Tool& tool : tools) {
    if (tool.name != "query_transactions") continue;
    tool.prepare = [decode = std::move(tool.prepare), shared_rows](const json* arguments,
                                                                   const brisel::mcp::ProgressFn& progress)
        -> std::expected<brisel::mcp::Operation, brisel::mcp::ProtocolError> {
      if (auto decoded = decode(arguments, progress); !decoded) return std::unexpected(std::move(decoded.error()));
      return [shared_rows](brisel::mcp::Connection&) -> std::expected<json, brisel::CoreError> {
        return json{{"filtered", false},
                    {"headers", {"Timestamp(ps)", "Protocol", "Address", "R/W", "Data", "ACK", "Description"}},
                    {"rows", brisel::mcp::table_json(std::vector(*shared_rows))},
                    {"total_rows", 5000}};
      };
    };
  }
  auto built = brisel::mcp::Catalogue::build(std::move(tools));
  if (!built) std::abort();
  return std::move(*built);
}

// Counts answers and keeps the head of the latest: enough to read a task's id and status,
// without copying a whole page on every answer.
class HeadKeepingSink final : public brisel::mcp::MessageSink {
 public:
  bool write(std::string_view message) override {
    {
      std::lock_guard lock(mutex_);
      head_.assign(message.substr(0, 512));
    }
    answers_.fetch_add(1, std::memory_order_release);
    return true;
  }
  // Waits for answer number `count` and gives its head.
  std::string wait_for(std::uint64_t count) {
    while (answers_.load(std::memory_order_acquire) < count) std::this_thread::yield();
    std::lock_guard lock(mutex_);
    return head_;
  }
  std::uint64_t answers() const { return answers_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> answers_{0};
  std::mutex mutex_;
  std::string head_;
};

// The value of the string member `key` in `text`; empty when it is not there.
std::string string_member(const std::string& text, std::string_view key) {
  const std::string marker = "\"" + std::string(key) + "\":\"";
  const auto at = text.find(marker);
  if (at == std::string::npos) return {};
  const auto begin = at + marker.size();
  return text.substr(begin, text.find('"', begin) - begin);
}

// The server of a session that agreed on 2025-11-25, its query_transactions reading a page of
// `rows` rows at once; each request is sent as a line and its answer awaited.
class PageServer {
 public:
  explicit PageServer(std::int64_t rows)
      : engine_(std::make_shared<brisel::mcp::Engine>(instant_settings())),
        catalogue_(instant_page_catalogue(rows)),
        server_(catalogue_, engine_, sink_) {
    ask(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
    server_.handle_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
  // The head of the answer to `line`.
  std::string ask(const std::string& line) {
    server_.handle_line(line);
    return sink_.wait_for(++answers_);
  }

 private:
  static brisel::mcp::EngineSettings instant_settings() {
    brisel::mcp::EngineSettings settings;
    settings.load = [](const std::optional<std::string>&) -> std::expected<brisel::ClientLibrary, brisel::CoreError> {
      return instant_library();
    };
    return settings;
  }

  std::shared_ptr<brisel::mcp::Engine> engine_;
  const brisel::mcp::Catalogue catalogue_;
  HeadKeepingSink sink_;
  brisel::mcp::Server server_;
  std::uint64_t answers_ = 0;
};

// One page read in one of four ways; the server behind it reads the page at once.
enum class PageRead { PlainCall, CoreTask, PlainStateless, ExtensionTask };

constexpr std::string_view STATELESS_META = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                                            R"("io.modelcontextprotocol/clientInfo":{"name":"bench","version":"1"},)"
                                            R"("io.modelcontextprotocol/clientCapabilities":)";

std::string stateless_meta(bool declares_tasks) {
  return std::string(STATELESS_META) +
         (declares_tasks ? R"({"extensions":{"io.modelcontextprotocol/tasks":{}}}})" : R"({}})");
}

std::string page_call(std::int64_t rows, PageRead read) {
  const bool stateless = read == PageRead::PlainStateless || read == PageRead::ExtensionTask;
  return R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"query_transactions","arguments":{"limit":)" +
         std::to_string(rows) + "}" + (read == PageRead::CoreTask ? R"(,"task":{})" : "") +
         (stateless ? "," + stateless_meta(read == PageRead::ExtensionTask) : std::string()) + "}}";
}
std::string tasks_result(const std::string& task_id) {
  return R"({"jsonrpc":"2.0","id":3,"method":"tasks/result","params":{"taskId":")" + task_id + "\"}}";
}
std::string tasks_get(const std::string& task_id) {
  return R"({"jsonrpc":"2.0","id":3,"method":"tasks/get","params":{"taskId":")" + task_id + "\"," +
         stateless_meta(true) + "}}";
}
bool working(const std::string& head) { return string_member(head, "status") == "working"; }
bool completed(const std::string& head) {
  return string_member(head, "status") != "failed" && head.find("\"error\"") == std::string::npos;
}

// A page of the argument's rows read as `read` says. A task is read as a client that wants the
// result at once does: the 2025-11-25 call is followed straight away by tasks/result, which the
// server answers once the task has ended; the 2026-07-28 call by tasks/get until it no longer
// says working (the polls per read are counted), the next poll sent at once or, with a second
// argument, that many microseconds after the last answer (spent spinning, as a sleep that short
// would oversleep).
void BM_PageRead(benchmark::State& state, PageRead read) {
  PageServer server(state.range(0));
  const std::string call = page_call(state.range(0), read);
  // Only the 2026-07-28 task form is given a second argument.
  const std::chrono::microseconds gap(read == PageRead::ExtensionTask ? state.range(1) : 0);
  std::uint64_t reads = 0;
  std::uint64_t polls = 0;
  for (auto _ : state) {
    std::string head = server.ask(call);
    if (read == PageRead::PlainCall || read == PageRead::PlainStateless) continue;
    const std::string task_id = string_member(head, "taskId");
    if (task_id.empty() && read == PageRead::ExtensionTask && head.find(R"("content":)") != std::string::npos) {
      ++reads;  // the server may answer a call that ends quickly with its result
      continue;
    }
    if (task_id.empty()) {
      state.SkipWithError(("no task in the answer: " + head.substr(0, 200)).c_str());
      return;
    }
    if (read == PageRead::CoreTask) {
      head = server.ask(tasks_result(task_id));
    } else {
      const std::string get = tasks_get(task_id);
      for (bool first = true;; first = false) {
        if (!first && gap.count() > 0) {
          const auto until = std::chrono::steady_clock::now() + gap;
          while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
        }
        head = server.ask(get);
        ++polls;
        if (!working(head)) break;
      }
    }
    if (!completed(head)) {
      state.SkipWithError(("the task did not complete: " + head.substr(0, 200)).c_str());
      return;
    }
    ++reads;
  }
  if (read == PageRead::ExtensionTask && reads > 0)
    state.counters["tasks_get_per_read"] = static_cast<double>(polls) / static_cast<double>(reads);
}
BENCHMARK_CAPTURE(BM_PageRead, plain_call, PageRead::PlainCall)->Arg(1)->Arg(500)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PageRead, core_task, PageRead::CoreTask)->Arg(1)->Arg(500)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PageRead, plain_stateless, PageRead::PlainStateless)
    ->Arg(1)
    ->Arg(500)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PageRead, extension_task, PageRead::ExtensionTask)
    ->ArgNames({"", "poll_gap_us"})
    ->ArgsProduct({{1, 500}, {0, 50}})
    ->Unit(benchmark::kMicrosecond);

// The outcome of a task that has ended, fetched again and again: what the last poll of a task
// costs over the plain call's answer, with the work and the waiting left out.
void BM_EndedTaskFetch(benchmark::State& state, PageRead read) {
  PageServer server(state.range(0));
  const std::string task_id = string_member(server.ask(page_call(state.range(0), read)), "taskId");
  const std::string fetch = read == PageRead::CoreTask ? tasks_result(task_id) : tasks_get(task_id);
  std::string head;
  do head = server.ask(read == PageRead::CoreTask ? fetch : tasks_get(task_id));
  while (working(head));
  for (auto _ : state) {
    head = server.ask(fetch);
    benchmark::DoNotOptimize(head);
  }
  if (!completed(head)) state.SkipWithError(("the task did not complete: " + head).c_str());
}
BENCHMARK_CAPTURE(BM_EndedTaskFetch, core_tasks_result, PageRead::CoreTask)
    ->Arg(1)
    ->Arg(500)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EndedTaskFetch, extension_tasks_get, PageRead::ExtensionTask)
    ->Arg(1)
    ->Arg(500)
    ->Unit(benchmark::kMicrosecond);

// The text of a 500-row page answer, as a client would read it back.
std::string page_answer_text() {
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < 500; ++i)
    rows.push_back({std::to_string(49718805 + 1000 * i), "I2C", "0x50", "Write", "9C BD A0 F5", "ACK", "EEPROM page"});
  json page = {{"filtered", false},
               {"headers", {"Timestamp(ps)", "Protocol", "Address", "R/W", "Data", "ACK", "Description"}},
               {"rows", brisel::mcp::table_json(std::move(rows))},
               {"total_rows", 5000}};
  return brisel::mcp::tool_answer(json(3), page);
}

// A tools/call line just under the 4 MiB cap whose arguments are all distinct keys: the most
// work the duplicate check can be given.
std::string many_keys_line() {
  std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"capture_status","arguments":{)";
  for (int i = 0; line.size() < (4u << 20) - 64; ++i) line += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  line += "}}}";
  return line;
}

const std::string& input_line(std::int64_t which) {
  static const std::string page = page_answer_text();
  static const std::string keys = many_keys_line();
  return which == 0 ? page : keys;
}

// Parsing alone, the floor of the duplicate-key check; argument 0 is the page, 1 the 4 MiB line.
void BM_ParseOnly(benchmark::State& state) {
  const std::string& line = input_line(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ParseOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Parsing as the server does, every key of every object checked for a repeat.
void BM_ParseCheckingDuplicateKeys(benchmark::State& state) {
  const std::string& line = input_line(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(brisel::mcp::parse_message(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ParseCheckingDuplicateKeys)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
