// Capture files: the samples, round trips, the generator and the refusal of malformed files.
#include <gtest/gtest.h>

#include "sim/capture.h"
#include "support/test_support.h"
#include "tests/sim/sim_test_util.h"

namespace brisel::sim {
namespace {

using brisel::testing::samples_dir;
using brisel::testing::TempDir;
using sim::testing::write_file;

size_t annotation_rows(const Report& r) {
  const auto ts = r.timestamp_column();
  size_t n = 0;
  for (const auto& row : r.rows) n += ts && *ts < row.size() && row[*ts].empty();
  return n;
}

TEST(CaptureFileTest, SamplesLoadWithTheirAwkwardValues) {
  const auto la = load_capture(samples_dir() / "i2c-sensor-bus.capture.json");
  ASSERT_TRUE(la.has_value());
  ASSERT_TRUE(la->decode_report);
  EXPECT_TRUE(la->has_la);
  EXPECT_FALSE(la->has_px);
  EXPECT_EQ(la->identity.title, "I²C sensor bus, board rev. B");
  ASSERT_TRUE(la->timings);
  EXPECT_EQ(la->timings->capture_ms, 2500);
  EXPECT_EQ(la->decode_report->rows.back()[1], "** Capture Stopped");
  EXPECT_EQ(annotation_rows(*la->decode_report), 2u);
  bool quote_and_comma = false;
  for (const auto& row : la->decode_report->rows)
    for (const auto& cell : row)
      quote_and_comma |= cell.find('"') != std::string::npos && cell.find(',') != std::string::npos;
  EXPECT_TRUE(quote_and_comma);

  const auto px = load_capture(samples_dir() / "exerciser-link.capture.json");
  ASSERT_TRUE(px.has_value());
  ASSERT_TRUE(px->px_report);
  EXPECT_EQ(px->px_report->headers.size(), 10u);
  EXPECT_EQ(annotation_rows(*px->px_report), 2u);
}

TEST(CaptureFileTest, GeneratedCaptureRoundTrips) {
  TempDir tmp;
  const Capture generated = generate_capture(1000);
  ASSERT_EQ(generated.decode_report->rows.size(), 1000u);
  ASSERT_EQ(generated.px_report->rows.size(), 1000u);
  EXPECT_EQ(annotation_rows(*generated.decode_report), 5u);
  EXPECT_EQ(annotation_rows(*generated.px_report), 5u);

  const auto path = tmp.path() / "gen.json";
  ASSERT_TRUE(save_capture(generated, path));
  const auto loaded = load_capture(path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->identity.title, generated.identity.title);
  EXPECT_EQ(loaded->decode_report->headers, generated.decode_report->headers);
  EXPECT_EQ(loaded->decode_report->rows, generated.decode_report->rows);
  EXPECT_EQ(loaded->px_report->rows, generated.px_report->rows);
}

TEST(CaptureFileTest, ControlCharactersAndQuotesSurviveSaving) {
  TempDir tmp;
  Capture c;
  c.has_la = true;
  c.decode_report = Report{{"Timestamp(ps)", "Text"}, {{"1", "tab\there \"q\" back\\slash \x01 ü"}, {"", "** Note"}}};
  c.timings = CaptureTimings{1, 2, 3};
  ASSERT_TRUE(save_capture(c, tmp.path() / "c.json"));
  const auto loaded = load_capture(tmp.path() / "c.json");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->decode_report->rows, c.decode_report->rows);
  EXPECT_EQ(loaded->timings->analysis_ms, 3);
}

TEST(CaptureFileTest, RefusesFilesThatAreNotCaptures) {
  TempDir tmp;
  const std::string head = R"("format": "analyser-sim capture", "version": 1)";
  const std::pair<const char*, std::string> cases[] = {
      {"empty file", ""},
      {"not JSON", "Timestamp,Data\n=\"1\",=\"2\"\n"},
      {"truncated", "{" + head + R"(, "la": {"decode_report": {"headers": ["a"], "rows": [["x")"},
      {"an array", "[1, 2]"},
      {"no format", R"({"version": 1, "la": {}})"},
      {"other format", R"({"format": "something", "version": 1, "la": {}})"},
      {"newer version", R"({"format": "analyser-sim capture", "version": 2, "la": {}})"},
      {"no page", "{" + head + "}"},
      {"number cell", "{" + head + R"(, "la": {"decode_report": {"headers": ["a"], "rows": [[1]]}}})"},
      {"row not an array", "{" + head + R"(, "la": {"decode_report": {"headers": ["a"], "rows": ["x"]}}})"},
      {"headers not an array", "{" + head + R"(, "px": {"report": {"headers": "a", "rows": []}}})"},
      {"negative timing", "{" + head + R"(, "timings": {"capture_ms": -1}, "la": {}})"},
      {"title a number", "{" + head + R"(, "identity": {"title": 5}, "la": {}})"},
      {"trailing garbage", "{" + head + R"(, "la": {}} x)"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    write_file(tmp.path() / "c.json", text);
    std::string error;
    const auto loaded = load_capture(tmp.path() / "c.json", &error);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), Status::InputSettingFileFormatError);
    EXPECT_FALSE(error.empty());
  }
}

TEST(CaptureFileTest, UnknownFieldsAreSkippedAndAPageMayLackItsReport) {
  TempDir tmp;
  write_file(tmp.path() / "c.json", R"({"format": "analyser-sim capture", "version": 1, "comment": [1, {"a": null}],
      "la": {"notes": {"x": [true]}}, "identity": {"operator": "Zoë"}})");
  const auto loaded = load_capture(tmp.path() / "c.json");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->has_la);
  EXPECT_FALSE(loaded->decode_report);
}

TEST(CaptureFileTest, MissingFileIsADirectoryError) {
  const auto loaded = load_capture("/nonexistent/capture.json");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), Status::InputFileDirInvalid);
}

}  // namespace
}  // namespace brisel::sim
