// The command language with real state: pages, reports, exports and the capture's phases.
#include <gtest/gtest.h>
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_BMP
#define STBI_ONLY_JPEG
#include <stb_image.h>

#include "core/report.h"
#include "core/status.h"
#include "sim/instrument.h"
#include "support/test_support.h"
#include "tests/sim/sim_test_util.h"

namespace brisel::sim {
namespace {

using sim::testing::read_file;
using sim::testing::write_file;
using std::chrono::milliseconds;

const std::string I2C_SAMPLE = (brisel::testing::samples_dir() / "i2c-sensor-bus.capture.json").string();
const std::string PX_SAMPLE = (brisel::testing::samples_dir() / "exerciser-link.capture.json").string();

class InstrumentTest : public ::testing::Test {
 protected:
  InstrumentTest() { reset({}); }

  void reset(InstrumentOptions options) {
    options.identity = "Corva,Test,0,1";
    instrument_.reset();
    instrument_ = std::make_unique<Instrument>(options, exports_, [this] { return now_; });
  }

  Answer run(const std::string& command) { return instrument_->execute(command); }

  std::string reply(const std::string& command) {
    const Answer a = run(command);
    EXPECT_EQ(a.status, Status::NoError) << command;
    EXPECT_EQ(a.result(), BriselCommandReply) << command;
    return a.replies.empty() ? std::string("<none>") : a.replies.front();
  }

  void ok(const std::string& command) {
    const Answer a = run(command);
    EXPECT_EQ(a.status, Status::NoError) << command << " failed with " << status_name(a.status);
    EXPECT_EQ(a.result(), BriselCommandNone) << command;
  }

  Status fails(const std::string& command) {
    const Answer a = run(command);
    EXPECT_EQ(a.result(), a.status == Status::NoError ? a.result() : BriselCommandNotSent);
    return a.status;
  }

  std::string load(const std::string& path) { return "*FILE:LOAD \"" + path + "\""; }

  brisel::testing::TempDir tmp_;
  ExportWriter exports_;
  std::chrono::steady_clock::time_point now_{std::chrono::seconds(1000)};
  std::unique_ptr<Instrument> instrument_;
};

TEST_F(InstrumentTest, AnswersWithoutPages) {
  struct Case {
    std::string command;
    Status status;
    std::optional<std::string> reply;
  };
  const Case cases[] = {
      {"*IDN?", Status::NoError, "Corva,Test,0,1"},
      {"*idn?", Status::NoError, "Corva,Test,0,1"},
      {"*STB?", Status::NoError, "1"},
      {"*LA:CAPTURE:STATUS?", Status::NoError, "Idle"},
      {"*LA:CAPTURE:TRIGGERED?", Status::NoError, "0"},
      {"*LA:CAPTURE:PROGRESS?", Status::NoError, "0%"},
      {"*IDN? now", Status::InputCommandFormatError, {}},
      {"", Status::InputCommandFormatError, {}},
      {"*FOO:BAR?", Status::UnknownCommandError, {}},
      {"hello", Status::UnknownCommandError, {}},
      {"*FILE:LOAD", Status::InputCommandFormatError, {}},
      {"*FILE:LOAD C:/unquoted.json", Status::InputCommandFormatError, {}},
      {"*FILE:LOAD \"/no/such/capture.json\"", Status::InputFileDirInvalid, {}},
      {"*FILE:LOAD \"\"", Status::InputFileDirInvalid, {}},
      {"*FILE:CLOSE -CURRENT", Status::SubWndInvalid, {}},
      {"*FILE:CLOSE -ALL", Status::NoError, {}},
      {"*FILE:CLOSE -SOME", Status::InputParameterInvalid, {}},
      {"*FILE:CLOSE", Status::InputCommandFormatError, {}},
      {"*FILE:SAVEIMAGE \"/t/w.png\" -WAVEAREA", Status::SubWndInvalid, {}},
      {"*FILE:SAVEIMAGE \"/t/w.png\" -WHOLE", Status::InputParameterInvalid, {}},
      {"*LA:DECODEREPORT:ROWCOUNT?", Status::LaSubWndInvalid, {}},
      {"*LA:DECODEREPORT:COLUMNCOUNT?", Status::LaSubWndInvalid, {}},
      {"*LA:DECODEREPORT:SAVE \"/t/x.csv\"", Status::LaSubWndInvalid, {}},
      {"*LA:DECODEREPORT:SAVE \"/t/x.csv\" -BOGUS", Status::InputParameterInvalid, {}},
      {"*PX:REPORT:ROWCOUNT?", Status::PxSubWndInvalid, {}},
      {"*PX:REPORT:SAVE \"/t/x.csv\" -SAVEALL", Status::PxSubWndInvalid, {}},
      {"*LA:CAPTURE:STOP", Status::CaptureNotRunning, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const Answer a = run(c.command);
    EXPECT_EQ(a.status, c.status) << status_name(a.status);
    if (c.reply) {
      ASSERT_EQ(a.replies.size(), 1u);
      EXPECT_EQ(a.replies[0], *c.reply);
      EXPECT_EQ(a.result(), BriselCommandReply);
    } else {
      EXPECT_TRUE(a.replies.empty());
      EXPECT_EQ(a.result(), c.status == Status::NoError ? BriselCommandNone : BriselCommandNotSent);
    }
  }
}

TEST_F(InstrumentTest, ReportsOfOpenPages) {
  ok(load(I2C_SAMPLE));
  ok(load(PX_SAMPLE));
  EXPECT_EQ(reply("*LA:DECODEREPORT:ROWCOUNT?"), "20");
  EXPECT_EQ(reply("*LA:DECODEREPORT:COLUMNCOUNT?"), "7");
  EXPECT_EQ(reply("*PX:REPORT:ROWCOUNT?"), "25");
  EXPECT_EQ(reply("*PX:REPORT:COLUMNCOUNT?"), "10");
  EXPECT_EQ(fails("*PX:REPORT:ROWCOUNT? 3"), Status::InputCommandFormatError);

  ok("*FILE:CLOSE -CURRENT");  // the exerciser page
  EXPECT_EQ(fails("*PX:REPORT:ROWCOUNT?"), Status::PxSubWndInvalid);
  EXPECT_EQ(reply("*LA:DECODEREPORT:ROWCOUNT?"), "20");
  ok("*FILE:CLOSE -ALL");
  EXPECT_EQ(fails("*LA:DECODEREPORT:ROWCOUNT?"), Status::LaSubWndInvalid);
}

TEST_F(InstrumentTest, DecodeReportSaveWritesTheFlaggedLayout) {
  ok(load(I2C_SAMPLE));
  const auto path = tmp_.path() / "la.csv";
  write_file(path, std::string(5000, 'x'));  // an existing file is overwritten, not refused
  ok("*LA:DECODEREPORT:SAVE \"" + path.string() + "\"");
  exports_.wait_idle();
  ReportTable t = parse_report(read_file(path));
  EXPECT_EQ(t.headers.front(), "Timestamp(ps)");
  ASSERT_EQ(t.rows.size(), 20u);
  EXPECT_EQ(t.rows.back()[1], "** Capture Stopped");
  EXPECT_EQ(t.rows.back()[0], "");

  ok("*LA:DECODEREPORT:SAVE \"" + path.string() + "\" -nots -USESEC -NOHEADER");
  exports_.wait_idle();
  const std::string text = read_file(path);
  EXPECT_EQ(text.rfind("=\"I2C\",=\"0x48\",=\"Write\"", 0), 0u) << text.substr(0, 80);
}

TEST_F(InstrumentTest, ExerciserSaveRangeAndItsErrors) {
  ok(load(PX_SAMPLE));
  const auto path = tmp_.path() / "px.csv";
  ok("*PX:REPORT:SAVE \"" + path.string() + "\" -SAVERANGE 1 3 4 5");
  exports_.wait_idle();
  ReportTable t = parse_report(read_file(path));
  EXPECT_EQ(t.headers, (std::vector<std::string>{"Type", "Address"}));
  EXPECT_EQ(t.rows.size(), 2u);  // the end of the range is dropped, as by the application

  const std::pair<std::string, Status> bad[] = {
      {" -SAVERANGE 3 1 0 1", Status::InputParameterInvalid},
      {" -SAVERANGE 0 1 2 1", Status::InputParameterInvalid},
      {" -SAVERANGE 0 1 x 1", Status::InputParameterInvalid},
      {" -SAVERANGE 0 1 -1 1", Status::InputParameterInvalid},
      {" -SAVERANGE 0 1 0", Status::InputCommandFormatError},
      {" -SAVERANGE 25 30 0 1", Status::RowColIndexInvalid},
      {" -SAVERANGE 0 1 10 12", Status::RowColIndexInvalid},
      {" -SAVEALL -SAVERANGE 0 1 0 1", Status::InputParameterInvalid},
      {" -ADVRPT", Status::UnsupportFeature},
      {" -NOTS", Status::InputParameterInvalid},
  };
  for (const auto& [flags, status] : bad) {
    EXPECT_EQ(fails("*PX:REPORT:SAVE \"" + path.string() + "\"" + flags), status) << flags;
  }
  EXPECT_EQ(fails("*PX:REPORT:SAVE \"" + (tmp_.path() / "no/such/dir/px.csv").string() + "\" -SAVEALL"),
            Status::FileAccessError);
}

// The rows a range export of the 25-row sample holds, as the application writes them (the
// last row of the range left out) and ideally.
struct RangeShape {
  const char* range;  // rows a and b
  bool drops_last;
  std::vector<std::string> indexes;  // the Index cell of each row written
};

class InstrumentRangeShape : public InstrumentTest, public ::testing::WithParamInterface<RangeShape> {};

TEST_P(InstrumentRangeShape, WritesTheRowsOfTheRange) {
  InstrumentOptions options;
  options.px_range_drops_last = GetParam().drops_last;
  reset(options);
  ok(load(PX_SAMPLE));
  const auto path = tmp_.path() / "px.csv";
  ok("*PX:REPORT:SAVE \"" + path.string() + "\" -SAVERANGE " + GetParam().range + " 0 0");
  exports_.wait_idle();
  std::vector<std::string> indexes;
  for (const auto& row : parse_report(read_file(path)).rows) indexes.push_back(row.at(0));
  EXPECT_EQ(indexes, GetParam().indexes);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, InstrumentRangeShape,
    ::testing::Values(RangeShape{"3 5", true, {"3", "4"}}, RangeShape{"3 5", false, {"3", "4", "5"}},
                      RangeShape{"4 4", true, {"4"}}, RangeShape{"4 4", false, {"4"}},
                      // The end of the report is cut after the drop: asking one row past it loses nothing.
                      RangeShape{"22 25", true, {"21", "22", ""}}, RangeShape{"22 24", true, {"21", "22"}},
                      RangeShape{"22 999", false, {"21", "22", ""}}),
    [](const auto& info) {
      std::string name = info.param.range;
      for (char& c : name)
        if (c == ' ') c = '_';
      return name + (info.param.drops_last ? "_Drops" : "_Keeps");
    });

// The application is busy while it writes an export: "*STB?" is 0 from the save command's
// answer until the last byte is out, for every kind of export. A writer held by a long pause
// keeps a file unfinished for as long as the test looks; one with a short pause finishes.
TEST(InstrumentExports, BusyUntilTheLastByteIsWritten) {
  struct Case {
    const char* label;
    std::string save;  ///< the save command, "%" standing for the path
  };
  const Case cases[] = {
      {"decode report", "*LA:DECODEREPORT:SAVE \"%\""},
      {"decode report without header", "*LA:DECODEREPORT:SAVE \"%\" -NOHEADER"},
      {"exerciser report", "*PX:REPORT:SAVE \"%\" -SAVEALL"},
      {"exerciser range", "*PX:REPORT:SAVE \"%\" -SAVERANGE 2 9 0 3"},
  };
  brisel::testing::TempDir tmp;
  for (const Case& c : cases) {
    for (const bool leaves_idle : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (leaves_idle ? ", --export-leaves-idle" : ""));
      const auto path = tmp.path() / "out.csv";
      std::string save = c.save;
      save.replace(save.find('%'), 1, path.string());
      for (const auto pause : {std::chrono::hours(1), std::chrono::hours(0)}) {
        ExportWriter exports({.pause_at = 10, .pause = pause});
        InstrumentOptions options;
        options.export_leaves_idle = leaves_idle;
        Instrument instrument(options, exports);
        ASSERT_EQ(instrument.open_page(I2C_SAMPLE), Status::NoError);
        ASSERT_EQ(instrument.open_page(PX_SAMPLE), Status::NoError);
        EXPECT_EQ(instrument.execute("*STB?").replies, std::vector<std::string>{"1"});
        ASSERT_EQ(instrument.execute(save).status, Status::NoError);
        if (pause > std::chrono::hours(0)) {
          ASSERT_EQ(exports.pending(), 1u);
          EXPECT_EQ(instrument.execute("*STB?").replies, std::vector<std::string>{leaves_idle ? "1" : "0"});
          EXPECT_EQ(instrument.execute("*IDN?").status, Status::NoError) << "other commands are answered";
        } else {
          exports.wait_idle();
          EXPECT_EQ(instrument.execute("*STB?").replies, std::vector<std::string>{"1"}) << "idle once written";
        }
      }
    }
  }
}

TEST_F(InstrumentTest, PageCapAndBadCaptureFiles) {
  InstrumentOptions options;
  options.max_pages = 2;
  reset(options);
  ok(load(I2C_SAMPLE));
  ok(load(I2C_SAMPLE));
  EXPECT_EQ(fails(load(PX_SAMPLE)), Status::SubWndCntExceed);
  EXPECT_EQ(fails("*LA:CAPTURE:START"), Status::NoError);  // uses the open LA page
  ok("*FILE:CLOSE -ALL");

  const auto bad = tmp_.path() / "bad.json";
  write_file(bad,
             "{\"format\": \"analyser-sim capture\", \"version\": 1, \"la\": {\"decode_report\": {\"rows\": [[1]]}}}");
  EXPECT_EQ(fails(load(bad.string())), Status::InputSettingFileFormatError);
  EXPECT_EQ(fails(load(tmp_.path().string())), Status::InputFileDirInvalid);
  EXPECT_EQ(instrument_->page_count(), 0u);
}

TEST_F(InstrumentTest, SavesAWaveformImageOfTheCurrentPage) {
  ok(load(I2C_SAMPLE));
  // Each format is told by its extension, in any case, and the file decodes as a whole image.
  const struct {
    const char* name;
    std::string magic;
  } formats[] = {{"w.png", "\x89PNG"}, {"w.bmp", "BM"}, {"w.jpg", "\xff\xd8\xff"}, {"W.JPEG", "\xff\xd8\xff"}};
  for (const auto& format : formats) {
    SCOPED_TRACE(format.name);
    ok("*FILE:SAVEIMAGE \"" + (tmp_.path() / format.name).string() + "\" -WAVEAREA");
    const std::string image = read_file(tmp_.path() / format.name);
    EXPECT_EQ(image.substr(0, format.magic.size()), format.magic);
    int width = 0, height = 0, channels = 0;
    unsigned char* pixels = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(image.data()),
                                                  static_cast<int>(image.size()), &width, &height, &channels, 3);
    EXPECT_NE(pixels, nullptr) << stbi_failure_reason();
    stbi_image_free(pixels);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 360);
  }
  EXPECT_EQ(fails("*FILE:SAVEIMAGE \"" + (tmp_.path() / "w").string() + "\" -WAVEAREA"), Status::InputParameterInvalid);
  EXPECT_EQ(fails("*FILE:SAVEIMAGE \"" + (tmp_.path() / "w.nosuchformat").string() + "\""),
            Status::InputParameterInvalid);
  EXPECT_EQ(fails("*FILE:SAVEIMAGE \"" + (tmp_.path() / "no/dir/w.png").string() + "\""), Status::FileAccessError);
}

// --- the capture's phases, on a clock the test moves --------------------------------------

class CapturePhaseTest : public InstrumentTest {
 protected:
  CapturePhaseTest() {
    InstrumentOptions options;
    options.trigger_wait_ms = 100;
    options.capture_ms = 1000;
    options.analysis_ms = 200;
    reset(options);
  }
  void at(int ms_since_start) { now_ = start_ + milliseconds(ms_since_start); }
  struct Seen {
    std::string status, stb, triggered, progress;
  };
  Seen seen() {
    return {reply("*LA:CAPTURE:STATUS?"), reply("*STB?"), reply("*LA:CAPTURE:TRIGGERED?"),
            reply("*LA:CAPTURE:PROGRESS?")};
  }
  std::chrono::steady_clock::time_point start_ = now_;
};

TEST_F(CapturePhaseTest, MovesThroughItsPhases) {
  ok(load(I2C_SAMPLE));
  ok("*LA:CAPTURE:START");
  struct Step {
    int at_ms;
    const char *status, *stb, *triggered, *progress;
  };
  const Step steps[] = {
      {0, "Wait For Trigger", "0", "0", "0%"},
      {99, "Wait For Trigger", "0", "0", "0%"},
      {100, "Capturing", "0", "1", "0%"},
      {470, "Capturing", "0", "1", "37%"},
      {1100, "Analyzing", "0", "1", "100%"},
      {1299, "Analyzing", "0", "1", "100%"},
      {1300, "Analysis Finished", "1", "1", "100%"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at_ms);
    at(s.at_ms);
    const Seen v = seen();
    EXPECT_EQ(v.status, s.status);
    EXPECT_EQ(v.stb, s.stb);
    EXPECT_EQ(v.triggered, s.triggered);
    EXPECT_EQ(v.progress, s.progress);
    if (std::string(s.stb) == "0") {
      EXPECT_EQ(fails("*LA:CAPTURE:START"), Status::CaptureAlreadyRunning);
      EXPECT_EQ(fails("*LA:DECODEREPORT:ROWCOUNT?"), Status::DecodeExportNotReady);
      EXPECT_EQ(fails("*FILE:SAVEIMAGE \"" + (tmp_.path() / "w.png").string() + "\""), Status::WaveformNotReady);
    }
  }
  EXPECT_EQ(reply("*LA:DECODEREPORT:ROWCOUNT?"), "20");
  EXPECT_EQ(fails("*LA:CAPTURE:STOP"), Status::CaptureNotRunning);
  ok("*LA:CAPTURE:START");  // a finished capture can be repeated
}

TEST_F(CapturePhaseTest, StoppingKeepsWhatWasCapturedAndMarksTheStop) {
  ok(load(I2C_SAMPLE));
  ok("*LA:CAPTURE:START");
  at(600);  // half of the capture phase
  ok("*LA:CAPTURE:STOP");
  EXPECT_EQ(reply("*LA:CAPTURE:STATUS?"), "Analyzing");
  EXPECT_EQ(reply("*LA:CAPTURE:PROGRESS?"), "50%");
  at(800);
  EXPECT_EQ(reply("*STB?"), "1");
  EXPECT_EQ(reply("*LA:DECODEREPORT:ROWCOUNT?"), "11");  // 10 of 20 rows and the stop marker
  const auto path = tmp_.path() / "stopped.csv";
  ok("*LA:DECODEREPORT:SAVE \"" + path.string() + "\"");
  exports_.wait_idle();
  const ReportTable t = parse_report(read_file(path));
  ASSERT_EQ(t.rows.size(), 11u);
  EXPECT_TRUE(is_marker_row(t.rows.back(), timestamp_column(t.headers)));
  EXPECT_EQ(t.rows.back()[1], "** Capture Stopped");
}

TEST_F(CapturePhaseTest, StoppingBeforeTheTriggerCapturesNothing) {
  ok(load(I2C_SAMPLE));
  ok("*LA:CAPTURE:START");
  at(50);
  ok("*LA:CAPTURE:STOP");
  EXPECT_EQ(reply("*LA:CAPTURE:STATUS?"), "Analysis Finished");
  EXPECT_EQ(reply("*LA:CAPTURE:TRIGGERED?"), "0");
  EXPECT_EQ(reply("*LA:DECODEREPORT:ROWCOUNT?"), "1");
}

TEST_F(CapturePhaseTest, StartWithoutAPageRecordsIntoANewOne) {
  ok("*LA:CAPTURE:START");
  EXPECT_EQ(instrument_->page_count(), 1u);
  EXPECT_EQ(fails("*LA:DECODEREPORT:ROWCOUNT?"), Status::DecodeExportNotReady);
  at(2000);
  EXPECT_EQ(reply("*LA:DECODEREPORT:ROWCOUNT?"), "1000");
  ok("*FILE:CLOSE -CURRENT");
  EXPECT_EQ(reply("*LA:CAPTURE:STATUS?"), "Idle");
}

TEST_F(CapturePhaseTest, ClosingTheCapturingPageEndsTheCapture) {
  ok(load(I2C_SAMPLE));
  ok("*LA:CAPTURE:START");
  at(300);
  ok("*FILE:CLOSE -CURRENT");
  EXPECT_EQ(reply("*STB?"), "1");
  EXPECT_EQ(fails("*LA:CAPTURE:STOP"), Status::CaptureNotRunning);
}

TEST(StatusNames, TheStandInNamesItsCodesAsTheCoreDoes) {
  for (const Status s : {Status::NoError, Status::SubWndInvalid, Status::SubWndCntExceed, Status::PxSubWndInvalid,
                         Status::DecodeExportNotReady, Status::WaveformNotReady, Status::UnknownError}) {
    const StatusCode status = StatusCode::from_code(code(s));
    EXPECT_NE(status.kind(), StatusKind::Other) << code(s);
    EXPECT_EQ(status_name(s), status.to_string());
  }
  // The table's declared order is not numeric; the codes follow the names, not the order.
  EXPECT_EQ(code(Status::SubWndInvalid), 1002);
  EXPECT_EQ(code(Status::SubWndCntExceed), 1003);
  EXPECT_STREQ(status_name(static_cast<Status>(1020)), "Other");
}

}  // namespace
}  // namespace brisel::sim
