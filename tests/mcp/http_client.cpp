// Plain-socket HTTP client of the transport's tests.
#include "http_client.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "http_socket.h"

namespace brisel::testing {

using nlohmann::json;

std::vector<json> HttpReply::events() const {
  std::vector<json> out;
  std::size_t at = 0;
  while ((at = body.find("data: ", at)) != std::string::npos) {
    const auto end = body.find('\n', at);
    out.push_back(json::parse(body.substr(at + 6, end - at - 6)));
    at = end;
  }
  return out;
}

HttpConnection::HttpConnection(std::uint16_t port) : fd_(socket_io::connect_loopback(port)) {}

HttpConnection::~HttpConnection() { close(); }

void HttpConnection::close() {
  if (fd_ != socket_io::NONE) socket_io::close(fd_);
  fd_ = socket_io::NONE;
}

void HttpConnection::reset() {
  if (fd_ == socket_io::NONE) return;
  socket_io::reset(fd_);
  fd_ = socket_io::NONE;
}

bool HttpConnection::send(std::string_view bytes) {
  while (!bytes.empty() && fd_ != socket_io::NONE) {
    const long sent = socket_io::send_some(fd_, bytes.data(), bytes.size());
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return fd_ != socket_io::NONE;
}

bool HttpConnection::fill(std::chrono::steady_clock::time_point deadline) {
  if (fd_ == socket_io::NONE) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  if (!socket_io::readable(fd_, left)) return false;
  char bytes[65536];
  const long got = socket_io::receive(fd_, bytes, sizeof bytes);
  if (got <= 0) return false;
  buffer_.append(bytes, static_cast<std::size_t>(got));
  return true;
}

bool HttpConnection::read_until(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buffer_.find(text) == std::string::npos)
    if (!fill(deadline)) return false;
  return true;
}

bool HttpConnection::closed_by_server(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fd_ != socket_io::NONE && std::chrono::steady_clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!socket_io::readable(fd_, std::max(left, std::chrono::milliseconds(0)))) return false;
    char bytes[65536];
    if (socket_io::receive(fd_, bytes, sizeof bytes) <= 0) return true;
  }
  return false;
}

bool HttpConnection::hung_up(std::chrono::milliseconds timeout) {
  return fd_ != socket_io::NONE && socket_io::hung_up(fd_, timeout);
}

std::optional<HttpReply> HttpConnection::read_reply(std::chrono::milliseconds timeout, bool to_head) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buffer_.find("\r\n\r\n") == std::string::npos)
    if (!fill(deadline)) return std::nullopt;
  const std::size_t head_end = buffer_.find("\r\n\r\n");
  const std::string head = buffer_.substr(0, head_end);
  std::size_t at = head_end + 4;
  HttpReply reply;
  if (head.size() < 12 || !head.starts_with("HTTP/1.")) return std::nullopt;
  reply.status = std::stoi(head.substr(9, 3));
  std::size_t line = head.find("\r\n");
  while (line != std::string::npos) {
    const std::size_t next = head.find("\r\n", line + 2);
    const std::string field = head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
    const auto colon = field.find(':');
    if (colon != std::string::npos) {
      std::string name = field.substr(0, colon);
      std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      reply.headers[name] = field.substr(field.find_first_not_of(' ', colon + 1));
    }
    line = next;
  }
  if (to_head) {
    // No body follows.
  } else if (reply.header("transfer-encoding") == "chunked") {
    while (true) {
      while (buffer_.find("\r\n", at) == std::string::npos)
        if (!fill(deadline)) return std::nullopt;
      const std::size_t size_end = buffer_.find("\r\n", at);
      const std::size_t size = std::stoul(buffer_.substr(at, size_end - at), nullptr, 16);
      while (buffer_.size() < size_end + 2 + size + 2)
        if (!fill(deadline)) return std::nullopt;
      reply.body += buffer_.substr(size_end + 2, size);
      at = size_end + 2 + size + 2;
      if (size == 0) break;
    }
  } else {
    const std::string length = reply.header("content-length");
    const std::size_t size = length.empty() ? 0 : std::stoul(length);
    while (buffer_.size() < at + size)
      if (!fill(deadline)) return std::nullopt;
    reply.body = buffer_.substr(at, size);
    at += size;
  }
  buffer_.erase(0, at);
  return reply;
}

std::map<std::string, std::string> good_headers(std::uint16_t port) {
  return {{"Host", "127.0.0.1:" + std::to_string(port)},
          {"Content-Type", "application/json"},
          {"Accept", "application/json, text/event-stream"}};
}

std::string post_text(const std::map<std::string, std::string>& fields, std::string_view body) {
  std::string text = "POST /mcp HTTP/1.1\r\n";
  for (const auto& [name, value] : fields)
    if (!value.empty()) text += name + ": " + value + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  text += body;
  return text;
}

std::optional<HttpReply> post(std::uint16_t port, std::string_view body,
                              const std::map<std::string, std::string>& fields) {
  HttpConnection connection(port);
  if (!connection.send(post_text(fields, body))) return std::nullopt;
  return connection.read_reply();
}

json initialize_request(const json& id) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "initialize"},
          {"params",
           {{"protocolVersion", "2025-06-18"},
            {"capabilities", json::object()},
            {"clientInfo", {{"name", "http-test"}, {"version", "1"}}}}}};
}

}  // namespace brisel::testing
