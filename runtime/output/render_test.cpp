// The renderers over hand-built reports: listing layout, HTML escaping, JSON raw values.

#include "runtime/output/render.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "numeric/utilities.h"
#include "runtime/base/number_text.h"
#include "runtime/data/format.h"

namespace rt::output {
namespace {

Table estimates_table(int nVar) {
  Table table;
  table.zPath = "anlt.vu.EMEstimates";
  table.zName = "EMEstimates";
  table.zLabel = "EM (MLE) Parameter Estimates";
  table.aColumn.push_back({"_Type_", "", "", CellKind::kChar, 4});
  table.aColumn.push_back({"_Name_", "", "", CellKind::kChar, 8});
  std::vector<Cell> aMean = {std::string("MEAN"), std::string("")};
  for (int i = 0; i < nVar; ++i) {
    table.aColumn.push_back(
        {"v" + std::to_string(i), "v" + std::to_string(i), "Vars", CellKind::kDouble, 0});
    aMean.emplace_back(i == 1 ? numeric::kHostMissing : 1.0 / 3 + i);
  }
  table.aRow.push_back(aMean);
  return table;
}

TEST(ListingRenderer, ShowsTitleHeadersFormattedNumbersAndMissingAsDot) {
  const std::string zListing = render_listing(estimates_table(3));
  EXPECT_EQ(zListing,
            "       EM (MLE) Parameter Estimates\n"
            "\n"
            "_TYPE_  _NAME_          v0  v1          v2\n"
            "------  ------  ----------  --  ----------\n"
            "MEAN            0.33333333   .  2.33333333\n"
            "\n");
}

TEST(ListingRenderer, AWideTableIsSplitIntoPanelsThatRepeatTheRowHeadings) {
  const std::string zListing = render_listing(estimates_table(12), 60);
  // Each panel starts with the title and repeats _TYPE_ and _NAME_.
  size_t nTitle = 0;
  size_t nHead = 0;
  for (size_t i = zListing.find("EM (MLE)"); i != std::string::npos;
       i = zListing.find("EM (MLE)", i + 1))
    ++nTitle;
  for (size_t i = zListing.find("_TYPE_"); i != std::string::npos;
       i = zListing.find("_TYPE_", i + 1))
    ++nHead;
  EXPECT_GE(nTitle, 2u);
  EXPECT_EQ(nTitle, nHead);
  for (size_t i = 0, j; i < zListing.size(); i = j + 1) {
    j = zListing.find('\n', i);
    EXPECT_LE(j - i, 60u) << zListing.substr(i, j - i);
  }
  EXPECT_NE(zListing.find("v11"), std::string::npos);
}

// A table of a BY group names its group: each panel is headed by the BY line, so that a table
// found by searching the listing can be told to its group. Regression: the BY line was printed
// once, when the group began, and only before its first table.
TEST(ListingRenderer, EveryPanelOfATableOfAByGroupIsHeadedByItsByLine) {
  struct Case {
    const char* zName;
    std::vector<ByValue> aBy;
    int nVar;
    int lineSize;
    size_t nPanel;
  };
  const Case kCases[] = {
      {"noBy", {}, 3, 100, 1},
      {"oneVariable", {{"g", "1"}}, 3, 100, 1},
      {"twoVariablesWide", {{"g", "2"}, {"h", "a b"}}, 12, 60, 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    Table table = estimates_table(c.nVar);
    table.aBy = c.aBy;
    const std::string zListing = render_listing(table, c.lineSize);
    const std::string zNoBy = render_listing(estimates_table(c.nVar), c.lineSize);
    if (c.aBy.empty()) {
      EXPECT_EQ(zListing, zNoBy);
      continue;
    }
    const std::string zByLine = by_line(c.aBy) + "\n\n";
    EXPECT_EQ(zListing.rfind(zByLine, 0), 0u) << zListing;
    size_t nByLine = 0;
    size_t nTitle = 0;
    for (size_t i = zListing.find(zByLine); i != std::string::npos;
         i = zListing.find(zByLine, i + 1)) {
      ++nByLine;
    }
    for (size_t i = zListing.find("EM (MLE)"); i != std::string::npos;
         i = zListing.find("EM (MLE)", i + 1)) {
      ++nTitle;
    }
    EXPECT_EQ(nTitle, c.nPanel);
    EXPECT_EQ(nByLine, c.nPanel);
    // Without its BY lines the table is as it was.
    std::string zStripped = zListing;
    for (size_t i; (i = zStripped.find(zByLine)) != std::string::npos;)
      zStripped.erase(i, zByLine.size());
    EXPECT_EQ(zStripped, zNoBy);
  }
}

TEST(ListingRenderer, SpanningHeadersMarksAndFootnotes) {
  Table table;
  table.zPath = "anlt.vu.Univariate";
  table.aColumn = {{"Transform", "", "", CellKind::kInt, 0},
                   {"Variable", "Variable", "", CellKind::kChar, 8},
                   {"NObs", "N", "", CellKind::kDouble, 0},
                   {"NMiss", "Count", "", CellKind::kDouble, 0},
                   {"PctMiss", "Percent", "", CellKind::kDouble, 0}};
  table.aRow = {{int32_t{1}, std::string("y"), 4.0, 1.0, 20.0},
                {int32_t{0}, std::string("x"), 5.0, 0.0, 0.0}};
  table.aDynamic["printFoot"] = int32_t{1};
  const std::string zListing = render_listing(table);
  EXPECT_NE(zListing.find("Missing Values"), std::string::npos) << zListing;
  EXPECT_NE(zListing.find("y*"), std::string::npos) << zListing;
  EXPECT_EQ(zListing.find("Transform"), std::string::npos) << zListing;
  EXPECT_NE(zListing.find("* Statistics of the transformed variable."), std::string::npos);
  // The variable list of the transformations wins over the mark note.
  table.aDynamic["VTransforms"] = std::string("Transformed Variables: y");
  EXPECT_NE(render_listing(table).find("Transformed Variables: y"), std::string::npos);
}

// Column widths count characters, not bytes: a text of two-byte characters and a marked row's
// "*" pad the other rows to the same place (the widths are measured skipping texts whose bytes
// cannot widen the column, and each line is written within room for 4 bytes a character), texts
// short enough to be held in their cells as well as longer ones.
TEST(ListingRenderer, WidthsCountCharactersAndTheMark) {
  Table table;
  table.zPath = "anlt.vu.Univariate";
  table.aColumn = {{"Transform", "", "", CellKind::kInt, 0},
                   {"Variable", "Variable", "", CellKind::kChar, 32},
                   {"NObs", "N", "", CellKind::kDouble, 0}};
  table.aRow = {{int32_t{0}, std::string("été à l'école"), 4.0},
                {int32_t{1}, std::string("y"), 5.0},
                {int32_t{0}, std::string("abcdefghij"), 6.0},
                {int32_t{1}, std::string("ééé"), 7.0},
                {int32_t{0}, std::string("ça"), 8.0}};
  EXPECT_EQ(render_listing(table),
            "Univariate Statistics\n"
            "\n"
            "Variable       N\n"
            "-------------  -\n"
            "été à l'école  4\n"
            "y*             5\n"
            "abcdefghij     6\n"
            "ééé*           7\n"
            "ça             8\n"
            "\n");
}

// The listing's own texts of plain numbers and missing values must be the one formatter's, with
// its leading blanks cut, in every format the templates use (the listing writes the common values
// directly): near-ties (2.5, 0.125), rounded negative zeros, values too wide for the width,
// values whose rounding carries into one more digit (9.9999999996 in BEST10. is "10"), values
// below one that show too few significant digits in fixed form (the exponent form then), special
// missing values and infinities, random values over many magnitudes, and values whose rounded
// digits end in zeros, fill every digit of the width or stand next to a power of ten (the digits
// are made eight at a time, and the zeros a BEST format drops are counted from them).
TEST(ListingRenderer, CellTextsAreTheFormattersTexts) {
  const char* const kFormats[] = {"5.",   "6.",      "6.4",     "7.2",     "8.",     "8.2",
                                  "8.4",  "BEST8.",  "BEST10.", "BEST12.", "E10.",   "BEST1.",
                                  "12.9", "BEST32.", "F32.15",  "3.1",     "4.3",    "9.8",
                                  "10.8", "11.9",    "BEST3.",  "BEST6.",  "BEST9.", "BEST11."};
  std::vector<double> aValue = {0,
                                -0.0,
                                2.5,
                                -2.5,
                                0.125,
                                0.135,
                                -0.001,
                                -0.00004,
                                1e12,
                                -1234567.891,
                                99999.995,
                                123456789.5,
                                1e-12,
                                9.9999999996,
                                -9.999999996,
                                0.99999999996,
                                999999.99999,
                                99999999.996,
                                0.0012345,
                                1000,
                                999.99999999999989,
                                1000.0000000000001,
                                99999.999999999985,
                                0.00012345,
                                -0.00099999999,
                                0.0099999999,
                                1e-300,
                                -1e300,
                                std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::max(),
                                numeric::kHostMissing,
                                special_missing('A'),
                                special_missing('_'),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                0.5,
                                -0.0625,
                                1,
                                -2,
                                10,
                                0.1,
                                -0.01,
                                0.001,
                                0.00100000004,
                                12345678,
                                -123456789,
                                99999999,
                                100000000,
                                999999999,
                                0.123456789,
                                -9.87654321,
                                0.10000000004,
                                0.99999994,
                                -0.0099999996,
                                1234.5678};
  std::srand(20261213);
  for (int i = 0; i < 20000; ++i) {
    const double mantissa = static_cast<double>(std::rand()) / RAND_MAX - 0.5;
    aValue.push_back(mantissa * std::pow(10.0, std::rand() % 24 - 12));
    aValue.push_back(std::round(mantissa * 2e6) / 1000 + 0.0005 * (i % 3));
    aValue.push_back(std::round(mantissa * 2e9) / 1e8);
    aValue.push_back(std::ldexp(std::round(mantissa * 4096), -(std::rand() % 16)));
    aValue.push_back(std::round(mantissa * 2e4) * std::pow(10.0, std::rand() % 12 - 9));
  }
  for (const char* zFormat : kFormats) {
    SCOPED_TRACE(zFormat);
    const auto format = data::parse_format(zFormat);
    ASSERT_TRUE(format);
    const CellFormat shown{false, false, *format};
    char aNumber[kNumberTextMax];
    for (const double value : aValue) {
      const std::string zWant = data::format_number(value, *format);
      const std::string zGot(aNumber, put_number(aNumber, shown, value));
      ASSERT_EQ(zGot, zWant.substr(std::min(zWant.size(), zWant.find_first_not_of(' ')))) << value;
    }
  }
  // The templates' own columns reach the same texts.
  struct Case {
    const char* zPath;
    const char* zColumn;
    const char* zGroup;
    const char* zFormat;
  };
  const Case kCases[] = {{"anlt.vu.MissPattern", "Group", "", "6."},
                         {"anlt.vu.MissPattern", "Freq", "", "8."},
                         {"anlt.vu.MissPattern", "Percent", "", "7.2"},
                         {"anlt.vu.MissPattern", "x1", "GrpMean", "BEST10."},
                         {"anlt.vu.Matrix", "x1", "", "8.4"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zColumn);
    const TemplateLook* pLook = find_template(c.zPath);
    ASSERT_NE(pLook, nullptr);
    const Column column{c.zColumn, "", c.zGroup, CellKind::kDouble, 0};
    for (const double value : {0.5, -1.25, 12345.678, numeric::kHostMissing}) {
      const std::string zWant = data::format_number(value, *data::parse_format(c.zFormat));
      EXPECT_EQ(cell_text(*pLook, column, value),
                zWant.substr(std::min(zWant.size(), zWant.find_first_not_of(' '))))
          << value;
    }
  }
}

// A large table's lines made on worker threads a block of rows at a time are the lines made on
// the calling thread alone, in order, at any number of workers: a patterns table of 9,000 rows
// (more than four blocks, the last one short), wide enough for panels, with texts held in their
// cells and longer ones, missing and special missing means and values the formatter writes.
TEST(ListingRenderer, WorkerThreadsWriteTheSameLines) {
  Table table;
  table.zPath = "anlt.vu.MissPattern";
  table.aColumn.push_back({"Group", "", "", CellKind::kInt, 0});
  for (int i = 0; i < 12; ++i) {
    table.aColumn.push_back({"x" + std::to_string(i), "", "", CellKind::kChar, 1});
  }
  table.aColumn.push_back({"Freq", "", "", CellKind::kInt, 0});
  table.aColumn.push_back({"Percent", "", "", CellKind::kDouble, 0});
  for (int i = 0; i < 12; ++i) {
    table.aColumn.push_back({"x" + std::to_string(i), "", "GrpMean", CellKind::kDouble, 0});
  }
  std::srand(7);
  for (int iRow = 0; iRow < 9000; ++iRow) {
    table.aRow.add_int(iRow + 1);
    for (int i = 0; i < 12; ++i) {
      table.aRow.add_text((iRow >> i) % 3 == 0 ? "." : (iRow % 1000 == 5 ? "é long text" : "X"));
    }
    table.aRow.add_int(iRow % 97 + 1);
    table.aRow.add_double((iRow % 97 + 1) / 90.0);
    for (int i = 0; i < 12; ++i) {
      const double mantissa = static_cast<double>(std::rand()) / RAND_MAX - 0.5;
      double value = mantissa * std::pow(10.0, std::rand() % 14 - 7);
      if ((iRow + i) % 7 == 0) value = numeric::kHostMissing;
      if ((iRow + i) % 101 == 0) value = special_missing('B');
      table.aRow.add_double(value);
    }
    table.aRow.end_row();
  }
  const std::string zAlone = render_listing(table);
  ASSERT_GT(zAlone.size(), size_t{9000} * 3);
  for (const int nWorker : {1, 2, 3, 8}) {
    SCOPED_TRACE(nWorker);
    std::ostringstream out;
    write_listing(out, table, 100, nWorker);
    EXPECT_TRUE(out.str() == zAlone);
  }
}

// Only a table of at least 2^21 cells has its listing lines made on worker threads: a printed EM
// run's patterns table (36,371 rows of 43 columns) and a table of a few blocks stay on the
// calling thread.
TEST(ListingRenderer, OnlyLargeTablesAreListedOnWorkerThreads) {
  struct Case {
    const char* zName;
    size_t nRow, nColumn;
    int nWorker;  // allowed
    int nWant;
  };
  const Case kCases[] = {{"aFewBlocks", 9000, 27, 8, 1},
                         {"emPatterns", 36371, 43, 8, 1},
                         {"justBelow", (size_t{1} << 21) / 32 - 1, 32, 8, 1},
                         {"atTheCells", (size_t{1} << 21) / 32, 32, 8, 8},
                         {"manyRows", 1000000, 12, 4, 4},
                         {"oneWorkerAllowed", 1000000, 12, 1, 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    EXPECT_EQ(listing_threads(c.nRow, c.nColumn, c.nWorker), c.nWant);
  }
}

TEST(HtmlRenderer, EscapesEveryUserTextAndHeadsStepsAndGroups) {
  Report report;
  report.begin_step(3);
  report.begin_by_group({{"Site", "<A&B>"}});
  Table table = estimates_table(1);
  table.aColumn[2].zLabel = "x<y";
  table.aRow.set(0, 1, std::string("\"q'"));
  report.add(table);
  const std::string zHtml = render_html(report);
  EXPECT_EQ(zHtml.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(zHtml.find("Site=&lt;A&amp;B&gt;"), std::string::npos);
  EXPECT_NE(zHtml.find("x&lt;y"), std::string::npos);
  EXPECT_NE(zHtml.find("&quot;q&#39;"), std::string::npos);
  EXPECT_EQ(zHtml.find("<A&B>"), std::string::npos);
  EXPECT_NE(zHtml.find("The VU Procedure (line 3)"), std::string::npos);
  EXPECT_NE(zHtml.find("href=\"#table1\""), std::string::npos);
}

TEST(JsonRenderer, HoldsRawValuesAtFullPrecisionAndMissingCodes) {
  Report report;
  report.begin_step(1);
  Table table = estimates_table(3);
  table.aRow.set(0, 4, std::nextafter(2.0, 3.0));
  table.aRow.set(0, 2, special_missing('A'));
  report.add(table);
  const auto document = nlohmann::json::parse(render_json(report));
  const auto& t = document["tables"][0];
  EXPECT_EQ(t["path"], "anlt.vu.EMEstimates");
  EXPECT_EQ(t["columns"][2]["group"], "Vars");
  EXPECT_EQ(t["rows"][0][4].get<double>(), std::nextafter(2.0, 3.0));
  EXPECT_TRUE(t["rows"][0][2].is_null());
  EXPECT_TRUE(t["rows"][0][3].is_null());
  ASSERT_EQ(t["missing"].size(), 2u);
  EXPECT_EQ(t["missing"][0]["code"], ".A");
  EXPECT_EQ(t["missing"][1]["code"], ".");
}

// Each step records how it ended: its return code or exit code (the other null) and its ERROR
// and WARNING texts, so that a pipeline need not read the log. Before, a step had its line and
// procedure alone, whether it failed or not; a step that has not ended still has only those.
TEST(JsonRenderer, EachStepRecordsHowItEnded) {
  Report report;
  report.begin_step(1);
  report.end_step(112, false, {"Too few observations"}, {"Collinear", "Not converged"});
  report.begin_step(7);
  report.end_step(1008, true, {"Data set USER.X does not exist.", "Ended with exit code 1008."},
                  {});
  report.begin_step(9);
  report.end_step(0, false, {}, {});
  report.begin_step(12);
  const auto document = nlohmann::json::parse(render_json(report));
  const auto& aStep = document["steps"];
  ASSERT_EQ(aStep.size(), 4u);
  EXPECT_EQ(aStep[0]["returnCode"], 112);
  EXPECT_TRUE(aStep[0]["exitCode"].is_null());
  EXPECT_EQ(aStep[0]["errors"], nlohmann::json({"Too few observations"}));
  EXPECT_EQ(aStep[0]["warnings"], nlohmann::json({"Collinear", "Not converged"}));
  EXPECT_TRUE(aStep[1]["returnCode"].is_null());
  EXPECT_EQ(aStep[1]["exitCode"], 1008);
  EXPECT_EQ(aStep[1]["line"], 7);
  EXPECT_EQ(aStep[1]["errors"].size(), 2u);
  EXPECT_EQ(aStep[2]["returnCode"], 0);
  EXPECT_TRUE(aStep[2]["errors"].empty());
  EXPECT_EQ(aStep[3], nlohmann::json({{"line", 12}, {"procedure", "VU"}}));
}

// A zero is shown without a sign, whichever sign its double has: the listing, the HTML page and
// the JSON document (cells, added or set, and graph axes) write -0.0 as they write 0.
TEST(JsonRenderer, ANegativeZeroIsWrittenAsZero) {
  Report report;
  report.begin_step(1);
  Table table = estimates_table(3);
  table.aRow.push_back({std::string("STD"), std::string(""), -0.0, 1.0, 2.0});
  table.aRow.set(0, 4, -0.0);
  report.add(table);
  Graph graph;
  graph.zPath = "Anlt.VU.Graphics.TracePlot";
  graph.x.min = -0.0;
  graph.x.aTick = {-0.0, 1.0};
  report.add_graph(graph);
  const std::string zJson = render_json(report);
  EXPECT_EQ(zJson.find("-0"), std::string::npos) << zJson;
  const auto document = nlohmann::json::parse(zJson);
  EXPECT_EQ(document["tables"][0]["rows"][1][2].get<double>(), 0.0);
  EXPECT_EQ(document["graphs"][0]["x"]["min"].get<double>(), 0.0);
  for (const std::string& zText : {render_listing(table), render_html(report)}) {
    EXPECT_EQ(zText.find(" -0 "), std::string::npos) << zText;
    EXPECT_EQ(zText.find(">-0<"), std::string::npos) << zText;
  }
}

// Two BY groups of a step, each with a shown and a hidden table, and a graph: with every table
// kept (documents asked for) they all stay in order; without, a shown table goes once the listing
// has it and a hidden one at the next group, while the count and a graph's place go on, so that
// a printed run of many groups keeps only its current group.
TEST(Report, KeepsEveryTableOnlyWhenAskedTo) {
  for (const bool bKeepAll : {true, false}) {
    SCOPED_TRACE(bKeepAll ? "keep all" : "free");
    Report report;
    report.set_keep_all(bKeepAll);
    report.begin_step(1);
    for (const char* zGroup : {"1", "2"}) {
      report.begin_by_group({{"g", zGroup}});
      report.add(estimates_table(1));
      report.release_shown();
      Table hidden = estimates_table(1);
      hidden.bHidden = true;
      report.add(std::move(hidden));
      report.release_shown();
      const size_t iHidden = report.table_count() - 1;
      ASSERT_NE(report.table(iHidden), nullptr);
      EXPECT_TRUE(report.table(iHidden)->bHidden);
      EXPECT_EQ(report.table(iHidden)->aBy.at(0).zValue, zGroup);
      EXPECT_EQ(report.table(iHidden - 1) != nullptr, bKeepAll);
      EXPECT_EQ(report.hidden("EMEstimates").size(),
                bKeepAll ? std::strtoul(zGroup, nullptr, 10) : 1u);
      Graph graph;
      graph.aTable = {iHidden};
      report.add_graph(std::move(graph));
    }
    EXPECT_EQ(report.table_count(), 4u);
    EXPECT_EQ(report.graph_count(), 2u);
    EXPECT_EQ(report.tables().size(), bKeepAll ? 4u : 1u);
    EXPECT_EQ(report.table(4), nullptr);
    ASSERT_EQ(report.graphs().size(), bKeepAll ? 2u : 0u);
    if (bKeepAll) {
      EXPECT_EQ(report.graphs()[1].nTablesBefore, 4u);
      EXPECT_EQ(report.graphs()[1].iGroup, 2);
    }
    EXPECT_FALSE(report.empty());
    report.begin_step(2);
    EXPECT_EQ(report.tables().size(), bKeepAll ? 4u : 0u);
  }
}

TEST(Templates, EveryTemplatePathIsDefinedOnce) {
  for (const TemplateLook& look : all_templates()) {
    EXPECT_EQ(find_template(look.zPath), &look) << look.zPath;
  }
  EXPECT_EQ(find_template("anlt.vu.NoSuchTable"), nullptr);
  EXPECT_NE(find_template("ANLT.VU.MODELINFO"), nullptr);
}

}  // namespace
}  // namespace rt::output
