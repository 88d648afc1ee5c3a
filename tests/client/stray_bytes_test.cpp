// Bytes that start no frame: both receive parsers skip them in one pass, and the reply parser
// comes to exactly what dropping one byte at a time and looking again comes to.
#include "client/wire_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

namespace wire = brisel::wire;

namespace {

QByteArray be64(qint64 value) {
  QByteArray out;
  for (int shift = 56; shift >= 0; shift -= 8) out.append(char((quint64(value) >> shift) & 0xFF));
  return out;
}

QByteArray be32(qint32 value) { return be64(value).right(4); }

QByteArray header(qint64 type) { return be64(wire::FRAME_MARKER) + be64(type); }

struct Replies {
  QList<QString> texts;
  QByteArray data;
  int last_type = 0;
  int result = 3;
  int err = 0;
  /// Whether the parser may remember how far it looked into an incomplete text reply.
  bool remember = false;
  qsizetype searched = 0;
  wire::ReplyState state() { return {texts, data, last_type, result, err, 0, remember ? &searched : nullptr}; }
};

// --- The rule as written, one resynchronisation at a time --------------------------------

bool known_type(qint64 type) {
  return type == wire::TEXT_FRAME || type == wire::DATA_FRAME || type == wire::RESULT_FRAME || type == wire::FILE_FRAME;
}

// The smallest p >= 1 with a whole header of any frame type at p, else 1.
qsizetype one_resync(const QByteArray& b) {
  for (qsizetype p = 1; p + wire::HEADER_SIZE <= b.size(); ++p) {
    if (wire::read_i64(b, p) == wire::FRAME_MARKER && known_type(wire::read_i64(b, p + 8))) return p;
  }
  return 1;
}

// The size of the reply frame at the front: 0 while more bytes are needed, -1 when its
// length field cannot belong to a frame.
qint64 front_frame_size(const QByteArray& b) {
  const qint64 type = wire::read_i64(b, 8);
  qint64 size = wire::RESULT_FRAME_SIZE;
  if (type == wire::TEXT_FRAME) {
    if (b.size() < wire::TEXT_HEADER_SIZE) return 0;
    const qint64 length = wire::read_i32(b, 16);
    const qint64 end = wire::TEXT_HEADER_SIZE + 2 * length;
    if (length < -1 || end > 0x7FFFFFFF) return -1;
    size = length == -1 ? wire::TEXT_HEADER_SIZE : end;
    qint64 last_result = -1;
    for (qint64 q = wire::TEXT_HEADER_SIZE; length != -1 && q <= std::min<qint64>(end, b.size() - 24); ++q) {
      if (wire::read_i64(b, q) == wire::FRAME_MARKER && wire::read_i64(b, q + 8) == wire::RESULT_FRAME) {
        last_result = q;
      }
    }
    if (last_result >= 0 && last_result < end) size = last_result;
  } else if (type == wire::DATA_FRAME) {
    if (b.size() < wire::DATA_HEADER_SIZE) return 0;
    const qint64 count = wire::read_i64(b, 16);
    if (count < 0 || count > 0x7FFFFFFF - wire::DATA_HEADER_SIZE) return -1;
    size = wire::DATA_HEADER_SIZE + count;
  }
  return size > b.size() ? 0 : size;
}

void parse_byte_by_byte(QByteArray& b, Replies& r) {
  while (b.size() >= wire::HEADER_SIZE) {
    const qint64 type = wire::read_i64(b, 8);
    const bool reply_header = wire::read_i64(b, 0) == wire::FRAME_MARKER &&
                              (type == wire::TEXT_FRAME || type == wire::DATA_FRAME || type == wire::RESULT_FRAME);
    const qint64 size = reply_header ? front_frame_size(b) : -1;
    if (size == 0) return;
    if (size < 0) {
      b.remove(0, int(one_resync(b)));
      continue;
    }
    if (type == wire::TEXT_FRAME) {
      QString text;
      for (qint64 i = wire::TEXT_HEADER_SIZE; i + 1 < size; i += 2) {
        text += QChar(char16_t((uchar(b[int(i)]) << 8) | uchar(b[int(i + 1)])));
      }
      r.texts.append(text);
      r.last_type = int(wire::TEXT_FRAME);
      r.result = 1;
    } else if (type == wire::DATA_FRAME) {
      r.texts.append(QString::fromUtf8(b.mid(wire::DATA_HEADER_SIZE, int(size) - wire::DATA_HEADER_SIZE)));
      r.last_type = int(wire::DATA_FRAME);
      r.result = 1;
    } else {
      r.result = wire::read_i32(b, 16);
      r.err = wire::read_i32(b, 20);
    }
    b.remove(0, int(size));
  }
}

// --- Shapes of stray bytes ---------------------------------------------------------------

struct StrayCase {
  std::string name;
  QByteArray bytes;
};

void PrintTo(const StrayCase& c, std::ostream* os) { *os << c.name; }

QByteArray random_bytes(int count, unsigned seed) {
  std::mt19937 random(seed);
  QByteArray out;
  for (int i = 0; i < count; ++i) out.append(char(random()));
  return out;
}

QByteArray repeated(const QByteArray& piece, int times) {
  QByteArray out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

std::vector<StrayCase> stray_cases() {
  const QByteArray reply = wire::encode_text_reply("kept") + wire::encode_result_frame(1, 7);
  const QByteArray marker = be64(wire::FRAME_MARKER);
  const QByteArray filler(300, '\xA5');
  std::vector<StrayCase> cases = {
      {"none", reply},
      {"one byte", QByteArray(1, '\xA5') + reply},
      {"fifteen bytes", QByteArray(15, '\xA5') + reply},
      {"sixteen bytes", QByteArray(16, '\xA5') + reply},
      {"seventeen bytes", QByteArray(17, '\xA5') + reply},
      {"filler", filler + reply},
      {"zeros", QByteArray(300, '\0') + reply},
      {"markers without a type", repeated(marker, 40) + reply},
      {"markers with an unknown type", repeated(marker + be64(12345), 20) + reply},
      {"file frame headers back to back", repeated(header(wire::FILE_FRAME), 20) + reply},
      {"file frame with a payload", wire::encode_file_frame(filler) + reply},
      {"file frame whose payload holds a reply", wire::encode_file_frame(wire::encode_text_reply("inside")) + reply},
      {"data frame with a negative count and its payload", header(wire::DATA_FRAME) + be64(-300) + filler + reply},
      {"text header with an impossible length", header(wire::TEXT_FRAME) + be32(-7) + filler + reply},
      {"partial marker before the reply", marker.left(6) + reply},
      {"partial header at the end", filler + marker + be64(wire::RESULT_FRAME).left(5)},
      {"filler alone", filler},
      {"byte-counted text after filler",
       filler + wire::encode_text_reply("HELLO", wire::TextLength::Bytes) + wire::encode_result_frame(1, 0)},
      // The last result header inside the counted length ends the text, wherever the chunks
      // happen to split it.
      {"result headers inside a byte-counted text",
       header(wire::TEXT_FRAME) + be32(400) + filler.left(50) + wire::encode_result_frame(7, 7) + filler.left(90) +
           wire::encode_result_frame(8, 8) + filler.left(30) + wire::encode_result_frame(1, 0)},
      {"two byte-counted texts",
       wire::encode_text_reply(QString(120, 'x'), wire::TextLength::Bytes) + wire::encode_result_frame(1, 0) +
           wire::encode_text_reply(QString(70, 'y'), wire::TextLength::Bytes) + wire::encode_result_frame(1, 0)},
      {"random bytes", random_bytes(4096, 20261214) + reply},
      {"random bytes between replies", reply + random_bytes(777, 7) + reply + random_bytes(100, 8)},
  };
  // Random bytes sprinkled with the marker, known and unknown types: the hard cases.
  std::mt19937 random(42);
  const qint64 types[] = {wire::TEXT_FRAME, wire::DATA_FRAME, wire::RESULT_FRAME, wire::FILE_FRAME, 1};
  for (int round = 0; round < 12; ++round) {
    QByteArray bytes;
    for (int piece = 0; piece < 30; ++piece) {
      bytes += random_bytes(int(random() % 40), unsigned(random()));
      if (random() % 2) bytes += marker;
      if (random() % 2) bytes += be64(types[random() % 5]);
      if (random() % 3 == 0) bytes += be32(qint32(random() % 200) - 2);
    }
    cases.push_back({"marker soup " + std::to_string(round), bytes + reply});
  }
  return cases;
}

class StrayBytes : public testing::TestWithParam<StrayCase> {};

// Fed whole and in chunks of several sizes, the parser ends where the byte-by-byte rule ends:
// the same replies, result, status and bytes left over; also when it remembers how far it
// looked into a text reply between calls.
TEST_P(StrayBytes, ReplyParserComesToTheByteByByteOutcome) {
  const QByteArray& bytes = GetParam().bytes;
  for (const bool remember : {false, true})
    for (const int chunk : {int(bytes.size()), 1, 3, 16, 17, 100}) {
      SCOPED_TRACE(std::string(remember ? "remembering, " : "") + "chunks of " + std::to_string(chunk));
      Replies linear;
      linear.remember = remember;
      Replies expected;
      QByteArray linear_buffer;
      QByteArray expected_buffer;
      for (int at = 0; at < bytes.size(); at += chunk) {
        linear_buffer += bytes.mid(at, chunk);
        expected_buffer += bytes.mid(at, chunk);
        wire::parse_replies(linear_buffer, linear.state());
        parse_byte_by_byte(expected_buffer, expected);
        ASSERT_EQ(linear_buffer, expected_buffer) << "after " << at + chunk << " bytes";
      }
      EXPECT_EQ(linear.texts, expected.texts);
      EXPECT_EQ(linear.last_type, expected.last_type);
      EXPECT_EQ(linear.result, expected.result);
      EXPECT_EQ(linear.err, expected.err);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, StrayBytes, testing::ValuesIn(stray_cases()),
                         [](const testing::TestParamInfo<StrayCase>& info) {
                           std::string name;
                           for (char ch : info.param.name) name += std::isalnum(ch) ? ch : '_';
                           return name;
                         });

// A megabyte of stray bytes, as one buffer and as a stream of socket-sized pieces, costs one
// pass: the rule applied a byte at a time takes hours here.
TEST(StrayMegabyte, IsSkippedByBothParsers) {
  const QByteArray stray(1 << 20, '\xA5');
  const QByteArray reply = wire::encode_text_reply("kept") + wire::encode_result_frame(1, 0);
  for (const int chunk : {int(stray.size() + reply.size()), 65536}) {
    SCOPED_TRACE(chunk);
    const QByteArray bytes = stray + reply;
    Replies r;
    QByteArray buffer;
    for (int at = 0; at < bytes.size(); at += chunk) {
      buffer += bytes.mid(at, chunk);
      wire::parse_replies(buffer, r.state());
      EXPECT_LT(buffer.size(), wire::HEADER_SIZE);
    }
    EXPECT_EQ(r.texts, QList<QString>{"kept"});
    EXPECT_EQ(r.result, 1);
  }

  QByteArray commands = stray + wire::encode_text_frame("*IDN?");
  const auto command = wire::take_command(commands);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->text, "*IDN?");
  EXPECT_TRUE(commands.isEmpty());
}

// The application's side skips the same shapes to the command behind them.
TEST(StrayBytesBeforeACommand, AreSkippedToTheCommand) {
  const QByteArray filler(300, '\xA5');
  const QByteArray marker = be64(wire::FRAME_MARKER);
  const std::vector<std::pair<const char*, QByteArray>> shapes = {
      {"filler", filler},
      {"zeros", QByteArray(300, '\0')},
      {"reply frames", wire::encode_result_frame(0, 0) + wire::encode_data_frame("no")},
      {"markers with an unknown type", repeated(marker + be64(12345), 20)},
      {"file frame with an impossible count", header(wire::FILE_FRAME) + be64(-1) + filler},
      {"text frame with an impossible length", header(wire::TEXT_FRAME) + be32(0x7FFFFFF0) + filler},
  };
  for (const auto& [name, stray] : shapes) {
    for (const int chunk : {int(stray.size()) + 64, 1, 17}) {
      SCOPED_TRACE(std::string(name) + ", chunks of " + std::to_string(chunk));
      const QByteArray bytes = stray + wire::encode_text_frame("*STB?");
      QByteArray buffer;
      std::optional<wire::Command> command;
      for (int at = 0; at < bytes.size() && !command; at += chunk) {
        buffer += bytes.mid(at, chunk);
        command = wire::take_command(buffer);
        if (!command) {
          EXPECT_LT(buffer.size(), 2 * wire::DATA_HEADER_SIZE + chunk);
        }
      }
      ASSERT_TRUE(command);
      EXPECT_EQ(command->text, "*STB?");
    }
  }
}

}  // namespace
