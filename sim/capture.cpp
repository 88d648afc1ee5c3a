// Capture files: a JSON document read with a streaming parser (so that reports of several
// hundred thousand rows load without a DOM) and written by hand for the same reason.
#include "sim/capture.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <system_error>

namespace brisel::sim {
namespace {

// save_capture writes this text and CaptureSax::string compares it exactly, so changing it makes
// files saved earlier unreadable.
constexpr std::string_view FORMAT_NAME = "analyser-sim capture";
constexpr std::uint64_t FORMAT_VERSION = 1;

// Only the header's letters are folded, so the word itself has to stay lower case. "Timestamp(ps)"
// matches, while "Time" is turned away by the length check, which also keeps the indexing in
// bounds.
bool starts_with_timestamp(const std::string& header) {
  constexpr std::string_view word = "timestamp";
  if (header.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = header[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// What a JSON value at the current position means in our schema.
enum class Slot {
  Ignored,  // unknown key: skipped whole
  Root,
  Identity,
  Timings,
  La,
  Px,
  ReportObj,  // decode_report / report object
  Headers,    // array of strings
  Rows,       // array of rows
  Row,        // array of cells
};

// Fills a Capture while the parser runs. stack_ holds one Slot per open object or array, and key_
// holds the last key read; together they decide where a value goes. A handler that returns false
// stops the parse, with the reason left in error.
class CaptureSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit CaptureSax(Capture& capture) : capture_(capture) {}

  std::string error;
  bool saw_format = false;
  bool saw_version = false;

  bool null() override { return scalar_type_error("null"); }
  bool boolean(bool) override { return scalar_type_error("a boolean"); }
  // Negative values all collapse to -1, which is enough for the checks in number() to refuse them;
  // a version of -5 is therefore reported as -1.
  bool number_integer(number_integer_t v) override { return number(v < 0 ? -1 : v); }
  bool number_unsigned(number_unsigned_t v) override {
    // Clamping before the cast keeps huge values positive and still out of range: 5000000000
    // becomes 2147483648, well above the limit for timings.
    return number(static_cast<long long>(std::min<number_unsigned_t>(v, INT32_MAX + 1ull)));
  }
  // A number written with a fraction or exponent arrives here even when its value is whole, so a
  // version of 1.0 is refused.
  bool number_float(number_float_t, const string_t&) override { return scalar_type_error("a fractional number"); }
  bool binary(binary_t&) override { return scalar_type_error("binary data"); }

  bool string(string_t& value) override {
    switch (top()) {
      case Slot::Ignored:
        return true;
      case Slot::Row:
        // row_ was set by the start_array call that pushed Slot::Row, so it points at the row now
        // being filled.
        row_->push_back(std::move(value));
        return true;
      case Slot::Headers:
        report_->headers.push_back(std::move(value));
        return true;
      case Slot::Root:
        if (key_ == "format") {
          saw_format = true;
          if (value != FORMAT_NAME) return fail("\"format\" is not \"" + std::string(FORMAT_NAME) + "\"");
          return true;
        }
        return scalar_type_error("a string");
      case Slot::Identity:
        if (key_ == "title")
          capture_.identity.title = std::move(value);
        else if (key_ == "instrument")
          capture_.identity.instrument = std::move(value);
        else if (key_ == "serial")
          capture_.identity.serial = std::move(value);
        else if (key_ == "recorded")
          capture_.identity.recorded = std::move(value);
        // Unknown identity keys fall through the chain above and are dropped without an error.
        return true;
      default:
        return scalar_type_error("a string");
    }
  }

  bool start_object(std::size_t) override {
    // An empty stack means this is the outermost object, which has no key and becomes Root.
    if (stack_.empty()) {
      stack_.push_back(Slot::Root);
      return true;
    }
    Slot next = Slot::Ignored;
    switch (top()) {
      case Slot::Ignored:
        break;
      case Slot::Root:
        if (key_ == "identity")
          next = Slot::Identity;
        else if (key_ == "timings") {
          next = Slot::Timings;
          // Starting from a default CaptureTimings lets a file leave fields out: a missing
          // capture_ms stays 3000. number() dereferences this optional, so it must be set before
          // any field arrives.
          capture_.timings = CaptureTimings{};
        } else if (key_ == "la") {
          next = Slot::La;
          // The key alone marks the page as present, so an empty "la" object is a valid page
          // without a report.
          capture_.has_la = true;
        } else if (key_ == "px") {
          next = Slot::Px;
          capture_.has_px = true;
        } else if (is_known_key())
          return fail("\"" + key_ + "\" must not be an object");
        break;
      case Slot::La:
      case Slot::Px:
        // The slot is tested together with the key because the two pages name their reports
        // differently; "report" inside "la" is an unknown key and is skipped. A repeated report
        // key starts again from an empty Report.
        if (top() == Slot::La && key_ == "decode_report") {
          capture_.decode_report = Report{};
          report_ = &*capture_.decode_report;
          next = Slot::ReportObj;
        } else if (top() == Slot::Px && key_ == "report") {
          capture_.px_report = Report{};
          report_ = &*capture_.px_report;
          next = Slot::ReportObj;
        }
        break;
      case Slot::Rows:
        return fail("a report row must be an array of strings");
      case Slot::Row:
      case Slot::Headers:
        return fail("report cells and headers must be strings");
      default:
        if (is_known_key()) return fail("\"" + key_ + "\" must not be an object");
        break;
    }
    // Ignored objects are pushed too, so that end_object pops the matching entry and everything
    // nested inside is skipped as well.
    stack_.push_back(next);
    return true;
  }

  bool key(string_t& value) override {
    key_ = std::move(value);
    return true;
  }

  bool end_object() override {
    stack_.pop_back();
    return true;
  }

  bool start_array(std::size_t) override {
    if (stack_.empty()) return fail("a capture file must hold one JSON object");
    Slot next = Slot::Ignored;
    switch (top()) {
      case Slot::Ignored:
        break;
      case Slot::ReportObj:
        if (key_ == "headers")
          next = Slot::Headers;
        else if (key_ == "rows")
          next = Slot::Rows;
        break;
      case Slot::Rows:
        report_->rows.emplace_back();
        // Growing rows can move the existing rows in memory, so row_ is taken afresh after each
        // emplace_back.
        row_ = &report_->rows.back();
        next = Slot::Row;
        break;
      case Slot::Row:
      case Slot::Headers:
        return fail("report cells and headers must be strings");
      default:
        // A known field given as an array is an error, but an unknown key keeps Slot::Ignored and
        // its whole array is skipped.
        if (is_known_key()) return fail("\"" + key_ + "\" must not be an array");
        break;
    }
    stack_.push_back(next);
    return true;
  }

  bool end_array() override {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = "not valid JSON near byte " + std::to_string(position) + ": " + ex.what();
    return false;
  }

 private:
  Slot top() const { return stack_.back(); }

  // Whether the current key names a field of the current object (unknown keys are skipped).
  bool is_known_key() const {
    // Answers for the innermost open container only: "title" is known inside "identity" but not at
    // the root.
    switch (top()) {
      case Slot::Root:
        return key_ == "format" || key_ == "version" || key_ == "identity" || key_ == "timings" || key_ == "la" ||
               key_ == "px";
      case Slot::Identity:
        return key_ == "title" || key_ == "instrument" || key_ == "serial" || key_ == "recorded";
      case Slot::Timings:
        return key_ == "trigger_wait_ms" || key_ == "capture_ms" || key_ == "analysis_ms";
      case Slot::La:
        return key_ == "decode_report";
      case Slot::Px:
        return key_ == "report";
      case Slot::ReportObj:
        return key_ == "headers" || key_ == "rows";
      default:
        return false;
    }
  }

  bool fail(std::string message) {
    // The first message is kept, since it is the one closest to the cause.
    if (error.empty()) error = std::move(message);
    return false;
  }

  // Decides whether a scalar of the wrong type matters. It returns true, letting the parse go on,
  // inside ignored containers and for unknown keys: "note": null is skipped, while "serial": null
  // fails.
  bool scalar_type_error(const char* what) {
    switch (top()) {
      case Slot::Ignored:
        return true;
      case Slot::Rows:
        return fail("a report row must be an array of strings");
      case Slot::Row:
      case Slot::Headers:
        return fail(std::string("report cells and headers must be strings, not ") + what);
      default:
        if (!is_known_key()) return true;
        return fail("\"" + key_ + "\" must not be " + what);
    }
  }

  bool number(long long v) {
    if (top() == Slot::Root && key_ == "version") {
      saw_version = true;
      if (v != static_cast<long long>(FORMAT_VERSION))
        return fail("unsupported capture format version " + std::to_string(v));
      return true;
    }
    if (top() == Slot::Timings) {
      // Picks the target field by key; a null pointer stands for an unknown timing, which is
      // accepted and dropped.
      int* field = key_ == "trigger_wait_ms" ? &capture_.timings->trigger_wait_ms
                   : key_ == "capture_ms"    ? &capture_.timings->capture_ms
                   : key_ == "analysis_ms"   ? &capture_.timings->analysis_ms
                                             : nullptr;
      if (!field) return true;
      // The upper bound also guarantees that the cast to int below loses nothing.
      if (v < 0 || v > 3'600'000) return fail("\"" + key_ + "\" must be between 0 and 3600000");
      *field = static_cast<int>(v);
      return true;
    }
    return scalar_type_error("a number");
  }

  Capture& capture_;
  std::vector<Slot> stack_;
  std::string key_;
  // Non-owning pointer into one of the optionals in capture_, set when a report object opens.
  // Headers and Rows slots are only entered from within such an object, so it is set before they
  // use it.
  Report* report_ = nullptr;
  std::vector<std::string>* row_ = nullptr;
};

// Appends s as a quoted JSON string. Bytes from 0x80 up are copied unchanged, so the text must
// already be UTF-8 for the parser to accept it again.
void write_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  // Reading the bytes as unsigned keeps those of multi-byte characters from looking negative and
  // falling into the control character branch.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void write_report(std::string& out, const Report& report) {
  out += "{\n      \"headers\": [";
  for (size_t i = 0; i < report.headers.size(); ++i) {
    if (i) out += ", ";
    write_json_string(out, report.headers[i]);
  }
  out += "],\n      \"rows\": [";
  for (size_t r = 0; r < report.rows.size(); ++r) {
    out += r ? ",\n        [" : "\n        [";
    const auto& row = report.rows[r];
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) out += ", ";
      write_json_string(out, row[i]);
    }
    out += "]";
  }
  // Without rows the bracket closes on the same line, giving an empty array; otherwise it goes on
  // its own line after the last row.
  out += report.rows.empty() ? "]\n    }" : "\n      ]\n    }";
}

}  // namespace

// For the headers "Index", "Timestamp(ns)", "Link" the result is 1; empty headers give nullopt.
std::optional<size_t> Report::timestamp_column() const {
  for (size_t i = 0; i < headers.size(); ++i)
    if (starts_with_timestamp(headers[i])) return i;
  return std::nullopt;
}

std::expected<Capture, Status> load_capture(const std::filesystem::path& path, std::string* error) {
  auto set_error = [&](std::string message) {
    if (error) *error = path.string() + ": " + std::move(message);
  };
  std::error_code ec;
  // The overload taking ec reports file system errors as false instead of throwing. A directory is
  // refused here too.
  if (!std::filesystem::is_regular_file(path, ec)) {
    set_error("no such capture file");
    return std::unexpected(Status::InputFileDirInvalid);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    set_error("cannot open the capture file");
    return std::unexpected(Status::InputFileDirInvalid);
  }
  Capture capture;
  CaptureSax sax(capture);
  // The two final flags make the parser refuse text after the closing brace and skip comments in
  // the JSON.
  const bool ok = nlohmann::json::sax_parse(in, &sax, nlohmann::json::input_format_t::json, true, true);
  if (!ok) {
    set_error(sax.error.empty() ? "not a capture file" : sax.error);
    return std::unexpected(Status::InputSettingFileFormatError);
  }
  // An object such as {} parses without error, so the presence of both keys has to be checked once
  // the parse is done.
  if (!sax.saw_format || !sax.saw_version) {
    set_error("not a capture file: \"format\" and \"version\" are required");
    return std::unexpected(Status::InputSettingFileFormatError);
  }
  if (!capture.has_la && !capture.has_px) {
    set_error("the capture holds neither an \"la\" nor a \"px\" page");
    return std::unexpected(Status::InputSettingFileFormatError);
  }
  return capture;
}

bool save_capture(const Capture& capture, const std::filesystem::path& path, std::string* error) {
  std::string out;
  // Only a starting capacity of 1 MiB; the string grows beyond it for larger reports.
  out.reserve(1 << 20);
  out += "{\n  \"format\": ";
  write_json_string(out, FORMAT_NAME);
  out += ",\n  \"version\": " + std::to_string(FORMAT_VERSION) + ",\n  \"identity\": {\n    \"title\": ";
  write_json_string(out, capture.identity.title);
  out += ",\n    \"instrument\": ";
  write_json_string(out, capture.identity.instrument);
  out += ",\n    \"serial\": ";
  write_json_string(out, capture.identity.serial);
  out += ",\n    \"recorded\": ";
  write_json_string(out, capture.identity.recorded);
  out += "\n  }";
  // Absent timings are left out rather than written as defaults, so they are still absent after
  // loading.
  if (capture.timings) {
    out += ",\n  \"timings\": {\"trigger_wait_ms\": " + std::to_string(capture.timings->trigger_wait_ms) +
           ", \"capture_ms\": " + std::to_string(capture.timings->capture_ms) +
           ", \"analysis_ms\": " + std::to_string(capture.timings->analysis_ms) + "}";
  }
  // The flag decides, not the report: a decode_report is written only when has_la is set, and a
  // page without a report becomes an empty object.
  if (capture.has_la) {
    out += ",\n  \"la\": {";
    if (capture.decode_report) {
      out += "\n    \"decode_report\": ";
      write_report(out, *capture.decode_report);
      out += "\n  ";
    }
    out += "}";
  }
  if (capture.has_px) {
    out += ",\n  \"px\": {";
    if (capture.px_report) {
      out += "\n    \"report\": ";
      write_report(out, *capture.px_report);
      out += "\n  ";
    }
    out += "}";
  }
  out += "\n}\n";

  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
  // Closing flushes the buffered data, so a write that fails only at this point still shows in the
  // stream state tested next. A failed open is caught by the same test.
  file.close();
  if (!file) {
    if (error) *error = "cannot write " + path.string();
    return false;
  }
  return true;
}

}  // namespace brisel::sim
