// The line splitting shared by every system's input, and the in-memory source.
#include "mcp/transport.h"

namespace brisel::mcp {
namespace {

// A trailing carriage return is tolerated, as some clients write CRLF.
std::string strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

bool ChunkedLineSource::fill() {
  if (ended_) return false;
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  char chunk[65536];
  std::size_t n = read_some(chunk, sizeof chunk);
  if (n == 0 || interrupted_) {
    ended_ = true;
    return false;
  }
  buffer_.append(chunk, n);
  return true;
}

void ChunkedLineSource::interrupt() {
  interrupted_ = true;
  wake();
}

std::optional<InputLine> ChunkedLineSource::next() {
  // Lines already read are not served either: nothing more is begun.
  if (interrupted_) return std::nullopt;
  std::size_t scanned = start_;
  bool skipping = false;
  for (;;) {
    std::size_t nl = buffer_.find('\n', scanned);
    if (nl != std::string::npos) {
      if (skipping || nl - start_ > max_line_) {
        start_ = nl + 1;
        return InputLine{{}, true};
      }
      InputLine line{strip_cr(std::string_view(buffer_).substr(start_, nl - start_)), false};
      start_ = nl + 1;
      return line;
    }
    if (buffer_.size() - start_ > max_line_) {
      // Drop what we have of an over-long line and keep reading to its end.
      skipping = true;
      buffer_.clear();
      start_ = 0;
    }
    // Offset from the start of the unread part, which fill() moves to the front.
    scanned = buffer_.size() - start_;
    if (!fill()) {
      if (interrupted_) return std::nullopt;
      if (skipping) return InputLine{{}, true};
      if (buffer_.size() > start_) {
        // A last line without its line feed still counts.
        InputLine line{strip_cr(std::string_view(buffer_).substr(start_)), false};
        buffer_.clear();
        start_ = 0;
        return line;
      }
      return std::nullopt;
    }
  }
}

std::optional<InputLine> StringLineSource::next() {
  if (interrupted_ || pos_ >= text_.size()) return std::nullopt;
  std::size_t nl = text_.find('\n', pos_);
  std::size_t end = nl == std::string::npos ? text_.size() : nl;
  std::string_view line = std::string_view(text_).substr(pos_, end - pos_);
  pos_ = nl == std::string::npos ? text_.size() : nl + 1;
  if (line.size() > max_line_) return InputLine{{}, true};
  return InputLine{strip_cr(line), false};
}

}  // namespace brisel::mcp
