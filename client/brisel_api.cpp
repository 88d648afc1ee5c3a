// The eight exported functions of libBrisel64. The load and unload hooks are in
// load_hooks_posix.cpp and load_hooks_windows.cpp.
#include "brisel/brisel.h"

#include "client/brisel_local_client.h"
#include "client/command_file.h"
#include "client/wire_protocol.h"
#include "client/worker.h"
#include "common/app_type_table.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSharedMemory>
#include "client/client_lock.h"

#include <algorithm>
#include <cstring>
#include <expected>
#include <new>

namespace {

namespace wire = brisel::wire;
using brisel::client::ClientLock;
using brisel::client::ClientUse;
using brisel::client::CommandFileError;
using brisel::client::wait_on;

constexpr int MAX_APP_TYPE = brisel::common::MAX_APP_TYPE_VALUE;
constexpr int ANSWER_POLL_MS = 5;
// The raw-data type waits inside the write for its answer, but no longer than a send may
// take: a command that runs longer stays pending and the caller polls for it as for every
// other type, so a caller's own time limit holds to within the library's send limits.
constexpr int ANSWER_WAIT_LIMIT_MS = BriselLocalClient::SEND_LIMIT_MS;

// A command longer than one frame may carry. The public header lists only the codes that the
// library stored before; this one is from the application's own table.
constexpr int STATUS_INPUT_PARAMETER_INVALID = 1015;
// The most UTF-16 code units a text frame can hold.
constexpr qint64 MAX_TEXT_UNITS = (wire::MAX_FRAME_SIZE - wire::TEXT_HEADER_SIZE) / 2;
// The most code units this library can hold in one frame; reading UTF-8 starts with room for
// one code unit per byte, so the command's byte count must not pass it either.
constexpr qint64 MAX_HELD_UNITS = (wire::MAX_ARRAY_BYTES - wire::TEXT_HEADER_SIZE) / 2;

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
  if (!c.bConnected || c.bWithdrawn) return true;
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

/// The fewest UTF-16 code units that reading `n` bytes as UTF-8 can give: one for every byte
/// that does not continue a sequence.
qint64 fewest_code_units(const char* bytes, size_t n) {
  qint64 units = 0;
  for (size_t i = 0; i < n; ++i) units += (static_cast<unsigned char>(bytes[i]) & 0xC0) != 0x80;
  return units;
}

/// The text frame for `command` (null gives the null string), or the status that refuses it.
/// A text too long for a frame is refused before anything is allocated for it; one that fits a
/// frame but not the memory this library can hold or get is an UnknownError.
std::expected<QByteArray, int> command_frame(const char* command) {
  try {
    if (!command) return wire::encode_text_frame(QString());
    const size_t n = std::strlen(command);
    if (n > size_t(MAX_TEXT_UNITS) && fewest_code_units(command, n) > MAX_TEXT_UNITS) {
      return std::unexpected(STATUS_INPUT_PARAMETER_INVALID);
    }
    if (n > size_t(MAX_HELD_UNITS)) return std::unexpected(BriselUnknownError);
    const QString text = QString::fromUtf8(command, int(n));
    return wire::encode_text_frame(text);
  } catch (const std::bad_alloc&) {
    return std::unexpected(BriselUnknownError);
  }
}

/// The status that a command file's refusal leaves.
int file_refusal_status(CommandFileError error) {
  return error == CommandFileError::OutOfMemory ? BriselUnknownError : BriselInputSettingFileFormatError;
}

/// Runs the body of an export that has its client. Nothing may be thrown across the C
/// interface; only an allocation can fail so here, and it leaves UnknownError.
template <class Body>
int guarded(BriselLocalClient& c, int failed, Body body) noexcept {
  try {
    return body();
  } catch (...) {
    ClientLock lock(c.mutex);
    c.nErrCode = BriselUnknownError;
    return failed;
  }
}

/// Sends one command frame and, for type 101, waits for the answer. `mutex` is not held.
int send_command(BriselLocalClient& c, const QByteArray& frame) {
  bool sent = false;
  try {
    sent = c.send(frame);
  } catch (const std::bad_alloc&) {
    ClientLock lock(c.mutex);
    c.nErrCode = BriselUnknownError;
  }
  if (!sent) {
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

// Each export holds its client through a ClientUse for as long as it may touch it.

BRISEL_API int viSelectAppType(int nAppType) {
  const ClientUse use;
  BriselLocalClient* c = use.get();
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
  const ClientUse use;
  BriselLocalClient* c = use.get();
  if (!c) return 0;
  return guarded(*c, 0, [c] {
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
  });
}

BRISEL_API int viWrite(const char* pszCommand) {
  const ClientUse use;
  BriselLocalClient* c = use.get();
  if (!c) return 0;
  {
    ClientLock lock(c->mutex);
    if (!ready_to_send(*c)) return 0;
  }
  // Built outside the mutex, before the command is taken on: a large command takes a while.
  const std::expected<QByteArray, int> frame = command_frame(pszCommand);
  return guarded(*c, 0, [c, &frame] {
    ClientLock lock(c->mutex);
    if (!frame) {
      c->nErrCode = frame.error();
      return 0;
    }
    // Another caller may have started a command meanwhile.
    if (!ready_to_send(*c)) return 0;
    begin_command(*c);
    lock.unlock();
    return send_command(*c, *frame);
  });
}

BRISEL_API int viWriteFromFile(const char* pszPath) {
  {
    const ClientUse use;
    BriselLocalClient* c = use.get();
    if (!c) return 0;
    ClientLock lock(c->mutex);
    // A missing path is refused as a connection that is not valid, before anything else.
    if (!pszPath) {
      c->nErrCode = BriselConnectionNotValid;
      return 0;
    }
    if (!ready_to_send(*c)) return 0;
  }
  // The file is read without holding the client, so a worker that ends meanwhile need not
  // wait for a slow or endless file.
  std::expected<QByteArray, CommandFileError> frame;
  try {
    frame = brisel::client::read_command_file(pszPath);
  } catch (const std::bad_alloc&) {
    frame = std::unexpected(CommandFileError::OutOfMemory);
  }
  const ClientUse use;
  BriselLocalClient* c = use.get();
  if (!c) return 0;
  return guarded(*c, 0, [c, &frame] {
    ClientLock lock(c->mutex);
    if (!frame) {
      c->nErrCode = file_refusal_status(frame.error());
      return 0;
    }
    // Another caller may have started a command while the file was read.
    if (!ready_to_send(*c)) return 0;
    begin_command(*c);
    c->nErrCode = BriselNoError;
    lock.unlock();
    return send_command(*c, *frame);
  });
}

BRISEL_API int viRead(char* pBuffer, int nCapacity) {
  const ClientUse use;
  BriselLocalClient* c = use.get();
  if (!c) return 0;
  return guarded(*c, 0, [c, pBuffer, nCapacity] {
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
  });
}

BRISEL_API int viGetCommandResult(void) {
  const ClientUse use;
  BriselLocalClient* c = use.get();
  if (!c) return BriselDllNotReady;
  ClientLock lock(c->mutex);
  if (is_raw_data_type(*c) && c->nCommandResult == wire::RAW_DATA_REPLY_RESULT) return 1;
  return c->nCommandResult;
}

BRISEL_API int viErrCode(void) {
  const ClientUse use;
  BriselLocalClient* c = use.get();
  if (!c) return BriselDllNotReady;
  ClientLock lock(c->mutex);
  return c->nErrCode;
}

BRISEL_API int viCloseRM(void) {
  const ClientUse use;
  BriselLocalClient* c = use.get();
  if (!c) return 0;
  {
    ClientLock lock(c->mutex);
    if (!connection_valid(*c)) return 0;
  }
  c->close();
  return 1;
}

}  // extern "C"
