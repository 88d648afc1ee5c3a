// Frame layouts between the client library and the analyser application: encoders and parsers, pure code.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <optional>

#include "common/app_type_table.h"

namespace brisel::wire {

inline constexpr qint64 FRAME_MARKER = 96946217;
inline constexpr qint64 TEXT_FRAME = 15911;
inline constexpr qint64 FILE_FRAME = 96946218;
inline constexpr qint64 DATA_FRAME = 38039;
inline constexpr qint64 RESULT_FRAME = 62179694;

inline constexpr int HEADER_SIZE = 16;        // marker + type
inline constexpr int TEXT_HEADER_SIZE = 20;   // header + 32-bit length
inline constexpr int DATA_HEADER_SIZE = 24;   // header + 64-bit count (data and file frames)
inline constexpr int RESULT_FRAME_SIZE = 24;  // header + result + status
/// Frame sizes are 32-bit signed counts: a frame, header included, is at most this long.
inline constexpr qint64 MAX_FRAME_SIZE = 2147483647;
/// A little below the longest QByteArray that Qt can allocate (its block, header included, is
/// counted in an int): a frame within the protocol's limit may still be longer. Asked for more,
/// Qt passes the allocator an impossible size instead of failing by itself.
inline constexpr qint64 MAX_ARRAY_BYTES = MAX_FRAME_SIZE - 64;

/// The application type whose replies are raw data and whose commands wait inside the write.
inline constexpr int APP_TYPE_RAW_DATA = common::RAW_DATA_APP_TYPE_VALUE;
/// The result value that the raw-data type reports where others report 1.
inline constexpr int RAW_DATA_REPLY_RESULT = 129;

/// The name the application of `app_type` listens and keeps its presence segment under.
QString application_name(int app_type);

// --- What the library writes -------------------------------------------------------------

/// A data or file frame (`type`): the header, a 64-bit byte count, then the bytes as they are.
QByteArray encode_counted_frame(qint64 type, const QByteArray& bytes);
/// The first DATA_HEADER_SIZE bytes of such a frame, for a writer that puts the bytes behind.
QByteArray counted_frame_header(qint64 type, qint64 count);

/// A command as a text frame: QDataStream's QString (length in bytes, 0xFFFFFFFF when null).
QByteArray encode_text_frame(const QString& text);
/// A file's bytes as one command.
inline QByteArray encode_file_frame(const QByteArray& bytes) { return encode_counted_frame(FILE_FRAME, bytes); }

// --- What the application writes ---------------------------------------------------------

/// How a text reply's length field counts its text.
enum class TextLength {
  CodeUnits,  ///< UTF-16 code units: what the library expects
  Bytes,      ///< bytes, as the library writes commands: the reader must look ahead for a result frame
};

/// A text reply; a null string gets length -1 and no text.
QByteArray encode_text_reply(const QString& text, TextLength counted_in = TextLength::CodeUnits);
inline QByteArray encode_data_frame(const QByteArray& bytes) { return encode_counted_frame(DATA_FRAME, bytes); }
QByteArray encode_result_frame(qint32 result, qint32 status);

// --- The library's receive side ----------------------------------------------------------

/// The reply state the receive parser updates; refers to the owner's members.
struct ReplyState {
  QList<QString>& text_replies;
  QByteArray& data_reply;
  int& last_reply_type;
  int& command_result;
  int& err_code;
  int app_type;
  /// How far the look-ahead for a result frame inside the incomplete text reply at the front
  /// of the buffer has searched, so that the next call searches only the bytes added since.
  /// Kept by the owner of the buffer and set to 0 whenever it empties the buffer; without
  /// it, each call searches from the start of the text.
  qsizetype* text_searched_to = nullptr;
};

/// Consumes every complete reply frame at the front of `buffer` into `state`. Bytes that do
/// not start a frame are skipped; an incomplete frame is left in place for more bytes.
void parse_replies(QByteArray& buffer, const ReplyState& state);

// --- The application's receive side ------------------------------------------------------

struct Command {
  qint64 type = TEXT_FRAME;  ///< TEXT_FRAME or FILE_FRAME
  QString text;              ///< text frames; null when the length field was 0xFFFFFFFF
  QByteArray file_bytes;     ///< file frames
};

/// Takes the first complete command frame off the front of `buffer`, skipping bytes that do
/// not start a text or file frame. Returns nothing (leaving a partial frame in place) when no
/// complete frame is buffered.
std::optional<Command> take_command(QByteArray& buffer);

// --- Helpers shared by both sides --------------------------------------------------------

/// Big-endian reads at `offset`; the caller makes sure the bytes are there.
qint64 read_i64(const QByteArray& bytes, qsizetype offset);
qint32 read_i32(const QByteArray& bytes, qsizetype offset);

/// Where to look for a frame again after bytes that do not start one: the smallest offset
/// from `from` on with a whole header (marker and one of the four frame types), else the
/// start of the last HEADER_SIZE - 1 bytes, which may yet begin one. Skipping there in one
/// step comes to what dropping a byte at a time and looking again would, in linear time.
qsizetype next_frame_start(const QByteArray& buffer, qsizetype from);

}  // namespace brisel::wire
