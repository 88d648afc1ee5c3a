// The HTTP transport's pure parts: start-up checks, header checks, routing helpers, framing.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/http/checks.h"
#include "mcp/http/router.h"
#include "mcp/http/settings.h"
#include "mcp/http/sse.h"

namespace brisel::mcp::http {
namespace {

using nlohmann::json;

TEST(HttpEndpoint, ReadsAddressAndPort) {
  struct Case {
    std::string text;
    std::string address;
    int port;  // -1: refused
  };
  const Case cases[] = {
      {"8080", "127.0.0.1", 8080},
      {"0", "127.0.0.1", 0},
      {"10.0.0.5:80", "10.0.0.5", 80},
      {"[::1]:9000", "::1", 9000},
      {"0.0.0.0:1", "0.0.0.0", 1},
      {"65536", "", -1},
      {"-1", "", -1},
      {"", "", -1},
      {"localhost:80", "", -1},
      {"::1:80", "", -1},
      {"[::1]", "", -1},
      {"[nonsense]:80", "", -1},
      {"127.0.0.1:", "", -1},
      {"127.0.0.1:8x", "", -1},
  };
  for (const Case& c : cases) {
    const auto endpoint = parse_endpoint(c.text);
    if (c.port < 0) {
      EXPECT_FALSE(endpoint.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(endpoint.has_value()) << c.text << ": " << endpoint.error();
    EXPECT_EQ(endpoint->address, c.address) << c.text;
    EXPECT_EQ(endpoint->port, c.port) << c.text;
  }
  EXPECT_TRUE(is_loopback("127.0.0.1"));
  EXPECT_TRUE(is_loopback("127.3.2.1"));
  EXPECT_TRUE(is_loopback("::1"));
  EXPECT_FALSE(is_loopback("0.0.0.0"));
  EXPECT_FALSE(is_loopback("::"));
  EXPECT_FALSE(is_loopback("10.0.0.1"));
  EXPECT_TRUE(is_wildcard("0.0.0.0"));
  EXPECT_TRUE(is_wildcard("::"));
}

class HttpStartUp : public ::testing::Test {
 protected:
  /// A file only its owner may read and write, unless `mode` says otherwise.
  std::string file(const std::string& name, const std::string& text,
                   std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                 std::filesystem::perms::owner_write) {
    const auto path = dir_ / name;
    std::ofstream(path) << text;
    std::filesystem::permissions(path, mode);
    return path.string();
  }
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("brisel-http-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(HttpStartUp, RefusesUnsafeSetUps) {
  const std::string token = file("token", "s3cret \r\nsecond line\n");
  struct Case {
    const char* what;
    HttpOptions options;
    std::optional<std::string> environment;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"loopback without token", {"0"}, std::nullopt, ""},
      {"non-loopback without TLS", {"10.1.2.3:80", token}, std::nullopt, "--insecure-http"},
      {"non-loopback, insecure, no token", {"0.0.0.0:80", {}, {}, {}, true}, std::nullopt, "without a token"},
      {"non-loopback, insecure, token", {"0.0.0.0:80", token, {}, {}, true}, std::nullopt, ""},
      {"non-loopback, token from the environment", {"0.0.0.0:80", {}, {}, {}, true}, "env-token", ""},
      {"an empty variable is no token", {"0.0.0.0:80", {}, {}, {}, true}, "", "without a token"},
      {"certificate without key", {"0", {}, "cert.pem"}, std::nullopt, "--tls-cert and --tls-key"},
      {"key without certificate", {"0", {}, {}, "key.pem"}, std::nullopt, "--tls-cert and --tls-key"},
      {"non-loopback with TLS", {"10.1.2.3:443", token, "cert.pem", "key.pem"}, std::nullopt, ""},
      {"unreadable token file", {"0", (dir_ / "missing").string()}, std::nullopt, "cannot read"},
      {"empty token file", {"0", file("empty", "")}, std::nullopt, "is empty"},
      {"blank token", {"0", file("blank", " \r\n")}, std::nullopt, "empty token"},
      {"bad endpoint", {"host:80"}, std::nullopt, "--http"},
  };
  for (const Case& c : cases) {
    const auto settings = check_options(c.options, c.environment);
    if (c.refusal.empty()) {
      EXPECT_TRUE(settings.has_value()) << c.what << ": " << settings.error();
    } else {
      ASSERT_FALSE(settings.has_value()) << c.what;
      EXPECT_NE(settings.error().find(c.refusal), std::string::npos) << c.what << ": " << settings.error();
    }
  }
  const auto from_file = check_options({"0", token}, "env-token");
  ASSERT_TRUE(from_file.has_value());
  EXPECT_EQ(from_file->token, "s3cret") << "the file wins, its first line trimmed";
}

TEST_F(HttpStartUp, TheTokenFileIsTheOwnersAlone) {
  using std::filesystem::perms;
  struct Case {
    perms mode;
    bool refused;
  };
  const Case cases[] = {
      {perms::owner_read | perms::owner_write, false},
      {perms::owner_read, false},
      {perms::owner_all, false},
      {perms::owner_read | perms::owner_write | perms::group_read | perms::others_read, true},  // 0644
      {perms::owner_read | perms::group_read, true},                                            // 0440
      {perms::owner_read | perms::others_read, true},                                           // 0404
      {perms::owner_read | perms::owner_write | perms::group_write, true},                      // 0620
      {perms::owner_read | perms::others_write, true},                                          // 0402
  };
  for (const Case& c : cases) {
    const std::string path = file("token", "s3cret\n", c.mode);
    const auto token = read_token_file(path);
    SCOPED_TRACE(static_cast<int>(c.mode));
    if (!c.refused) {
      EXPECT_EQ(token.value_or(""), "s3cret");
      continue;
    }
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error(), "--token-file: other users can read or change " + path + ": run chmod 600 " + path);
  }
}

TEST_F(HttpStartUp, WhiteSpaceAroundTheTokenIsTrimmed) {
  const std::pair<std::string, std::string> files[] = {
      {"s3cret", "s3cret"},       {"  s3cret  \n", "s3cret"},
      {"\ts3cret\r\n", "s3cret"}, {"\n\n  s3cret\nsecond line\n", "s3cret"},
      {"s3 cret\n", "s3 cret"},
  };
  for (const auto& [text, token] : files) EXPECT_EQ(read_token_file(file("token", text)).value_or("?"), token) << text;
  const auto from_environment = check_options({"0"}, "  env-token\n");
  ASSERT_TRUE(from_environment.has_value());
  EXPECT_EQ(from_environment->token, "env-token");
  EXPECT_FALSE(check_options({"0"}, " \n")->token.has_value()) << "a blank variable is no token";
}

TEST(HttpChecks, ConstantTimeEqualityIsEquality) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("token", "token"));
  EXPECT_FALSE(constant_time_equal("token", "tokem"));
  EXPECT_FALSE(constant_time_equal("token", "xoken")) << "the first byte differs";
  EXPECT_FALSE(constant_time_equal("token", "toxen")) << "a middle byte differs";
  EXPECT_FALSE(constant_time_equal("token", "token2"));
  EXPECT_FALSE(constant_time_equal("token", ""));
  EXPECT_FALSE(constant_time_equal(std::string("a\0b", 3), "a"));
}

TEST(HttpChecks, MediaTypesAndAccept) {
  EXPECT_TRUE(media_type_is("application/json", "application/json"));
  EXPECT_TRUE(media_type_is("Application/JSON; charset=utf-8", "application/json"));
  EXPECT_FALSE(media_type_is("application/jsonx", "application/json"));
  EXPECT_FALSE(media_type_is("text/plain", "application/json"));
  struct Case {
    std::string accept;
    bool json;
    bool stream;
  };
  const Case cases[] = {
      {"application/json, text/event-stream", true, true},
      {"*/*", true, true},
      {"application/*", true, false},
      {"text/event-stream", false, true},
      {"text/html", false, false},
      {"application/json;q=0, text/event-stream", false, true},
      {"application/json;q=0.5", true, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(accepts(c.accept, "application/json"), c.json) << c.accept;
    EXPECT_EQ(accepts(c.accept, "text/event-stream"), c.stream) << c.accept;
  }
}

RequestHead good_head() {
  RequestHead head;
  head.method = "POST";
  head.target = "/mcp";
  head.host = "127.0.0.1:8080";
  head.content_type = "application/json";
  head.accept = "application/json, text/event-stream";
  return head;
}

TEST(HttpChecks, RefusalsInOrder) {
  HttpSettings settings;
  settings.port = 8080;
  settings.allowed_origins = {"https://agent.example/"};
  const Policy open(settings, 8080);
  settings.token = "s3cret";
  const Policy guarded(settings, 8080);

  struct Case {
    const char* what;
    void (*change)(RequestHead&);
    bool with_token;
    unsigned status;  // 0: passes
    std::string extra_header;
  };
  const Case cases[] = {
      {"a good request", [](RequestHead&) {}, false, 0, ""},
      {"localhost", [](RequestHead& h) { h.host = "LOCALHOST:8080"; }, false, 0, ""},
      {"IPv6 loopback", [](RequestHead& h) { h.host = "[::1]:8080"; }, false, 0, ""},
      {"no Host", [](RequestHead& h) { h.host.reset(); }, false, 400, ""},
      {"two Host fields", [](RequestHead& h) { h.repeated_host = true; }, false, 400, ""},
      {"Host before the token", [](RequestHead& h) { h.repeated_host = true; }, true, 400, ""},
      {"a transfer coding not served", [](RequestHead& h) { h.transfer_encoding = "gzip, chunked"; }, false, 501, ""},
      {"chunked", [](RequestHead& h) { h.transfer_encoding = "Chunked"; }, false, 0, ""},
      {"another host", [](RequestHead& h) { h.host = "evil.example:8080"; }, false, 421, ""},
      {"another port", [](RequestHead& h) { h.host = "127.0.0.1:8081"; }, false, 421, ""},
      {"no port", [](RequestHead& h) { h.host = "localhost"; }, false, 421, ""},
      {"own origin", [](RequestHead& h) { h.origin = "http://localhost:8080"; }, false, 0, ""},
      {"own origin over https", [](RequestHead& h) { h.origin = "https://127.0.0.1:8080"; }, false, 0, ""},
      {"allowed origin", [](RequestHead& h) { h.origin = "https://agent.example"; }, false, 0, ""},
      {"foreign origin", [](RequestHead& h) { h.origin = "http://evil.example"; }, false, 403, ""},
      {"origin on another port", [](RequestHead& h) { h.origin = "http://localhost:9999"; }, false, 403, ""},
      {"null origin", [](RequestHead& h) { h.origin = "null"; }, false, 403, ""},
      {"origin before token", [](RequestHead& h) { h.origin = "http://evil.example"; }, true, 403, ""},
      {"no token", [](RequestHead&) {}, true, 401, R"(Bearer realm="brisel-mcp")"},
      {"wrong token", [](RequestHead& h) { h.authorization = "Bearer s3cre"; }, true, 401,
       R"(Bearer realm="brisel-mcp", error="invalid_token")"},
      {"token wrong in its first byte", [](RequestHead& h) { h.authorization = "Bearer x3cret"; }, true, 401,
       R"(Bearer realm="brisel-mcp", error="invalid_token")"},
      {"token wrong in a middle byte", [](RequestHead& h) { h.authorization = "Bearer s3xret"; }, true, 401,
       R"(Bearer realm="brisel-mcp", error="invalid_token")"},
      {"token as basic", [](RequestHead& h) { h.authorization = "Basic s3cret"; }, true, 401,
       R"(Bearer realm="brisel-mcp")"},
      {"right token", [](RequestHead& h) { h.authorization = "Bearer s3cret"; }, true, 0, ""},
      {"scheme in lower case", [](RequestHead& h) { h.authorization = "bearer s3cret"; }, true, 0, ""},
      {"another path", [](RequestHead& h) { h.target = "/other"; }, false, 404, ""},
      {"a query", [](RequestHead& h) { h.target = "/mcp?x=1"; }, false, 0, ""},
      {"GET", [](RequestHead& h) { h.method = "GET"; }, false, 405, "POST, DELETE"},
      {"HEAD", [](RequestHead& h) { h.method = "HEAD"; }, false, 405, "POST, DELETE"},
      {"DELETE, no body to check",
       [](RequestHead& h) {
         h.method = "DELETE";
         h.content_type.reset();
       },
       false, 0, ""},
      {"DELETE still needs the token", [](RequestHead& h) { h.method = "DELETE"; }, true, 401,
       R"(Bearer realm="brisel-mcp")"},
      {"no content type", [](RequestHead& h) { h.content_type.reset(); }, false, 415, ""},
      {"text content", [](RequestHead& h) { h.content_type = "text/plain"; }, false, 415, ""},
      {"JSON with charset", [](RequestHead& h) { h.content_type = "application/json; charset=utf-8"; }, false, 0, ""},
      {"no Accept", [](RequestHead& h) { h.accept.reset(); }, false, 0, ""},
      {"Accept of HTML only", [](RequestHead& h) { h.accept = "text/html"; }, false, 406, ""},
      {"Accept of the event stream only", [](RequestHead& h) { h.accept = "text/event-stream"; }, false, 0, ""},
      {"100-continue", [](RequestHead& h) { h.expect = "100-Continue"; }, false, 0, ""},
      {"another expectation", [](RequestHead& h) { h.expect = "fast-answers"; }, false, 417, ""},
      {"OPTIONS that is no preflight", [](RequestHead& h) { h.method = "OPTIONS"; }, true, 401, ""},
  };
  for (const Case& c : cases) {
    RequestHead head = good_head();
    c.change(head);
    const auto refused = check_head(head, c.with_token ? guarded : open);
    if (c.status == 0) {
      EXPECT_FALSE(refused.has_value()) << c.what << ": " << refused->body;
      continue;
    }
    ASSERT_TRUE(refused.has_value()) << c.what;
    EXPECT_EQ(refused->status, c.status) << c.what;
    EXPECT_EQ(refused->closes, c.status == 501) << c.what << ": only an unknown framing ends the connection";
    const json body = json::parse(refused->body);
    EXPECT_EQ(body["jsonrpc"], "2.0") << c.what;
    EXPECT_TRUE(body["error"]["message"].is_string()) << c.what;
    if (!c.extra_header.empty()) {
      ASSERT_EQ(refused->headers.size(), 1u) << c.what;
      EXPECT_EQ(refused->headers[0].second, c.extra_header) << c.what;
    }
  }
}

TEST(HttpChecks, BrowsersOfAllowedOriginsPassCors) {
  HttpSettings settings;
  settings.allowed_origins = {"http://127.0.0.1:9000"};
  settings.token = "s3cret";
  const Policy policy(settings, 8080);
  const auto header = [](const Refusal& answer, const std::string& name) {
    for (const auto& [field, value] : answer.headers)
      if (field == name) return value;
    return std::string();
  };
  RequestHead preflight = good_head();
  preflight.method = "OPTIONS";
  preflight.origin = "http://127.0.0.1:9000";
  preflight.preflight_method = "POST";
  preflight.preflight_headers = "authorization, content-type, mcp-protocol-version, mcp-method, mcp-param-x, x-other";
  {
    SCOPED_TRACE("a preflight of an allowed origin, without the token");
    const auto answer = check_head(preflight, policy);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 204u);
    EXPECT_TRUE(answer->body.empty());
    EXPECT_EQ(header(*answer, "Access-Control-Allow-Methods"), "POST, DELETE");
    const std::string allowed = header(*answer, "Access-Control-Allow-Headers");
    for (const char* name : {"Authorization", "Content-Type", "MCP-Protocol-Version", "Mcp-Session-Id", "Mcp-Method",
                             "Mcp-Name", "Last-Event-ID", "mcp-param-x"})
      EXPECT_NE(allowed.find(name), std::string::npos) << name << " in " << allowed;
    EXPECT_EQ(allowed.find("x-other"), std::string::npos) << allowed;
    EXPECT_EQ(allowed.find("Mcp-Method, mcp-method"), std::string::npos) << "listed once: " << allowed;
  }
  struct Case {
    const char* what;
    void (*change)(RequestHead&);
    unsigned status;
  };
  const Case refusals[] = {
      {"a preflight of another origin", [](RequestHead& h) { h.origin = "http://127.0.0.1:9001"; }, 403},
      {"a preflight naming a foreign host", [](RequestHead& h) { h.host = "rebound.example:8080"; }, 421},
      {"a preflight of another path", [](RequestHead& h) { h.target = "/elsewhere"; }, 404},
  };
  for (const Case& c : refusals) {
    RequestHead head = preflight;
    c.change(head);
    const auto answer = check_head(head, policy);
    ASSERT_TRUE(answer.has_value()) << c.what;
    EXPECT_EQ(answer->status, c.status) << c.what;
  }

  RequestHead post = good_head();
  post.origin = "http://127.0.0.1:9000/";
  const auto fields = cors_headers(post, policy);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Access-Control-Allow-Origin", "http://127.0.0.1:9000/"},
      {"Access-Control-Expose-Headers", "Mcp-Session-Id"},
      {"Vary", "Origin"}};
  EXPECT_EQ(fields, expected);
  post.origin = "http://127.0.0.1:9001";
  EXPECT_TRUE(cors_headers(post, policy).empty()) << "another origin learns nothing";
  post.origin.reset();
  EXPECT_TRUE(cors_headers(post, policy).empty()) << "no page, no CORS";
}

TEST(HttpChecks, WildcardBindAcceptsAnyHostAndBindsOwnOrigins) {
  HttpSettings settings;
  settings.address = "0.0.0.0";
  const Policy wildcard(settings, 80);
  EXPECT_TRUE(wildcard.host_allowed("lab-pc-3:80"));
  settings.address = "10.0.0.5";
  const Policy bound(settings, 443);
  EXPECT_TRUE(bound.host_allowed("10.0.0.5:443"));
  EXPECT_FALSE(bound.host_allowed("localhost:443")) << "loopback names only for a loopback bind";
  EXPECT_TRUE(bound.origin_allowed("https://10.0.0.5:443"));
  settings.address = "::1";
  const Policy six(settings, 8);
  EXPECT_TRUE(six.host_allowed("[::1]:8"));
  EXPECT_TRUE(six.origin_allowed("http://localhost:8"));
}

TEST(HttpChecks, StatelessHeadersMustAgreeWithTheBody) {
  const json enveloped = {{"name", "capture_status"},
                          {"_meta", {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"}}}};
  const json about_task = {{"taskId", "t-1"}, {"_meta", enveloped["_meta"]}};
  struct Case {
    const char* what;
    std::optional<std::string> version;
    std::optional<std::string> method;
    std::optional<std::string> name;
    std::string body_method;
    json params;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"agreeing", "2026-07-28", "tools/call", "capture_status", "tools/call", enveloped, false},
      {"no Mcp-Name while the body names a tool", "2026-07-28", "tools/call", std::nullopt, "tools/call", enveloped,
       true},
      {"no Mcp-Name, no tool named",
       "2026-07-28",
       "tools/call",
       std::nullopt,
       "tools/call",
       {{"_meta", enveloped["_meta"]}},
       false},
      {"no Mcp-Name for another method", "2026-07-28", "tools/list", std::nullopt, "tools/list", enveloped, false},
      {"base64 name is not compared", "2026-07-28", "tools/call", "=?base64?eA==?=", "tools/call", enveloped, false},
      {"version missing", std::nullopt, "tools/call", std::nullopt, "tools/call", enveloped, true},
      {"version differs", "2025-11-25", "tools/call", std::nullopt, "tools/call", enveloped, true},
      {"method missing", "2026-07-28", std::nullopt, std::nullopt, "tools/call", enveloped, true},
      {"method differs", "2026-07-28", "tools/list", std::nullopt, "tools/call", enveloped, true},
      {"name differs", "2026-07-28", "tools/call", "open_capture", "tools/call", enveloped, true},
      {"header claims the revision, body none", "2026-07-28", "tools/list", std::nullopt, "tools/list", json::object(),
       true},
      {"discover needs no envelope", "2026-07-28", "server/discover", std::nullopt, "server/discover", json::object(),
       false},
      {"Mcp-Name names the task asked for", "2026-07-28", "tasks/get", "t-1", "tasks/get", about_task, false},
      {"no Mcp-Name while the body names a task", "2026-07-28", "tasks/cancel", std::nullopt, "tasks/cancel",
       about_task, true},
      {"Mcp-Name names another task", "2026-07-28", "tasks/update", "t-2", "tasks/update", about_task, true},
  };
  for (const Case& c : cases) {
    RequestHead head = good_head();
    head.protocol_version = c.version;
    head.mcp_method = c.method;
    head.mcp_name = c.name;
    const auto refused = check_stateless_headers(head, 7, c.body_method, c.params);
    EXPECT_EQ(refused.has_value(), c.refused) << c.what;
    if (!refused) continue;
    EXPECT_EQ(refused->status, 400u) << c.what;
    const json body = json::parse(refused->body);
    EXPECT_EQ(body["error"]["code"], HEADER_MISMATCH) << c.what;
    EXPECT_EQ(body["id"], 7) << c.what << ": the client matches the error to its request";
  }
}

TEST(HttpFraming, EventsAndChunks) {
  EXPECT_EQ(sse_event(R"({"a":1})"), "event: message\ndata: {\"a\":1}\n\n");
  EXPECT_EQ(chunk("hello"), "5\r\nhello\r\n");
  EXPECT_EQ(chunk(std::string(300, 'x')).substr(0, 5), "12c\r\n");
}

}  // namespace
}  // namespace brisel::mcp::http
