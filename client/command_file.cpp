// A command file read straight into its file frame: a large file is held once, not twice.
#include "client/command_file.h"

#include "client/wire_protocol.h"

#include <algorithm>
#include <new>

namespace brisel::client {
namespace {

constexpr qint64 MAX_PAYLOAD = wire::MAX_FRAME_SIZE - wire::DATA_HEADER_SIZE;
constexpr qint64 CHUNK = 1 << 16;  // the first room for a file of unknown size
constexpr char BYTE_ORDER_MARK[] = "\xEF\xBB\xBF";

/// Reads until `n` bytes or the end; the count read, or -1 on an error.
qint64 read_fully(InputFile& file, char* into, qint64 n) {
  qint64 done = 0;
  while (done < n) {
    const qint64 got = file.read(into + done, n - done);
    if (got < 0) return -1;
    if (got == 0) break;
    done += got;
  }
  return done;
}

}  // namespace

std::expected<QByteArray, CommandFileError> read_command_file(const char* path) {
  InputFile file(path);
  if (!file.is_open()) return std::unexpected(CommandFileError::CannotRead);
  char head[3];
  const qint64 head_size = read_fully(file, head, 3);
  if (head_size < 0) return std::unexpected(CommandFileError::CannotRead);
  const bool marked = head_size == 3 && std::equal(head, head + 3, BYTE_ORDER_MARK);
  const qint64 kept_head = marked ? 0 : head_size;
  // A size known up front is checked before anything is allocated; a file that grows while it
  // is read, or whose size is not known, is checked as it arrives.
  const qint64 known = file.size();
  const qint64 expected = known >= 0 ? std::max<qint64>(known - (marked ? 3 : 0), kept_head) : -1;
  if (expected > MAX_PAYLOAD) return std::unexpected(CommandFileError::TooLarge);
  if (wire::DATA_HEADER_SIZE + expected > wire::MAX_ARRAY_BYTES) return std::unexpected(CommandFileError::OutOfMemory);

  QByteArray frame;
  try {
    frame.reserve(int(wire::DATA_HEADER_SIZE + (expected >= 0 ? expected : CHUNK)));
    frame.resize(wire::DATA_HEADER_SIZE);
    frame.append(head, int(kept_head));
    while (true) {
      const qint64 payload = frame.size() - wire::DATA_HEADER_SIZE;
      const qint64 room = std::min<qint64>(frame.capacity() - frame.size(), MAX_PAYLOAD - payload);
      if (room <= 0) {
        // The reserved room is full: a small read tells the end of the file from more bytes
        // without growing a buffer that may already be the file's whole size.
        char probe[4096];
        const qint64 got = file.read(probe, qint64(sizeof probe));
        if (got < 0) return std::unexpected(CommandFileError::CannotRead);
        if (got == 0) break;
        if (payload + got > MAX_PAYLOAD) return std::unexpected(CommandFileError::TooLarge);
        if (frame.size() + got > wire::MAX_ARRAY_BYTES) return std::unexpected(CommandFileError::OutOfMemory);
        frame.append(probe, int(got));  // grows the room geometrically
        continue;
      }
      const int at = frame.size();
      frame.resize(int(at + room));
      const qint64 got = file.read(frame.data() + at, room);
      if (got < 0) return std::unexpected(CommandFileError::CannotRead);
      frame.resize(int(at + got));
      if (got == 0) break;
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(CommandFileError::OutOfMemory);
  }
  const qint64 payload = frame.size() - wire::DATA_HEADER_SIZE;
  if (payload == 0) return std::unexpected(CommandFileError::Empty);
  const QByteArray header = wire::counted_frame_header(wire::FILE_FRAME, payload);
  std::copy(header.begin(), header.end(), frame.begin());
  return frame;
}

}  // namespace brisel::client
