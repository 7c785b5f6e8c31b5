// The output-delivery plots: the autocorrelations against numpy, whole MCMC runs whose hidden
// tables and graphs are checked against OUTITER= of the same run, the notes of series that cannot
// be plotted, a graph file that cannot be written, and the FCS trace plots drawn from VUPPLOTS.
#include "plots/ods_plots.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/test_support_setup.h"
#include "host/axis_scale.h"
#include "host/services.h"
#include "host/utility.h"
#include "host/values.h"
#include "output/rpx.h"
#include "plots/series.h"
#include "record/bridge.h"
#include "record/plot_requests.h"
#include "runtime/data/library.h"
#include "runtime/data/table.h"
#include "runtime/report/report.h"
#include "runtime/utility/test_support_open_request.h"
#include "tests/support/host_fixture.h"

namespace {

using setuptest::DataFolder;
using setuptest::has;

void expect_values(const std::vector<double>& got, const std::vector<double>& want,
                   const char* zWhat, double tolerance) {
  ASSERT_EQ(got.size(), want.size()) << zWhat;
  for (size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << zWhat << " " << i << ": " << got[i];
    } else {
      EXPECT_NEAR(got[i], want[i], tolerance) << zWhat << " " << i;
    }
  }
}

constexpr double kNa = NAN;

// ---- The autocorrelations ----

// numpy on x[i] = sin(0.7 i) + 0.1 i, i = 0..24: d = x - x.mean();
// r[h] = (d[:25-h] * d[h:]).sum() / (d * d).sum(); upper[h] = 1.96 / sqrt(25) *
// sqrt(1 + 2 * sum(r[1:h]**2)). Tolerance: the sums differ from numpy's pairwise order by a few
// ulps.
TEST(Autocorrelations, MatchNumpyOnAKnownSeries) {
  std::vector<double> x;
  x.reserve(25);
  for (int i = 0; i < 25; ++i) x.push_back(std::sin(0.7 * i) + 0.1 * i);
  std::vector<double> r(7), lower(7), upper(7);
  plots::autocorrelations(x, r, lower, upper);
  expect_values(r,
                {1.0, 0.8280243005734562, 0.5002867721914632, 0.15053389702627468,
                 -0.0903748854134303, -0.1541011216931675, -0.059424198478932586},
                "r", 1e-13);
  const std::vector<double> wantUpper = {kNa,
                                         0.392,
                                         0.6036352600287008,
                                         0.664300899854956,
                                         0.6695221262977941,
                                         0.6713940838993836,
                                         0.6768073446441327};
  expect_values(upper, wantUpper, "upper", 1e-13);
  std::vector<double> wantLower = wantUpper;
  for (double& v : wantLower) v = -v;
  expect_values(lower, wantLower, "lower", 1e-13);
}

// A constant series (c[0] = 0): every correlation missing, a band of 1.96 / sqrt(L) at lag 1 and
// missing after it. Lags at or past L: correlation 0.
TEST(Autocorrelations, ConstantAndShortSeries) {
  std::vector<double> r(4), lower(4), upper(4);
  plots::autocorrelations(std::vector<double>(16, 5.0), r, lower, upper);
  expect_values(r, {kNa, kNa, kNa, kNa}, "constant r", 0);
  expect_values(upper, {kNa, 1.96 / 4, kNa, kNa}, "constant upper", 1e-15);
  expect_values(lower, {kNa, -1.96 / 4, kNa, kNa}, "constant lower", 1e-15);

  // x = 1, 2, 4: mean 7/3, d = -4/3, -1/3, 5/3; c0 = 42/9, c1 = (4/9 - 5/9) = -1/9, c2 = -20/9.
  std::vector<double> r5(5), lower5(5), upper5(5);
  plots::autocorrelations(std::vector<double>{1, 2, 4}, r5, lower5, upper5);
  expect_values(r5, {1, -1.0 / 42, -20.0 / 42, 0, 0}, "short r", 1e-15);
}

// ---- Whole MCMC runs ----

std::string air_quality() {
  std::ifstream in(vutest::source_dir() + "/normal/testdata/airquality.csv");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct PlotRun {
  rt::ProgramOutcome outcome;
  std::string log;
  std::string listing;
  std::vector<rt::output::Table> aTable;
  std::vector<rt::output::Graph> aGraph;
  rt::data::Table outiter;
};

rt::data::Table read_data_set(const DataFolder& folder, const char* zMember) {
  rt::data::Table table;
  std::string zError;
  const std::string zBase = folder.path() + "/" + zMember;
  EXPECT_TRUE(rt::data::read_table(zBase + ".csv", zBase + ".meta.json", table, zError)) << zError;
  return table;
}

PlotRun run_plots(const DataFolder& folder, const std::string& zProgram,
                  const std::string& zGraphFolder = "") {
  rt::SessionSettings settings = setuptest::library_at(folder);
  settings.zGraphFolder = zGraphFolder;
  vutest::HostFixture host(settings);
  PlotRun run;
  run.outcome = host.program(zProgram);
  run.log = host.log();
  run.listing = host.listing();
  run.aTable = host.session().report().tables();
  run.aGraph = host.session().report().graphs();
  return run;
}

std::vector<double> column(const rt::output::Table& table, const char* zName) {
  std::vector<double> a;
  size_t iCol = table.aColumn.size();
  for (size_t i = 0; i < table.aColumn.size(); ++i) {
    if (table.aColumn[i].zName == zName) iCol = i;
  }
  EXPECT_LT(iCol, table.aColumn.size()) << zName;
  for (const auto& aRow : table.aRow) {
    if (iCol < aRow.size()) a.push_back(std::get<double>(aRow[iCol]));
  }
  return a;
}

std::vector<double> outiter_values(const rt::data::Table& t, const char* zType, const char* zVar) {
  std::vector<double> a;
  const int iType = t.find("_TYPE_"), iVar = t.find(zVar);
  for (int64_t r = 0; iVar >= 0 && r < t.nObs; ++r) {
    if (t.text(iType, r) == zType) a.push_back(t.number(iVar, r));
  }
  return a;
}

// The "d" data of the SVG paths stroked in a colour (cairo writes rgb(...) percentages).
std::vector<std::string> paths_in(const std::string& zSvg, const std::string& zColour) {
  std::vector<std::string> a;
  const std::regex path("<path[^>]*>");
  for (auto it = std::sregex_iterator(zSvg.begin(), zSvg.end(), path); it != std::sregex_iterator();
       ++it) {
    const std::string z = it->str();
    if (z.find("stroke:" + zColour + ";") == std::string::npos) continue;
    const size_t iD = z.find(" d=\"");
    if (iD != std::string::npos) a.push_back(z.substr(iD + 4, z.find('"', iD + 4) - iD - 4));
  }
  return a;
}

size_t count_of(const std::string& z, char c) {
  return static_cast<size_t>(std::count(z.begin(), z.end(), c));
}

constexpr const char* kSeriesColour = "rgb(12.156863%,46.666667%,70.588235%)";  // 0x1f77b4

constexpr const char* kAcceptance =
    "proc vu data=air nimpute=3 seed=17; var Ozone Solar_R Wind Temp;"
    " mcmc nbiter=10 niter=4 outiter(mean)=it"
    " plots=(trace(mean(Ozone) cov(Ozone*Solar_R) wlf) acf(mean(Ozone) nlag=20)); run;";

// The trace of the mean is the OUTITER= column; its graph has one line through every point and the
// axes of the shared scaling; the ACF graph plots the autocorrelations of that column.
TEST(OdsPlots, McmcTraceAndAcfGraphsFollowTheChain) {
  DataFolder folder;
  folder.write("air.csv", air_quality());
  const PlotRun run = run_plots(folder, kAcceptance);
  ASSERT_EQ(run.outcome.status, 0) << run.log;
  const rt::data::Table outiter = read_data_set(folder, "it");
  const std::vector<double> aMean = outiter_values(outiter, "MEAN", "Ozone");
  const size_t L = 10 + 1 + 2 * 5;
  ASSERT_EQ(aMean.size(), L);

  ASSERT_EQ(run.aGraph.size(), 4u);
  std::vector<std::string> aName;
  for (const auto& g : run.aGraph) aName.push_back(g.zName + " " + g.zGroupName);
  EXPECT_EQ(aName,
            (std::vector<std::string>{"TracePlot WLF", "TracePlot Mean(Ozone)",
                                      "TracePlot Cov(Ozone,Solar_R)", "ACFPlot Mean(Ozone)"}));
  const rt::output::Graph& trace = run.aGraph[1];
  ASSERT_EQ(trace.aTable.size(), 2u);
  const rt::output::Table& ts = run.aTable[trace.aTable[0]];
  const rt::output::Table& ref = run.aTable[trace.aTable[1]];
  EXPECT_EQ(ts.zPath, "anlt.vu.TsPhantom");
  EXPECT_TRUE(ts.bHidden);
  EXPECT_EQ(ts.text_dynamic("_YName"), "Mean(Ozone)");
  EXPECT_EQ(ts.int_dynamic("_MultiChain"), 0);
  expect_values(column(ts, "Parm"), aMean, "trace", 0);
  std::vector<double> aIter;
  for (size_t i = 1; i <= L; ++i) aIter.push_back(static_cast<double>(i));
  expect_values(column(ts, "Iteration"), aIter, "iteration", 0);
  // One reference line at NBITER + 1 and one per later imputation, each (x, min), (x, max), gap.
  const double lo = *std::min_element(aMean.begin(), aMean.end());
  const double hi = *std::max_element(aMean.begin(), aMean.end());
  expect_values(column(ref, "ImputedIter"), {11, 11, kNa, 16, 16, kNa, 21, 21, kNa}, "ref x", 0);
  expect_values(column(ref, "_YRef"), {lo, hi, kNa, lo, hi, kNa, lo, hi, kNa}, "ref y", 0);

  // The SVG: one path of the series colour with a point per iteration; axes from the scaling.
  const std::vector<std::string> aPath = paths_in(trace.zSvg, kSeriesColour);
  ASSERT_EQ(aPath.size(), 1u) << trace.zSvg.substr(0, 2000);
  EXPECT_EQ(count_of(aPath[0], 'M'), 1u);
  EXPECT_EQ(count_of(aPath[0], 'L'), L - 1);
  // Whole iterations 1 to 21 (with the reference lines): about six intervals of 5 from 0.
  EXPECT_EQ(trace.x.aTick, (std::vector<double>{0, 5, 10, 15, 20, 25}));
  host::ScaleRequest yRequest;
  yRequest.min = lo;
  yRequest.max = hi;
  host::NiceScale yScale;
  std::vector<double> aYTick;
  ASSERT_GE(host::scale_axis(&yRequest, host::kAxisVertical, false, false, &yScale, &aYTick), 0);
  EXPECT_EQ(trace.y.aTick, aYTick);
  EXPECT_EQ(trace.y.zLabel, "Mean(Ozone)");
  EXPECT_NE(trace.zSvg.find("<title>Trace plot of Mean(Ozone)</title>"), std::string::npos);
  EXPECT_EQ(trace.zCaption,
            "The value of Mean(Ozone) at iterations 1 to 21 of the chain; dashed lines mark where "
            "the imputations were drawn.");

  // The ACF graph: the correlations of the OUTITER= column (numpy, quoted below), the band
  // missing at lag 0, markers at every lag (21 lags).
  const rt::output::Graph& acf = run.aGraph[3];
  ASSERT_EQ(acf.aTable.size(), 1u);
  const rt::output::Table& acfTable = run.aTable[acf.aTable[0]];
  EXPECT_EQ(acfTable.text_dynamic("_Markers"), "ALL");
  EXPECT_EQ(acfTable.text_dynamic("_AcfTitle"), "Autocorrelation plot of Mean(Ozone)");
  std::vector<double> r(21), lower(21), upper(21);
  plots::autocorrelations(aMean, r, lower, upper);
  expect_values(column(acfTable, "Corr"), r, "corr", 0);
  expect_values(column(acfTable, "UpperB"), upper, "upper", 0);
  EXPECT_TRUE(std::isnan(column(acfTable, "LowerB")[0]));
  // numpy on the MEAN rows of OUTITER= for Ozone (x): d = x - x.mean();
  // [(d[:21-h] * d[h:]).sum() / (d * d).sum() for h in range(21)].
  const std::vector<double> kNumpyAcf = {1.0,
                                         0.01274798280106243,
                                         -0.3987053469153498,
                                         0.07943982253233085,
                                         0.12000060212613463,
                                         -0.14539719896177072,
                                         -0.24203904182574612,
                                         -0.09343276181400034,
                                         -0.11573769946065476,
                                         0.11973614228163397,
                                         0.21957877584648292,
                                         -0.056437222913807865,
                                         -0.07099270008860335,
                                         0.24171730894688587,
                                         0.022131870538909824,
                                         -0.16008030206777002,
                                         0.011771418187262168,
                                         0.019608963102924346,
                                         -0.03778318870366246,
                                         -0.02282317066140952,
                                         -0.0033042529508519537};
  expect_values(column(acfTable, "Corr"), kNumpyAcf, "numpy", 1e-12);
  EXPECT_EQ(acf.y.aTick, (std::vector<double>{-1, -0.5, 0, 0.5, 1}));
  // Whole lags, spaced as R's pretty() spaces 0..20; a caption that says what the title does not.
  EXPECT_EQ(acf.x.aTick, (std::vector<double>{0, 5, 10, 15, 20}));
  EXPECT_EQ(acf.zCaption,
            "The autocorrelations of Mean(Ozone) at lags 0 to 20, within a 95% confidence band "
            "for the lags above 0.");
}

// NLAG + 1 above 50 switches the markers to "STANDARD".
TEST(OdsPlots, MarkersFollowTheLagCount) {
  struct Case {
    int nLag;
    const char* zMarkers;
  };
  const Case kCases[] = {{49, "ALL"}, {50, "STANDARD"}};
  DataFolder folder;
  folder.write("air.csv", air_quality());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.nLag);
    const PlotRun run = run_plots(folder,
                                  "proc vu data=air nimpute=2 seed=4; var Ozone Wind;"
                                  " mcmc nbiter=60 niter=2 plots=acf(mean(Wind) nlag=" +
                                      std::to_string(c.nLag) + "); run;");
    ASSERT_EQ(run.aGraph.size(), 1u) << run.log;
    const rt::output::Table& t = run.aTable[run.aGraph[0].aTable[0]];
    EXPECT_EQ(t.text_dynamic("_Markers"), c.zMarkers);
    EXPECT_EQ(t.aRow.size(), static_cast<size_t>(c.nLag + 1));
  }
}

// Ozone and Wind covary negatively: on the log scale the series has no value. Its trace plot is
// skipped with 661/372, its ACF plot with 661/371, both raising the return code to 4; the mean's
// plots are drawn.
TEST(OdsPlots, SeriesWithoutValuesAreNotedAndSkipped) {
  DataFolder folder;
  folder.write("air.csv", air_quality());
  const PlotRun run =
      run_plots(folder,
                "proc vu data=air nimpute=2 seed=4; var Ozone Wind;"
                " mcmc nbiter=5 niter=2 plots(log)=(trace(cov(Ozone*Wind) mean(Ozone))"
                " acf(cov(Ozone*Wind)));"
                " run;");
  EXPECT_TRUE(has(run.log, "The trace plot of Log(Cov(Ozone,Wind)) is not drawn")) << run.log;
  EXPECT_TRUE(has(run.log, "The autocorrelation plot of Log(Cov(Ozone,Wind)) is not drawn"))
      << run.log;
  EXPECT_TRUE(has(run.log, "ended with return code 4")) << run.log;
  ASSERT_EQ(run.aGraph.size(), 1u);
  EXPECT_EQ(run.aGraph[0].zGroupName, "Log(Mean(Ozone))");
}

std::string read_file(const std::string& zPath) {
  std::ifstream in(zPath, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Graph files go to the graph folder and the listing names them; a folder that cannot be made
// fails each plot with 661/375 and return code 4, and the imputations are those of a run without
// plots.
TEST(OdsPlots, GraphFilesAndAFailedWrite) {
  DataFolder folder;
  folder.write("air.csv", air_quality());
  folder.write("blocker", "a file where the graph folder should be\n");
  const std::string zWith =
      "proc vu data=air nimpute=2 seed=23 out=o; var Ozone Solar_R Wind;"
      " mcmc nbiter=5 niter=2 plots=(trace(mean(Ozone)) acf(mean(Ozone) nlag=3)); run;";
  const PlotRun good = run_plots(folder, zWith, folder.file("graphs"));
  ASSERT_EQ(good.outcome.status, 0) << good.log;
  ASSERT_EQ(good.aGraph.size(), 2u);
  for (const auto& graph : good.aGraph) {
    EXPECT_NE(good.listing.find(graph.zFile), std::string::npos) << good.listing;
    EXPECT_EQ(read_file(graph.zFile), graph.zSvg);
  }
  EXPECT_EQ(good.aGraph[0].zFile, folder.file("graphs") + "/001-TracePlot-Mean_Ozone_.svg");

  const PlotRun failed = run_plots(folder, zWith, folder.file("blocker") + "/graphs");
  EXPECT_TRUE(has(failed.log, "A plot could not be made; the imputations go on.")) << failed.log;
  EXPECT_TRUE(has(failed.log, "ended with return code 4")) << failed.log;
  const std::string zOutWithFailure = folder.read("o.csv");

  const PlotRun plain =
      run_plots(folder,
                "proc vu data=air nimpute=2 seed=23 out=o; var Ozone Solar_R Wind;"
                " mcmc nbiter=5 niter=2; run;");
  ASSERT_EQ(plain.outcome.status, 0) << plain.log;
  EXPECT_EQ(zOutWithFailure, folder.read("o.csv"));
}

// ---- FCS trace plots from VUPPLOTS ----

// A run state under FCS with two continuous variables (unit scale), NBITER = 2 and NIMPUTE
// imputations, a mean request for the first and a standard-deviation request for the second, the
// output manager and the VUPPLOTS member; the records are written by the collector.
struct FcsPlots {
  std::unique_ptr<record::RunState> pRs = setuptest::new_run_state();
  std::vector<double> aScale{1, 1}, aLocation{0, 0};
  std::vector<int32_t> aContIndex{0, 1};
  std::vector<char> aBuffer = std::vector<char>(48);
  record::DiagnosticPlotItem mean{}, std{};

  explicit FcsPlots(int nImpute) {
    record::RunState& rs = *pRs;
    output::make_output_manager(rs);
    rs.methods.useFcs = 1;
    rs.opt.nImpute = nImpute;
    rs.opt.nbIter = 2;
    rs.vars.nContinuous = 2;
    rs.vars.contIndex = aContIndex;
    rs.stats.stdScale = aScale;
    rs.stats.stdLocation = aLocation;
    rs.rec.plotIterLength = 48;
    rs.rec.plotIterBuffer = aBuffer;
    rs.rec.plotIterImputation = reinterpret_cast<double*>(aBuffer.data());
    rs.rec.plotIterIteration = reinterpret_cast<double*>(aBuffer.data() + 8);
    rs.rec.plotIterMeans = reinterpret_cast<double*>(aBuffer.data() + 16);
    rs.rec.plotIterStds = reinterpret_cast<double*>(aBuffer.data() + 32);
    set_item(mean, 1, 0, "Mean(a)");
    set_item(std, 3, 1, "Std(b)");
    mean.pNext = &std;
    rs.plot.tracePlots = &mean;
    rs.plot.nTracePlots = 2;
    const host::UtilityOpenRequest request = vutest::utility_open_request("VUPPLOTS");
    EXPECT_EQ(host::xcopen(&rs.files.filePlots, &request), 0);
  }
  static void set_item(record::DiagnosticPlotItem& item, int kind, int position,
                       const char* zName) {
    item.parmKind = kind;
    item.usedIndex = item.fullIndex = position;
    item.parmNameLength = static_cast<int32_t>(std::strlen(zName));
    std::memcpy(item.parmName, zName, std::strlen(zName));
  }
  // Imputation m, iteration i: mean of a = m + i / 10, variance of b = (m + i)^2; the mean of a
  // is 5 throughout with bConstant.
  void collect(bool bConstant) {
    record::RunState& rs = *pRs;
    host::xcpoint(rs.files.filePlots, host::kUtilityTruncate);
    for (int m = 1; m <= rs.opt.nImpute; ++m) {
      for (int i = 0; i <= rs.opt.nbIter + 1; ++i) {
        double aMean[2] = {bConstant ? 5.0 : m + i / 10.0, 0};
        double aVar[2] = {1, (m + i) * (m + i) * 1.0};
        rs.out.impNumber = m;
        rs.out.iterNumber = i;
        plots::vupoutg(rs, aMean, aVar);
      }
    }
  }
};

// One line per imputation with a legend; the values are those collected; the reference line at
// NBITER + 1 spans the range widened by an eighth on each side.
TEST(OdsPlots, FcsTracePlotsDrawEveryImputation) {
  vutest::HostFixture host;
  host.expect_step([&] {
    FcsPlots f(3);
    f.collect(false);
    EXPECT_EQ(plots::vupgraf(*f.pRs), 0);
    EXPECT_EQ(f.pRs->returnCode, 0);
  });
  const auto& aGraph = host.session().report().graphs();
  const auto& aTable = host.session().report().tables();
  ASSERT_EQ(aGraph.size(), 2u) << host.log();
  const rt::output::Table& ts = aTable[aGraph[0].aTable[0]];
  EXPECT_EQ(ts.int_dynamic("_MultiChain"), 1);
  EXPECT_EQ(ts.int_dynamic("_NImpute5"), 1);
  expect_values(column(ts, "Imputation"), {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}, "imputation", 0);
  expect_values(column(ts, "Iteration"), {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}, "iteration", 0);
  expect_values(column(ts, "Parm"), {1, 1.1, 1.2, 1.3, 2, 2.1, 2.2, 2.3, 3, 3.1, 3.2, 3.3}, "mean",
                1e-15);
  // min 1, max 3.3: d = 2.3 / 8.
  const rt::output::Table& ref = aTable[aGraph[0].aTable[1]];
  expect_values(column(ref, "ImputedIter"), {3, 3, kNa}, "ref x", 0);
  expect_values(column(ref, "_YRef"), {1 - 2.3 / 8, 3.3 + 2.3 / 8, kNa}, "ref y", 1e-15);
  // The standard deviation of b: |m + i|.
  const rt::output::Table& std = aTable[aGraph[1].aTable[0]];
  expect_values(column(std, "Parm"), {1, 2, 3, 4, 2, 3, 4, 5, 3, 4, 5, 6}, "std", 1e-15);
  // Three lines in three colours, and a legend.
  EXPECT_EQ(aGraph[0].aLegend,
            (std::vector<std::string>{"Imputation 1", "Imputation 2", "Imputation 3"}));
  EXPECT_EQ(paths_in(aGraph[0].zSvg, kSeriesColour).size(), 2u);  // the line and its legend key
}

// A constant FCS series (5): the reference line runs from 4.5 - 0.125 to 5.5 + 0.125. More than
// five imputations: one note per run, not per plot, and no legend.
TEST(OdsPlots, FcsConstantSeriesAndManyImputations) {
  vutest::HostFixture host;
  host.expect_step([&] {
    FcsPlots f(6);
    f.collect(true);
    EXPECT_EQ(plots::vupgraf(*f.pRs), 0);
    EXPECT_EQ(plots::vupgraf(*f.pRs), 0);
  });
  const auto& aGraph = host.session().report().graphs();
  const auto& aTable = host.session().report().tables();
  ASSERT_EQ(aGraph.size(), 4u) << host.log();
  const rt::output::Table& ref = aTable[aGraph[0].aTable[1]];
  expect_values(column(ref, "_YRef"), {4.375, 5.625, kNa}, "ref y", 1e-15);
  EXPECT_EQ(aTable[aGraph[0].aTable[0]].int_dynamic("_NImpute5"), 0);
  EXPECT_TRUE(aGraph[0].aLegend.empty());
  EXPECT_EQ(aGraph[0].zNote, "The series is constant.");
  // Regression: the note was centred on the plot area, where the flat line of a constant series
  // runs, and the line crossed it. Its baseline (the first glyph of the note's grey text) now
  // stands well clear of the line: more than twice the 11-point label font's height.
  const std::string& zSvg = aGraph[0].zSvg;
  const std::vector<std::string> aLine = paths_in(zSvg, kSeriesColour);
  ASSERT_FALSE(aLine.empty());
  const std::smatch line = [&] {
    std::smatch m;
    std::regex_search(aLine[0], m, std::regex("^M [0-9.]+ ([0-9.]+) L [0-9.]+ ([0-9.]+)"));
    return m;
  }();
  ASSERT_EQ(line.size(), 3u) << aLine[0];
  EXPECT_EQ(line[1].str(), line[2].str());  // flat
  const size_t iNote = zSvg.find("<g style=\"fill:rgb(20%,20%,20%)");
  ASSERT_NE(iNote, std::string::npos);
  std::smatch glyph;
  const std::string zAfter = zSvg.substr(iNote, 400);
  ASSERT_TRUE(std::regex_search(zAfter, glyph, std::regex("<use [^>]* y=\"([0-9.]+)\"")));
  EXPECT_GT(std::fabs(std::stod(glyph[1].str()) - std::stod(line[1].str())), 22.0);
  const std::string zLog = host.log();
  const std::string zNote = "With more than five imputations";
  ASSERT_NE(zLog.find(zNote), std::string::npos) << zLog;
  EXPECT_EQ(zLog.find(zNote, zLog.find(zNote) + 1), std::string::npos) << zLog;
}

// VUPPLOTS short of records (its member truncated after the collection): the plots are not drawn
// from stale bytes; one note 661/375 and return code 4.
TEST(OdsPlots, FcsShortMemberIsNotPlotted) {
  vutest::HostFixture host;
  host.expect_step([&] {
    FcsPlots f(2);
    f.collect(false);
    host::xcpoint(f.pRs->files.filePlots, host::kUtilityTruncate);
    EXPECT_EQ(plots::vupgraf(*f.pRs), 0);
    EXPECT_EQ(f.pRs->returnCode, 4);
  });
  EXPECT_TRUE(host.session().report().graphs().empty());
  const std::string zLog = host.log();
  const std::string zNote = "A plot could not be made";
  ASSERT_NE(zLog.find(zNote), std::string::npos) << zLog;
  EXPECT_EQ(zLog.find(zNote, zLog.find(zNote) + 1), std::string::npos) << zLog;
}

// Graph files that cannot be written (the graph folder cannot be made). Drawn at once, each gives
// the output manager's reason and note 661/375 after it, and return code 4. A BY group whose
// output is held (its messages captured, its graphs kept in its output hold on a thread of its
// own) draws its graphs at their release on the step's thread: there each failing graph gives the
// same reason and note in its place among the group's messages (note_graph_not_made, handed to
// release_captured), and the same return code.
TEST(OdsPlots, AGraphFailingAtItsReleaseIsNotedInItsPlace) {
  DataFolder folder;
  folder.write("g.csv", "x\n1\n");
  folder.write("blocker", "a file where the graph folder should be\n");
  rt::SessionSettings settings = setuptest::library_at(folder);
  settings.zGraphFolder = folder.file("blocker") + "/graphs";
  std::string aLog[2], aListing[2];
  int32_t aCode[2] = {};
  for (const bool bHeld : {false, true}) {
    SCOPED_TRACE(bHeld ? "held" : "at once");
    vutest::HostFixture host(settings);
    host.expect_step([&] {
      FcsPlots f(2);
      f.collect(false);
      record::RunState& rs = *f.pRs;
      const auto group = [&] {
        record::log_message(msg::impute::kSet, msg::impute::kLeastTwoParameterSets);
        EXPECT_EQ(plots::vupgraf(rs), 0);
        record::log_message(msg::impute::kSet, msg::impute::kPosteriorCovarianceDrawNearly);
      };
      if (!bHeld) {
        group();
      } else {
        const rt::data::OpenResult input = rt::data::open_input("", "g");
        ASSERT_TRUE(input) << input.zError;
        void* pHold = host::rpxhold(input.handle);
        ASSERT_NE(pHold, nullptr);
        record::MessageCapture capture;
        capture.bOutputMarks = true;
        capture.bHostLines = true;
        std::thread([&] {
          record::capture_messages(&capture);
          host::rpxhuse(pHold);
          group();
          host::rpxhuse(nullptr);
          record::capture_messages(nullptr);
        }).join();
        EXPECT_EQ(rs.returnCode, 0);
        EXPECT_NE(
            record::release_captured(capture, pHold, &record::write_message, nullptr,
                                     [&](int status) { plots::note_graph_not_made(rs, status); }),
            0);
        host::rpxhend(pHold);
      }
      aCode[bHeld] = rs.returnCode;
    });
    aLog[bHeld] = host.log();
    aListing[bHeld] = host.listing();
  }
  const std::string zNote = "NOTE: A plot could not be made; the imputations go on.";
  const size_t iFirst = aLog[0].find(zNote);
  ASSERT_NE(iFirst, std::string::npos) << aLog[0];
  EXPECT_NE(aLog[0].find(zNote, iFirst + 1), std::string::npos) << aLog[0];
  EXPECT_LT(aLog[0].find("could not be written"), iFirst) << aLog[0];
  EXPECT_EQ(aLog[1], aLog[0]);
  EXPECT_EQ(aListing[1], aListing[0]);
  EXPECT_EQ(aCode[0], 4);
  EXPECT_EQ(aCode[1], 4);
}

}  // namespace
