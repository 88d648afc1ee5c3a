// The JSON-RPC/MCP dispatcher: one message in, with the reply its transport made for it;
// lines read from a stream are answered through the sink.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/version.h"
#include "mcp/alarm.h"
#include "mcp/catalogue.h"
#include "mcp/engine.h"
#include "mcp/json_text.h"
#include "mcp/outbox.h"
#include "mcp/reply.h"
#include "mcp/stateless_era.h"
#include "mcp/task_store.h"
#include "mcp/transport.h"
#include "mcp/worker_pool.h"

namespace brisel::mcp {

inline constexpr std::string_view SERVER_NAME = "brisel-mcp";
inline constexpr std::string_view SERVER_VERSION = common::VERSION;
inline constexpr std::string_view OWN_PROTOCOL_REVISION = "2025-11-25";

/// The revision to answer for the one a client asked for: its own when we speak it, else ours.
std::string_view negotiate_revision(std::string_view requested);

/// Deepest nesting of arrays and objects accepted in a message; deeper lines are refused
/// before parsing, since the parser recurses.
inline constexpr std::size_t MAX_NESTING = 64;
/// True when `line` nests arrays and objects deeper than `limit` (strings are skipped).
bool nests_deeper_than(std::string_view line, std::size_t limit);
/// The refusal of a message that nests deeper than MAX_NESTING.
ProtocolError too_deep_error();

/// The one revision whose sessions may send several messages as one JSON array.
inline constexpr std::string_view BATCH_REVISION = "2025-03-26";

/// Sends progress for one request at most once a second, with strictly increasing values.
class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ProgressThrottle(std::chrono::nanoseconds gap = std::chrono::seconds(1)) : gap_(gap) {}
  /// True when a step with `progress` at `now` should be sent; records it if so.
  bool admit(std::uint64_t progress, Clock::time_point now);

 private:
  std::chrono::nanoseconds gap_;
  std::optional<Clock::time_point> last_sent_;
  std::uint64_t last_progress_ = 0;
};

/// The result of a successful tool call: `structured` as the structured content and, compact,
/// as the one text item; keys in ascending order at every level.
std::string tool_result(const nlohmann::json& structured, Era era = Era::Initialize);
/// The whole answer to a successful tool call: tool_result as the result to `id`.
std::string tool_answer(const nlohmann::json& id, const nlohmann::json& structured, Era era = Era::Initialize);

class Server {
 public:
  /// `task_limits` bound the calls run as tasks, where the catalogue offers them.
  Server(const Catalogue& catalogue, std::shared_ptr<Engine> engine, MessageSink& sink,
         std::unique_ptr<WorkerPool> pool, TaskLimits task_limits = {});
  /// With a pool of its own; aborts when its threads cannot be started (tests and tools).
  Server(const Catalogue& catalogue, std::shared_ptr<Engine> engine, MessageSink& sink,
         std::size_t blocking_threads = BLOCKING_THREADS, TaskLimits task_limits = {});
  ~Server();

  /// Handles one input line, its answers written to the sink. Returns a description when the
  /// service must end: the first message was neither an initialisation request nor a request
  /// of the stateless era.
  std::optional<std::string> handle_line(std::string_view line);
  /// Answers a line that passed the length cap.
  void handle_too_long();
  /// Handles one parsed message (or batch), its answer going to `reply`; returns as handle_line.
  /// Messages are handled one at a time.
  std::optional<std::string> handle(const ParsedMessage& parsed, const ReplyPtr& reply, Peer peer = {});

  bool initialized() const { return initialized_.load(); }
  /// True once either era has begun: an initialize was answered or a stateless request arrived.
  bool started() const { return initialized_.load() || stateless_.load(); }
  /// True once a message could not be written: the client has gone away.
  bool output_failed() const { return output_failed_.load(); }
  /// Why the output failed, as far as the sink can say.
  std::string output_failure() const { return sink_.failure().value_or("standard output is closed"); }
  /// The client has closed its input: nothing more of any call (answers, progress) is written;
  /// calls that have not begun their work never do, and a capture wait ends at its next poll.
  void stop_answering();
  /// Waits for every tool call still running.
  void drain();

 private:
  class LineReply;
  /// Duplicate keys of one message, paths relative to it.
  using DuplicateKeys = std::vector<std::vector<std::string>>;

  /// Handles one message, alone or as a member of a batch.
  std::optional<std::string> handle_message(const nlohmann::json& message, const DuplicateKeys& duplicates,
                                            const ReplyPtr& reply, Peer peer);
  void handle_batch(const nlohmann::json& messages, const DuplicateKeys& duplicates, const ReplyPtr& reply, Peer peer);
  bool batches_allowed() const { return initialized() && agreed_revision_ == BATCH_REVISION; }
  void dispatch_request(const nlohmann::json& id, const std::string& method, const nlohmann::json& params, Era era,
                        const DuplicateKeys& duplicates, const ReplyPtr& reply, Peer peer);
  /// Answers a bad message; before either era has begun it also ends the service with `why`.
  std::optional<std::string> refuse(const nlohmann::json& id, const ProtocolError& error, std::string why,
                                    const ReplyPtr& reply);
  void handle_notification(const std::string& method, const nlohmann::json& params, Peer peer);
  void call_tool(const nlohmann::json& id, const nlohmann::json& params, Era era, const DuplicateKeys& duplicates,
                 const ReplyPtr& reply, Peer peer);
  /// Runs one call's work under the engine lock; whatever escapes it is the call's failure.
  static std::expected<nlohmann::json, ProtocolError> run_guarded(Engine& engine, const Operation& operation,
                                                                  bool unsafe_to_repeat,
                                                                  CallCancellation* cancellation);
  /// What a call asks of a task: the time to live, or the server's default.
  struct TaskRequest {
    std::optional<std::chrono::milliseconds> ttl;
  };
  /// The task this call runs as, if any; the refusal of a task request the tool cannot take.
  std::expected<std::optional<TaskRequest>, ProtocolError> task_request(const Tool& tool, const nlohmann::json& params,
                                                                        Era era) const;
  /// Answers at once with a new task, and runs the call's work as that task.
  void call_as_task(const nlohmann::json& id, const Tool& tool, const nlohmann::json& params, TaskRequest request,
                    Era era, const ReplyPtr& reply);
  /// True in a session whose revision has tasks in its core, where the catalogue offers them.
  bool core_tasks() const;
  /// Answers a request of the tasks methods; false when this era has no such method here.
  bool serve_task_request(const nlohmann::json& id, const std::string& method, const nlohmann::json& params, Era era,
                          const ReplyPtr& reply, Peer peer);
  /// Answers tasks/get: a working task once it ends or its poll hold has passed.
  void answer_status(const nlohmann::json& id, const TaskPtr& task, Era era, const ReplyPtr& reply);
  /// Answers tasks/result once its task has ended.
  void answer_when_ended(const nlohmann::json& id, const TaskPtr& task, const ReplyPtr& reply, Peer peer);
  void send_result(const nlohmann::json& id, nlohmann::json result, Era era, const ReplyPtr& reply);
  void write(const std::string& text);
  ProgressFn progress_for(const nlohmann::json& params, const ReplyPtr& reply);
  /// Answers a tool call unless the client cancelled it or went away meanwhile.
  void finish_call(const nlohmann::json& id, const ReplyPtr& reply,
                   const std::expected<nlohmann::json, ProtocolError>& outcome, Era era, Peer peer);

  const Catalogue& catalogue_;
  std::shared_ptr<Engine> engine_;
  MessageSink& sink_;
  std::string listing_text_;
  std::string stateless_listing_text_;
  std::atomic<bool> initialized_{false};
  std::string agreed_revision_;  ///< set by initialize; read only on the reading thread
  std::atomic<bool> stateless_{false};
  std::atomic<bool> output_failed_{false};
  std::atomic<bool> answering_{true};
  std::mutex calls_mutex_;
  /// Running tool calls by id text, for a cancellation to find and a second call to be refused.
  std::map<std::string, ReplyPtr> calls_;
  /// Writes the progress of lines' calls, and the answers behind it; outlives the pool.
  Outbox outbox_;
  /// The calls run as tasks; their work runs on the pool, so it outlives the pool too.
  TaskStore tasks_;
  std::string task_listing_text_;
  std::unique_ptr<WorkerPool> pool_;
  /// Answers the polls of working tasks once their hold has passed; none without tasks, or
  /// when its thread could not be started (polls are then answered at once).
  std::unique_ptr<Alarm> alarm_;
};

/// Reads lines until the end of input and serves them. Empty on a normal end; otherwise
/// the description of why the service failed.
std::optional<std::string> serve(LineSource& source, Server& server);

}  // namespace brisel::mcp
