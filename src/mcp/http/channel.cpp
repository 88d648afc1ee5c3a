// A Server's messages, each to the exchange of its request.
#include "mcp/http/channel.h"

#include <set>

namespace brisel::mcp::http {

using nlohmann::json;

namespace {

// What goes out for a notification: nothing, as nobody waits for it.
class Unanswered final : public Reply {
 protected:
  void send(std::string, bool) override {}
};

}  // namespace

void Channel::open(const Catalogue& catalogue, std::shared_ptr<Engine> engine,
                   const std::shared_ptr<WorkerPool>& threads) {
  auto pool = WorkerPool::sharing(threads);
  pool_ = pool.get();
  server_ = std::make_unique<Server>(catalogue, std::move(engine), no_lines_, std::move(pool));
}

std::shared_ptr<Channel::ExchangeReply> Channel::reply_for(std::shared_ptr<Exchange> exchange,
                                                           std::vector<std::string> keys, bool progress) {
  return std::make_shared<ExchangeReply>(*this, std::move(exchange), std::move(keys), progress);
}

bool Channel::expect(const std::string& key, Pending pending) {
  std::lock_guard lock(mutex_);
  if (pending_.contains(key) || (!pending.token_key.empty() && by_token_.contains(pending.token_key))) return false;
  if (!pending.token_key.empty()) by_token_[pending.token_key] = key;
  pending_.emplace(key, std::move(pending));
  last_used_ = std::chrono::steady_clock::now();
  return true;
}

Channel::Pending Channel::forget(const std::string& key) {
  std::lock_guard lock(mutex_);
  return take(key);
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

void Channel::handle(const ParsedMessage& parsed, const ReplyPtr& reply) {
  std::lock_guard lock(handle_mutex_);
  (void)server_->handle(parsed, reply, Peer{shared_});
}

void Channel::notify(const ParsedMessage& parsed) { handle(parsed, std::make_shared<Unanswered>()); }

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

void Channel::ExchangeReply::send(std::string message, bool last) {
  bool in_flight = keys_.empty();
  {
    std::lock_guard lock(channel_.mutex_);
    for (const std::string& key : keys_) {
      if (!last) {
        in_flight = in_flight || channel_.pending_.contains(key);
      } else if (channel_.take(key).exchange) {
        in_flight = true;
      }
    }
  }
  // The exchange holds its connection: let go of it with the answer.
  std::shared_ptr<Exchange> exchange = last ? std::move(exchange_) : exchange_;
  if (!exchange || !in_flight || (!last && !progress_)) return;
  if (last) answered_ = true;
  exchange->deliver(std::move(message), last);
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
