// The transaction query: which plan a request takes, then dropping, filtering and paging.
#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "adapter_fixture.h"

namespace brisel::testing {
namespace {

using Strings = std::vector<std::string>;
using Row = std::vector<std::string>;

std::string path_in(const std::string& command) {
  const auto open = command.find('"');
  return command.substr(open + 1, command.find('"', open + 1) - open - 1);
}

const Strings HEADERS = {"Index", "TimeStamp(ns)", "Type", "RW", "Data"};

std::string export_text(const std::vector<Row>& rows, const Strings& headers = HEADERS) {
  std::string text;
  for (std::size_t i = 0; i < headers.size(); ++i) text += (i ? "," : "") + headers[i];
  text += "\r\n";
  for (const Row& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) text += (i ? ",=\"" : "=\"") + row[i] + "\"";
    text += "\r\n";
  }
  return text;
}

std::vector<Row> numbered_rows(std::size_t count, const std::function<Row(std::size_t)>& make) {
  std::vector<Row> rows;
  for (std::size_t i = 0; i < count; ++i) rows.push_back(make(i));
  return rows;
}

Row plain_row(std::size_t i) {
  return {std::to_string(i), std::to_string(i * 10), "Memory", i % 2 ? "Write" : "Read", "0x00"};
}

// The rows of `command`'s export from an exerciser report of `rows` plain rows: the whole
// report for -SAVEALL; for -SAVERANGE a b, rows a to b less the last `dropped` of a range of
// two or more, cut at the report's end.
std::vector<Row> exerciser_rows(const std::string& command, std::uint64_t rows, std::uint64_t dropped) {
  std::uint64_t first = 0;
  std::uint64_t last = rows == 0 ? 0 : rows - 1;
  if (const auto at = command.find(" -SAVERANGE "); at != std::string::npos) {
    std::istringstream range(command.substr(at + 12));
    range >> first >> last;
    if (last > first) last -= std::min(dropped, last - first);
    last = std::min(last, rows - 1);
  }
  std::vector<Row> out;
  for (std::uint64_t i = first; i <= last && rows != 0; ++i) out.push_back(plain_row(i));
  return out;
}

class QueryTest : public ScriptedAdapterTest {
 protected:
  // An exerciser report of `rows` plain rows whose range exports leave out `dropped` rows.
  void script_exerciser(std::uint64_t rows, std::uint64_t dropped, std::uint64_t columns = 5) {
    script(ReportSource::Exerciser, rows, columns, "");
    Answer save = no_reply();
    save.effect = [=](const std::string& command) {
      std::ofstream(path_in(command), std::ios::binary) << export_text(exerciser_rows(command, rows, dropped));
    };
    app.on_prefix("*PX:REPORT:SAVE ", save);
  }

  // A report of `rows` rows (as counted by the application) whose export holds `written`.
  void script(ReportSource source, std::uint64_t rows, std::uint64_t columns, std::string text) {
    const bool la = source == ReportSource::La;
    app.on(la ? "*LA:DECODEREPORT:ROWCOUNT?" : "*PX:REPORT:ROWCOUNT?", reply(std::to_string(rows)));
    app.on(la ? "*PX:REPORT:ROWCOUNT?" : "*LA:DECODEREPORT:ROWCOUNT?",
           fail(la ? StatusKind::PxSubWndInvalid : StatusKind::LaSubWndInvalid));
    app.on(la ? "*LA:DECODEREPORT:COLUMNCOUNT?" : "*PX:REPORT:COLUMNCOUNT?", reply(std::to_string(columns)));
    Answer save = no_reply();
    save.effect = [text = std::move(text)](const std::string& command) {
      std::ofstream(path_in(command), std::ios::binary) << text;
    };
    app.on_prefix(la ? "*LA:DECODEREPORT:SAVE " : "*PX:REPORT:SAVE ", save);
  }

  std::expected<TransactionPage, CoreError> run(const TransactionQuery& query) {
    auto a = make_scripted_adapter();
    return a.adapter->query_transactions(query);
  }

  Strings saves() const {
    Strings found;
    for (const auto& command : app.commands()) {
      if (command.find(":SAVE ") != std::string::npos) found.push_back(command);
    }
    return found;
  }
};

// ---- The plan table ----

enum class Plan { EmptyPage, TooLarge, WholeReport, Range };

struct PlanCase {
  const char* name;
  ReportSource source;
  std::uint64_t rows;
  std::uint64_t columns;
  bool filter;
  bool transactions_only;
  std::uint64_t offset;
  std::uint64_t limit;
  Plan plan;
  bool filtered = false;
  std::uint64_t total_matched = 0;  // for empty pages
  const char* range = "";           // for row ranges: the end of the save command
};

class QueryPlan : public QueryTest, public ::testing::WithParamInterface<PlanCase> {};

TEST_P(QueryPlan, ChoosesTheTransfer) {
  const PlanCase& c = GetParam();
  // A whole-report export holds every row counted; a range may come back short.
  const std::uint64_t written = c.plan == Plan::WholeReport ? c.rows : 3;
  script(c.source, c.rows, c.columns, export_text(numbered_rows(written, plain_row)));
  if (c.source == ReportSource::Exerciser) script_exerciser(c.rows, 1, c.columns);
  TransactionQuery query;
  query.offset = c.offset;
  query.limit = c.limit;
  query.transactions_only = c.transactions_only;
  if (c.filter) query.filters.push_back({"NoSuchColumn", "x"});
  if (c.filter && c.plan == Plan::WholeReport) query.filters[0].column = "rw";
  const auto page = run(query);
  switch (c.plan) {
    case Plan::TooLarge:
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error().message(),
                "the report holds " + std::to_string(c.rows) +
                    " rows, more than the 200000 that can be read in one go; narrow the capture");
      EXPECT_EQ(saves(), Strings{});
      return;
    case Plan::EmptyPage:
      ASSERT_TRUE(page) << page.error().message();
      EXPECT_EQ(saves(), Strings{});
      EXPECT_TRUE(page->headers.empty());
      EXPECT_TRUE(page->rows.empty());
      EXPECT_EQ(page->filtered, c.filtered);
      EXPECT_EQ(page->total_matched, c.total_matched);
      break;
    case Plan::WholeReport:
      ASSERT_TRUE(page) << page.error().message();
      ASSERT_EQ(saves().size(), 1u);
      if (c.source == ReportSource::La)
        EXPECT_TRUE(saves()[0].ends_with(".csv\"")) << saves()[0];
      else
        EXPECT_TRUE(saves()[0].ends_with(".csv\" -SAVEALL")) << saves()[0];
      EXPECT_EQ(page->headers, HEADERS);
      break;
    case Plan::Range:
      ASSERT_TRUE(page) << page.error().message();
      ASSERT_EQ(saves().size(), 1u);
      EXPECT_TRUE(saves()[0].ends_with(c.range)) << saves()[0];
      EXPECT_FALSE(page->filtered);
      EXPECT_EQ(page->total_matched, c.rows);
      break;
  }
  EXPECT_EQ(page->total_rows, c.rows);
  EXPECT_EQ(page->offset, c.offset);
  EXPECT_EQ(page->source, c.source);
}

constexpr auto LA = ReportSource::La;
constexpr auto PX = ReportSource::Exerciser;

INSTANTIATE_TEST_SUITE_P(
    Cases, QueryPlan,
    ::testing::Values(
        PlanCase{"FilterOnEmptyReport", LA, 0, 5, true, false, 0, 0, Plan::EmptyPage, true, 0},
        PlanCase{"FilterWithoutColumns", LA, 10, 0, true, false, 0, 0, Plan::EmptyPage, true, 0},
        PlanCase{"FilterOverScanLimit", PX, 200001, 5, true, false, 0, 0, Plan::TooLarge},
        PlanCase{"FilterAtScanLimit", LA, 200000, 5, true, false, 0, 0, Plan::WholeReport},
        PlanCase{"PlainEmptyReport", LA, 0, 5, false, false, 0, 0, Plan::EmptyPage, false, 0},
        PlanCase{"PlainWithoutColumns", PX, 10, 0, false, false, 0, 0, Plan::EmptyPage, false, 10},
        PlanCase{"TransactionsOnlyWithoutColumns", LA, 10, 0, false, true, 0, 0, Plan::EmptyPage, true, 0},
        PlanCase{"OffsetAtTheEnd", PX, 1000, 5, false, false, 1000, 20, Plan::EmptyPage, false, 1000},
        PlanCase{"OffsetPastTheEnd", LA, 1000, 5, false, false, 5000, 20, Plan::EmptyPage, false, 1000},
        PlanCase{"TransactionsOnlyOverScanLimit", PX, 200001, 5, false, true, 0, 0, Plan::TooLarge},
        PlanCase{"TransactionsOnlyExerciserScan", PX, 3, 5, false, true, 0, 0, Plan::WholeReport},
        PlanCase{"DecodeReportOverScanLimit", LA, 200001, 5, false, false, 0, 0, Plan::TooLarge},
        PlanCase{"DecodeReportAtScanLimit", LA, 200000, 5, false, false, 0, 0, Plan::WholeReport},
        PlanCase{"ExerciserLargeReportPaged", PX, 300000, 5, false, false, 0, 0, Plan::Range, false, 0,
                 " -SAVERANGE 0 500 0 4"},
        PlanCase{"ExerciserShortLastPage", PX, 1000, 5, false, false, 990, 20, Plan::Range, false, 0, " -SAVEALL"},
        PlanCase{"ExerciserLimitCapped", PX, 1000, 5, false, false, 0, 1000, Plan::Range, false, 0,
                 " -SAVERANGE 0 500 0 4"},
        PlanCase{"ExerciserSmallLimit", PX, 1000, 5, false, false, 7, 20, Plan::Range, false, 0,
                 " -SAVERANGE 7 27 0 4"},
        PlanCase{"ExerciserHugeOffsetDoesNotWrap", PX, UINT64_MAX, 5, false, false, UINT64_MAX - 2, 0, Plan::Range,
                 false, 0, " -SAVERANGE 18446744073709551613 18446744073709551615 0 4"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Exerciser pages, as the application writes ranges and ideally ----

struct PageShape {
  const char* name;
  std::uint64_t rows;
  std::uint64_t offset;
  std::uint64_t limit;
  std::vector<const char*> saves;  // the end of each save command
};

class ExerciserPage : public QueryTest, public ::testing::WithParamInterface<std::tuple<PageShape, std::uint64_t>> {};

TEST_P(ExerciserPage, HoldsEveryRowOfThePage) {
  const auto& [c, dropped] = GetParam();
  script_exerciser(c.rows, dropped);
  const auto page = run({.offset = c.offset, .limit = c.limit});
  ASSERT_TRUE(page) << page.error().message();
  std::vector<Row> expected;
  const std::uint64_t size = c.limit == 0 ? MAX_PAGE_ROWS : c.limit;
  for (std::uint64_t i = c.offset; i < c.rows && i < c.offset + size; ++i) expected.push_back(plain_row(i));
  EXPECT_EQ(page->rows, expected);
  EXPECT_EQ(page->total_matched, c.rows);
  ASSERT_EQ(saves().size(), c.saves.size());
  for (std::size_t i = 0; i < c.saves.size(); ++i) EXPECT_TRUE(saves()[i].ends_with(c.saves[i])) << saves()[i];
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ExerciserPage,
    ::testing::Combine(
        ::testing::Values(
            PageShape{"Middle", 1000, 7, 20, {" -SAVERANGE 7 27 0 4"}},
            PageShape{"OneRow", 1000, 5, 1, {" -SAVERANGE 5 6 0 4"}},
            PageShape{"EndingOneShortOfTheEnd", 1000, 979, 20, {" -SAVERANGE 979 999 0 4"}},
            PageShape{"ReachingTheEnd", 1000, 980, 20, {" -SAVEALL"}},
            PageShape{"LastRowAlone", 1000, 999, 1, {" -SAVEALL"}}, PageShape{"WholeReport", 25, 0, 0, {" -SAVEALL"}},
            // Too large to move whole: the range runs one row past the end, which the
            // application cuts off after leaving out the range's last row.
            PageShape{"EndOfAReportTooLargeToMoveWhole", 300000, 299990, 20, {" -SAVERANGE 299990 300000 0 4"}}),
        // Rows left out at the end of a range: none (ideal) and one (the application).
        ::testing::Values(0, 1)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_DropsLast" : "_KeepsLast");
    });

TEST_F(QueryTest, ARangeShortOfItsRowsIsRecoveredFromTheWholeReport) {
  script_exerciser(1000, 2);
  const auto page = run({.offset = 7, .limit = 20});
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->rows.size(), 20u);
  EXPECT_EQ(page->rows.back(), plain_row(26));
  ASSERT_EQ(saves().size(), 2u);
  EXPECT_TRUE(saves()[1].ends_with(" -SAVEALL")) << saves()[1];
}

TEST_F(QueryTest, ARangeShortOfItsRowsTooLargeToRecoverIsAnError) {
  script_exerciser(300000, 2);
  const auto page = run({.offset = 7, .limit = 20});
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(), "could not make sense of an exerciser range export that left out rows");
  EXPECT_EQ(saves().size(), 1u);
}

TEST_F(QueryTest, ExerciserScansMoveTheWholeReport) {
  script_exerciser(25, 1);
  const auto page = run({.filters = {{std::nullopt, ""}}});
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->total_matched, 25u);
  EXPECT_EQ(page->rows.back(), plain_row(24));
  ASSERT_EQ(saves().size(), 1u);
  EXPECT_TRUE(saves()[0].ends_with(" -SAVEALL")) << saves()[0];
}

// ---- Rows, filters and pages ----

TEST_F(QueryTest, DecodeReportPageIsCutInTheCore) {
  script(LA, 1000, 5, export_text(numbered_rows(1000, plain_row)));
  const auto page = run({.offset = 100, .limit = 50});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->rows.size(), 50u);
  EXPECT_EQ(page->rows.front(), plain_row(100));
  EXPECT_EQ(page->rows.back(), plain_row(149));
  EXPECT_EQ(page->total_matched, 1000u);
  EXPECT_FALSE(page->filtered);
}

// Every match of one export: a whole-report plan keeps every surviving row past the page cap;
// a plain exerciser query still reads one range, of `limit` rows or, for 0, the rest.
struct MatchesCase {
  const char* name;
  ReportSource source;
  TransactionQuery query;
  std::size_t rows;                  ///< rows returned
  std::optional<std::string> range;  ///< how the export command ends, where it matters
};

class QueryMatches : public QueryTest, public ::testing::WithParamInterface<MatchesCase> {};

TEST_P(QueryMatches, OneExportHoldsThem) {
  const MatchesCase& c = GetParam();
  if (c.source == LA) {
    script(LA, 1200, 5, export_text(numbered_rows(1200, plain_row)));
  } else {
    script_exerciser(1200, 0);
  }
  auto a = make_scripted_adapter();
  const auto page = a.adapter->query_matches(c.query);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->rows.size(), c.rows);
  ASSERT_EQ(saves().size(), 1u);
  if (c.range) {
    EXPECT_TRUE(saves()[0].ends_with(*c.range)) << saves()[0];
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(All, QueryMatches, ::testing::Values(
    MatchesCase{"FilteredPastThePageCap", LA, {.filters = {{"RW", "write"}}}, 600, std::nullopt},
    MatchesCase{"FilteredFromAnOffset", LA, {.offset = 550, .filters = {{"RW", "write"}}}, 50, std::nullopt},
    MatchesCase{"PlainDecodeReport", LA, {.limit = 3}, 1200, std::nullopt},
    MatchesCase{"ExerciserTransactionsOnly", PX, {.transactions_only = true}, 1200, " -SAVEALL"},
    MatchesCase{"ExerciserRest", PX, {.offset = 200}, 1000, " -SAVEALL"},
    MatchesCase{"ExerciserRange", PX, {.offset = 10, .limit = 7}, 7, " -SAVERANGE 10 17 0 4"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(QueryTest, EveryRowOfAnExerciserReportPastTheScanCapIsTooLarge) {
  script_exerciser(MAX_SCAN_ROWS + 1, 0);
  auto a = make_scripted_adapter();
  const auto page = a.adapter->query_matches({});
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().is<err::ReportTooLargeToScan>()) << page.error().message();
  EXPECT_TRUE(saves().empty());
}

TEST(PageSize, ZeroOrAboveTheCapGivesTheCap) {
  const struct {
    std::uint64_t limit;
    std::uint64_t rows;
  } cases[] = {{0, 500}, {1, 1}, {499, 499}, {500, 500}, {501, 500}, {UINT64_MAX, 500}};
  for (const auto& c : cases) EXPECT_EQ(page_size(c.limit), c.rows) << c.limit;
}

TEST_F(QueryTest, PageSizeIsCappedAt500) {
  script(LA, 1000, 5, export_text(numbered_rows(1000, plain_row)));
  for (const std::uint64_t limit : {0u, 1000u}) EXPECT_EQ(run({.limit = limit})->rows.size(), 500u);
  EXPECT_EQ(run({.limit = 20})->rows.size(), 20u);
}

TEST_F(QueryTest, ColumnNamesMatchAsciiCaseInsensitivelyWithoutTrimming) {
  script(LA, 4, 5, export_text(numbered_rows(4, plain_row)));
  const auto page = run({.filters = {{"rw", "wr"}}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->rows, (std::vector<Row>{plain_row(1), plain_row(3)}));
  EXPECT_EQ(page->total_matched, 2u);
  EXPECT_TRUE(page->filtered);

  const auto spaced = run({.filters = {{" RW", "wr"}}});
  ASSERT_FALSE(spaced);
  const auto* unknown = spaced.error().as<err::UnknownColumn>();
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->name, " RW");
  EXPECT_EQ(unknown->available, HEADERS);
}

TEST_F(QueryTest, EveryFilterMustHold) {
  script(LA, 6, 5, export_text(numbered_rows(6, [](std::size_t i) {
           Row row = plain_row(i);
           row[2] = i < 3 ? "Private Memory" : "Memory";
           return row;
         })));
  const auto page = run({.filters = {{"Type", "private"}, {"RW", "WR"}}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->rows.size(), 1u);
  EXPECT_EQ(page->rows[0][0], "1");
}

TEST_F(QueryTest, FilterWithoutColumnSearchesEveryCell) {
  script(LA, 4, 5, export_text(numbered_rows(4, plain_row)));
  const auto page = run({.filters = {{std::nullopt, "30"}}});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->rows.size(), 1u);
  EXPECT_EQ(page->rows[0][0], "3");
}

TEST_F(QueryTest, ShortRowsNeverPassAColumnFilter) {
  script(LA, 3, 5, export_text({{"0", "1", "x", "Read", "d"}, {"1", "2"}, {"2", "3", "y", "Write", "e"}}));
  const auto page = run({.filters = {{"RW", ""}}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total_matched, 2u);
}

TEST_F(QueryTest, FilteredPagesCountMatches) {
  script(LA, 100, 5, export_text(numbered_rows(100, [](std::size_t i) {
           Row row = plain_row(i);
           row[4] = i < 37 ? "hit" : "miss";
           return row;
         })));
  const auto page = run({.offset = 30, .limit = 10, .filters = {{"Data", "HIT"}}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->rows.size(), 7u);
  EXPECT_EQ(page->rows[0][0], "30");
  EXPECT_EQ(page->total_matched, 37u);
  const auto past = run({.offset = 40, .limit = 10, .filters = {{"Data", "hit"}}});
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->rows.empty());
  EXPECT_EQ(past->total_matched, 37u);
}

TEST_F(QueryTest, UnicodeLowerCasingOnBothSides) {
  script(LA, 3, 2,
         export_text({{"\xC3\x84RGER", "1"},
                      {"\xE2\x84\xAA"
                       "elvin",
                       "2"},
                      {"plain", "3"}},
                     {"Name", "N"}));
  // "Ä" and "ä"; the Kelvin sign lower-cases to an ASCII k.
  EXPECT_EQ(run({.filters = {{"Name", "\xC3\xA4rger"}}})->total_matched, 1u);
  EXPECT_EQ(run({.filters = {{"name", "KELVIN"}}})->total_matched, 1u);
  EXPECT_EQ(run({.filters = {{"NAME", "\xC3\x84"}}})->total_matched, 1u);
}

std::vector<Row> rows_with_markers() {
  return {{"0", "10", "Memory", "Read", "a"},
          {"** Capture Stopped", ""},
          {"1", "20", "Memory", "Write", "b"},
          {"** Note", "  ", "Memory"},
          {"short"}};
}

TEST_F(QueryTest, TransactionsOnlyDropsMarkerRows) {
  script(LA, 5, 5, export_text(rows_with_markers()));
  const auto page = run({.transactions_only = true});
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->filtered);
  EXPECT_EQ(page->marker_rows, 2u);
  EXPECT_EQ(page->total_matched, 3u);
  EXPECT_EQ(page->rows.size(), 3u);
}

TEST_F(QueryTest, MarkerRowsCountedEvenWhenKept) {
  script(LA, 5, 5, export_text(rows_with_markers()));
  const auto page = run({});
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->filtered);
  EXPECT_EQ(page->marker_rows, 2u);
  EXPECT_EQ(page->rows.size(), 5u);
  EXPECT_EQ(page->total_matched, 5u);
}

TEST_F(QueryTest, ExerciserRangeCountsItsMarkerRows) {
  script(PX, 5, 5, export_text(rows_with_markers()));
  const auto page = run({.limit = 2});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->rows.size(), 2u);  // the export holds more than the range asked for
  EXPECT_EQ(page->marker_rows, 1u);
}

TEST_F(QueryTest, UnknownColumnOnAnEmptyReportIsAnEmptyPage) {
  script(LA, 0, 5, "");
  const auto page = run({.filters = {{"Nope", "x"}}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total_matched, 0u);
}

TEST_F(QueryTest, UnreadableLinesAreCountedAndRowsPastTheCountDropped) {
  std::string text = export_text(numbered_rows(5, plain_row));
  text += "not a row\r\nx\r\n";
  script(LA, 3, 5, text);
  const auto page = run({});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->rows.size(), 3u);
  EXPECT_EQ(page->unreadable_rows, 2u);
  EXPECT_EQ(page->total_matched, 3u);
}

TEST_F(QueryTest, DetectionAndCountErrorsComeFirst) {
  app.on("*LA:DECODEREPORT:ROWCOUNT?", reply("10"));
  app.on("*LA:DECODEREPORT:COLUMNCOUNT?", reply("x"));
  EXPECT_EQ(run({}).error().message(), "could not make sense of a row or column count");
  EXPECT_EQ(saves(), Strings{});
}

TEST_F(QueryTest, TransferFailureIsTheError) {
  script(LA, 10, 5, "");
  app.on_prefix("*LA:DECODEREPORT:SAVE ", fail(StatusKind::SwBusy));
  EXPECT_TRUE(run({.filters = {{std::nullopt, "x"}}}).error().is<err::Busy>());
}

// ---- Cutting a page from export text ----

std::uint64_t matches(const std::string& text, std::optional<std::string> column, std::string needle) {
  const auto page = page_from_export(text, {.filters = {{std::move(column), std::move(needle)}}}, 1000);
  return page ? page->total_matched : UINT64_MAX;
}

TEST(PageFromExport, LowerCasesExactlyTheAsciiLetters) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (char cell = 0x20; cell < 0x7F; ++cell) {
    if (cell == '"') continue;
    // Eleven characters: one whole eight-byte word and a tail.
    const std::string text = "A\n=\"" + std::string(11, cell) + "\"\n";
    for (char needle = 0x20; needle < 0x7F; ++needle) {
      EXPECT_EQ(matches(text, std::nullopt, std::string(1, needle)), lower(cell) == lower(needle) ? 1u : 0u)
          << "cell " << cell << " needle " << needle;
    }
  }
}

TEST(PageFromExport, AMatchAcrossTwoCellsIsNoMatch) {
  const std::string text = "A,B\n=\"xa\",=\"by\"\n";
  EXPECT_EQ(matches(text, std::nullopt, "a\",=\"b"), 0u);
  EXPECT_EQ(matches(text, std::nullopt, "XA"), 1u);
}

TEST(PageFromExport, AsciiCellsOfARowThatIsNotAscii) {
  const std::string text = "A,B\n=\"\xC3\xA9t\xC3\xA9\",=\"LONGER ASCII CELL\"\n";
  EXPECT_EQ(matches(text, "b", "ascii cell"), 1u);
  EXPECT_EQ(matches(text, "a", "\xC3\x89T\xC3\x89"), 1u);
  EXPECT_EQ(matches(text, std::nullopt, "t\xC3\xA9\",=\"long"), 0u);
}

// The search through the whole export must agree with asking every cell: occurrences that
// begin on one line and end on the next, lines that are not ASCII among ASCII ones (a capital
// dotted I lowers to an i and a combining dot, so its line holds "i" only once lower-cased),
// several filters that each search on their own, and needles of one and of many bytes.
TEST(PageFromExport, SearchingTheWholeExportAgreesWithAskingEveryCell) {
  const std::string text =
      "Time,Data\n"
      "=\"1\",=\"EEPR\"\n"  // "eeprom" starts here and ends on the next line
      "=\"OM\",=\"x\"\n"
      "=\"2\",=\"\xC4\xB0\"\n"  // U+0130, whose lower-case form holds an i
      "=\"3\",=\"eEpRoM page\"\n"
      "=\"\xC3\xA9\",=\"eeprom\"\n"  // not ASCII, and a match
      "=\"4\",=\"i\"\n"
      "=\"5\",=\"EEPROM\"";  // the last line, without a line feed
  struct Case {
    std::vector<RowFilter> filters;
    std::uint64_t matched;
  };
  const Case cases[] = {
      {{{std::nullopt, "eeprom"}}, 3},
      {{{std::nullopt, "EEPROM"}}, 3},
      {{{std::nullopt, "i"}}, 2},
      {{{std::nullopt, "m"}}, 4},
      {{{std::nullopt, "eeprom"}, {std::nullopt, "page"}}, 1},
      {{{std::nullopt, "eeprom"}, {"Time", "\xC3\x89"}}, 1},
      {{{std::nullopt, "om"}, {std::nullopt, "x"}}, 1},
      {{{std::nullopt, "\",=\""}}, 0},
      {{{std::nullopt, "eepr\nom"}}, 0},
  };
  for (const Case& c : cases) {
    const auto page = page_from_export(text, {.filters = c.filters}, 1000);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total_matched, c.matched) << c.filters.front().contains;
  }
}

// An export of several hundred kilobytes, longer than the stretch the search runs ahead of the
// rows, with matches in every position of a line and of that stretch: the count agrees with
// asking every cell.
TEST(PageFromExport, SearchingALongExportAgreesWithAskingEveryCell) {
  std::string text = "Time,Data,Note\n";
  std::uint64_t expected = 0;
  std::uint32_t seed = 7;
  const auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  const std::string words[] = {"EEPROM page",
                               "eeprom",
                               "eepro",
                               "xEePrOmx",
                               "temperature",
                               "\xC3\xA9"
                               "eprom"};
  for (int row = 0; row < 16000; ++row) {
    const std::string& data = words[next() % 6];
    const std::string note(next() % 40, 'n');
    text += "=\"" + std::to_string(row) + "\",=\"" + data + "\",=\"" + note + "\"\n";
    if (data.find("eeprom") != std::string::npos || data.find("EEPROM") != std::string::npos || data == "xEePrOmx") {
      ++expected;
    }
  }
  ASSERT_GT(text.size(), 600u * 1024);
  for (const std::optional<std::string>& column : {std::optional<std::string>(), std::optional<std::string>("data")}) {
    const auto page = page_from_export(text, {.filters = {{column, "EEPROM"}}}, 16000);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total_matched, expected) << column.value_or("every cell");
  }
}

TEST(AsciiCaselessFinder, FindsEachOccurrenceInTurn) {
  struct Case {
    std::string_view needle;
    std::string_view haystack;
    std::vector<std::size_t> found;
  };
  const Case cases[] = {
      {"eeprom", "EEPROM eeprom eEpRoM", {0, 7, 14}},
      {"aab", "aaab aab", {1, 5}},
      {"x", "XxX", {0, 1, 2}},
      {"ab", "a", {}},
      {"\xC3\xA9", "\xC3\x89\xC3\xA9", {2}},
      {"[", "{[", {1}},  // '[' and '{' are not a case pair
  };
  for (const Case& c : cases) {
    const text::AsciiCaselessFinder finder(c.needle);
    std::vector<std::size_t> found;
    for (std::size_t at = finder.find(c.haystack, 0); at != std::string_view::npos;
         at = finder.find(c.haystack, at + 1)) {
      found.push_back(at);
    }
    EXPECT_EQ(found, c.found) << c.needle << " in " << c.haystack;
  }
}

// Long enough for the sixteen-at-a-time search: the needle at every place of a longer text,
// in either case, and a near miss (first and last byte right, the middle wrong) before it.
TEST(AsciiCaselessFinder, FindsTheFirstOccurrenceAtEveryPlace) {
  for (const std::string_view needle : {"eeprom", "e", "0x4@", "a\xC3\xA9z"}) {
    const text::AsciiCaselessFinder finder(needle);
    for (std::size_t place = 0; place < 48; ++place) {
      std::string haystack(64, '.');
      std::string near_miss(needle);
      if (near_miss.size() > 2) near_miss[1] = '#';
      if (place >= near_miss.size() && near_miss.size() > 2) haystack.replace(0, near_miss.size(), near_miss);
      std::string upper(needle);
      for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      haystack.replace(place, needle.size(), place % 2 ? upper : std::string(needle));
      EXPECT_EQ(finder.find(haystack, 0), place) << needle << " at " << place;
      EXPECT_EQ(finder.find(haystack, place + 1), std::string_view::npos) << needle << " after " << place;
    }
  }
}

TEST(PageFromExport, EmptyTextNeedsOnlyTheCell) {
  const std::string text = "A,B\n=\"1\"\n=\"2\",=\"\"\n";
  EXPECT_EQ(matches(text, "B", ""), 1u);
  EXPECT_EQ(matches(text, std::nullopt, ""), 2u);
}

}  // namespace
}  // namespace brisel::testing
