// Draws a capture's waveform area as an image file.
#include "sim/waveform_image.h"

#include <QByteArray>
#include <QImage>
#include <QImageWriter>
#include <QString>

#include <functional>

namespace brisel::sim {
namespace {

constexpr int WIDTH = 1280;
constexpr int HEIGHT = 360;
constexpr int CHANNELS = 4;
constexpr int MARGIN = 24;

constexpr QRgb BACKGROUND = qRgb(18, 22, 28);
constexpr QRgb GRID = qRgb(40, 46, 56);
constexpr QRgb MARKER = qRgb(220, 70, 60);
constexpr QRgb TRACE[CHANNELS] = {qRgb(90, 200, 120), qRgb(240, 200, 80), qRgb(90, 160, 240), qRgb(200, 120, 220)};

void fill_rect(QImage& img, int x0, int y0, int x1, int y1, QRgb colour) {
  x0 = std::max(x0, 0), y0 = std::max(y0, 0);
  x1 = std::min(x1, img.width() - 1), y1 = std::min(y1, img.height() - 1);
  for (int y = y0; y <= y1; ++y) {
    auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = x0; x <= x1; ++x) line[x] = colour;
  }
}

const Report* drawn_report(const Capture& capture) {
  if (capture.decode_report && !capture.decode_report->rows.empty()) return &*capture.decode_report;
  if (capture.px_report) return &*capture.px_report;
  return capture.decode_report ? &*capture.decode_report : nullptr;
}

}  // namespace

Status save_waveform_image(const Capture& capture, const std::filesystem::path& path) {
  const QByteArray format = QString::fromStdString(path.extension().string()).mid(1).toLower().toLatin1();
  if (format.isEmpty() || !QImageWriter::supportedImageFormats().contains(format)) return Status::InputParameterInvalid;

  QImage img(WIDTH, HEIGHT, QImage::Format_RGB32);
  img.fill(BACKGROUND);
  for (int x = MARGIN; x < WIDTH - MARGIN; x += 80) fill_rect(img, x, MARGIN / 2, x, HEIGHT - MARGIN / 2, GRID);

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
      if (x > 0 && level != previous_level[ch]) fill_rect(img, px, top, px, bottom, TRACE[ch]);
      fill_rect(img, px, y - 1, px, y, TRACE[ch]);
      previous_level[ch] = level;
    }
    if (marker) fill_rect(img, MARGIN + x, MARGIN / 2, MARGIN + x, HEIGHT - MARGIN / 2, MARKER);
  }

  if (!img.save(QString::fromStdString(path.string()), format.constData())) return Status::FileAccessError;
  return Status::NoError;
}

}  // namespace brisel::sim
