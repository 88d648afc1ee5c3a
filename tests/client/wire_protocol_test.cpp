// Byte-level tests of the frame encoders and of both receive parsers.
#include "client/wire_protocol.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

namespace wire = brisel::wire;

namespace {

// These tests hold the frame encoders and the two receive parsers to exact bytes. The helpers
// spell out the marker, the type and the counts by hand in big-endian order, so expected frames
// are not built by the encoders under test. Reply cases are rows of a table, run once as a whole
// buffer and once split at each byte; both parsers consume from the front of the caller's buffer,
// so what remains in it is part of the result. Separate tests cover byte-counted text, random
// headers and the command parser, which yields one frame per call.
QByteArray hex(const char* digits) { return QByteArray::fromHex(digits); }

// Builds the 16 bytes that start a frame, eight of marker and eight of type. With a marker other
// than FRAME_MARKER, the value itself is not written: eight 0x11 bytes stand in its place.
QByteArray header(qint64 marker, qint64 type) {
  QByteArray out = hex("0000000005C74829");
  if (marker != wire::FRAME_MARKER) out = QByteArray(8, char(0x11));
  for (int shift = 56; shift >= 0; shift -= 8) out.append(char((type >> shift) & 0xFF));
  return out;
}

// The cast to unsigned makes a negative count come out in two's complement, so be32(-1) gives FF
// FF FF FF and be32(-2) gives FF FF FF FE.
QByteArray be32(qint32 value) {
  QByteArray out;
  for (int shift = 24; shift >= 0; shift -= 8) out.append(char((quint32(value) >> shift) & 0xFF));
  return out;
}

QByteArray be64(qint64 value) {
  QByteArray out;
  for (int shift = 56; shift >= 0; shift -= 8) out.append(char((quint64(value) >> shift) & 0xFF));
  return out;
}

// Owns the values that the parser updates, as the client object does.
struct Replies {
  QList<QString> texts;
  QByteArray data;
  int last_type = 0;
  // Starts at 3 so that a case in which no frame was consumed can be told from one that stored 0
  // or 1.
  int result = 3;
  int err = 0;
  int app_type = 0;
  // The initializers follow the member order of ReplyState. The parser's updates have to reach
  // this object, because the tests read the outcome from here and not from the state they passed.
  wire::ReplyState state() { return {texts, data, last_type, result, err, app_type}; }
};

// A command counts its text in bytes: five UTF-16 units make the length 0x0A, and 8 + 8 + 4 + 10
// gives 30.
TEST(WireEncode, IdnCommandIsExactlyThirtyBytes) {
  EXPECT_EQ(wire::encode_text_frame(QStringLiteral("*IDN?")).toHex(), QByteArray("0000000005c74829"
                                                                                 "0000000000003e27"
                                                                                 "0000000a"
                                                                                 "002a00490044004e003f"));
}

// A null string is sent as length -1 with no body, 20 bytes in total, which keeps it distinct from
// an empty string with length 0.
TEST(WireEncode, NullCommandHasAllOnesLength) {
  EXPECT_EQ(wire::encode_text_frame(QString()), header(wire::FRAME_MARKER, wire::TEXT_FRAME) + hex("FFFFFFFF"));
}

TEST(WireEncode, ResultFrameIsExactlyTwentyFourBytes) {
  EXPECT_EQ(wire::encode_result_frame(0, 0).toHex(), QByteArray("0000000005c74829"
                                                                "0000000003b4c96e"
                                                                "00000000"
                                                                "00000000"));
}

TEST(WireEncode, FileAndDataFramesCarryA64BitCount) {
  EXPECT_EQ(wire::encode_file_frame("ab"), header(wire::FRAME_MARKER, wire::FILE_FRAME) + be64(2) + "ab");
  EXPECT_EQ(wire::encode_data_frame("xyz"), header(wire::FRAME_MARKER, wire::DATA_FRAME) + be64(3) + "xyz");
}

// The same four body bytes are announced as 2 (code units) or as 4 (bytes). Nothing else in the
// frame tells the two forms apart, which is why the reply parser has to look ahead.
TEST(WireEncode, TextReplyCountsCodeUnitsOrBytes) {
  const QByteArray body = hex("004f004b");
  EXPECT_EQ(wire::encode_text_reply("OK"), header(wire::FRAME_MARKER, wire::TEXT_FRAME) + be32(2) + body);
  EXPECT_EQ(wire::encode_text_reply("OK", wire::TextLength::Bytes),
            header(wire::FRAME_MARKER, wire::TEXT_FRAME) + be32(4) + body);
  EXPECT_EQ(wire::encode_text_reply(QString()), header(wire::FRAME_MARKER, wire::TEXT_FRAME) + be32(-1));
}

// One row of the reply table: the input and app_type, then the state expected after parsing. The
// name also steers the tests: a name containing "in bytes" is left out of the split test, and
// names must still differ once punctuation and spaces become underscores.
struct ReplyCase {
  const char* name;
  QByteArray bytes;
  int app_type;
  std::vector<QString> texts;
  QByteArray data;
  int last_type;
  int result;
  int err;
  int left_over;  // bytes that stay buffered
};

// GoogleTest finds this by argument-dependent lookup and prints the name for a failing parameter;
// otherwise it would dump the raw bytes of the struct.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

// clang-format off
std::vector<ReplyCase> reply_cases() {
    const QByteArray result_ok = wire::encode_result_frame(0, 0);
    const QByteArray text_header = header(wire::FRAME_MARKER, wire::TEXT_FRAME);
    const QByteArray garbage = hex("00112233445566778899");
    return {
        {"result frame alone", wire::encode_result_frame(0, 0), 0, {}, {}, 0, 0, 0, 0},
        {"result carries status", wire::encode_result_frame(2, 1011), 0, {}, {}, 0, 2, 1011, 0},
        {"text counted in code units", wire::encode_text_reply("ABC"), 0, {"ABC"}, {}, 15911, 1, 0, 0},
        {"text length -1 is empty", text_header + be32(-1), 0, {""}, {}, 15911, 1, 0, 0},
        {"text length 0 is empty", text_header + be32(0), 0, {""}, {}, 15911, 1, 0, 0},
        {"non-ascii text", wire::encode_text_reply(QString::fromUtf8("µ€")), 0, {QString::fromUtf8("µ€")}, {},
         15911, 1, 0, 0},
        {"empty data frame, type 0", wire::encode_data_frame({}), 0, {""}, {}, 38039, 1, 0, 0},
        {"empty data frame, type 101", wire::encode_data_frame({}), 101, {}, {}, 38039, 1, 0, 0},
        {"data frame is text for type 0", wire::encode_data_frame("r\xC3\xA9sum\xC3\xA9"), 0,
         {QString::fromUtf8("résumé")}, {}, 38039, 1, 0, 0},
        {"data frame is raw for type 101", wire::encode_data_frame(QByteArray("\0\1\2", 3)), 101, {},
         QByteArray("\0\1\2", 3), 38039, 1, 0, 0},
        {"type 101 reads 129 as 1", wire::encode_data_frame("x") + wire::encode_result_frame(129, 0), 101, {},
         "x", 38039, 1, 0, 0},
        {"type 0 keeps 129", wire::encode_result_frame(129, 0), 0, {}, {}, 0, 129, 0, 0},
        {"type 101 ignores result after text when data is queued",
         wire::encode_data_frame("x") + wire::encode_text_reply("T") + wire::encode_result_frame(5, 9), 101, {"T"},
         "x", 15911, 1, 9, 0},
        {"ten bytes of garbage before a frame", garbage + result_ok, 0, {}, {}, 0, 0, 0, 0},
        {"garbage alone shrinks to below a header", garbage + garbage, 0, {}, {}, 0, 3, 0, 15},
        {"incoming file frame header is skipped", wire::encode_file_frame("abc") + wire::encode_text_reply("Z"), 0,
         {"Z"}, {}, 15911, 1, 0, 0},
        {"data frame with negative length is skipped",
         header(wire::FRAME_MARKER, wire::DATA_FRAME) + be64(-5) + wire::encode_text_reply("ok"), 0, {"ok"}, {},
         15911, 1, 0, 0},
        {"data frame beyond the largest frame is skipped",
         header(wire::FRAME_MARKER, wire::DATA_FRAME) + be64(qint64(1) << 40) + result_ok, 0, {}, {}, 0, 0, 0, 0},
        {"text length below -1 is not a frame", text_header + be32(-2) + result_ok, 0, {}, {}, 0, 0, 0, 0},
        {"text length whose size overflows is not a frame", text_header + be32(0x40000000) + result_ok, 0, {}, {},
         0, 0, 0, 0},
        {"largest text length is not a frame", text_header + be32(0x7FFFFFFF) + result_ok, 0, {}, {}, 0, 0, 0, 0},
        {"huge negative text length is not a frame", text_header + be32(qint32(0x80000000)) + result_ok, 0, {}, {},
         0, 0, 0, 0},
        {"incomplete data frame waits", header(wire::FRAME_MARKER, wire::DATA_FRAME) + be64(10) + "abc", 0, {}, {},
         0, 3, 0, 27},
        {"two replies and a result", wire::encode_text_reply("a") + wire::encode_data_frame("b") + result_ok, 0,
         {"a", "b"}, {}, 38039, 0, 0, 0},
    };
}

// A text counted in bytes ends where the result frame begins, so where it ends depends on
// whether that frame has arrived: these are taken whole only (the pieces are in
// ReplyParserLookAhead).
std::vector<ReplyCase> byte_counted_reply_cases() {
    const QByteArray bytes_counted = wire::encode_text_reply("HELLO", wire::TextLength::Bytes);
    return {
        {"text counted in bytes then result", bytes_counted + wire::encode_result_frame(1, 7), 0, {"HELLO"}, {},
         15911, 1, 7, 0},
        {"text counted in bytes waits for more", bytes_counted, 0, {}, {}, 0, 3, 0, 30},
    };
}
// clang-format on

class ReplyParser : public testing::TestWithParam<ReplyCase> {};

void expect_outcome(const ReplyCase& c, const Replies& r, int left_over) {
  EXPECT_EQ(r.texts, QList<QString>(c.texts.begin(), c.texts.end())) << c.name;
  EXPECT_EQ(r.data, c.data) << c.name;
  EXPECT_EQ(r.last_type, c.last_type) << c.name;
  EXPECT_EQ(r.result, c.result) << c.name;
  EXPECT_EQ(r.err, c.err) << c.name;
  EXPECT_EQ(left_over, c.left_over) << c.name;
}

TEST_P(ReplyParser, WholeBuffer) {
  const ReplyCase& c = GetParam();
  Replies r;
  r.app_type = c.app_type;
  QByteArray buffer = c.bytes;
  wire::parse_replies(buffer, r.state());
  // The parser removes what it consumed, so the size of the buffer is now the count of bytes still
  // waiting.
  expect_outcome(c, r, buffer.size());
}

class ReplyParserInPieces : public testing::TestWithParam<ReplyCase> {};

// Arrival in two pieces at every byte boundary must not change the outcome.
TEST_P(ReplyParserInPieces, SplitAtEveryByte) {
  const ReplyCase& c = GetParam();
  for (int split = 0; split <= c.bytes.size(); ++split) {
    Replies r;
    r.app_type = c.app_type;
    QByteArray buffer = c.bytes.left(split);
    wire::parse_replies(buffer, r.state());
    buffer.append(c.bytes.mid(split));
    wire::parse_replies(buffer, r.state());
    SCOPED_TRACE(split);
    expect_outcome(c, r, buffer.size());
  }
}

std::string case_name(const testing::TestParamInfo<ReplyCase>& info) {
  std::string name;
  for (char ch : std::string(info.param.name)) name += std::isalnum(ch) ? ch : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplyParser, testing::ValuesIn(reply_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(ByteCounted, ReplyParser, testing::ValuesIn(byte_counted_reply_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Cases, ReplyParserInPieces, testing::ValuesIn(reply_cases()), case_name);

TEST(ReplyParserLookAhead, ByteCountedTextEndsAtTheResultFrame) {
  Replies r;
  const QByteArray text = wire::encode_text_reply("HELLO", wire::TextLength::Bytes);  // 30 bytes, claims 40
  QByteArray buffer = text;
  const QByteArray result = wire::encode_result_frame(0, 0);
  // Not consumed while fewer than 40 bytes are buffered and no complete result frame follows.
  for (int i = 0; i < 9; ++i) {
    buffer.append(result[i]);
    wire::parse_replies(buffer, r.state());
    ASSERT_TRUE(r.texts.isEmpty());
  }
  // The loop stopped at 39 bytes, one short of the claimed 40. The other fifteen come in one
  // piece, so the result frame is complete by the time the claimed length is reached.
  buffer.append(result.mid(9));
  wire::parse_replies(buffer, r.state());
  EXPECT_EQ(r.texts, QList<QString>{"HELLO"});
  EXPECT_EQ(r.result, 0);
  // 30 + 24 bytes were taken; had the claimed 40 been used, ten bytes of the result frame would
  // have gone into the text.
  EXPECT_TRUE(buffer.isEmpty());
}

// Headers with arbitrary lengths among random bytes: the parser must neither crash nor stop
// with garbage at the front; whatever stays buffered is a frame waiting for more bytes.
TEST(ReplyParserRobustness, ArbitraryHeadersAndLengths) {
  // The seed is fixed, so a round number printed by one build leads to the same input when that
  // build runs again.
  std::mt19937 random(20261214);
  const qint64 types[] = {wire::TEXT_FRAME, wire::DATA_FRAME, wire::RESULT_FRAME, wire::FILE_FRAME, 12345};
  // The values sit around the limits: 0x3FFFFFF0 units still double to a size that fits a qint32,
  // while 0x40000000 does not. The indexes below use % 5 and % 9 and must follow the sizes of
  // these two arrays.
  const qint32 lengths[] = {-2, -1, 0, 1, 7, 0x3FFFFFF0, 0x40000000, 0x7FFFFFFF, qint32(0x80000000)};
  for (int round = 0; round < 3000; ++round) {
    QByteArray buffer;
    const int pieces = 1 + int(random() % 4);
    for (int i = 0; i < pieces; ++i) {
      buffer += header(wire::FRAME_MARKER, types[random() % 5]);
      // The width of the count is chosen without regard to the type, so text headers also meet
      // 64-bit counts and data headers 32-bit ones.
      if (random() % 2) {
        buffer += be32(lengths[random() % 9]);
      } else {
        buffer += be64(qint64(lengths[random() % 9]) * ((random() % 2) ? 1 : 4096));
      }
      for (int n = int(random() % 12); n > 0; --n) buffer += char(random());
    }
    Replies r;
    r.app_type = (random() % 2) ? 0 : 101;
    wire::parse_replies(buffer, r.state());
    // Fewer bytes than a header may be anything, since no type can be read from them yet.
    if (buffer.size() >= wire::HEADER_SIZE) {
      ASSERT_EQ(wire::read_i64(buffer, 0), wire::FRAME_MARKER) << round;
      const qint64 type = wire::read_i64(buffer, 8);
      // A result frame has a fixed size, so it may stay only while it is incomplete. File frames
      // and the unknown type 12345 must have been skipped.
      const bool waiting_result = type == wire::RESULT_FRAME && buffer.size() < wire::RESULT_FRAME_SIZE;
      ASSERT_TRUE(type == wire::TEXT_FRAME || type == wire::DATA_FRAME || waiting_result) << round;
    }
  }
}

TEST(CommandParser, TakesTextAndFileFramesInOrder) {
  // Eleven bytes of garbage come first, followed by four commands; each call must remove exactly
  // one frame and leave the next at the front.
  QByteArray buffer = hex("DEADBEEF00112233445566") + wire::encode_text_frame("*IDN?") +
                      wire::encode_file_frame("line\n") + wire::encode_text_frame(QString()) +
                      wire::encode_text_frame("");
  auto first = wire::take_command(buffer);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, wire::TEXT_FRAME);
  EXPECT_EQ(first->text, "*IDN?");
  auto second = wire::take_command(buffer);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->type, wire::FILE_FRAME);
  EXPECT_EQ(second->file_bytes, "line\n");
  auto third = wire::take_command(buffer);
  ASSERT_TRUE(third);
  // Length -1 comes back as a null string and length 0 as an empty one that is not null, so the
  // difference survives the trip.
  EXPECT_TRUE(third->text.isNull());
  auto fourth = wire::take_command(buffer);
  ASSERT_TRUE(fourth);
  EXPECT_FALSE(fourth->text.isNull());
  EXPECT_TRUE(fourth->text.isEmpty());
  EXPECT_FALSE(wire::take_command(buffer));
  EXPECT_TRUE(buffer.isEmpty());
}

TEST(CommandParser, LeavesAPartialFrameInPlaceAtEveryBoundary) {
  const QByteArray frame = wire::encode_text_frame(QString::fromUtf8("*FILE:LOAD \"ä.cap\""));
  // Stops before size(), where the first call would already return the command.
  for (int split = 0; split < frame.size(); ++split) {
    QByteArray buffer = frame.left(split);
    EXPECT_FALSE(wire::take_command(buffer));
    // A partial frame, even a partial header, must keep all its bytes, or the append below could
    // not complete it.
    EXPECT_EQ(buffer.size(), split);
    buffer.append(frame.mid(split));
    auto command = wire::take_command(buffer);
    ASSERT_TRUE(command) << split;
    EXPECT_EQ(command->text, QString::fromUtf8("*FILE:LOAD \"ä.cap\""));
  }
}

TEST(CommandParser, SkipsRepliesAndImpossibleLengths) {
  // The length 0x7FFFFFF0 is even and positive, so only its size rules it out. If the parser
  // waited for that many bytes, the command behind it would not be reached.
  QByteArray buffer = wire::encode_result_frame(0, 0) + header(wire::FRAME_MARKER, wire::FILE_FRAME) + be64(-1) +
                      header(wire::FRAME_MARKER, wire::TEXT_FRAME) + be32(0x7FFFFFF0) +
                      wire::encode_text_frame("*STB?");
  auto command = wire::take_command(buffer);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->text, "*STB?");
}

TEST(ApplicationName, EveryValueTheLibraryAcceptsNamesAServer) {
  // Values without a name of their own, here 5, 50 and 99, go to the same server as 0.
  const struct {
    int value;
    const char* name;
  } cases[] = {{0, "Corva_KR40"}, {1, "Corva_DMX"},   {2, "Corva_GSL"},   {3, "Corva_RJM"},    {4, "Corva_QV70"},
               {5, "Corva_KR40"}, {50, "Corva_KR40"}, {99, "Corva_KR40"}, {100, "Corva_KR40"}, {101, "Corva_HZ90"}};
  for (const auto& c : cases) EXPECT_EQ(wire::application_name(c.value), QLatin1String(c.name)) << c.value;
}

}  // namespace
