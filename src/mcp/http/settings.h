// What `brisel-mcp --http` is told at start-up, and the checks that refuse an unsafe set-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::mcp::http {

/// The endpoint's one path.
inline constexpr std::string_view ENDPOINT_PATH = "/mcp";
/// Where the bearer token comes from when no token file is given.
inline constexpr std::string_view TOKEN_VARIABLE = "BRISEL_MCP_TOKEN";

/// What one client may take of the server; tests inject smaller ones.
struct Limits {
  std::size_t body_bytes = 4u * 1024 * 1024;
  std::size_t header_bytes = 16u * 1024;
  /// Connections open at once. At the limit a newcomer takes the place of one that has not
  /// passed the checks yet, else of the one idle the longest.
  std::size_t connections = 32;
  /// A new connection must have sent a request's head (or, over TLS, finished its handshake)
  /// within this time, and a later request's head must arrive within it of its first byte:
  /// clients that have not shown their token yet hold a place only briefly.
  std::chrono::milliseconds head_time{std::chrono::seconds(5)};
  /// A request's body must arrive whole within this time of its head.
  std::chrono::milliseconds request_time{std::chrono::seconds(30)};
  /// An idle keep-alive connection is closed after this time.
  std::chrono::milliseconds idle_time{std::chrono::seconds(60)};
  /// A client that takes no part of an answer for this long is cut off.
  std::chrono::milliseconds write_time{std::chrono::seconds(60)};
  /// Handshake sessions kept at once. The least recently used one makes room for a new one,
  /// but only when it has no call in flight and has not been used for `session_kept_time`.
  std::size_t sessions = 64;
  std::chrono::milliseconds session_kept_time{std::chrono::minutes(1)};
  /// A session unused for this long ends, as its client may have gone without a DELETE.
  std::chrono::milliseconds session_idle_time{std::chrono::hours(1)};
};

struct TlsFiles {
  std::string certificate;
  std::string key;
};

/// The command line's view, before any check.
struct HttpOptions {
  std::string endpoint;  ///< [ADDRESS:]PORT
  std::optional<std::string> token_file;
  std::optional<std::string> tls_certificate;
  std::optional<std::string> tls_key;
  bool insecure_http = false;
  std::vector<std::string> allowed_origins;
};

/// A checked set-up that the listener can serve.
struct HttpSettings {
  std::string address = "127.0.0.1";  ///< an IP literal, without brackets
  std::uint16_t port = 0;
  std::optional<std::string> token;
  std::optional<TlsFiles> tls;
  std::vector<std::string> allowed_origins;
  Limits limits;
};

struct Endpoint {
  std::string address;
  std::uint16_t port = 0;
};

/// Reads `[ADDRESS:]PORT`; an IPv6 address is written in brackets. Only IP literals: a host
/// name could resolve to another interface than the operator meant.
std::expected<Endpoint, std::string> parse_endpoint(std::string_view text);

/// True for an address of the loopback interface (127.0.0.0/8, ::1).
bool is_loopback(std::string_view address);
/// True for an address that binds every interface (0.0.0.0, ::).
bool is_wildcard(std::string_view address);

/// The token: the file's first line that is not blank, the white space around it trimmed. A file that users
/// other than its owner may read or write is refused: the token would not be secret.
std::expected<std::string, std::string> read_token_file(const std::string& path);

/// Checks the options against each other and reads the token. `environment_token` is the
/// variable's value, if set, trimmed like the file's. The message names the option to change.
std::expected<HttpSettings, std::string> check_options(const HttpOptions& options,
                                                       std::optional<std::string> environment_token);

/// check_options for the program: the settings into `out`, else the refusal. (GCC 12 under
/// AddressSanitizer sizes a caller's std::expected<HttpSettings> one word short.)
std::optional<std::string> check_options_into(const HttpOptions& options, std::optional<std::string> environment_token,
                                              HttpSettings& out);

}  // namespace brisel::mcp::http
