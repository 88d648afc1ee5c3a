// Frame encoding and the two receive parsers (library side, application side).
#include "client/wire_protocol.h"

#include "brisel/brisel.h"

#include <QDataStream>
#include <QIODevice>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>

namespace brisel::wire {
namespace {

static_assert(MAX_FRAME_SIZE == std::numeric_limits<qint32>::max());

bool is_known_type(qint64 type) {
  return type == TEXT_FRAME || type == DATA_FRAME || type == RESULT_FRAME || type == FILE_FRAME;
}

bool is_reply_type(qint64 type) { return type == TEXT_FRAME || type == DATA_FRAME || type == RESULT_FRAME; }

bool is_command_type(qint64 type) { return type == TEXT_FRAME || type == FILE_FRAME; }

const QByteArray& marker_bytes() {
  static const QByteArray marker = QByteArray::fromHex("0000000005C74829");
  return marker;
}

bool header_at(const QByteArray& buffer, qsizetype offset, qint64 type) {
  return offset + HEADER_SIZE <= buffer.size() && read_i64(buffer, offset) == FRAME_MARKER &&
         read_i64(buffer, offset + 8) == type;
}

// Every frame starts with the marker and its type, in QDataStream's default big-endian order.
void put_header(QDataStream& stream, qint64 type) {
  stream.setVersion(QDataStream::Qt_5_4);
  stream << qint64(FRAME_MARKER) << type;
}

// UTF-16 code units, high byte first.
QString decode_utf16_be(const QByteArray& bytes, qsizetype offset, qsizetype units) {
  QString text(int(units), Qt::Uninitialized);
  const auto* raw = reinterpret_cast<const unsigned char*>(bytes.constData()) + offset;
  for (qsizetype i = 0; i < units; ++i) {
    text[int(i)] = QChar(char16_t((raw[2 * i] << 8) | raw[2 * i + 1]));
  }
  return text;
}

// The size of the text reply that starts at `start`, or -1 when its length field cannot
// belong to a frame. Offsets up to `searched` (from the frame's start) are known to hold no
// result frame; `searched` is moved to where this search ended.
qint64 text_reply_size(const QByteArray& buffer, qsizetype start, qsizetype& searched) {
  const qint64 length = read_i32(buffer, start + 16);
  if (length == -1) return TEXT_HEADER_SIZE;
  // A length below -1, or one that puts the end past the largest frame, is not a header.
  const qint64 end = TEXT_HEADER_SIZE + 2 * length;
  if (length < -1 || end > MAX_FRAME_SIZE) return -1;
  // The application may count the text in bytes, in which case it ends where the result
  // frame that follows it begins.
  // The last one counts, and once one is found the frame is complete; so an incomplete frame
  // has none up to where the last search ended, and only the bytes added since are searched.
  const qint64 limit = std::min<qint64>(end, qint64(buffer.size() - start) - RESULT_FRAME_SIZE);
  // The search runs forward from there: a backward search would not stop at that point.
  qint64 last = -1;
  for (qint64 q = std::max<qint64>(TEXT_HEADER_SIZE, searched + 1); q <= limit; ++q) {
    q = buffer.indexOf(marker_bytes(), int(start + q));
    if (q < 0 || q - start > limit) break;
    q -= start;
    if (header_at(buffer, start + q, RESULT_FRAME)) last = q;
  }
  if (last >= 0) return last;
  searched = std::max<qint64>(searched, limit);
  return end;
}

// The byte count of the data or file frame at `start`, whose count field is buffered, or -1
// when it cannot belong to a frame: skipping a negative or oversized count keeps the connection
// usable instead of wedging every later frame behind it.
qint64 byte_count_at(const QByteArray& buffer, qsizetype start) {
  const qint64 count = read_i64(buffer, start + HEADER_SIZE);
  return count < 0 || count > MAX_FRAME_SIZE - DATA_HEADER_SIZE ? -1 : count;
}

}  // namespace

qint64 read_i64(const QByteArray& bytes, qsizetype offset) {
  const auto* raw = reinterpret_cast<const unsigned char*>(bytes.constData()) + offset;
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | raw[i];
  return qint64(value);
}

qint32 read_i32(const QByteArray& bytes, qsizetype offset) {
  const auto* raw = reinterpret_cast<const unsigned char*>(bytes.constData()) + offset;
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | raw[i];
  return qint32(value);
}

qsizetype next_frame_start(const QByteArray& buffer, qsizetype from) {
  const qsizetype last_header_start = buffer.size() - HEADER_SIZE;
  for (qsizetype p = from; p <= last_header_start; ++p) {
    p = buffer.indexOf(marker_bytes(), int(p));
    if (p < 0 || p > last_header_start) break;
    if (is_known_type(read_i64(buffer, p + 8))) return p;
  }
  // No whole header: only the last bytes may still begin one, once more bytes arrive.
  return std::max<qsizetype>(from, buffer.size() - (HEADER_SIZE - 1));
}

QString application_name(int app_type) {
  // Made once and kept for the life of the process: a copy handed to the worker thread then
  // never frees its text there, inside Qt, where the race checker cannot see the reference
  // count that orders the free after this thread's last use.
  static const std::array<QString, common::APP_TYPES.size()> names = [] {
    std::array<QString, common::APP_TYPES.size()> out;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const std::string_view name = common::APP_TYPES[i].server_name;
      out[i] = QString::fromLatin1(name.data(), int(name.size()));
    }
    return out;
  }();
  // A value that no type has is looked for under the default type's name.
  const common::AppTypeRow* row = common::find_app_type_by_value(app_type);
  return names[std::size_t((row ? row : &common::DEFAULT_APP_TYPE) - common::APP_TYPES.data())];
}

QByteArray encode_text_frame(const QString& text) {
  QByteArray out;
  QDataStream stream(&out, QIODevice::WriteOnly);
  put_header(stream, TEXT_FRAME);
  stream << text;
  return out;
}

QByteArray encode_text_reply(const QString& text, TextLength counted_in) {
  QByteArray out;
  QDataStream stream(&out, QIODevice::WriteOnly);
  put_header(stream, TEXT_FRAME);
  if (text.isNull()) {
    stream << qint32(-1);
    return out;
  }
  const qint32 units = qint32(text.size());
  stream << (counted_in == TextLength::Bytes ? 2 * units : units);
  for (QChar unit : text) stream << quint16(unit.unicode());
  return out;
}

QByteArray encode_counted_frame(qint64 type, const QByteArray& bytes) {
  QByteArray out;
  QDataStream stream(&out, QIODevice::WriteOnly);
  put_header(stream, type);
  stream << qint64(bytes.size());
  stream.writeRawData(bytes.constData(), bytes.size());
  return out;
}

QByteArray counted_frame_header(qint64 type, qint64 count) {
  QByteArray out;
  QDataStream stream(&out, QIODevice::WriteOnly);
  put_header(stream, type);
  stream << count;
  return out;
}

QByteArray encode_result_frame(qint32 result, qint32 status) {
  QByteArray out;
  QDataStream stream(&out, QIODevice::WriteOnly);
  put_header(stream, RESULT_FRAME);
  stream << result << status;
  return out;
}

void parse_replies(QByteArray& buffer, const ReplyState& state) {
  // Frames are taken at a moving start and the consumed bytes dropped once at the end, so
  // neither skipping nor taking many frames moves the rest of the buffer more than once.
  qsizetype start = 0;
  // What an earlier call searched belongs to the frame at the front only.
  qsizetype searched = state.text_searched_to ? *state.text_searched_to : 0;
  if (searched > buffer.size()) searched = 0;
  const auto moved_on = [&searched] { searched = 0; };
  while (buffer.size() - start >= HEADER_SIZE) {
    const qsizetype available = buffer.size() - start;
    const qint64 type = read_i64(buffer, start + 8);
    if (read_i64(buffer, start) != FRAME_MARKER || !is_reply_type(type)) {
      start = next_frame_start(buffer, start + 1);
      moved_on();
      continue;
    }

    qint64 size = RESULT_FRAME_SIZE;
    if (type == TEXT_FRAME) {
      if (available < TEXT_HEADER_SIZE) break;
      size = text_reply_size(buffer, start, searched);
      if (size < 0) {
        start = next_frame_start(buffer, start + 1);
        moved_on();
        continue;
      }
    } else if (type == DATA_FRAME) {
      if (available < DATA_HEADER_SIZE) break;
      const qint64 count = byte_count_at(buffer, start);
      if (count < 0) {
        start = next_frame_start(buffer, start + 1);
        moved_on();
        continue;
      }
      size = DATA_HEADER_SIZE + count;
    }
    if (size > available) break;
    moved_on();

    if (type == TEXT_FRAME) {
      const qint64 units = size > TEXT_HEADER_SIZE ? (size - TEXT_HEADER_SIZE) / 2 : 0;
      state.text_replies.append(decode_utf16_be(buffer, start + TEXT_HEADER_SIZE, units));
      state.last_reply_type = int(TEXT_FRAME);
      state.command_result = BriselCommandReply;
    } else if (type == DATA_FRAME) {
      const QByteArray bytes = buffer.mid(int(start + DATA_HEADER_SIZE), int(size - DATA_HEADER_SIZE));
      if (state.app_type == APP_TYPE_RAW_DATA) {
        state.data_reply = bytes;
      } else {
        state.text_replies.append(QString::fromUtf8(bytes));
      }
      state.last_reply_type = int(DATA_FRAME);
      state.command_result = BriselCommandReply;
    } else {
      const qint32 result = read_i32(buffer, start + 16);
      const qint32 status = read_i32(buffer, start + 20);
      if (state.app_type != APP_TYPE_RAW_DATA) {
        state.command_result = result;
      } else if (state.data_reply.isEmpty() || state.last_reply_type == int(DATA_FRAME)) {
        state.command_result = result == RAW_DATA_REPLY_RESULT ? BriselCommandReply : result;
      }
      state.err_code = status;
    }
    start += size;
  }
  buffer.remove(0, int(start));
  if (state.text_searched_to) *state.text_searched_to = searched;
}

std::optional<Command> take_command(QByteArray& buffer) {
  qsizetype start = 0;
  // Skipped bytes go in one step too, whether or not a command follows them.
  const auto take = [&buffer, &start](qint64 size, Command command) {
    buffer.remove(0, int(start + size));
    return std::optional<Command>(std::move(command));
  };
  while (buffer.size() - start >= HEADER_SIZE) {
    const qsizetype available = buffer.size() - start;
    const qint64 type = read_i64(buffer, start + 8);
    if (read_i64(buffer, start) != FRAME_MARKER || !is_command_type(type)) {
      start = next_frame_start(buffer, start + 1);
      continue;
    }
    if (type == TEXT_FRAME) {
      if (available < TEXT_HEADER_SIZE) break;
      const quint32 length = quint32(read_i32(buffer, start + 16));
      if (length == 0xFFFFFFFFu) return take(TEXT_HEADER_SIZE, Command{});
      if (qint64(length) > MAX_FRAME_SIZE - TEXT_HEADER_SIZE) {
        start = next_frame_start(buffer, start + 1);
        continue;
      }
      const qint64 size = TEXT_HEADER_SIZE + qint64(length);
      if (size > available) break;
      Command command;
      command.text = decode_utf16_be(buffer, start + TEXT_HEADER_SIZE, length / 2);
      if (command.text.isNull()) command.text = QString("");  // present but empty
      return take(size, std::move(command));
    }
    if (available < DATA_HEADER_SIZE) break;
    const qint64 count = byte_count_at(buffer, start);
    if (count < 0) {
      start = next_frame_start(buffer, start + 1);
      continue;
    }
    if (DATA_HEADER_SIZE + count > available) break;
    Command command;
    command.type = FILE_FRAME;
    command.file_bytes = buffer.mid(int(start + DATA_HEADER_SIZE), int(count));
    return take(DATA_HEADER_SIZE + count, std::move(command));
  }
  buffer.remove(0, int(start));
  return std::nullopt;
}

}  // namespace brisel::wire
