// Fuzz target: the MCP server's handling of input lines (JSON-RPC framing, dispatch, tool
// argument decoding) and the argument decoder of every tool on its own.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/catalogue.h"
#include "mcp/engine.h"
#include "mcp/record_codec.h"
#include "mcp/server.h"
#include "mcp/transport.h"

namespace mcp = brisel::mcp;
using nlohmann::json;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// Collects answers; every one must be a single JSON-RPC object on one line.
class CheckingSink final : public mcp::MessageSink {
 public:
  bool write(std::string_view message) override {
    require(message.find('\n') == std::string_view::npos);
    const json answer = json::parse(message, nullptr, /*allow_exceptions=*/false);
    require(answer.is_object());
    require(answer.value("jsonrpc", json()) == "2.0");
    require(answer.contains("result") != answer.contains("error"));
    std::lock_guard lock(mutex_);
    ++count_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::size_t count_ = 0;
};

struct Fixture {
  Fixture() {
    mcp::EngineSettings settings;
    // No library is ever bound: a tool call that gets past its argument checks fails fast.
    settings.load = [](const std::optional<std::string>&) -> std::expected<brisel::ClientLibrary, brisel::CoreError> {
      return std::unexpected(brisel::CoreError(brisel::err::LibraryNotFound{}));
    };
    engine = std::make_shared<mcp::Engine>(std::move(settings));
    server = std::make_unique<mcp::Server>(catalogue, engine, sink, 2);
    require(!server->handle_line(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"fuzz","version":"1"}}})"));
    require(!server->handle_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
    server->drain();
  }

  // With tasks, so that the tasks methods of the stateless revision are read too.
  mcp::Catalogue catalogue{mcp::ToolHints::Off, mcp::TaskSupport::On};
  CheckingSink sink;
  std::shared_ptr<mcp::Engine> engine;
  std::unique_ptr<mcp::Server> server;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture;  // one server for the whole run, as in the program
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  mcp::StringLineSource lines{std::string(input)};
  while (auto line = lines.next()) {
    if (line->too_long) {
      fixture->server->handle_too_long();
      continue;
    }
    (void)fixture->server->handle_line(line->text);
  }
  fixture->server->drain();

  // The same bytes as the arguments of every tool.
  if (!mcp::nests_deeper_than(input, mcp::MAX_NESTING)) {
    const json arguments = json::parse(input, nullptr, /*allow_exceptions=*/false);
    if (!arguments.is_discarded()) {
      for (const mcp::Tool& tool : fixture->catalogue.tools()) {
        // Decoding and the checks before the lock either give work or refuse with a message.
        const auto prepared = tool.prepare(&arguments, {});
        require(prepared.has_value() || !prepared.error().message.empty());
      }
    }
  }
  return 0;
}
