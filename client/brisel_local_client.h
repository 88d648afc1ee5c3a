// The one local-socket client of the library: state under one mutex, socket work on the worker.
#pragma once

#include <QByteArray>
#include <QList>
#include <QLocalSocket>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QWaitCondition>

class BriselLocalClient : public QObject {
  Q_OBJECT

 public:
  // Time limits, counted from the caller's side.
  static constexpr int OPEN_LIMIT_MS = 1000;
  static constexpr int ABORT_LIMIT_MS = 200;
  static constexpr int SEND_LIMIT_MS = 500;
  static constexpr int CLOSE_LIMIT_MS = 1000;
  static constexpr int CLOSE_PAUSE_MS = 50;
  static constexpr int FRAME_WRITE_LIMIT_MS = 100;
  static constexpr int DISCONNECT_LIMIT_MS = 1000;

  /// Created on the worker thread, without a parent: a parent would have to live there too.
  explicit BriselLocalClient(QObject* parent = nullptr);
  ~BriselLocalClient() override;

  /// Waits on `waitCond` until `flag` is set or `nLimitMs` has passed; `mutex` must be held.
  bool waitForFlag(const bool& flag, int nLimitMs);
  /// Forgets the last command's replies. `mutex` must be held.
  void clearReplies();
  /// Forgets what belonged to the previous connection: the command result, its replies and
  /// the frames still queued or buffered. `mutex` must be held.
  void resetForConnection();
  /// Connects to `strServerName`; true when connected. Called without `mutex`.
  bool open(const QString& strServerName);
  /// Aborts the socket after a failed open.
  void abort();
  /// Writes one encoded frame; true when written or being written.
  bool send(const QByteArray& baFrame);
  /// Disconnects, waiting at most the close limit, then pauses briefly.
  void close();
  /// Ends every wait at once, now and later: the worker's loop has ended, so no hand-off
  /// will be taken up again. Called by the worker before it destroys the client.
  void withdraw();

  QLocalSocket* pSocket;
  QMutex mutex;
  QWaitCondition waitCond;
  QList<QString> lstTextReply;
  QByteArray baRecvBuffer;
  /// How far the parser has looked into the incomplete text reply at the front of baRecvBuffer.
  qsizetype nRecvSearched = 0;
  QByteArray baDataReply;
  int nLastReplyType = 0;
  QList<QByteArray> lstSendQueue;
  qint64 nSendGeneration = 0;
  int nCommandResult = 0;
  int nErrCode = 0;
  int nAppType = 0;
  bool bConnected = false;
  bool bOpenDone = true;
  bool bOpenOk = false;
  /// The open that may still complete: each open takes the next number and one given up on
  /// leaves 0, so an attempt the caller stopped waiting for cannot connect behind its back.
  quint64 nOpenAttempt = 0;
  quint64 nOpenAttemptsMade = 0;
  /// The attempt the socket is working on. Set on the worker.
  quint64 nSocketAttempt = 0;
  bool bAbortDone = true;
  bool bCloseDone = true;
  bool bWriteDone = true;
  bool bWriteFailed = false;
  /// Set by withdraw(): waits end at once.
  bool bWithdrawn = false;
  /// The connection is being closed from this side, so its end is no lost connection.
  bool bClosing = false;

 signals:
  void sig_OpenRM(QString strServerName, quint64 nAttempt);
  void sig_AbortRM();
  void sig_WriteData();
  void sig_CloseRM();

 private slots:
  void slotOpenRM(QString strServerName, quint64 nAttempt);
  void slotAbortRM();
  void slotReadyReadData();
  void slotWriteData();
  void slotCloseRM();
  void slot_Connected();
  void slot_ConnectError(QLocalSocket::LocalSocketError eError);
  void slot_Disconnected();

 private:
  /// Runs `slot` at once when called on the worker thread, else hands it over through `signal`.
  void runOnWorker(void (BriselLocalClient::*slot)(), void (BriselLocalClient::*signal)());
  void openOnWorker(const QString& strServerName);
  /// Numbers a new open and makes it the one that may complete. `mutex` must be held.
  quint64 beginOpenAttempt();
  /// True when the socket works for the open still waited for. `mutex` must be held.
  bool socketAttemptIsCurrent() const;
  void closeOnWorker();
};
