// The dispatcher's tasks: a long call answered at once with a task that runs it, and the
// tasks methods of both revisions.
#include <algorithm>
#include <mutex>
#include <utility>

#include "mcp/json_text.h"
#include "mcp/server.h"
#include "mcp/task_wire.h"

namespace brisel::mcp {

using nlohmann::json;

namespace {

// A wait run as a task shows how far it has got in the task's status message, at most once a
// second, as progress would be sent.
ProgressFn task_progress(const TaskPtr& task) {
  struct Steps {
    std::mutex mutex;
    ProgressThrottle throttle;
  };
  auto steps = std::make_shared<Steps>();
  return [task, steps](std::uint32_t polls, const StateReader& read_state) {
    if (task->cancellation().cancelled()) return;
    {
      std::lock_guard lock(steps->mutex);
      if (!steps->throttle.admit(polls, ProgressThrottle::Clock::now())) return;
    }
    std::string message = "Still waiting after " + std::to_string(polls) + (polls == 1 ? " poll" : " polls");
    if (auto state = read_state()) message += "; the application says: " + *state;
    task->note(std::move(message));
  };
}

}  // namespace

bool Server::core_tasks() const {
  return catalogue_.offers_tasks() && initialized() && agreed_revision_ == task_wire::CORE_REVISION;
}

std::expected<std::optional<Server::TaskRequest>, ProtocolError> Server::task_request(const Tool& tool,
                                                                                      const json& params,
                                                                                      Era era) const {
  if (era == Era::Stateless) {
    // The server decides which calls become tasks, for a client that declared it takes them.
    if (catalogue_.offers_tasks() && tool.runs_as_task && task_wire::extension::declared(params)) return TaskRequest{};
    return std::nullopt;
  }
  // The client asks for a task; a session without tasks serves the call as usual.
  const auto task = params.find("task");
  if (!core_tasks() || task == params.end() || task->is_null()) return std::nullopt;
  auto ttl = task_wire::core::requested_ttl(*task);
  if (!ttl) return std::unexpected(std::move(ttl.error()));
  if (!tool.runs_as_task) return std::unexpected(task_wire::core::not_a_task_tool(tool.name));
  return TaskRequest{*ttl};
}

void Server::call_as_task(const json& id, const Tool& tool, const json& params, TaskRequest request, Era era,
                          const ReplyPtr& reply) {
  auto created = tasks_.create(request.ttl);
  if (!created) {
    reply->finish(id, created.error());
    return;
  }
  TaskPtr task = std::move(*created);
  auto found = params.find("arguments");
  const json* arguments = found == params.end() || found->is_null() ? nullptr : &*found;
  auto operation = tool.prepare(arguments, task_progress(task));
  if (!operation) {
    // Refused before the lock, as a plain call is: no task is left behind.
    tasks_.discard(task);
    reply->finish(id, operation.error());
    return;
  }
  // The task can be asked for from now on, so it is answered before its work is queued.
  const TaskView view = task->view();
  if (era == Era::Stateless) {
    json result = task_wire::extension::create_result(view);
    stateless::shape_result(result);
    result["resultType"] = "task";
    reply->finish(id, dump_json(result));
  } else {
    send_result(id, task_wire::core::create_result(view), era, reply);
  }
  pool_->submit([task, era, engine = engine_, operation = std::move(*operation), unsafe = tool.unsafe_to_repeat] {
    auto outcome = run_guarded(*engine, operation, unsafe, &task->cancellation());
    if (outcome)
      task->finish(tool_result(*outcome, era));
    else
      task->finish(std::unexpected(std::move(outcome.error())));
  });
}

bool Server::serve_task_request(const json& id, const std::string& method, const json& params, Era era,
                                const ReplyPtr& reply, Peer peer) {
  namespace core = task_wire::core;
  namespace extension = task_wire::extension;
  if (era == Era::Initialize) {
    if (!core_tasks()) return false;
    if (method == "tasks/list") {
      std::optional<std::string> cursor;
      if (auto given = params.find("cursor"); given != params.end() && !given->is_null()) {
        if (!given->is_string()) {
          reply->finish(id, plain_error(rpc_code::INVALID_PARAMS, "Invalid params: cursor must be a string"));
          return true;
        }
        cursor = given->get<std::string>();
      }
      auto page = tasks_.list(cursor);
      if (!page)
        reply->finish(id, page.error());
      else
        send_result(id, core::list_result(*page), era, reply);
      return true;
    }
    if (method != "tasks/get" && method != "tasks/result" && method != "tasks/cancel") return false;
  } else {
    if (!catalogue_.offers_tasks() ||
        std::ranges::find(stateless::TASK_METHODS, method) == stateless::TASK_METHODS.end())
      return false;
    if (!extension::declared(params)) {
      reply->finish(id, extension::missing_capability());
      return true;
    }
  }
  auto task_id = task_wire::task_id_of(params);
  if (!task_id) {
    reply->finish(id, task_id.error());
    return true;
  }
  auto found = tasks_.find(*task_id);
  if (!found) {
    reply->finish(id, found.error());
    return true;
  }
  const TaskPtr& task = *found;
  if (method == "tasks/get") {
    answer_status(id, task, era, reply);
  } else if (method == "tasks/result") {
    answer_when_ended(id, task, reply, peer);
  } else if (method == "tasks/cancel") {
    const bool cancelled = task->cancel("The task was cancelled by request.");
    const TaskView view = task->view();
    if (era == Era::Stateless)
      send_result(id, json::object(), era, reply);  // an acknowledgement; the status tells the rest
    else if (!cancelled)
      reply->finish(id, core::cancel_refused(view.status));
    else
      send_result(id, core::task(view), era, reply);
  } else {
    // tasks/update: these tasks never ask the client for input, so there is nothing to take.
    send_result(id, json::object(), era, reply);
  }
  return true;
}

namespace {

// A task's status as the request's revision shows it.
std::string status_text(const Task& task, Era era) {
  if (era == Era::Stateless) return task_wire::extension::get_result(task.snapshot(), &stateless::shape_result);
  return dump_json(task_wire::core::task(task.view()));
}

}  // namespace

void Server::answer_status(const json& id, const TaskPtr& task, Era era, const ReplyPtr& reply) {
  if (!alarm_ || is_terminal(task->view().status)) {
    reply->finish(id, status_text(*task, era));
    return;
  }
  // Held briefly: a short call then tells its end at the first poll, where a client would
  // otherwise sleep a whole poll interval first. Whichever comes first answers; a reply counts
  // only its first answer.
  const auto answer = [id, task, era, reply] { reply->finish(id, status_text(*task, era)); };
  const std::uint64_t waiter = task->when_ended([answer](const EndedTask&) { answer(); });
  if (waiter == 0) return;  // it ended meanwhile, and has been answered
  alarm_->at(Alarm::Clock::now() + tasks_.limits().poll_hold, [answer, task, waiter] {
    task->forget_waiter(waiter);
    answer();
  });
}

void Server::answer_when_ended(const json& id, const TaskPtr& task, const ReplyPtr& reply, Peer peer) {
  const std::string key = peer.shared ? std::string() : dump_json(id);
  if (!peer.shared) {
    // Listed like a running call, so that a cancellation finds it and its id stays in use.
    std::lock_guard lock(calls_mutex_);
    if (calls_.contains(key)) {
      reply->finish(id, invalid_request("the id " + key + " belongs to a call that is still running"));
      return;
    }
    calls_[key] = reply;
  }
  task->when_ended([this, id, key, reply, peer, task_id = task->id()](const EndedTask& ended) {
    if (!peer.shared) {
      std::lock_guard lock(calls_mutex_);
      auto it = calls_.find(key);
      if (it != calls_.end() && it->second == reply) calls_.erase(it);
    }
    if (!answering_) reply->cancel();
    if (!ended.outcome)
      reply->finish(id, task_wire::core::no_outcome(ended));
    else if (*ended.outcome)
      reply->finish(id, task_wire::core::related_result(**ended.outcome, task_id));
    else
      reply->finish(id, ended.outcome->error());
  });
}

}  // namespace brisel::mcp
