// Start-up checks of the HTTP transport: nothing is served until the set-up is safe.
#include "mcp/http/settings.h"

#include <arpa/inet.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/platform.h"

namespace brisel::mcp::http {
namespace {

bool ipv4(std::string_view text, in_addr& out) { return inet_pton(AF_INET, std::string(text).c_str(), &out) == 1; }
bool ipv6(std::string_view text, in6_addr& out) { return inet_pton(AF_INET6, std::string(text).c_str(), &out) == 1; }

}  // namespace

std::expected<Endpoint, std::string> parse_endpoint(std::string_view text) {
  // No named local of the value's type is returned: GCC 12 may build the expected in that
  // local's place, one byte short (AddressSanitizer finds the write past it).
  std::string address = "127.0.0.1";
  std::string_view port_text = text;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::unexpected("--http: expected [IPV6]:PORT, got \"" + std::string(text) + "\"");
    address = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    in6_addr unused{};
    if (!ipv6(address, unused)) return std::unexpected("--http: \"" + address + "\" is not an IPv6 address");
  } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    address = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    in_addr unused{};
    if (!ipv4(address, unused))
      return std::unexpected("--http: \"" + address + "\" is not an IPv4 address (write an IPv6 address in brackets)");
  }
  unsigned port = 0;
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() || port > 65535)
    return std::unexpected("--http: \"" + std::string(port_text) + "\" is not a port number (0 to 65535)");
  return Endpoint{std::move(address), static_cast<std::uint16_t>(port)};
}

bool is_loopback(std::string_view address) {
  in_addr v4{};
  if (ipv4(address, v4)) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (ipv6(address, v6)) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool is_wildcard(std::string_view address) {
  in_addr v4{};
  if (ipv4(address, v4)) return v4.s_addr == INADDR_ANY;
  in6_addr v6{};
  if (ipv6(address, v6)) return IN6_IS_ADDR_UNSPECIFIED(&v6);
  return false;
}

namespace {

constexpr std::string_view WHITE_SPACE = " \t\r\n\v\f";

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(WHITE_SPACE);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(WHITE_SPACE) - first + 1);
}

}  // namespace

std::expected<std::string, std::string> read_token_file(const std::string& path) {
  if (platform::others_may_access(platform::path_from_text(path)))
    return std::unexpected("--token-file: other users can read or change " + path + ": run chmod 600 " + path);
  std::ifstream file(platform::path_from_text(path), std::ios::binary);
  if (!file) return std::unexpected("--token-file: cannot read " + path);
  std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) return std::unexpected("--token-file: cannot read " + path);
  if (text.empty()) return std::unexpected("--token-file: " + path + " is empty");
  // The first line of what the file holds, without the white space around it.
  std::string_view token = trimmed(text);
  token = trimmed(token.substr(0, token.find_first_of("\r\n")));
  if (token.empty()) return std::unexpected("--token-file: " + path + " holds an empty token");
  return std::expected<std::string, std::string>(std::string(token));
}

namespace {

HttpSettings settings_of(Endpoint endpoint, const HttpOptions& options, std::optional<std::string> token) {
  HttpSettings settings;
  settings.address = std::move(endpoint.address);
  settings.port = endpoint.port;
  settings.allowed_origins = options.allowed_origins;
  settings.token = std::move(token);
  if (options.tls_certificate) settings.tls = TlsFiles{*options.tls_certificate, *options.tls_key};
  return settings;
}

}  // namespace

std::expected<HttpSettings, std::string> check_options(const HttpOptions& options,
                                                       std::optional<std::string> environment_token) {
  auto endpoint = parse_endpoint(options.endpoint);
  if (!endpoint) return std::unexpected(endpoint.error());
  if (options.tls_certificate.has_value() != options.tls_key.has_value())
    return std::unexpected(std::string("--tls-cert and --tls-key go together: give both or neither"));

  std::optional<std::string> token;
  if (options.token_file) {
    auto from_file = read_token_file(*options.token_file);
    if (!from_file) return std::unexpected(from_file.error());
    token = std::move(*from_file);
  } else if (environment_token && !trimmed(*environment_token).empty()) {
    token = std::string(trimmed(*environment_token));
  }

  const bool loopback = is_loopback(endpoint->address);
  if (!loopback && !options.tls_certificate && !options.insecure_http)
    return std::unexpected("refusing to serve " + endpoint->address +
                           " without TLS: give --tls-cert and --tls-key, or --insecure-http to send the token and "
                           "the instrument's data in clear text");
  if (!loopback && !token)
    return std::unexpected("refusing to serve " + endpoint->address + " without a token: give --token-file or set " +
                           std::string(TOKEN_VARIABLE));
  return settings_of(std::move(*endpoint), options, std::move(token));
}

std::optional<std::string> check_options_into(const HttpOptions& options, std::optional<std::string> environment_token,
                                              HttpSettings& out) {
  auto checked = check_options(options, std::move(environment_token));
  if (!checked) return checked.error();
  out = std::move(*checked);
  return std::nullopt;
}

}  // namespace brisel::mcp::http
