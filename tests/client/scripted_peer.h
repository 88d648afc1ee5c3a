// A stand-in for the application that a test scripts byte by byte: a Unix socket where
// QLocalSocket looks for the server, plus the shared-memory presence segment.
#pragma once

#include "client/wire_protocol.h"
#include "sim/presence_segment.h"

#include <QByteArray>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace brisel::testing {

class ScriptedPeer {
 public:
  static constexpr std::chrono::milliseconds DEFAULT_WAIT{5000};

  /// Listens at $TMPDIR/<name> (where QLocalSocket looks for a bare server name) with the
  /// given backlog; holds the presence segment when `present`.
  explicit ScriptedPeer(const std::string& name, bool present = true, int backlog = 8);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  /// Accepts the next connection; false if none arrives in time.
  bool accept(std::chrono::milliseconds wait = DEFAULT_WAIT);
  /// True when a connection is waiting to be accepted.
  bool connection_pending();
  /// The next complete command frame from the connection, or nothing on timeout or EOF.
  std::optional<wire::Command> read_command(std::chrono::milliseconds wait = DEFAULT_WAIT);
  /// The raw bytes received so far and not yet parsed into commands.
  QByteArray take_raw(std::chrono::milliseconds wait, qsizetype at_least);
  /// True when the client has closed its end (reads give end of file) within the wait.
  bool wait_for_eof(std::chrono::milliseconds wait = DEFAULT_WAIT);
  void send(const QByteArray& bytes);
  /// Closes the accepted connection, as an application that goes away.
  void drop_connection();
  /// Gives up the presence segment (only a new connection looks for it). SysV segments outlive
  /// a process that never detaches, so a peer that is not destroyed must call this.
  void release_presence() { presence_.reset(); }
  /// Makes an outside connection to the listener, to fill its backlog.
  int connect_from_outside();

  const std::string& path() const { return path_; }

 private:
  bool fill(std::chrono::milliseconds wait);

  std::string path_;
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  QByteArray inbox_;
  std::unique_ptr<sim::PresenceSegment> presence_;
};

}  // namespace brisel::testing
