// A Server's messages, each to the exchange of its request.
#include "mcp/http/channel.h"

#include <set>

#include "mcp/json_text.h"

namespace brisel::mcp::http {

using nlohmann::json;

void Channel::open(const Catalogue& catalogue, std::shared_ptr<Engine> engine,
                   const std::shared_ptr<WorkerPool>& threads) {
  auto pool = WorkerPool::sharing(threads);
  pool_ = pool.get();
  server_ = std::make_unique<Server>(catalogue, std::move(engine), *this, std::move(pool));
}

bool Channel::expect(const std::string& key, Pending pending) {
  std::lock_guard lock(mutex_);
  if (pending_.contains(key) || (!pending.token_key.empty() && by_token_.contains(pending.token_key))) return false;
  if (!pending.token_key.empty()) by_token_[pending.token_key] = key;
  pending_.emplace(key, std::move(pending));
  last_used_ = std::chrono::steady_clock::now();
  return true;
}

std::shared_ptr<Exchange> Channel::forget(const std::string& key) {
  std::lock_guard lock(mutex_);
  return take(key).exchange;
}

bool Channel::in_flight() {
  std::lock_guard lock(mutex_);
  return !pending_.empty();
}

std::chrono::steady_clock::time_point Channel::last_used() {
  std::lock_guard lock(mutex_);
  return last_used_;
}

void Channel::touch() {
  std::lock_guard lock(mutex_);
  last_used_ = std::chrono::steady_clock::now();
}

void Channel::handle(std::string_view text) {
  std::lock_guard lock(handle_mutex_);
  (void)server_->handle_line(text);
}

bool Channel::handle_batch(std::string_view text, const std::shared_ptr<Exchange>& exchange) {
  std::lock_guard lock(handle_mutex_);
  {
    std::lock_guard pending_lock(mutex_);
    unclaimed_ = exchange;
    reading_ = std::this_thread::get_id();
  }
  (void)server_->handle_line(text);
  std::lock_guard pending_lock(mutex_);
  const bool claimed = !unclaimed_;
  unclaimed_.reset();
  reading_ = {};
  return claimed;
}

void Channel::end(const ProtocolError& error) {
  std::map<std::string, Pending> ended;
  {
    std::lock_guard lock(mutex_);
    ended.swap(pending_);
    by_token_.clear();
  }
  // A batch's requests share one exchange, which takes one answer.
  std::set<Exchange*> answered;
  for (auto& [key, pending] : ended)
    if (answered.insert(pending.exchange.get()).second)
      pending.exchange->deliver(error_reply(pending.client_id, error), true);
  server_->stop_answering();
}

bool Channel::write(std::string_view message) {
  std::shared_ptr<Exchange> exchange;
  std::string text;
  bool last = true;
  if (const std::string_view key = leading_id(message); !key.empty()) {
    // A result: routed without parsing what may be a large answer.
    Pending pending;
    {
      std::lock_guard lock(mutex_);
      pending = take(std::string(key));
    }
    if (!pending.exchange) return true;
    exchange = std::move(pending.exchange);
    if (rewrite_)
      text = R"({"id":)" + dump_json(pending.client_id) + std::string(message.substr(6 + key.size()));
    else
      text = std::string(message);
  } else {
    json parsed = json::parse(message, nullptr, false);
    if (parsed.is_object() && parsed.contains("method")) {
      // A progress notification names its request by the token the request gave.
      const json params = parsed.value("params", json());
      if (!params.is_object() || !params.contains("progressToken")) return true;
      std::lock_guard lock(mutex_);
      const auto by_token = by_token_.find(dump_json(params["progressToken"]));
      if (by_token == by_token_.end()) return true;
      const Pending& pending = pending_.at(by_token->second);
      exchange = pending.exchange;
      if (pending.client_token) parsed["params"]["progressToken"] = *pending.client_token;
      last = false;
    } else if (parsed.is_object() && parsed.contains("id")) {
      Pending pending;
      {
        std::lock_guard lock(mutex_);
        pending = take(dump_json(parsed["id"]));
      }
      if (!pending.exchange) return true;
      exchange = std::move(pending.exchange);
      if (rewrite_) parsed["id"] = pending.client_id;
    } else if (parsed.is_array()) {
      // A batch's answers: the exchange that sent any of its requests takes them all.
      std::lock_guard lock(mutex_);
      for (const json& element : parsed) {
        if (!element.is_object() || !element.contains("id")) continue;
        Pending pending = take(dump_json(element["id"]));
        if (pending.exchange && !exchange) exchange = std::move(pending.exchange);
      }
      if (!exchange && unclaimed_ && reading_ == std::this_thread::get_id()) exchange = std::move(unclaimed_);
      if (!exchange) return true;
    } else {
      return true;
    }
    text = rewrite_ ? dump_json(parsed) : std::string(message);
  }
  exchange->deliver(std::move(text), last);
  return true;
}

Channel::Pending Channel::take(const std::string& key) {
  const auto found = pending_.find(key);
  if (found == pending_.end()) return {};
  Pending pending = std::move(found->second);
  pending_.erase(found);
  if (!pending.token_key.empty()) by_token_.erase(pending.token_key);
  // A session is in use until its last answer has gone, however long its call ran.
  last_used_ = std::chrono::steady_clock::now();
  return pending;
}

}  // namespace brisel::mcp::http
