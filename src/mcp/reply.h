// Where the answer to one request goes. The transport that read the request makes its reply
// and hands it to the dispatcher with the message, so an answer never has to be matched to
// its request by reading it again.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/engine.h"
#include "mcp/mcp_error.h"

namespace brisel::mcp {

/// A JSON-RPC result reply to `id`; `result` is the result member, already JSON text. Every
/// reply the server writes comes from this function or from error_reply.
std::string result_reply(const nlohmann::json& id, std::string_view result);
/// A JSON-RPC error reply to `id` (null when the request's id could not be read).
std::string error_reply(const nlohmann::json& id, const ProtocolError& error);

/// What the transport knows of the client a message came from.
struct Peer {
  /// Many clients share the server (the stateless revision over HTTP): an id names nothing
  /// beyond its own request, so calls are neither cancelled by their id nor kept apart by it.
  bool shared = false;
};

/// The messages that go out for one request: progress notifications, then its answer. The
/// answer names `id`, which is the request's own, or null where its id could not be read.
class Reply {
 public:
  virtual ~Reply() = default;
  /// A progress notification of the request with these params.
  void progress(const nlohmann::json& params);
  /// The answer, a result (its JSON text) or an error; only the first of these counts.
  void finish(const nlohmann::json& id, std::string_view result);
  void finish(const nlohmann::json& id, const ProtocolError& error);
  /// The client has withdrawn the request: nothing more of it goes out, work not yet begun
  /// never begins, and a capture wait ends at its next poll.
  void cancel();
  /// The cancellation that the request's work watches.
  CallCancellation& cancellation() { return cancellation_; }

 protected:
  /// Sends one message: a notification, or (`last`) the answer. Called with the reply's
  /// mutex held, so nothing is sent once a cancellation has been handled.
  virtual void send(std::string message, bool last) = 0;
  /// The request ends without an answer: it was cancelled before it finished.
  virtual void unanswered() {}

 private:
  friend class BatchReply;
  void finish_with(std::string message);

  std::mutex mutex_;
  bool dropped_ = false;
  bool finished_ = false;
  CallCancellation cancellation_;
};

using ReplyPtr = std::shared_ptr<Reply>;

/// The answers of one batch, sent as one array through the batch's own reply once the last
/// member has finished; a member that never answers (a notification, a cancelled call) is
/// left out when its reply goes. Nothing is sent when no member answers.
class BatchReply : public std::enable_shared_from_this<BatchReply> {
 public:
  explicit BatchReply(ReplyPtr whole) : whole_(std::move(whole)) {}
  /// The reply of the next member; its progress goes out through the batch's reply.
  ReplyPtr member();
  /// The batch has been read: no more members come.
  void read();

 private:
  class Member;
  void settle(std::optional<std::string> answer);
  void forward_progress(std::string message);

  ReplyPtr whole_;
  std::mutex mutex_;
  std::vector<std::string> answers_;
  std::size_t outstanding_ = 1;  // the reading of the batch itself
};

}  // namespace brisel::mcp
