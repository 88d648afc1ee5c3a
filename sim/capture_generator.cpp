// Synthetic captures: large ones for benchmarks and the one a fresh capture records.
#include <cstdio>

#include "sim/capture.h"

namespace brisel::sim {
namespace {

// A small deterministic generator, so a given row count always gives the same capture.
class Random {
 public:
  // A zero state would stay zero through every shift and xor, so a zero seed is replaced by a
  // fixed nonzero constant.
  explicit Random(std::uint64_t seed) : state_(seed ? seed : 0x9E3779B97F4A7C15ull) {}
  std::uint64_t next() {
    // The shift amounts and their order define the sequence; changing either changes the contents
    // of every generated capture.
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // Gives 0 to n - 1; n must not be zero.
  unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }

 private:
  std::uint64_t state_;
};

std::string hex_byte(unsigned v) {
  char buf[8];
  // The mask keeps the result at two digits: 10 gives "0A".
  std::snprintf(buf, sizeof buf, "%02X", v & 0xFFu);
  return buf;
}

constexpr const char* LA_ANNOTATIONS[] = {"** Trigger", "** Buffer Wrapped", "** Glitch Detected"};
constexpr const char* PX_ANNOTATIONS[] = {"** Link Retrained", "** Trigger", "** Idle Gap"};

// Builds exactly `rows` rows, annotations included. The seed comes from the row count alone, so
// for 1000 rows it is 31007, while exerciser_report uses 17003.
Report i2c_decode_report(std::uint64_t rows) {
  Report report;
  report.headers = {"Timestamp(ps)", "Protocol", "Address", "R/W", "Data", "ACK", "Description"};
  report.rows.reserve(rows);
  Random rnd(rows * 31 + 7);
  std::uint64_t t_ps = 1'250'000;
  static const char* const DEVICES[][2] = {
      {"0x48", "Temperature sensor"}, {"0x50", "EEPROM page"}, {"0x68", "RTC register"}, {"0x1D", "Accelerometer"}};
  for (std::uint64_t i = 0; i < rows; ++i) {
    // Rows 199, 399 and so on are annotations, cycling through the three texts; 1000 rows hold
    // five. They skip the clock step and the random draws below.
    if (i % 200 == 199) {
      report.rows.push_back({"", LA_ANNOTATIONS[(i / 200) % 3], "", "", "", "", ""});
      continue;
    }
    // Each step is 45000000 to 134999999 ps, so timestamps strictly increase.
    t_ps += 45'000'000 + rnd.below(90'000'000);
    const auto& dev = DEVICES[rnd.below(4)];
    const bool read = rnd.below(3) == 0;
    const unsigned len = 1 + rnd.below(4);
    std::string data;
    // Appended piece by piece: GCC 12 at -O2 takes `const char* + std::string` for an
    // overlapping copy (a false -Wrestrict).
    for (unsigned b = 0; b < len; ++b) {
      if (b) data += ' ';
      data += hex_byte(rnd.below(256));
    }
    const bool nack = rnd.below(97) == 0;
    report.rows.push_back(
        {std::to_string(t_ps), "I2C", dev[0], read ? "Read" : "Write", std::move(data), nack ? "NAK" : "ACK", dev[1]});
  }
  return report;
}

Report exerciser_report(std::uint64_t rows) {
  Report report;
  report.headers = {"Index", "Timestamp(ns)", "Link", "Dir", "Type", "Address", "Length", "Payload", "Status"};
  report.rows.reserve(rows);
  Random rnd(rows * 17 + 3);
  std::uint64_t t_ns = 800;
  std::uint64_t index = 0;
  static const char* const TYPES[] = {"MemRd", "MemWr", "CfgRd", "CfgWr", "Cpl", "CplD", "Msg"};
  for (std::uint64_t i = 0; i < rows; ++i) {
    // Annotations fall on rows 150, 350 and so on. They do not use up an index, so the numbering
    // of the other rows has no gaps.
    if (i % 200 == 150) {
      report.rows.push_back({"", "", PX_ANNOTATIONS[(i / 200) % 3], "", "", "", "", "", ""});
      continue;
    }
    t_ns += 8 + rnd.below(400);
    const char* type = TYPES[rnd.below(7)];
    char addr[24];
    // Clearing the low two bits aligns the address to four bytes: a low half of 0x1237 becomes
    // 0x1234.
    std::snprintf(addr, sizeof addr, "0x%04X_%04X", rnd.below(0x10000), rnd.below(0x10000) & ~3u);
    // Gives 1, 2, 4, 8 or 16. The Length cell shows four times this, and the payload lists at most
    // four bytes: 8 gives "32" and four bytes followed by an ellipsis.
    const unsigned len = 1u << rnd.below(5);
    std::string payload;
    for (unsigned b = 0; b < std::min(len, 4u); ++b) {
      if (b) payload += ' ';
      payload += hex_byte(rnd.below(256));
    }
    if (len > 4) payload += " …";
    // A braced list is evaluated left to right, which fixes the order of the draws for Link, Dir
    // and Status.
    report.rows.push_back({std::to_string(index++), std::to_string(t_ns), rnd.below(2) ? "L0" : "L1",
                           rnd.below(2) ? "Up" : "Down", type, addr, std::to_string(len * 4), std::move(payload),
                           rnd.below(150) == 0 ? "UR" : "SC"});
  }
  return report;
}

}  // namespace

// Both reports get the full row count, so the capture holds twice `rows` rows in total. Timings
// stay unset.
Capture generate_capture(std::uint64_t rows) {
  Capture capture;
  capture.identity = {"Generated capture of " + std::to_string(rows) + " rows", "analyser-sim generator",
                      "GEN-" + std::to_string(rows), "2026-01-01T00:00:00Z"};
  capture.has_la = true;
  capture.decode_report = i2c_decode_report(rows);
  capture.has_px = true;
  capture.px_report = exerciser_report(rows);
  return capture;
}

// has_px keeps its default of false, so this capture has a logic-analyser page only. Its 1000 rows
// are 995 transfers and five annotations, the same on each call.
Capture default_live_capture() {
  Capture capture;
  capture.identity = {"Live capture", "analyser-sim", "SIM-LIVE", ""};
  capture.has_la = true;
  capture.decode_report = i2c_decode_report(1000);
  return capture;
}

}  // namespace brisel::sim
