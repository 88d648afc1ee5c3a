// Frame encoding and the two receive parsers (library side, application side).
#include "client/wire_protocol.h"

#include <QDataStream>
#include <QIODevice>

#include <cstdint>
#include <limits>

namespace brisel::wire {
namespace {

constexpr qint64 MAX_FRAME_SIZE = std::numeric_limits<qint32>::max();

bool is_known_type(qint64 type) {
    return type == TEXT_FRAME || type == DATA_FRAME || type == RESULT_FRAME || type == FILE_FRAME;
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

void drop_front(QByteArray& buffer, qsizetype count) { buffer.remove(0, int(count)); }

// The size of the text reply at the front of the buffer, or nothing when it needs more
// bytes; -1 when the length field cannot belong to a frame.
std::optional<qint64> text_reply_size(const QByteArray& buffer) {
    const qint64 length = read_i32(buffer, 16);
    if (length == -1) return TEXT_HEADER_SIZE;
    // A length below -1, or one that puts the end past the largest frame, is not a header.
    const qint64 end = TEXT_HEADER_SIZE + 2 * length;
    if (length < -1 || end > MAX_FRAME_SIZE) return -1;
    // The application may count the text in bytes, in which case it ends where the result
    // frame that follows it begins.
    const qint64 limit = std::min<qint64>(end, qint64(buffer.size()) - RESULT_FRAME_SIZE);
    static const QByteArray marker = QByteArray::fromHex("0000000005C74829");
    for (qint64 q = limit; q >= TEXT_HEADER_SIZE; --q) {
        q = buffer.lastIndexOf(marker, int(q)); // the last candidate at or before q
        if (q < TEXT_HEADER_SIZE) break;
        if (header_at(buffer, q, RESULT_FRAME)) return q;
    }
    return end;
}

} // namespace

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

qsizetype resync_offset(const QByteArray& buffer) {
    for (qsizetype p = 1; p + HEADER_SIZE <= buffer.size(); ++p) {
        if (read_i64(buffer, p) == FRAME_MARKER && is_known_type(read_i64(buffer, p + 8))) return p;
    }
    return 1;
}

QString application_name(int app_type) {
    switch (app_type) {
    case 1: return QStringLiteral("Corva_DMX");
    case 2: return QStringLiteral("Corva_GSL");
    case 3: return QStringLiteral("Corva_RJM");
    case 4: return QStringLiteral("Corva_QV70");
    case APP_TYPE_RAW_DATA: return QStringLiteral("Corva_HZ90");
    default: return QStringLiteral("Corva_KR40");
    }
}

QByteArray encode_text_frame(const QString& text) {
    QByteArray out;
    QDataStream stream(&out, QIODevice::WriteOnly);
    put_header(stream, TEXT_FRAME);
    stream << text;
    return out;
}

QByteArray encode_file_frame(const QByteArray& bytes) {
    QByteArray out;
    QDataStream stream(&out, QIODevice::WriteOnly);
    put_header(stream, FILE_FRAME);
    stream << qint64(bytes.size());
    stream.writeRawData(bytes.constData(), bytes.size());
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

QByteArray encode_data_frame(const QByteArray& bytes) {
    QByteArray out;
    QDataStream stream(&out, QIODevice::WriteOnly);
    put_header(stream, DATA_FRAME);
    stream << qint64(bytes.size());
    stream.writeRawData(bytes.constData(), bytes.size());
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
    while (buffer.size() >= HEADER_SIZE) {
        const qint64 marker = read_i64(buffer, 0);
        const qint64 type = read_i64(buffer, 8);
        if (marker != FRAME_MARKER || (type != TEXT_FRAME && type != DATA_FRAME && type != RESULT_FRAME)) {
            drop_front(buffer, resync_offset(buffer));
            continue;
        }

        qint64 size = RESULT_FRAME_SIZE;
        if (type == TEXT_FRAME) {
            if (buffer.size() < TEXT_HEADER_SIZE) return;
            const auto text_size = text_reply_size(buffer);
            if (!text_size) return;
            if (*text_size < 0) {
                drop_front(buffer, resync_offset(buffer));
                continue;
            }
            size = *text_size;
        } else if (type == DATA_FRAME) {
            if (buffer.size() < DATA_HEADER_SIZE) return;
            const qint64 count = read_i64(buffer, 16);
            // A negative or oversized count cannot be a frame; skipping it keeps the
            // connection usable instead of wedging every later reply behind it.
            if (count < 0 || count > MAX_FRAME_SIZE - DATA_HEADER_SIZE) {
                drop_front(buffer, resync_offset(buffer));
                continue;
            }
            size = DATA_HEADER_SIZE + count;
        }
        if (size > buffer.size()) return;

        if (type == TEXT_FRAME) {
            const qint64 units = size > TEXT_HEADER_SIZE ? (size - TEXT_HEADER_SIZE) / 2 : 0;
            state.text_replies.append(decode_utf16_be(buffer, TEXT_HEADER_SIZE, units));
            state.last_reply_type = int(TEXT_FRAME);
            state.command_result = 1;
        } else if (type == DATA_FRAME) {
            const QByteArray bytes = buffer.mid(DATA_HEADER_SIZE, int(size - DATA_HEADER_SIZE));
            if (state.app_type == APP_TYPE_RAW_DATA) {
                state.data_reply = bytes;
            } else {
                state.text_replies.append(QString::fromUtf8(bytes));
            }
            state.last_reply_type = int(DATA_FRAME);
            state.command_result = 1;
        } else {
            const qint32 result = read_i32(buffer, 16);
            const qint32 status = read_i32(buffer, 20);
            if (state.app_type != APP_TYPE_RAW_DATA) {
                state.command_result = result;
            } else if (state.data_reply.isEmpty() || state.last_reply_type == int(DATA_FRAME)) {
                state.command_result = result == RAW_DATA_REPLY_RESULT ? 1 : result;
            }
            state.err_code = status;
        }
        drop_front(buffer, size);
    }
}

std::optional<Command> take_command(QByteArray& buffer) {
    while (buffer.size() >= HEADER_SIZE) {
        const qint64 marker = read_i64(buffer, 0);
        const qint64 type = read_i64(buffer, 8);
        if (marker != FRAME_MARKER || (type != TEXT_FRAME && type != FILE_FRAME)) {
            drop_front(buffer, resync_offset(buffer));
            continue;
        }
        if (type == TEXT_FRAME) {
            if (buffer.size() < TEXT_HEADER_SIZE) return std::nullopt;
            const quint32 length = quint32(read_i32(buffer, 16));
            Command command;
            if (length == 0xFFFFFFFFu) {
                drop_front(buffer, TEXT_HEADER_SIZE);
                return command;
            }
            if (qint64(length) > MAX_FRAME_SIZE - TEXT_HEADER_SIZE) {
                drop_front(buffer, resync_offset(buffer));
                continue;
            }
            const qint64 size = TEXT_HEADER_SIZE + qint64(length);
            if (size > buffer.size()) return std::nullopt;
            command.text = decode_utf16_be(buffer, TEXT_HEADER_SIZE, length / 2);
            if (command.text.isNull()) command.text = QString(""); // present but empty
            drop_front(buffer, size);
            return command;
        }
        if (buffer.size() < DATA_HEADER_SIZE) return std::nullopt;
        const qint64 count = read_i64(buffer, 16);
        if (count < 0 || count > MAX_FRAME_SIZE - DATA_HEADER_SIZE) {
            drop_front(buffer, resync_offset(buffer));
            continue;
        }
        if (DATA_HEADER_SIZE + count > buffer.size()) return std::nullopt;
        Command command;
        command.type = FILE_FRAME;
        command.file_bytes = buffer.mid(DATA_HEADER_SIZE, int(count));
        drop_front(buffer, DATA_HEADER_SIZE + count);
        return command;
    }
    return std::nullopt;
}

} // namespace brisel::wire
