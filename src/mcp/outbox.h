// Messages written by a thread of its own, so that whoever makes them (a call holding the
// engine) never waits for a client that has stopped reading.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "mcp/reply.h"

namespace brisel::mcp {

/// Progress and the answers behind it, in order per request. A request has at most one
/// progress message waiting: a newer one takes its place, since each is a snapshot. Answers
/// are never dropped.
class Outbox {
 public:
  using Write = std::function<void(const std::string& message)>;
  /// `wanted` is asked, under the outbox's lock, just before a progress message of `request`
  /// goes out; false drops it.
  using Wanted = std::function<bool(Reply& request)>;
  Outbox(Write write, Wanted wanted);
  /// Writes what still waits, then ends the writing thread.
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  /// Queues `message` as the latest progress of `request`; returns at once.
  void progress(Reply* request, std::string message);
  /// Writes the answer of `request` after its progress: on the calling thread when none of it
  /// waits or is being written, else through the writing thread. Returns once written.
  void answer(Reply* request, const std::string& message);
  /// Drops what of `request` still waits; a message already being written goes on. Called
  /// before the request's identity may be reused.
  void withdraw(Reply* request);

 private:
  struct Entry {
    Reply* request;
    std::string message;
    bool answer;
    bool* written;  // an answer's, set once it is out
  };
  void run();
  bool holds(Reply* request) const;

  Write write_;
  Wanted wanted_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Entry> queue_;
  Reply* writing_ = nullptr;  // the request whose message is being written
  bool stopping_ = false;
  std::thread thread_;  // started with the first message queued
};

}  // namespace brisel::mcp
