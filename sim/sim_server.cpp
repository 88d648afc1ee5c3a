// The application's side of the local socket: presence segment, one client, frames.
#include "sim/sim_server.h"

#include <QTimer>

#include "sim/sim_platform.h"

#include <cstdio>

namespace brisel::sim {
namespace {

// A client that sends this much without completing one frame is not speaking our protocol.
constexpr qsizetype MAX_BUFFERED = 256 * 1024 * 1024;

QString shorten(const QString& text) {
  constexpr int LIMIT = 160;
  QString s = text;
  s.replace('\n', QStringLiteral("\\n")).replace('\r', QStringLiteral("\\r"));
  return s.size() > LIMIT ? s.left(LIMIT) + QStringLiteral("…") : s;
}

}  // namespace

SimServer::SimServer(ServerOptions options, Instrument& instrument, FaultPlan& faults)
    : options_(std::move(options)), instrument_(instrument), faults_(faults), presence_(options_.server_name) {}

SimServer::~SimServer() { shutdown(); }

void SimServer::shutdown() {
  if (client_) {
    client_->disconnect(this);
    client_->abort();
    delete client_.data();
  }
  if (server_) {
    server_->close();  // removes the socket file
    server_.reset();
  }
  presence_.release();
}

bool SimServer::start(QString* error) {
  if (presence_.take(error) != PresenceSegment::Outcome::Held) return false;
  if (options_.presence_only) return true;

  QLocalServer::removeServer(options_.server_name);
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(options_.server_name)) {
    *error = QStringLiteral("cannot listen as %1: %2").arg(options_.server_name, server_->errorString());
    server_.reset();
    presence_.release();
    return false;
  }
  QObject::connect(server_.get(), &QLocalServer::newConnection, this, [this] { accept_connections(); });
  return true;
}

void SimServer::accept_connections() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    if (client_ && platform::peer_has_hung_up(client_)) {
      QLocalSocket* old = client_;
      old->disconnect(this);
      on_disconnected(old);
      old->abort();
    }
    if (client_) {
      // One client at a time, as the application: a second one is let in and closed at once.
      log(QStringLiteral("second client refused: serving one client at a time"));
      socket->abort();
      socket->deleteLater();
      continue;
    }
    client_ = socket;
    buffer_.clear();
    answer_pending_ = false;
    log(QStringLiteral("client connected"));
    QObject::connect(socket, &QLocalSocket::readyRead, this, [this] { on_ready_read(); });
    QObject::connect(socket, &QLocalSocket::disconnected, this, [this, socket] { on_disconnected(socket); });
    if (socket->bytesAvailable() > 0) on_ready_read();
  }
}

void SimServer::on_disconnected(QLocalSocket* socket) {
  if (client_ == socket) {
    log(QStringLiteral("client disconnected"));
    client_ = nullptr;
    buffer_.clear();
    answer_pending_ = false;
  }
  socket->deleteLater();
}

void SimServer::on_ready_read() {
  if (!client_) return;
  buffer_.append(client_->readAll());
  process_buffer();
}

void SimServer::process_buffer() {
  while (client_ && !answer_pending_) {
    auto command = wire::take_command(buffer_);
    if (!command) break;
    handle(*command);
  }
  if (client_ && buffer_.size() > MAX_BUFFERED) {
    log(QStringLiteral("dropping the client: %1 bytes without a complete frame").arg(buffer_.size()));
    client_->abort();
  }
}

void SimServer::handle(const wire::Command& command) {
  QString text = command.text;
  if (command.type == wire::FILE_FRAME) {
    // A file frame carries one command as the file's bytes.
    text = QString::fromUtf8(command.file_bytes);
    while (text.endsWith('\n') || text.endsWith('\r')) text.chop(1);
  }
  const std::string utf8 = text.toStdString();
  const auto parsed = parse_command(utf8);
  const std::string header = parsed ? parsed->header : ascii_upper(utf8);

  if (!options_.quiet) log(QStringLiteral("> ") + shorten(text));
  switch (faults_.action_for(header)) {
    case FaultAction::Drop:
      log(QStringLiteral("dropping the connection on %1, as asked").arg(QString::fromStdString(header)));
      buffer_.clear();
      answer_pending_ = true;  // nothing more from this client is read
      client_->abort();
      return;
    case FaultAction::NeverAnswer:
      log(QStringLiteral("leaving %1 unanswered, as asked").arg(QString::fromStdString(header)));
      answer_pending_ = true;
      return;
    case FaultAction::Busy: {
      const Answer busy = Answer::failed(Status::SwBusy);
      if (!options_.quiet) log(QStringLiteral("< failed: SwBusy (on purpose)"));
      send(encode(busy), faults_.delay_ms_for(header));
      return;
    }
    case FaultAction::Normal:
      break;
  }

  const Answer answer = text.isNull() ? Answer::failed(Status::InputCommandFormatError) : instrument_.execute(utf8);
  if (!options_.quiet) {
    QString line = QStringLiteral("< ");
    for (const auto& r : answer.replies) line += QStringLiteral("\"%1\" ").arg(shorten(QString::fromStdString(r)));
    line += answer.status == Status::NoError ? QStringLiteral("ok")
                                             : QStringLiteral("failed: %1").arg(status_name(answer.status));
    log(line);
  }
  send(encode(answer), faults_.delay_ms_for(header));
}

QByteArray SimServer::encode(const Answer& answer) const {
  const FaultOptions& f = faults_.options();
  // Garbage never contains the frame marker, so the client resynchronises on the real frame.
  QByteArray bytes(static_cast<qsizetype>(f.garbage_bytes), '\xA5');
  for (const auto& reply : answer.replies) {
    const QByteArray utf8 = QByteArray::fromStdString(reply);
    if (f.data_frames)
      bytes += wire::encode_data_frame(utf8);
    else
      bytes += wire::encode_text_reply(QString::fromUtf8(utf8),
                                       f.byte_counted ? wire::TextLength::Bytes : wire::TextLength::CodeUnits);
  }
  bytes += wire::encode_result_frame(answer.result(), code(answer.status));
  return bytes;
}

void SimServer::send(const QByteArray& bytes, int delay_ms) {
  // Replies and result frame leave in one write, so the client sees them together.
  if (delay_ms <= 0) {
    client_->write(bytes);
    return;
  }
  answer_pending_ = true;
  QPointer<QLocalSocket> target = client_;
  QTimer::singleShot(delay_ms, this, [this, target, bytes] {
    if (!target || target != client_) return;  // that client has gone; its answer with it
    target->write(bytes);
    answer_pending_ = false;
    process_buffer();
  });
}

void SimServer::log(const QString& line) const {
  const QByteArray text = (QStringLiteral("analyser-sim: ") + line + '\n').toUtf8();
  std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stderr);
  std::fflush(stderr);
}

}  // namespace brisel::sim
