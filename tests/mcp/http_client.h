// A plain-socket HTTP/1.1 client for the transport's tests: it sends exactly the bytes a test
// writes, malformed ones included, and reads answers without trusting the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brisel::testing {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  ///< names in lower case
  std::string body;                            ///< chunked bodies decoded
  std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
  /// The JSON-RPC messages of an SSE body, in order.
  std::vector<nlohmann::json> events() const;
};

/// One connection to 127.0.0.1:port.
class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  /// False when the server has closed its side (or reset the connection).
  bool send(std::string_view bytes);
  /// Reads one whole answer; empty when the connection ends first or `timeout` passes.
  /// `to_head`: the answer to a HEAD request, whose fields describe a body that is not sent.
  std::optional<HttpReply> read_reply(std::chrono::milliseconds timeout = std::chrono::seconds(60),
                                      bool to_head = false);
  /// Reads until `text` has arrived (kept for read_reply); false at the end or on timeout.
  bool read_until(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  /// True when the server closes the connection within `timeout` (unread bytes are skipped).
  bool closed_by_server(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  /// True when the server ends the connection within `timeout`, nothing of it being read.
  bool hung_up(std::chrono::milliseconds timeout);
  void close();
  /// Closes with a reset, as a client that crashes does.
  void reset();

 private:
  /// Reads more bytes into the buffer; false at the end, on an error or at the deadline.
  bool fill(std::chrono::steady_clock::time_point deadline);

  std::intptr_t fd_ = -1;  // a socket_io::Handle
  std::string buffer_;
};

/// The header fields of a request that passes every check of a loopback server on `port`.
std::map<std::string, std::string> good_headers(std::uint16_t port);
/// A POST to /mcp with the fields (an empty value leaves a field out) and the body.
std::string post_text(const std::map<std::string, std::string>& fields, std::string_view body);
/// Sends a POST on a fresh connection and reads its answer.
std::optional<HttpReply> post(std::uint16_t port, std::string_view body,
                              const std::map<std::string, std::string>& fields);

/// The first request of a handshake session.
nlohmann::json initialize_request(const nlohmann::json& id = 0);

}  // namespace brisel::testing
