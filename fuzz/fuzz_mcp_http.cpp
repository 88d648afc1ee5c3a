// Fuzz target: the HTTP transport's own part of the request path. The input is a request's
// header field values, one a line, then its body; out come the header checks' decision and,
// for a request that passes them or not, the routing of its body and every answer it gets.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/catalogue.h"
#include "mcp/engine.h"
#include "mcp/http/checks.h"
#include "mcp/http/router.h"
#include "mcp/worker_pool.h"

namespace mcp = brisel::mcp;
namespace http = brisel::mcp::http;
using nlohmann::json;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// Every refusal is an HTTP error with a JSON-RPC error body.
void check_refusal(const http::Refusal& refusal) {
  require(refusal.status >= 400 && refusal.status < 600);
  const json body = json::parse(refusal.body, nullptr, false);
  require(body.is_object() && body.value("jsonrpc", json()) == "2.0" && body.contains("error"));
}

// Collects one request's messages; each is one JSON-RPC message (or batch) on one line.
class Collector final : public http::Exchange {
 public:
  void deliver(std::string message, bool last) override {
    require(message.find('\n') == std::string::npos);
    if (!message.empty()) require(!json::parse(message, nullptr, false).is_discarded());
    std::lock_guard lock(mutex_);
    require(!done_);  // nothing after the answer
    if (last) done_ = true;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
};

struct Fixture {
  Fixture() {
    mcp::EngineSettings settings;
    // No library is ever bound: a tool call that gets past its argument checks fails fast.
    settings.load = [](const std::optional<std::string>&) -> std::expected<brisel::ClientLibrary, brisel::CoreError> {
      return std::unexpected(brisel::CoreError(brisel::err::LibraryNotFound{}));
    };
    auto pool = mcp::WorkerPool::start(2);
    require(pool.has_value());
    http::Limits limits;
    limits.sessions = 4;
    // Any session not busy gives way to a newcomer, so the harness's own can always begin again.
    limits.session_kept_time = std::chrono::milliseconds(0);
    router = std::make_unique<http::Router>(catalogue, std::make_shared<mcp::Engine>(std::move(settings)),
                                            std::move(*pool), limits);
    http::HttpSettings http_settings;
    http_settings.port = 8080;
    http_settings.token = "s3cret";
    policy = std::make_unique<http::Policy>(http_settings, 8080);
    open_session();
  }

  // The session named "S" in the input; begun again once an initialize of the input has
  // pushed it out.
  void open_session() {
    http::RequestHead head;
    auto collector = std::make_shared<Collector>();
    const auto routed = router->route(
        head,
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"fuzz","version":"1"}}})",
        collector);
    require(routed.session_id.has_value() && collector->wait());
    session = *routed.session_id;
  }
  void ensure_session() {
    http::RequestHead head;
    head.session_id = session;
    auto collector = std::make_shared<Collector>();
    const auto routed = router->route(head, R"({"jsonrpc":"2.0","id":"alive","method":"ping"})", collector);
    if (routed.kind == http::Routed::Kind::Pending) {
      require(collector->wait());
      return;
    }
    open_session();
  }

  mcp::Catalogue catalogue;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<http::Policy> policy;
  std::string session;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // Header field values in this order, one a line; an empty line leaves the field out.
  http::RequestHead head;
  std::optional<std::string>* fields[] = {&head.host,         &head.origin,   &head.authorization,
                                          &head.content_type, &head.accept,   &head.protocol_version,
                                          &head.mcp_method,   &head.mcp_name, &head.session_id};
  head.method = "POST";
  head.target = "/mcp";
  for (auto* field : fields) {
    const auto end = input.find('\n');
    if (end == std::string_view::npos) break;
    if (end > 0) *field = std::string(input.substr(0, end));
    input.remove_prefix(end + 1);
  }
  if (head.session_id == "S") {
    fixture->ensure_session();
    head.session_id = fixture->session;
  }

  if (auto refused = http::check_head(head, *fixture->policy)) check_refusal(*refused);
  // The same head as a CORS preflight, its Mcp-Name line doubling as the fields it asks for:
  // answered with no body, or refused. And the CORS fields of an answer to it.
  http::RequestHead preflight = head;
  preflight.method = "OPTIONS";
  preflight.preflight_method = "POST";
  preflight.preflight_headers = head.mcp_name;
  if (auto answer = http::check_head(preflight, *fixture->policy)) {
    if (answer->status == 204)
      require(answer->body.empty() && head.origin && fixture->policy->origin_allowed(*head.origin));
    else
      check_refusal(*answer);
  }
  for (const auto& [name, value] : http::cors_headers(head, *fixture->policy))
    require(!name.empty() && value.find_first_of("\r\n") == std::string::npos);

  auto collector = std::make_shared<Collector>();
  const http::Routed routed = fixture->router->route(head, input, collector);
  switch (routed.kind) {
    case http::Routed::Kind::Refused:
      check_refusal(routed.refusal);
      break;
    case http::Routed::Kind::Accepted:
      break;
    case http::Routed::Kind::Pending:
      // Every request routed to a server is answered.
      require(collector->wait());
      break;
  }
  return 0;
}
