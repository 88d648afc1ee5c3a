// The local-socket client: hand-offs from callers to the worker, and the worker's slots.
#include "client/brisel_local_client.h"

#include "brisel/brisel.h"
#include "client/wire_protocol.h"
#include "client/worker.h"

#include <QElapsedTimer>
#include "client/client_lock.h"

#include <chrono>
#include <thread>

using brisel::client::ClientLock;
using brisel::client::wait_on;

namespace {

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

BriselLocalClient::BriselLocalClient(QObject* parent) : QObject(parent), pSocket(new QLocalSocket(this)) {
  connect(this, &BriselLocalClient::sig_OpenRM, this, &BriselLocalClient::slotOpenRM, Qt::QueuedConnection);
  connect(this, &BriselLocalClient::sig_AbortRM, this, &BriselLocalClient::slotAbortRM, Qt::QueuedConnection);
  connect(this, &BriselLocalClient::sig_WriteData, this, &BriselLocalClient::slotWriteData, Qt::QueuedConnection);
  connect(this, &BriselLocalClient::sig_CloseRM, this, &BriselLocalClient::slotCloseRM, Qt::QueuedConnection);
  connect(pSocket, &QLocalSocket::connected, this, &BriselLocalClient::slot_Connected);
  // errorOccurred is Qt 5.15's name for the socket's error(QLocalSocket::LocalSocketError) signal.
  connect(pSocket, &QLocalSocket::errorOccurred, this, &BriselLocalClient::slot_ConnectError);
  connect(pSocket, &QLocalSocket::disconnected, this, &BriselLocalClient::slot_Disconnected);
  connect(pSocket, &QLocalSocket::readyRead, this, &BriselLocalClient::slotReadyReadData);
}

BriselLocalClient::~BriselLocalClient() {
  if (pSocket) {
    closeOnWorker();
    pSocket->close();
    delete pSocket;
    pSocket = nullptr;
  }
}

bool BriselLocalClient::waitForFlag(const bool& flag, int nLimitMs) {
  QElapsedTimer timer;
  timer.start();
  while (!flag) {
    if (bWithdrawn) return false;
    const qint64 left = nLimitMs - timer.elapsed();
    if (left < 1) return false;
    wait_on(waitCond, mutex, static_cast<unsigned long>(left));
  }
  return true;
}

void BriselLocalClient::clearReplies() {
  lstTextReply.clear();
  baDataReply.clear();
  nLastReplyType = 0;
}

void BriselLocalClient::resetForConnection() {
  nCommandResult = BriselCommandNone;
  bClosing = false;
  clearReplies();
  lstSendQueue.clear();
  baRecvBuffer.clear();
  nRecvSearched = 0;
}

void BriselLocalClient::runOnWorker(void (BriselLocalClient::*slot)(), void (BriselLocalClient::*signal)()) {
  if (brisel::client::on_worker_thread()) {
    (this->*slot)();
  } else {
    emit(this->*signal)();
  }
}

bool BriselLocalClient::open(const QString& strServerName) {
  if (brisel::client::on_worker_thread()) {
    {
      ClientLock lock(mutex);
      nSocketAttempt = beginOpenAttempt();
    }
    openOnWorker(strServerName);
    ClientLock lock(mutex);
    return bConnected;
  }
  quint64 nAttempt = 0;
  {
    ClientLock lock(mutex);
    bOpenDone = false;
    bOpenOk = false;
    nAttempt = beginOpenAttempt();
  }
  emit sig_OpenRM(strServerName, nAttempt);
  ClientLock lock(mutex);
  waitForFlag(bOpenDone, OPEN_LIMIT_MS);
  const bool bOk = bOpenDone && bOpenOk;
  if (!bOk) nOpenAttempt = 0;
  return bOk;
}

quint64 BriselLocalClient::beginOpenAttempt() {
  nOpenAttempt = ++nOpenAttemptsMade;
  return nOpenAttempt;
}

bool BriselLocalClient::socketAttemptIsCurrent() const { return nSocketAttempt != 0 && nSocketAttempt == nOpenAttempt; }

void BriselLocalClient::openOnWorker(const QString& strServerName) {
  if (pSocket->state() != QLocalSocket::UnconnectedState) pSocket->abort();
  pSocket->connectToServer(strServerName, QIODevice::ReadWrite);
  if (!pSocket->waitForConnected(OPEN_LIMIT_MS)) {
    pSocket->abort();
    ClientLock lock(mutex);
    bConnected = false;
    nErrCode = BriselFailedToConnect;
  }
}

void BriselLocalClient::abort() {
  {
    ClientLock lock(mutex);
    bAbortDone = false;
  }
  runOnWorker(&BriselLocalClient::slotAbortRM, &BriselLocalClient::sig_AbortRM);
  ClientLock lock(mutex);
  waitForFlag(bAbortDone, ABORT_LIMIT_MS);
  bOpenDone = true;
}

bool BriselLocalClient::send(const QByteArray& baFrame) {
  {
    ClientLock lock(mutex);
    lstSendQueue.append(baFrame);
    bWriteDone = false;
    bWriteFailed = false;
  }
  runOnWorker(&BriselLocalClient::slotWriteData, &BriselLocalClient::sig_WriteData);
  ClientLock lock(mutex);
  waitForFlag(bWriteDone, SEND_LIMIT_MS);
  // A frame the worker has already taken off the queue counts as sent.
  if (!bWriteFailed && lstSendQueue.isEmpty()) return true;
  lstSendQueue.clear();
  ++nSendGeneration;
  nErrCode = BriselFailedToCommunicate;
  return false;
}

void BriselLocalClient::close() {
  if (brisel::client::on_worker_thread()) {
    closeOnWorker();
    return;
  }
  {
    ClientLock lock(mutex);
    bCloseDone = false;
  }
  emit sig_CloseRM();
  {
    ClientLock lock(mutex);
    QElapsedTimer timer;
    timer.start();
    while ((bConnected || !bCloseDone) && !bWithdrawn) {
      const qint64 left = CLOSE_LIMIT_MS - timer.elapsed();
      if (left <= 0) break;
      wait_on(waitCond, mutex, static_cast<unsigned long>(left));
    }
  }
  pause_ms(CLOSE_PAUSE_MS);
}

void BriselLocalClient::withdraw() {
  ClientLock lock(mutex);
  bWithdrawn = true;
  waitCond.wakeAll();
}

void BriselLocalClient::closeOnWorker() {
  {
    ClientLock lock(mutex);
    bClosing = true;
  }
  pSocket->disconnectFromServer();
  {
    ClientLock lock(mutex);
    bCloseDone = true;
    waitCond.wakeAll();
  }
  if (pSocket->state() != QLocalSocket::UnconnectedState) pSocket->waitForDisconnected(DISCONNECT_LIMIT_MS);
  {
    ClientLock lock(mutex);
    bConnected = false;
    waitCond.wakeAll();
  }
  pause_ms(CLOSE_PAUSE_MS);
}

// The socket may report connected or an error synchronously from inside these calls, and those
// slots take the mutex: so the socket is never driven with the mutex held.

void BriselLocalClient::slotOpenRM(QString strServerName, quint64 nAttempt) {
  {
    ClientLock lock(mutex);
    if (!pSocket) {
      nErrCode = BriselUnknownError;
      bOpenDone = true;
      bOpenOk = false;
      waitCond.wakeAll();
      return;
    }
    if (nAttempt != nOpenAttempt) return;  // its caller has given up already
  }
  if (pSocket->state() != QLocalSocket::UnconnectedState) pSocket->abort();
  {
    ClientLock lock(mutex);
    nSocketAttempt = nAttempt;
  }
  pSocket->connectToServer(strServerName, QIODevice::ReadWrite);
}

void BriselLocalClient::slotAbortRM() {
  if (pSocket) pSocket->abort();
  ClientLock lock(mutex);
  bConnected = false;
  bAbortDone = true;
  waitCond.wakeAll();
}

void BriselLocalClient::slotReadyReadData() {
  // Bytes that arrive once the library is being unloaded are left unread.
  if (!pSocket || brisel::client::published_client() != this) return;
  const QByteArray baBytes = pSocket->readAll();
  ClientLock lock(mutex);
  baRecvBuffer.append(baBytes);
  brisel::wire::parse_replies(
      baRecvBuffer, {lstTextReply, baDataReply, nLastReplyType, nCommandResult, nErrCode, nAppType, &nRecvSearched});
  // Waiters for an answer (application type 101) re-check at once.
  waitCond.wakeAll();
}

void BriselLocalClient::slotWriteData() {
  if (pSocket) {
    ClientLock lock(mutex);
    while (!lstSendQueue.isEmpty()) {
      const QByteArray baFrame = lstSendQueue.takeFirst();
      const qint64 nGeneration = nSendGeneration;
      lock.unlock();
      const qint64 nWritten = pSocket->write(baFrame);
      if (nWritten != -1) pSocket->waitForBytesWritten(FRAME_WRITE_LIMIT_MS);
      lock.relock();
      if (nSendGeneration != nGeneration) break;  // the sender has given up
      if (nWritten == -1) {
        bWriteFailed = true;
        break;
      }
    }
  }
  ClientLock lock(mutex);
  bWriteDone = true;
  waitCond.wakeAll();
}

void BriselLocalClient::slotCloseRM() {
  {
    ClientLock lock(mutex);
    bClosing = true;
  }
  if (pSocket) pSocket->disconnectFromServer();
  ClientLock lock(mutex);
  bCloseDone = true;
  waitCond.wakeAll();
}

void BriselLocalClient::slot_Connected() {
  ClientLock lock(mutex);
  // A late connection for an open given up on stays unowned: the abort that follows every
  // given-up open ends it.
  if (!socketAttemptIsCurrent()) return;
  bConnected = true;
  resetForConnection();
  bOpenDone = true;
  bOpenOk = true;
  waitCond.wakeAll();
}

void BriselLocalClient::slot_ConnectError(QLocalSocket::LocalSocketError /*eError*/) {
  ClientLock lock(mutex);
  if (bOpenDone || !socketAttemptIsCurrent()) return;  // errors outside an open change nothing
  nErrCode = BriselFailedToConnect;
  bOpenDone = true;
  bOpenOk = false;
  waitCond.wakeAll();
}

void BriselLocalClient::slot_Disconnected() {
  ClientLock lock(mutex);
  bConnected = false;
  // A command still waiting for its answer can never get one now: it failed, and the caller
  // polling for it learns so at once instead of at its own time limit. A close from this side
  // is no lost connection and leaves the status as it was.
  if (nCommandResult == BriselCommandPending && !bClosing) {
    nCommandResult = BriselCommandNotSent;
    nErrCode = BriselConnectionLost;
  }
  baRecvBuffer.clear();
  nRecvSearched = 0;
  clearReplies();
  waitCond.wakeAll();
}
