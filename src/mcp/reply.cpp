// The answer of a request, sent once, and the batch that gathers its members' answers.
#include "mcp/reply.h"

#include "mcp/json_text.h"

namespace brisel::mcp {

using nlohmann::json;

std::string result_reply(const json& id, std::string_view result) {
  std::string out;
  out.reserve(result.size() + 64);
  out += R"({"id":)";
  out += dump_json(id);
  out += R"(,"jsonrpc":"2.0","result":)";
  out += result;
  out += '}';
  return out;
}

std::string error_reply(const json& id, const ProtocolError& error) {
  return dump_json(json{{"error", error.to_json()}, {"id", id}, {"jsonrpc", "2.0"}});
}

void Reply::progress(const json& params) {
  std::string text = dump_json(json{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", params}});
  std::lock_guard lock(mutex_);
  if (!dropped_ && !finished_) send(std::move(text), false);
}

void Reply::finish(const json& id, std::string_view result) { finish_with(result_reply(id, result)); }

void Reply::finish(const json& id, const ProtocolError& error) { finish_with(error_reply(id, error)); }

void Reply::finish_with(std::string message) {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  finished_ = true;
  if (dropped_)
    unanswered();
  else
    send(std::move(message), true);
}

void Reply::cancel() {
  {
    std::lock_guard lock(mutex_);
    dropped_ = true;
  }
  cancellation_.cancel();
}

/// One member's reply: its answer goes into the batch, its progress out through the batch's.
class BatchReply::Member final : public Reply {
 public:
  explicit Member(std::shared_ptr<BatchReply> batch) : batch_(std::move(batch)) {}
  // A member that never finished (a notification, a message refused without an answer).
  ~Member() override {
    if (!settled_) batch_->settle(std::nullopt);
  }

 protected:
  void send(std::string message, bool last) override {
    if (!last) return batch_->forward_progress(std::move(message));
    settled_ = true;
    batch_->settle(std::move(message));
  }
  void unanswered() override {
    settled_ = true;
    batch_->settle(std::nullopt);
  }

 private:
  std::shared_ptr<BatchReply> batch_;
  bool settled_ = false;
};

ReplyPtr BatchReply::member() {
  {
    std::lock_guard lock(mutex_);
    ++outstanding_;
  }
  return std::make_shared<Member>(shared_from_this());
}

void BatchReply::read() { settle(std::nullopt); }

void BatchReply::forward_progress(std::string message) {
  std::lock_guard lock(whole_->mutex_);
  if (!whole_->dropped_ && !whole_->finished_) whole_->send(std::move(message), false);
}

void BatchReply::settle(std::optional<std::string> answer) {
  std::vector<std::string> answers;
  {
    std::lock_guard lock(mutex_);
    if (answer) answers_.push_back(std::move(*answer));
    if (--outstanding_ > 0 || answers_.empty()) return;
    answers.swap(answers_);
  }
  std::string text = "[";
  for (const std::string& one : answers) {
    if (text.size() > 1) text += ',';
    text += one;
  }
  text += ']';
  whole_->finish_with(std::move(text));
}

}  // namespace brisel::mcp
