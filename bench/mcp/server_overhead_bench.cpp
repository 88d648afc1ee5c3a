// The server's own work per tool call, with no application and no pipe: the same capture_status
// through the whole dispatcher (parse, argument decoding, the hand-off to a blocking thread, the
// engine lock, the result written as JSON) and through the core alone, both against a client
// library that answers every command at once. The difference is what the server adds.
// The answer for a 500-row page is timed on its own, since its cost grows with the page.
#include <atomic>
#include <cstring>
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
