// The output-delivery protocol end to end: the module's calls against the runtime's manager.

#include "output/rpx.h"

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/data.h"
#include "host/message_names.h"
#include "host/services.h"
#include "numeric/utilities.h"
#include "record/bridge.h"
#include "record/host_bridge.h"
#include "runtime/base/large_memory.h"
#include "runtime/data/library.h"
#include "runtime/memory_account.h"
#include "runtime/output/manager.h"
#include "runtime/report/report.h"
#include "runtime/step.h"
#include "tests/support/host_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

using output::ColumnSpec;
namespace code = host::rpxcode;

// Each test starts from a value-initialised state with the run defaults applied, so no handle from
// another step is carried over.
record::RunState fresh_state() {
  record::RunState rs{};
  record::set_run_state_defaults(rs);
  return rs;
}

// Declares a two-column object (Variable char 8, Mean double) on the row buffer.
void declare_small(record::RunState& rs, record::HostObject** ppObject) {
  // Declared with bRelease, so calling this again on the same handle releases the earlier object
  // first. Variable binds nameText with width 8, and Mean binds numbers[3]; these are the slots
  // the tests fill before each emit.
  record::RowBuffer& row = rs.out.rowBuffer;
  output::create_object(rs, ppObject, "Univariate", 32, true);
  output::add_char_column(
      *ppObject, {"Variable", 8, output::message_text(msg::labels::kSet, msg::labels::kVariable)},
      row.nameText, sizeof row.nameText, 8);
  output::add_double_column(*ppObject, {"Mean", 4}, &row.numbers[3]);
  output::end_declaration(*ppObject);
}

TEST(OutputProtocol, RowsAreSnapshotsOfTheBoundSlotsAtEachEmit) {
  vutest::HostFixture host;
  // in_step runs the body as a step and gives its exit code, which is falsy when the step did not
  // exit. The report and listing are read after it returns.
  const auto exit = host.in_step([&] {
    record::RunState rs = fresh_state();
    output::make_output_manager(rs);
    ASSERT_NE(rs.out.rpxOutput, nullptr);
    declare_small(rs, &rs.out.rpxUnivariate);
    record::RowBuffer& row = rs.out.rowBuffer;
    // Opened with printFoot 0 before any row. The table handle lands in rpxTable, which
    // close_table clears again.
    output::open_table(rs, rs.out.rpxUnivariate, "anlt.vu.Univariate",
                       output::OpenDynamics::kPrintFoot, 0);
    EXPECT_NE(rs.out.rpxTable, nullptr);
    const struct {
      const char* zName;
      double mean;
    } kRows[] = {{"Ozone", 42.5}, {"Wind", numeric::kHostMissing}};
    // Each pass rewrites the bound slots and emits, so row 0 holds Ozone 42.5 and row 1 holds Wind
    // with the host's missing value.
    for (const auto& r : kRows) {
      output::put_text(row.nameText, sizeof row.nameText, r.zName,
                       static_cast<int>(std::strlen(r.zName)));
      row.numbers[3] = r.mean;
      output::emit_row(rs.out.rpxUnivariate);
    }
    row.numbers[3] = 1;  // after the last emit: not in the table
    output::close_table(rs, rs.out.rpxUnivariate);
    EXPECT_EQ(rs.out.rpxTable, nullptr);
  });
  ASSERT_FALSE(exit) << host.log();
  const auto& aTable = host.session().report().tables();
  ASSERT_EQ(aTable.size(), 1u);
  const rt::output::Table& table = aTable[0];
  EXPECT_EQ(table.zPath, "anlt.vu.Univariate");
  EXPECT_EQ(table.zLabel, "Univariate Statistics");
  ASSERT_EQ(table.aColumn.size(), 2u);
  EXPECT_EQ(table.aColumn[0].zLabel, "Variable");
  EXPECT_EQ(table.aColumn[0].width, 8);
  ASSERT_EQ(table.aRow.size(), 2u);
  EXPECT_EQ(std::get<std::string>(table.aRow[0][0]), "Ozone");
  EXPECT_EQ(std::get<double>(table.aRow[0][1]), 42.5);
  // The host missing value is read back from the report as a NaN double.
  EXPECT_TRUE(std::isnan(std::get<double>(table.aRow[1][1])));
  // The listing shows the title, the rows and the missing mean as ".".
  EXPECT_NE(host.listing().find("Univariate Statistics"), std::string::npos);
  EXPECT_NE(host.listing().find("Ozone"), std::string::npos);
  EXPECT_NE(host.listing().find("Wind         ."), std::string::npos) << host.listing();
}

// A shown table that only the listing reads (the report keeps no table) counts its rows in the
// step's memory account, and past what the account grants keeps them in the work folder: its
// listing is the same. 400,000 rows of two cells fill about four blocks of huge-page size, each
// granted at SORTSIZE=256M (the account has 8 MB less while the table is open, all given back at
// its close) and each refused at 64K (the blocks go to the work folder and are read back).
TEST(OutputProtocol, ATableTheListingAloneReadsFollowsTheMemoryBudget) {
  constexpr int kRows = 400000;
  std::string zListing[2];
  const char* const kSortSizes[2] = {"256M", "64K"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(kSortSizes[i]);
    rt::SessionSettings settings;
    // With no report kept, the listing is the only reader of the table, which is the case whose
    // rows go through the memory account.
    settings.bKeepReport = false;
    vutest::HostFixture host(settings);
    host.session().set_option("SORTSIZE", kSortSizes[i]);
    int64_t nBefore = 0, nOpen = 0, nAfter = 0;
    const auto exit = host.in_step([&] {
      record::RunState rs = fresh_state();
      output::make_output_manager(rs);
      declare_small(rs, &rs.out.rpxUnivariate);
      record::RowBuffer& row = rs.out.rowBuffer;
      // Measured after the declaration and just before the open, so nBefore - nOpen counts only
      // what the open table's rows took.
      nBefore = rt::step_memory()->left();
      output::open_table(rs, rs.out.rpxUnivariate, "anlt.vu.Univariate",
                         output::OpenDynamics::kPrintFoot, 0);
      for (int r = 0; r < kRows; ++r) {
        // Names cycle from v0 to v999, so v999 appears in every listing. Every seventh row has a
        // missing mean.
        const std::string zName = "v" + std::to_string(r % 1000);
        output::put_text(row.nameText, sizeof row.nameText, zName.data(),
                         static_cast<int>(zName.size()));
        row.numbers[3] = r % 7 == 0 ? numeric::kHostMissing : r / 8.0;
        output::emit_row(rs.out.rpxUnivariate);
      }
      nOpen = rt::step_memory()->left();
      output::close_table(rs, rs.out.rpxUnivariate);
      nAfter = rt::step_memory()->left();
    });
    ASSERT_FALSE(exit) << host.log();
    // Only the granted size has a drop to check. The refused size is held to the same listing and
    // the same balance after close.
    if (i == 0) {
      EXPECT_GE(nBefore - nOpen, 3 * static_cast<int64_t>(rt::kHugePage));
    }
    // Both sizes must give everything back, measured once the table is closed.
    EXPECT_EQ(nAfter, nBefore);
    EXPECT_TRUE(host.session().report().tables().empty());
    zListing[i] = host.listing();
  }
  EXPECT_NE(zListing[0].find("v999"), std::string::npos);
  // The listing read back from the work folder must match, byte for byte, the one kept in memory.
  EXPECT_EQ(zListing[1], zListing[0]);
}

TEST(OutputProtocol, TheSameTextAskedAgainIsOneTextThatReadsBack) {
  // A step of many BY groups asks for the same texts in every group: they are kept once.
  vutest::HostFixture host;
  const auto exit = host.in_step([&] {
    record::RunState rs = fresh_state();
    output::make_output_manager(rs);
    // Asking for the same literal twice gives the same text pointer, and a different text gives a
    // different one. Column C asks a third time and gets pSame's value.
    void* pSame = output::literal_text("Same label");
    EXPECT_EQ(output::literal_text("Same label"), pSame);
    void* pOther = output::literal_text("Other label");
    EXPECT_NE(pOther, pSame);
    record::RowBuffer& row = rs.out.rowBuffer;
    output::create_object(rs, &rs.out.rpxUnivariate, "Univariate", 32, true);
    output::add_double_column(rs.out.rpxUnivariate, {"A", 1, pSame}, &row.numbers[0]);
    output::add_double_column(rs.out.rpxUnivariate, {"B", 1, pOther}, &row.numbers[1]);
    output::add_double_column(rs.out.rpxUnivariate, {"C", 1, output::literal_text("Same label")},
                              &row.numbers[2]);
    output::end_declaration(rs.out.rpxUnivariate);
    output::open_table(rs, rs.out.rpxUnivariate, "anlt.vu.Univariate",
                       output::OpenDynamics::kPrintFoot, 0);
    output::emit_row(rs.out.rpxUnivariate);
    output::close_table(rs, rs.out.rpxUnivariate);
  });
  ASSERT_FALSE(exit) << host.log();
  const auto& aTable = host.session().report().tables();
  ASSERT_EQ(aTable.size(), 1u);
  ASSERT_EQ(aTable[0].aColumn.size(), 3u);
  // All three labels read back as their texts, so one text value shared by columns A and C loses
  // neither.
  EXPECT_EQ(aTable[0].aColumn[0].zLabel, "Same label");
  EXPECT_EQ(aTable[0].aColumn[1].zLabel, "Other label");
  EXPECT_EQ(aTable[0].aColumn[2].zLabel, "Same label");
}

TEST(OutputProtocol, ARedeclarationReleasesTheOldObjectFirst) {
  vutest::HostFixture host;
  const auto exit = host.in_step([&] {
    record::RunState rs = fresh_state();
    output::make_output_manager(rs);
    // The second declare_small on the same handle releases the first object; pFirst keeps the
    // released handle.
    declare_small(rs, &rs.out.rpxMissPattern);
    record::HostObject* pFirst = rs.out.rpxMissPattern;
    declare_small(rs, &rs.out.rpxMissPattern);
    EXPECT_NE(rs.out.rpxMissPattern, nullptr);
    // The released object is gone: a method on it fails and ends the run.
    output::emit_row(pFirst);
  });
  // The emit on the released object fails through call() and zrpxexit, so the step ends with 120
  // and the log holds the host's error text.
  EXPECT_EQ(exit, 120);
  EXPECT_NE(host.log().find("ERROR: An output object was asked for a method that it does not "
                            "have."),
            std::string::npos)
      << host.log();
}

TEST(OutputProtocol, ReleasedHandlesAreTakenOverOnlyAfterManyReleases) {
  // A step of many BY groups releases a few objects per group: their handles were once kept to
  // the end of the step, so its memory grew with the groups. The handle released last must still
  // be refused, and the handles of long-released objects serve new ones.
  vutest::HostFixture host;
  // More declarations than the host keeps released shells for, each through declare_small's
  // release, so the oldest handles must come back for reuse.
  const size_t nDeclare = rt::output::kReleasedShellsKept + 100;
  std::set<record::HostObject*> aHandle;
  const auto exit = host.in_step([&] {
    record::RunState rs = fresh_state();
    output::make_output_manager(rs);
    record::HostObject* pReleased = nullptr;
    for (size_t i = 0; i < nDeclare; ++i) {
      // Before each declaration the current object is remembered. After the loop, pReleased is the
      // object the last declaration released.
      pReleased = rs.out.rpxMissPattern;
      declare_small(rs, &rs.out.rpxMissPattern);
      aHandle.insert(rs.out.rpxMissPattern);
    }
    // The live object differs from the one just released, which the emit below must find gone.
    EXPECT_NE(rs.out.rpxMissPattern, pReleased);
    output::emit_row(pReleased);
  });
  EXPECT_EQ(exit, 120);
  EXPECT_NE(host.log().find("ERROR: An output object was asked for a method that it does not "
                            "have."),
            std::string::npos)
      << host.log();
  // Distinct handles stay bounded near the kept count instead of growing with nDeclare, so
  // released handles were reused.
  EXPECT_LE(aHandle.size(), rt::output::kReleasedShellsKept + 2);
}

TEST(OutputProtocol, FailuresEndTheRunWithExitCode120AfterTheirText) {
  struct Case {
    const char* zName;
    void (*body)(record::RunState&);
    const char* zText;
  };
  // Each case breaks a different protocol rule, including an emit on a null object, which reaches
  // wobmth through call(). Each case runs in its own fixture because the failure ends its step.
  const Case kCases[] = {
      {"unknownTemplate",
       [](record::RunState& rs) {
         declare_small(rs, &rs.out.rpxUnivariate);
         output::open_table(rs, rs.out.rpxUnivariate, "anlt.vu.NoSuchTable");
       },
       "no template has the path anlt.vu.NoSuchTable"},
      {"emitWithoutOpen",
       [](record::RunState& rs) {
         declare_small(rs, &rs.out.rpxUnivariate);
         output::emit_row(rs.out.rpxUnivariate);
       },
       "has no open table"},
      {"openWhileDeclaring",
       [](record::RunState& rs) {
         // create_object without end_declaration leaves the object in declaration, so the open is
         // refused.
         output::create_object(rs, &rs.out.rpxUnivariate, "Univariate", 32, false);
         output::open_table(rs, rs.out.rpxUnivariate, "anlt.vu.Univariate");
       },
       "still being declared"},
      {"nullObject", [](record::RunState&) { output::emit_row(nullptr); },
       "asked for a method that it does not have"},
      {"charColumnWithoutLength",
       [](record::RunState& rs) {
         output::create_object(rs, &rs.out.rpxUnivariate, "Univariate", 32, false);
         // Built by hand with call() because add_char_column always sends a clamped length; here
         // the length record is left out.
         host::RpxAttribute aAttr[] = {output::int_attr(code::kColumnKind, host::kColumnChar),
                                       output::text_attr(code::kName, output::literal_text("V")),
                                       output::slot_attr(code::kSlot, rs.out.rowBuffer.nameText)};
         output::call(rs.out.rpxUnivariate, host::rpxmethod::kAddColumn, aAttr);
       },
       "needs a positive length"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    vutest::HostFixture host;
    const auto exit = host.in_step([&] {
      record::RunState rs = fresh_state();
      output::make_output_manager(rs);
      c.body(rs);
    });
    // Every case must end with exit 120 and its own text in the log.
    EXPECT_EQ(exit, 120);
    EXPECT_NE(host.log().find(c.zText), std::string::npos) << host.log();
  }
}

TEST(OutputProtocol, TheToleratedStatusLetsTheDeclarationGoOn) {
  vutest::HostFixture host;
  const auto exit = host.in_step([&] {
    record::RunState rs = fresh_state();
    output::make_output_manager(rs);
    record::RowBuffer& row = rs.out.rowBuffer;
    output::create_object(rs, &rs.out.rpxUnivariate, "Univariate", 32, false);
    // This second Mean column repeats a name. The host warns and goes on, so the table keeps only
    // two columns, with StdDev second.
    output::add_double_column(rs.out.rpxUnivariate, {"Mean", 4}, &row.numbers[1]);
    output::add_double_column(rs.out.rpxUnivariate, {"Mean", 4}, &row.numbers[2]);
    output::add_double_column(rs.out.rpxUnivariate, {"StdDev", 6}, &row.numbers[3]);
    output::end_declaration(rs.out.rpxUnivariate);
    output::open_table(rs, rs.out.rpxUnivariate, "anlt.vu.Univariate");
    row.numbers[1] = 1;
    row.numbers[2] = 2;
    row.numbers[3] = 3;
    output::emit_row(rs.out.rpxUnivariate);
    output::close_table(rs, rs.out.rpxUnivariate);
  });
  ASSERT_FALSE(exit) << host.log();
  EXPECT_NE(host.log().find("WARNING: Output delivery: add column"), std::string::npos);
  const rt::output::Table& table = host.session().report().tables().at(0);
  ASSERT_EQ(table.aColumn.size(), 2u);
  EXPECT_EQ(table.aColumn[1].zName, "StdDev");
  // Cell 1 of the row is StdDev's slot, numbers[3], which holds 3.
  EXPECT_EQ(std::get<double>(table.aRow.at(0)[1]), 3);
}

TEST(OutputProtocol, TheGraphicsQueryAnswersTheSessionsMode) {
  const struct {
    rt::GraphicsMode mode;
    record::GraphicsMode want;
  } kCases[] = {{rt::GraphicsMode::kTemplate, record::GraphicsMode::kDelivery},
                {rt::GraphicsMode::kDevice, record::GraphicsMode::kDevice},
                {rt::GraphicsMode::kOff, record::GraphicsMode::kNone}};
  // Each session setting must map to one answer: template graphics to kDelivery, device to
  // kDevice, off to kNone.
  for (const auto& c : kCases) {
    rt::SessionSettings settings;
    settings.graphics = c.mode;
    vutest::HostFixture host(settings);
    // got starts at 99, none of the cases' modes, so a body that did not run fails the comparison.
    auto got = static_cast<record::GraphicsMode>(99);
    const auto exit = host.in_step([&] {
      record::RunState rs = fresh_state();
      output::make_output_manager(rs);
      got = output::query_graphics_mode(rs);
    });
    ASSERT_FALSE(exit) << host.log();
    EXPECT_EQ(got, c.want);
  }
}

TEST(OutputProtocol, AWideCharacterColumnIsClampedToItsField) {
  vutest::HostFixture host;
  const auto exit = host.in_step([&] {
    record::RunState rs = fresh_state();
    output::make_output_manager(rs);
    record::RowBuffer& row = rs.out.rowBuffer;
    output::create_object(rs, &rs.out.rpxModelInfo, "ModelInfo", 28, false);
    // A width beyond the 32-byte label field would read the next field.
    output::add_char_column(rs.out.rpxModelInfo, {"Description", 11}, row.labelText,
                            sizeof row.labelText, 200);
    // The clamped width lets the declaration finish with no exit.
    output::end_declaration(rs.out.rpxModelInfo);
  });
  ASSERT_FALSE(exit) << host.log();
}

TEST(OutputProtocol, TheMatrixTableExpandsThePackedTriangle) {
  vutest::HostFixture host;
  const auto exit = host.in_step([&] {
    record::RunState rs = fresh_state();
    output::make_output_manager(rs);
    // Two names of stride 32 in a blank-filled 64-byte buffer: A at byte 0 and B at byte 32, each
    // read with width 8.
    char aNames[64];
    std::memset(aNames, ' ', sizeof aNames);
    std::memcpy(aNames, "A", 1);
    std::memcpy(aNames + 32, "B", 1);
    // With storage "sa" the three values are read as the packed triangle of a 2 by 2 matrix: 1,
    // then 0.5 for the off-diagonal element, then 1.
    const double aPacked[] = {1, 0.5, 1};
    host::RpxAttribute aAttr[] = {
        output::text_attr(code::kGroupOrPath, output::literal_text("anlt.vu.Matrix")),
        output::text_attr(code::kName, output::literal_text("Corr")),
        output::text_attr(code::kLabel, output::message_text(msg::labels::kSet,
                                                             msg::labels::kPairwiseCorrelations)),
        output::doubles_attr(code::kMatrixValues, aPacked),
        output::int_attr(code::kMatrixFlag278, 0),
        output::int_attr(code::kRows, 2),
        output::int_attr(code::kColumns, 2),
        output::literal_attr(code::kStorage, "sa", 2),
        output::names_attr(code::kRowNames, aNames),
        output::int_attr(code::kRowNameWidth, 8),
        output::int_attr(code::kRowNameStride, 32),
        output::names_attr(code::kColumnNames, aNames),
        output::int_attr(code::kColumnNameWidth, 8),
        output::int_attr(code::kColumnNameStride, 32)};
    // Sent straight to the manager with no data object. A zero status of this method is one of
    // those call() marks as output.
    output::call(rs.out.rpxOutput, host::rpxmethod::kMatrix, aAttr);
  });
  ASSERT_FALSE(exit) << host.log();
  const rt::output::Table& table = host.session().report().tables().at(0);
  EXPECT_EQ(table.zName, "Corr");
  ASSERT_EQ(table.aRow.size(), 2u);
  EXPECT_EQ(std::get<std::string>(table.aRow[1][0]), "B");
  // Cell 0 of each row is its name, so aRow[0][2] is element (0, 1) and aRow[1][1] is element (1,
  // 0). Both come out 0.5 from the one packed value.
  EXPECT_EQ(std::get<double>(table.aRow[0][2]), 0.5);  // upper triangle mirrors the lower
  EXPECT_EQ(std::get<double>(table.aRow[1][1]), 0.5);
}

TEST(OutputProtocol, AMeanNearZeroAgainstItsScaleShowsAsZero) {
  // 1e-14 * 2 + 0 is within 1.110223024625157e-13 * 2 of 0; 1e-12 * 2 is not.
  EXPECT_EQ(output::shown_mean(1e-14, 2, 0), 0.0);
  EXPECT_EQ(output::shown_mean(1e-12, 2, 0), 2e-12);
  // 0.5 * 2 + 10 = 11 is far outside the zero band, so it is shown as is.
  EXPECT_EQ(output::shown_mean(0.5, 2, 10), 11);
}

}  // namespace

namespace {

// A trace plot over a hidden table of three iterations, as the plots draw one; its log note names
// the file it was written to.
void trace_graph(record::RunState& rs, record::HostObject** ppObject, double base) {
  namespace method = host::rpxmethod;
  record::RowBuffer& row = rs.out.rowBuffer;
  // Declared with release, so each call replaces the state's previous trace object.
  output::create_object(rs, ppObject, "TsPhantom", 32, true);
  output::add_double_column(*ppObject, {"Iteration", 9}, &row.numbers[0]);
  output::add_double_column(*ppObject, {"Parm", 4}, &row.numbers[1]);
  output::end_declaration(*ppObject);
  record::HostObject* pHidden = nullptr;
  // Built by hand because open_table sends no hidden flag or out-handle. aOpen[4] has the host
  // write the hidden table's handle into pHidden.
  host::RpxAttribute aOpen[] = {
      output::handle_attr(code::kPositional, nullptr),
      output::handle_attr(code::kPositional, *ppObject),
      output::text_attr(code::kGroupOrPath, output::literal_text("anlt.vu.TsPhantom")),
      output::flag_attr(code::kHidden, 1), host::RpxAttribute{}};
  aOpen[4].code = code::kHiddenOut;
  aOpen[4].type = host::rpxtype::kHandleOut;
  aOpen[4].value = reinterpret_cast<uint64_t>(&pHidden);
  output::call(rs.out.rpxOutput, method::kOpenTable, aOpen);
  // Set as open_table would set it, since close_table closes the table named by rpxTable.
  rs.out.rpxTable = reinterpret_cast<record::HostObject*>(aOpen[0].value);
  for (int i = 0; i < 3; ++i) {
    row.numbers[0] = i;
    // Three rows of iteration i with base + i*i: base 10 gives 10, 11 and 14.
    row.numbers[1] = base + i * i;
    output::emit_row(*ppObject);
  }
  output::close_table(rs, *ppObject);
  host::RpxAttribute aGraph[] = {
      output::text_attr(code::kName, output::literal_text("TracePlot")),
      output::text_attr(code::kGroupOrPath, output::literal_text("Anlt.VU.Graphics.TracePlot")),
      host::RpxAttribute{}};
  // The graph takes an array of table handles: extra counts one, and pText points at pHidden,
  // filled by the open.
  aGraph[2].code = code::kGraphTables;
  aGraph[2].type = host::rpxtype::kHandleArray;
  aGraph[2].extra = 1;
  aGraph[2].pText = &pHidden;
  // Render must return 0, which through call() also marks the graph's place among the messages.
  EXPECT_EQ(output::call(rs.out.rpxOutput, method::kRenderGraph, aGraph), 0);
}

// One BY group's work as the procedure makes it: a message, a table of its own object, a second
// message, the table again, a graph, a last message.
void group_work(record::RunState& rs, double mean) {
  // The messages between the tables and after the graph fix where each output must land in the log
  // once a held group is committed.
  record::log_message(msg::impute::kSet, msg::impute::kLeastTwoParameterSets);
  declare_small(rs, &rs.out.rpxUnivariate);
  record::RowBuffer& row = rs.out.rowBuffer;
  // The same object is opened twice, the second table's mean one higher, and each close is
  // followed by a message.
  for (int k = 0; k < 2; ++k) {
    output::open_table(rs, rs.out.rpxUnivariate, "anlt.vu.Univariate",
                       output::OpenDynamics::kPrintFoot, 0);
    output::put_text(row.nameText, sizeof row.nameText, "x", 1);
    row.numbers[3] = mean + k;
    output::emit_row(rs.out.rpxUnivariate);
    output::close_table(rs, rs.out.rpxUnivariate);
    record::log_message(msg::impute::kSet, msg::impute::kPosteriorCovarianceDrawNearly);
  }
  trace_graph(rs, &rs.out.rpxTransform, mean);
  record::log_message(msg::impute::kSet, msg::impute::kLeastTwoParameterSets);
}

}  // namespace

// The groups of a BY statement made at once on threads of their own, each with its messages
// captured and its output held (host::rpxhold), then committed in group order, write the log and
// the listing of the same groups made one after another on the step's thread: each message and
// table in its place, under its group's BY line. A group whose hold is dropped gives nothing.
TEST(OutputProtocol, GroupsHeldOnThreadsAndCommittedInOrderWriteTheStepsThreadsBytes) {
  vutest::TempFolder folder;
  // Three observations with g = 1, 2 and 3 give three BY groups of one row each.
  folder.write("g.csv", "g,x\n1,1\n2,2\n3,3\n");
  struct Case {
    const char* zName;
    bool bHeld;
    bool bThirdDropped;  // group 3's hold dropped (held) or group 3 not made (direct)
  };
  const Case kCases[] = {{"direct", false, false},
                         {"held", true, false},
                         {"directTwo", false, true},
                         {"heldThirdDropped", true, true}};
  // Case 0 is the reference for case 1, and case 2 for case 3. Each case's log and listing are
  // kept for the comparisons after the loop.
  std::string aLog[4], aListing[4];
  for (size_t iCase = 0; iCase < std::size(kCases); ++iCase) {
    const Case& c = kCases[iCase];
    SCOPED_TRACE(c.zName);
    vutest::TempFolder graphs;
    rt::SessionSettings settings;
    settings.zUserLibrary = folder.path();
    settings.zGraphFolder = graphs.path();
    vutest::HostFixture host(settings);
    ASSERT_TRUE(host.expect_step([&] {
      host.session().report().begin_step(1);
      const rt::data::OpenResult input = rt::data::open_input("", "g");
      ASSERT_TRUE(input) << input.zError;
      const rt::data::ByVariable aBy[] = {{"g", false}};
      ASSERT_EQ(rt::data::set_by(input.handle, aBy, false), "");
      // Each group gets its own state and output manager, as the threads below use them at once.
      record::RunState aRs[3] = {fresh_state(), fresh_state(), fresh_state()};
      for (record::RunState& rs : aRs) output::make_output_manager(rs);
      // In the direct cases each group is read, its BY line written and its work done on the step
      // thread in order. directTwo stops after two groups.
      if (!c.bHeld) {
        for (int g = 0; g < (c.bThirdDropped ? 2 : 3); ++g) {
          ASSERT_EQ(host::xbynext(input.handle), 1);
          host::xbyline(input.handle, nullptr, nullptr);
          group_work(aRs[g], 10.0 * (g + 1));
        }
        return;
      }
      void* apHold[3] = {};
      record::MessageCapture aCapture[3];
      // All holds are taken on the step thread in group order before any thread starts.
      // bOutputMarks lets each capture record where the group's tables fall among its messages.
      for (int g = 0; g < 3; ++g) {
        ASSERT_EQ(host::xbynext(input.handle), 1);
        apHold[g] = host::rpxhold(input.handle);
        ASSERT_NE(apHold[g], nullptr);
        aCapture[g].bOutputMarks = true;
      }
      std::vector<std::thread> aThread;
      // Threads are started from group 3 down, so the order of the committed output cannot come
      // from the order the threads ran.
      for (int g = 2; g >= 0; --g) {
        aThread.emplace_back([&, g] {
          // Each thread captures its own messages and routes its output into its group's hold,
          // then undoes both before it ends.
          record::capture_messages(&aCapture[g]);
          host::rpxhuse(apHold[g]);
          group_work(aRs[g], 10.0 * (g + 1));
          host::rpxhuse(nullptr);
          record::capture_messages(nullptr);
        });
      }
      for (std::thread& thread : aThread) thread.join();
      // Committed in group order after every thread has finished. A dropped group's capture is not
      // released, but every hold is ended.
      for (int g = 0; g < 3; ++g) {
        if (!(c.bThirdDropped && g == 2)) {
          EXPECT_EQ(record::release_captured(aCapture[g], apHold[g], &record::write_message), 0);
        }
        host::rpxhend(apHold[g]);
      }
    }));
    // The graph files' folder is the case's own.
    const auto without_folder = [&](std::string z) {
      // Each case has its own graph folder, so its path is replaced by <graphs> before the logs
      // are compared. The search resumes at the replacement.
      for (size_t i = z.find(graphs.path()); i != std::string::npos; i = z.find(graphs.path(), i)) {
        z.replace(i, graphs.path().size(), "<graphs>");
      }
      return z;
    };
    aLog[iCase] = without_folder(host.log());
    aListing[iCase] = without_folder(host.listing());
  }
  // The reference log names group 3's trace file, and both the log and the listing carry the g=3
  // BY line.
  EXPECT_NE(aLog[0].find("003-TracePlot--g_3.svg"), std::string::npos) << aLog[0];
  EXPECT_NE(aListing[0].find("g=3"), std::string::npos);
  EXPECT_NE(aLog[0].find("g=3"), std::string::npos);
  EXPECT_EQ(aLog[1], aLog[0]);
  EXPECT_EQ(aListing[1], aListing[0]);
  // Without group 3 its BY line is absent, and the held run that drops group 3 must match that
  // output byte for byte.
  EXPECT_EQ(aListing[2].find("g=3"), std::string::npos);
  EXPECT_EQ(aLog[3], aLog[2]);
  EXPECT_EQ(aListing[3], aListing[2]);
}

// A capture that marks output keeps the end of each pass of rows given to an output whose rows
// are held back (record::mark_rows), by the output or apart by a twin put descriptor of a BY
// group's own (MessageCapture::bRowsApart), and its commit writes each pass there: the messages
// after a pass find its rows counted in the output, those before it do not; the rows after the
// last mark wait for the hold's end.
TEST(OutputProtocol, RowsHeldBackAreWrittenInTheirPlaceAmongCapturedMessages) {
  for (const bool bApart : {false, true}) {
    SCOPED_TRACE(bApart ? "held apart by a twin" : "held back by the output");
    vutest::TempFolder folder;
    // One observation, read later only to get a BY group whose hold the commit writes through.
    folder.write("g.csv", "x\n1\n");
    rt::SessionSettings settings;
    settings.zUserLibrary = folder.path();
    vutest::HostFixture host(settings);
    std::vector<int64_t> aSeen;
    ASSERT_TRUE(host.expect_step([&] {
      const rt::data::OpenResult out = rt::data::create_output("", "o");
      ASSERT_TRUE(out) << out.zError;
      double x = 0;
      host::Handle put = 0;
      // An output put descriptor with the one variable x bound to &x. In apart mode a twin
      // descriptor is opened, and put then names the twin.
      ASSERT_EQ(host::xvputi(out.handle, 1, 0, &put), 0);
      host::HostVariableRecord record;
      ASSERT_EQ(host::xvnamei(&record), 0);
      record.zName = "x";
      record.nameLength = 1;
      ASSERT_EQ(host::xvputd(put, &record, 0, &x, 8, 0, 0), 0);
      ASSERT_EQ(host::xvpute(put), 0);
      if (bApart) {
        ASSERT_EQ(host::xvputi(out.handle, 1, host::kPutTwin, &put), 0);
        ASSERT_EQ(host::xvputd(put, &record, 0, &x, 8, 0, 0), 0);
        ASSERT_EQ(host::xvpute(put), 0);
      }
      // Each row increments x, puts it and appends it through the data set's writer routine.
      const auto rows = [&](int n) {
        const auto* pOut = reinterpret_cast<const host::DataSetRecord*>(out.handle);
        for (int i = 0; i < n; ++i) {
          x += 1;
          ASSERT_EQ(host::xyvput(put, nullptr), 0);
          host::DataRequest append{};
          append.dataSet = out.handle;
          append.code = host::kRequestAppend;
          ASSERT_EQ(pOut->pWriter->routine(&append), 0);
        }
      };
      const auto count = [&] {
        int64_t n = -1;
        EXPECT_EQ(host::xoinfo(out.handle, host::kInfoObservations, &n), 0);
        return n;
      };
      // Rows are held back by the output, or by the twin descriptor when apart, before any row is
      // written.
      ASSERT_EQ(bApart ? host::xyvphld(put, 1) : host::xyvhold(out.handle, 1), 0);
      record::MessageCapture capture;
      capture.bOutputMarks = true;
      capture.bRowsApart = bApart;
      record::capture_messages(&capture);
      record::log_message(msg::impute::kSet, msg::impute::kNoByGroupHasObservation);
      // Message, two rows, mark, message, three rows, mark, message, one row: the marks end passes
      // of 2 and 3 rows, and the last row lies after every mark.
      rows(2);
      record::mark_rows(out.handle, put);
      record::log_message(msg::impute::kSet, msg::impute::kNoByGroupHasObservation);
      rows(3);
      record::mark_rows(out.handle, put);
      record::log_message(msg::impute::kSet, msg::impute::kNoByGroupHasObservation);
      rows(1);
      record::capture_messages(nullptr);
      // Nothing reaches the output while its rows are held.
      EXPECT_EQ(count(), 0);
      const rt::data::OpenResult input = rt::data::open_input("", "g");
      ASSERT_TRUE(input) << input.zError;
      ASSERT_EQ(host::xbynext(input.handle), 1);
      void* pHold = host::rpxhold(input.handle);
      ASSERT_NE(pHold, nullptr);
      // The callback sees the count before each message is written: 0 before the first, 2 after
      // the first pass, 5 after both.
      EXPECT_EQ(record::release_captured(capture, pHold,
                                         [&](const record::CapturedMessage& message) {
                                           aSeen.push_back(count());
                                           record::write_message(message);
                                         }),
                0);
      host::rpxhend(pHold);
      // The hold's end leaves 5 rows. The row after the last mark waits until the output's own
      // hold is lifted, which brings the count to 6.
      EXPECT_EQ(count(), 5);
      ASSERT_EQ(bApart ? host::xyvphld(put, 0) : host::xyvhold(out.handle, 0), 0);
      EXPECT_EQ(count(), 6);
    }));
    EXPECT_EQ(aSeen, (std::vector<int64_t>{0, 2, 5}));
  }
}
