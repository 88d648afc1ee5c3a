// The eight exported functions of libBrisel64 and its load and unload hooks.
#include "brisel/brisel.h"

#include "client/brisel_local_client.h"
#include "client/wire_protocol.h"
#include "client/worker.h"
#include "common/app_type_table.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSharedMemory>
#include "client/client_lock.h"

#include <algorithm>
#include <cstring>

namespace {

namespace wire = brisel::wire;
using brisel::client::ClientLock;
using brisel::client::published_client;
using brisel::client::wait_on;

constexpr int MAX_APP_TYPE = brisel::common::MAX_APP_TYPE_VALUE;
constexpr int ANSWER_POLL_MS = 5;
// The raw-data type waits inside the write for its answer, but no longer than a send may
// take: a command that runs longer stays pending and the caller polls for it as for every
// other type, so a caller's own time limit holds to within the library's send limits.
constexpr int ANSWER_WAIT_LIMIT_MS = BriselLocalClient::SEND_LIMIT_MS;

bool is_raw_data_type(const BriselLocalClient& c) { return c.nAppType == wire::APP_TYPE_RAW_DATA; }

/// The presence check: the application holds a segment under its name while it accepts
/// connections, so being able to create one means it is not running.
bool application_running(const QString& name) {
  QSharedMemory probe(name);
  if (probe.create(1, QSharedMemory::ReadOnly)) {
    probe.detach();
    return false;
  }
  return true;
}

/// Whether the current command has its answer: a result that announces no reply, or the
/// reply frame it announces, which is the answer even when empty. A lost connection ends
/// the wait as well.
bool answered(const BriselLocalClient& c) {
  if (!c.bConnected) return true;
  if (c.nCommandResult == BriselCommandPending) return false;
  if (c.nCommandResult == BriselCommandReply || c.nCommandResult == wire::RAW_DATA_REPLY_RESULT)
    return c.nLastReplyType != 0;
  return true;
}

/// Application type 101: holds the caller until the command has been answered, the connection
/// is lost, or the answer limit has passed. Called with `mutex` held.
void wait_for_answer(BriselLocalClient& c) {
  QElapsedTimer timer;
  timer.start();
  while (!answered(c)) {
    const qint64 left = ANSWER_WAIT_LIMIT_MS - timer.elapsed();
    if (left < 1) return;
    wait_on(c.waitCond, c.mutex, static_cast<unsigned long>(std::min<qint64>(left, ANSWER_POLL_MS)));
  }
}

void begin_command(BriselLocalClient& c) {
  c.nCommandResult = BriselCommandPending;
  c.clearReplies();
}

/// Whether the client may select a type or connect: it has its socket and no connection yet.
/// Else leaves the reason, `when_connected` for an open connection. Called with `mutex` held.
bool ready_to_connect(BriselLocalClient& c, int when_connected) {
  c.nErrCode = BriselNoError;
  if (!c.pSocket) {
    c.nErrCode = BriselUnknownError;
    return false;
  }
  if (c.bConnected) {
    c.nErrCode = when_connected;
    return false;
  }
  return true;
}

/// Whether the connection is open; else leaves ConnectionNotValid. Called with `mutex` held.
bool connection_valid(BriselLocalClient& c) {
  if (c.pSocket && c.bConnected) return true;
  c.nErrCode = BriselConnectionNotValid;
  return false;
}

/// Whether a command may be sent: the connection is open and no command is pending. Else
/// leaves the reason. Called with `mutex` held.
bool ready_to_send(BriselLocalClient& c) {
  if (!connection_valid(c)) return false;
  if (c.nCommandResult != BriselCommandPending) return true;
  c.nErrCode = BriselPreviousCmdProcessing;
  return false;
}

/// Sends one command frame and, for type 101, waits for the answer. `mutex` is not held.
int send_command(BriselLocalClient& c, const QByteArray& frame) {
  if (!c.send(frame)) {
    ClientLock lock(c.mutex);
    c.nCommandResult = BriselCommandNotSent;
    c.lstSendQueue.clear();
    ++c.nSendGeneration;
    return 0;
  }
  ClientLock lock(c.mutex);
  if (is_raw_data_type(c)) wait_for_answer(c);
  return 1;
}

}  // namespace

extern "C" {

BRISEL_API int viSelectAppType(int nAppType) {
  BriselLocalClient* c = published_client();
  if (!c) return 0;
  ClientLock lock(c->mutex);
  if (!ready_to_connect(*c, BriselSelAppAfterVmOpened)) return 0;
  if (static_cast<unsigned>(nAppType) > MAX_APP_TYPE) {
    c->nErrCode = BriselSelAppTypeInvalid;
    return 0;
  }
  c->nAppType = nAppType;
  return 1;
}

BRISEL_API int viOpenRM(void) {
  BriselLocalClient* c = published_client();
  if (!c) return 0;
  QString name;
  {
    ClientLock lock(c->mutex);
    if (!ready_to_connect(*c, BriselAlreadyOpen)) return 0;
    c->resetForConnection();
    name = wire::application_name(c->nAppType);
  }
  if (!application_running(name)) {
    ClientLock lock(c->mutex);
    c->nErrCode = BriselApplicationNotStarted;
    return 0;
  }
  if (c->open(name)) return 1;
  {
    ClientLock lock(c->mutex);
    c->nErrCode = BriselFailedToConnect;
  }
  c->abort();
  return 0;
}

BRISEL_API int viWrite(const char* pszCommand) {
  BriselLocalClient* c = published_client();
  if (!c) return 0;
  {
    ClientLock lock(c->mutex);
    if (!ready_to_send(*c)) return 0;
    begin_command(*c);
  }
  const QString text = pszCommand ? QString::fromUtf8(pszCommand) : QString();
  return send_command(*c, wire::encode_text_frame(text));
}

BRISEL_API int viWriteFromFile(const char* pszPath) {
  BriselLocalClient* c = published_client();
  if (!c) return 0;
  {
    ClientLock lock(c->mutex);
    // A missing path is refused as a connection that is not valid, before anything else.
    if (!pszPath) {
      c->nErrCode = BriselConnectionNotValid;
      return 0;
    }
    if (!ready_to_send(*c)) return 0;
  }
  QFile file(QString::fromLocal8Bit(pszPath));
  QByteArray bytes;
  const bool opened = file.open(QIODevice::ReadOnly);
  if (opened) {
    bytes = file.readAll();
    file.close();
  }
  if (bytes.startsWith("\xEF\xBB\xBF")) bytes.remove(0, 3);
  {
    ClientLock lock(c->mutex);
    if (!opened || bytes.isEmpty()) {
      c->nErrCode = BriselInputSettingFileFormatError;
      return 0;
    }
    begin_command(*c);
    c->nErrCode = BriselNoError;
  }
  return send_command(*c, wire::encode_file_frame(bytes));
}

BRISEL_API int viRead(char* pBuffer, int nCapacity) {
  BriselLocalClient* c = published_client();
  if (!c) return 0;
  ClientLock lock(c->mutex);
  if (!connection_valid(*c)) return 0;
  if (!pBuffer) {
    c->nErrCode = BriselInputNullPointer;
    return 0;
  }
  if (is_raw_data_type(*c) && c->nLastReplyType == int(wire::DATA_FRAME)) {
    if (c->baDataReply.isEmpty()) {
      c->nErrCode = BriselNoReturnData;
      return 0;
    }
    const int length = c->baDataReply.size();
    if (length > nCapacity) {
      c->nErrCode = BriselDataBufferTooSmall;
      return 0;
    }
    std::memcpy(pBuffer, c->baDataReply.constData(), static_cast<size_t>(length));
    c->baDataReply.clear();
    c->nLastReplyType = 0;
    return length;
  }
  if (c->lstTextReply.isEmpty()) {
    c->nErrCode = BriselNoReturnData;
    return 0;
  }
  const QByteArray utf8 = c->lstTextReply.first().toUtf8();
  const int length = utf8.size();
  if (length >= nCapacity) {
    c->nErrCode = BriselDataBufferTooSmall;
    return 0;
  }
  c->lstTextReply.removeFirst();
  if (is_raw_data_type(*c)) {
    std::memcpy(pBuffer, utf8.constData(), static_cast<size_t>(length));
    pBuffer[length] = '\0';
  } else {
    // A zero byte inside the text ends what the caller sees.
    const size_t visible = ::strnlen(utf8.constData(), static_cast<size_t>(length));
    std::memcpy(pBuffer, utf8.constData(), visible);
    pBuffer[visible] = '\0';
  }
  c->nLastReplyType = 0;
  return length;
}

BRISEL_API int viGetCommandResult(void) {
  BriselLocalClient* c = published_client();
  if (!c) return BriselDllNotReady;
  ClientLock lock(c->mutex);
  if (is_raw_data_type(*c) && c->nCommandResult == wire::RAW_DATA_REPLY_RESULT) return 1;
  return c->nCommandResult;
}

BRISEL_API int viErrCode(void) {
  BriselLocalClient* c = published_client();
  if (!c) return BriselDllNotReady;
  ClientLock lock(c->mutex);
  return c->nErrCode;
}

BRISEL_API int viCloseRM(void) {
  BriselLocalClient* c = published_client();
  if (!c) return 0;
  {
    ClientLock lock(c->mutex);
    if (!connection_valid(*c)) return 0;
  }
  c->close();
  return 1;
}

}  // extern "C"
