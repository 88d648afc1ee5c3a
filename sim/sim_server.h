// The application's side of the local socket: presence segment, one client, frames.
#pragma once

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

#include "client/wire_protocol.h"
#include "common/app_type_table.h"
#include "sim/faults.h"
#include "sim/instrument.h"
#include "sim/presence_segment.h"

namespace brisel::sim {

struct ServerOptions {
  QString server_name = QString::fromLatin1(common::DEFAULT_APP_TYPE.server_name.data(),
                                            int(common::DEFAULT_APP_TYPE.server_name.size()));
  bool presence_only = false;  ///< hold the presence segment but never listen
  bool quiet = false;          ///< no per-command log lines
};

class SimServer : public QObject {
 public:
  SimServer(ServerOptions options, Instrument& instrument, FaultPlan& faults);
  /// Closes the server (its socket file goes) and releases the presence segment.
  ~SimServer() override;

  /// Removes a stale segment and socket of this name, takes the segment and listens.
  /// False with `error` set when another live instance holds the name or listening fails.
  bool start(QString* error);
  void shutdown();

 private:
  void accept_connections();
  void on_ready_read();
  void on_disconnected(QLocalSocket* socket);
  void process_buffer();
  void handle(const wire::Command& command);
  QByteArray encode(const Answer& answer) const;
  void send(const QByteArray& bytes, int delay_ms);
  void log(const QString& line) const;

  ServerOptions options_;
  Instrument& instrument_;
  FaultPlan& faults_;
  PresenceSegment presence_;
  std::unique_ptr<QLocalServer> server_;
  QPointer<QLocalSocket> client_;
  QByteArray buffer_;
  bool answer_pending_ = false;  ///< a delayed answer is on its way, or none will come
};

}  // namespace brisel::sim
