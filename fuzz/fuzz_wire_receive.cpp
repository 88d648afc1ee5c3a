// Fuzz target: the frame parsers of both ends, fed arbitrary bytes in arbitrary chunks.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>

#include "client/wire_protocol.h"

namespace wire = brisel::wire;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool is_reply_type(qint64 type) {
  return type == wire::TEXT_FRAME || type == wire::DATA_FRAME || type == wire::RESULT_FRAME;
}

// What the parser may leave behind: fewer than 16 bytes, or the start of a reply frame that
// has not fully arrived. Anything else means it stopped on bytes it should have consumed.
void check_leftover(const QByteArray& buffer) {
  if (buffer.size() < wire::HEADER_SIZE) return;
  require(wire::read_i64(buffer, 0) == wire::FRAME_MARKER);
  const qint64 type = wire::read_i64(buffer, 8);
  require(is_reply_type(type));
  if (type == wire::RESULT_FRAME) {
    require(buffer.size() < wire::RESULT_FRAME_SIZE);
  } else if (type == wire::DATA_FRAME && buffer.size() >= wire::DATA_HEADER_SIZE) {
    const qint64 count = wire::read_i64(buffer, 16);
    require(count >= 0);
    require(wire::DATA_HEADER_SIZE + count > buffer.size());
  } else if (type == wire::TEXT_FRAME && buffer.size() >= wire::TEXT_HEADER_SIZE) {
    const qint64 length = wire::read_i32(buffer, 16);
    require(length >= 0);  // -1 makes a complete 20-byte frame
    require(wire::TEXT_HEADER_SIZE + 2 * length > buffer.size());
  }
}

// Mostly small pieces, which find the boundaries; sometimes up to a megabyte at once, as a
// socket read delivers stray bytes behind a large frame.
size_t next_chunk(FuzzedDataProvider& in) {
  return in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(1, 64) : in.ConsumeIntegralInRange<size_t>(1, 1 << 20);
}

void fuzz_replies(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int app_type = in.ConsumeBool() ? wire::APP_TYPE_RAW_DATA : 0;

  QList<QString> texts;
  QByteArray data_reply;
  int last_type = 0;
  int result = 3;
  int err = 0;
  const wire::ReplyState state{texts, data_reply, last_type, result, err, app_type};

  QByteArray buffer;
  while (in.remaining_bytes() > 0) {
    const size_t chunk = next_chunk(in);
    const std::string bytes = in.ConsumeBytesAsString(chunk);
    buffer.append(bytes.data(), int(bytes.size()));
    const qsizetype before = buffer.size();
    const qsizetype replies_before = texts.size();
    wire::parse_replies(buffer, state);
    // The parser only ever drops bytes, and each reply it queues took at least a header.
    require(buffer.size() <= before);
    require((texts.size() - replies_before) * wire::TEXT_HEADER_SIZE <= before - buffer.size());
    if (!texts.isEmpty() || !data_reply.isEmpty())
      require(last_type == wire::TEXT_FRAME || last_type == wire::DATA_FRAME);
    check_leftover(buffer);
  }
}

void fuzz_commands(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  QByteArray buffer;
  while (in.remaining_bytes() > 0) {
    const size_t chunk = next_chunk(in);
    const std::string bytes = in.ConsumeBytesAsString(chunk);
    buffer.append(bytes.data(), int(bytes.size()));
    for (;;) {
      const qsizetype before = buffer.size();
      const auto command = wire::take_command(buffer);
      require(buffer.size() <= before);
      if (!command) break;
      require(command->type == wire::TEXT_FRAME || command->type == wire::FILE_FRAME);
      require(before - buffer.size() >= wire::TEXT_HEADER_SIZE);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_replies(data, size);
  fuzz_commands(data, size);
  return 0;
}
