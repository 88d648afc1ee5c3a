// Draws a capture's waveform area as an image file.
#include "sim/waveform_image.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/sim_platform.h"

// stb's writer is plain C with its own code in this one translation unit; it writes through
// our callback, so paths stay ours to open (wide on Windows).
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>

namespace brisel::sim {
namespace {

constexpr int WIDTH = 1280;
constexpr int HEIGHT = 360;
constexpr int CHANNELS = 4;
constexpr int MARGIN = 24;

using Rgb = std::array<std::uint8_t, 3>;
constexpr Rgb BACKGROUND = {18, 22, 28};
constexpr Rgb GRID = {40, 46, 56};
constexpr Rgb MARKER = {220, 70, 60};
constexpr Rgb TRACE[CHANNELS] = {{90, 200, 120}, {240, 200, 80}, {90, 160, 240}, {200, 120, 220}};

/// Packed RGB rows, top to bottom, as the image writers take them.
struct Canvas {
  std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(static_cast<size_t>(WIDTH) * HEIGHT * 3);

  void fill_rect(int x0, int y0, int x1, int y1, Rgb colour) {
    x0 = std::max(x0, 0), y0 = std::max(y0, 0);
    x1 = std::min(x1, WIDTH - 1), y1 = std::min(y1, HEIGHT - 1);
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) std::copy(colour.begin(), colour.end(), &pixels[(size_t(y) * WIDTH + x) * 3]);
    }
  }
};

enum class Format { Png, Bmp, Jpeg };

std::optional<Format> format_of(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  if (extension.size() < 2) return std::nullopt;
  extension.erase(0, 1);
  std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return std::tolower(c); });
  if (extension == "png") return Format::Png;
  if (extension == "bmp") return Format::Bmp;
  if (extension == "jpg" || extension == "jpeg") return Format::Jpeg;
  return std::nullopt;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

/// Writes the canvas; false when the file cannot be written whole.
bool write_image(const Canvas& canvas, Format format, const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileCloser> file(platform::open_binary_for_writing(path));
  if (!file) return false;
  struct Sink {
    std::FILE* file;
    bool failed = false;
  } sink{file.get()};
  auto write = [](void* context, void* data, int size) {
    auto* s = static_cast<Sink*>(context);
    if (std::fwrite(data, 1, static_cast<size_t>(size), s->file) != static_cast<size_t>(size)) s->failed = true;
  };
  const void* data = canvas.pixels.data();
  int written = 0;
  switch (format) {
    case Format::Png:
      written = stbi_write_png_to_func(write, &sink, WIDTH, HEIGHT, 3, data, WIDTH * 3);
      break;
    case Format::Bmp:
      written = stbi_write_bmp_to_func(write, &sink, WIDTH, HEIGHT, 3, data);
      break;
    case Format::Jpeg:
      written = stbi_write_jpg_to_func(write, &sink, WIDTH, HEIGHT, 3, data, 90);
      break;
  }
  const bool closed = std::fclose(file.release()) == 0;
  if (written != 0 && !sink.failed && closed) return true;
  std::error_code ignored;
  std::filesystem::remove(path, ignored);  // no half-written image is left behind
  return false;
}

const Report* drawn_report(const Capture& capture) {
  if (capture.decode_report && !capture.decode_report->rows.empty()) return &*capture.decode_report;
  if (capture.px_report) return &*capture.px_report;
  return capture.decode_report ? &*capture.decode_report : nullptr;
}

}  // namespace

Status save_waveform_image(const Capture& capture, const std::filesystem::path& path) {
  const auto format = format_of(path);
  if (!format) return Status::InputParameterInvalid;

  Canvas img;
  img.fill_rect(0, 0, WIDTH - 1, HEIGHT - 1, BACKGROUND);
  for (int x = MARGIN; x < WIDTH - MARGIN; x += 80) img.fill_rect(x, MARGIN / 2, x, HEIGHT - MARGIN / 2, GRID);

  const Report* report = drawn_report(capture);
  const size_t rows = report ? report->rows.size() : 0;
  const size_t ts = report ? report->timestamp_column().value_or(SIZE_MAX) : SIZE_MAX;
  const int lane = (HEIGHT - 2 * MARGIN) / CHANNELS;
  const int span = WIDTH - 2 * MARGIN;

  // Each pixel column shows the row that falls on it; the levels of each channel come from
  // the bits of a hash of that row, so the picture follows the data and differs per capture.
  int previous_level[CHANNELS] = {0, 0, 0, 0};
  for (int x = 0; x < span; ++x) {
    size_t hash = 0;
    bool marker = false;
    if (rows) {
      const size_t r = static_cast<size_t>(x) * rows / static_cast<size_t>(span);
      const auto& row = report->rows[r];
      for (const auto& cell : row) hash = hash * 131 + std::hash<std::string>{}(cell);
      marker = ts < row.size() && row[ts].empty() &&
               (r == 0 || static_cast<size_t>(x - 1) * rows / static_cast<size_t>(span) != r);
      hash ^= static_cast<size_t>(x / 6);
    }
    for (int ch = 0; ch < CHANNELS; ++ch) {
      const int level = rows ? static_cast<int>((hash >> (ch * 7)) & 1u) : 0;
      const int top = MARGIN + ch * lane + lane / 5;
      const int bottom = MARGIN + (ch + 1) * lane - lane / 5;
      const int y = level ? top : bottom;
      const int px = MARGIN + x;
      if (x > 0 && level != previous_level[ch]) img.fill_rect(px, top, px, bottom, TRACE[ch]);
      img.fill_rect(px, y - 1, px, y, TRACE[ch]);
      previous_level[ch] = level;
    }
    if (marker) img.fill_rect(MARGIN + x, MARGIN / 2, MARGIN + x, HEIGHT - MARGIN / 2, MARKER);
  }

  if (!write_image(img, *format, path)) return Status::FileAccessError;
  return Status::NoError;
}

}  // namespace brisel::sim
