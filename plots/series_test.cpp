// The parameter series: MCMC series checked against the OUTITER= rows of the same run (the
// same chain iterations, so the values must agree to the last bit of the data-scale formula), and
// the VUPPLOTS records of FCS checked field by field, with the log scale and a failed write.
#include "plots/series.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frame/steps.h"
#include "frame/test_support_setup.h"
#include "host/services.h"
#include "host/utility.h"
#include "host/values.h"
#include "record/plot_requests.h"
#include "runtime/data/table.h"
#include "runtime/utility/test_support_open_request.h"
#include "tests/support/host_fixture.h"

namespace {

using setuptest::DataFolder;
using setuptest::has;

TEST(PackedPair, RecoversThePairOfAPackedIndex) {
  struct Case {
    int64_t k;
    int32_t n, wantI, wantJ;
  };
  // Row r of the lower triangle starts at r(r+1)/2: 0, 1, 3, 6.
  const Case kCases[] = {{0, 3, 0, 0}, {1, 3, 1, 0}, {2, 3, 1, 1}, {3, 3, 2, 0},
                         {4, 3, 2, 1}, {5, 3, 2, 2}, {9, 4, 3, 3}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.k);
    int32_t i = -1, j = -1;
    plots::packed_pair(c.k, c.n, &i, &j);
    EXPECT_EQ(i, c.wantI);
    EXPECT_EQ(j, c.wantJ);
  }
}

// ---- MCMC series through whole programs ----

struct SeenSeries {
  std::string zName;
  int listKind;
  int parmKind;
  std::vector<double> aValue;
};
std::vector<SeenSeries> aSeen;
std::vector<double> aSeenAxis;

// Stands in for the output-delivery plots: keeps every series as the driver hands it over.
int record_series(record::RunState& rs) {
  for (const record::DiagnosticPlotItem* pList : {rs.plot.tracePlots, rs.plot.acfPlots}) {
    for (const record::DiagnosticPlotItem* p = pList; p != nullptr; p = p->pNext) {
      aSeen.push_back({std::string(p->parmName, static_cast<size_t>(p->parmNameLength)),
                       p->listKind, p->parmKind,
                       std::vector<double>(p->series, p->series + rs.plot.seriesLength)});
    }
  }
  aSeenAxis.assign(rs.plot.traceAxis.begin(), rs.plot.traceAxis.end());
  return 0;
}

std::string air_quality() {
  std::ifstream in(vutest::source_dir() + "/normal/testdata/airquality.csv");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct ProgramRun {
  rt::ProgramOutcome outcome;
  std::string log;
  rt::data::Table outiter;
};

ProgramRun run_with_recorder(const std::string& zProgram) {
  DataFolder folder;
  folder.write("air.csv", air_quality());
  aSeen.clear();
  aSeenAxis.clear();
  ProgramRun run;
  {
    vutest::HostFixture host(setuptest::library_at(folder));
    frame::DriverSteps steps = frame::default_driver_steps();
    steps.vupgraf = record_series;
    frame::ScopedDriverSteps scoped(steps);
    run.outcome = host.program(zProgram);
    run.log = host.log();
  }
  std::string zError;
  const std::string zBase = folder.path() + "/it";
  EXPECT_TRUE(rt::data::read_table(zBase + ".csv", zBase + ".meta.json", run.outiter, zError))
      << zError;
  return run;
}

// The OUTITER= values of `zVar` in the rows of _TYPE_ zType (and _NAME_ zName when given), in
// row order, restricted to imputation `imputation` when it is not 0.
std::vector<double> outiter_values(const rt::data::Table& t, const char* zType, const char* zVar,
                                   const char* zName = nullptr, int imputation = 0) {
  std::vector<double> a;
  const int iType = t.find("_TYPE_"), iName = t.find("_NAME_"), iVar = t.find(zVar);
  const int iImp = t.find("_Imputation_");
  EXPECT_GE(iVar, 0) << zVar;
  for (int64_t r = 0; iVar >= 0 && r < t.nObs; ++r) {
    if (t.text(iType, r) != zType) continue;
    if (zName != nullptr && t.text(iName, r) != zName) continue;
    if (imputation != 0 && t.number(iImp, r) != imputation) continue;
    a.push_back(t.number(iVar, r));
  }
  return a;
}

// The first series of the list with the name (any name for the worst linear function).
const SeenSeries* seen(const std::string& zName, int listKind) {
  for (const SeenSeries& s : aSeen) {
    if ((s.zName == zName || (zName == "WLF" && s.parmKind == 0)) && s.listKind == listKind) {
      return &s;
    }
  }
  return nullptr;
}

// OUTITER= values went through a CSV file with 17 significant digits: equal within a relative
// 1e-15.
void expect_series(const std::vector<double>& got, const std::vector<double>& want,
                   const char* zWhat) {
  ASSERT_EQ(got.size(), want.size()) << zWhat;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], 1e-15 * std::max(1.0, std::fabs(want[i])))
        << zWhat << " point " << i;
  }
}

// A single chain: burn-in, the first imputing iteration, then NITER + 1 iterations per further
// imputation; exactly the iterations OUTITER= writes, in the same order.
TEST(McmcSeries, TheTraceOfEachParameterIsItsOutiterColumn) {
  const ProgramRun run = run_with_recorder(
      "proc vu data=air nimpute=3 seed=5; var Ozone Solar_R Wind Temp;"
      " mcmc nbiter=5 niter=2 outiter(mean cov wlf)=it"
      " plots=(trace(mean(Ozone) cov(Ozone*Solar_R Temp*Wind) wlf) acf(mean(Ozone) nlag=4));"
      " run;");
  ASSERT_EQ(run.outcome.status, 0) << run.log;
  // L = 5 + 1 + 2 x 3.
  const size_t L = 12;
  const SeenSeries* pMean = seen("Mean(Ozone)", 0);
  const SeenSeries* pCov = seen("Cov(Ozone,Solar_R)", 0);
  const SeenSeries* pCov2 = seen("Cov(Temp,Wind)", 0);
  const SeenSeries* pWlf = seen("WLF", 0);
  const SeenSeries* pAcf = seen("Mean(Ozone)", 1);
  std::string zNames;
  for (const SeenSeries& s : aSeen) zNames += s.zName + ";";
  ASSERT_TRUE(pMean && pCov && pCov2 && pWlf && pAcf) << zNames;
  expect_series(pMean->aValue, outiter_values(run.outiter, "MEAN", "Ozone"), "mean");
  expect_series(pCov->aValue, outiter_values(run.outiter, "COV", "Solar_R", "Ozone"), "cov");
  expect_series(pCov2->aValue, outiter_values(run.outiter, "COV", "Wind", "Temp"), "cov 2");
  expect_series(pWlf->aValue, outiter_values(run.outiter, "WLF", "Ozone"), "wlf");
  EXPECT_EQ(pMean->aValue.size(), L);
  // The same parameter in a trace and an ACF request: the same values, each at its own position.
  EXPECT_EQ(pAcf->aValue, pMean->aValue);
  std::vector<double> aAxis;
  for (size_t i = 1; i <= L; ++i) aAxis.push_back(static_cast<double>(i));
  EXPECT_EQ(aSeenAxis, aAxis);
}

// CHAIN=MULTIPLE: only the first chain is plotted, NBITER + 1 points.
TEST(McmcSeries, MultipleChainsPlotTheFirstChainOnly) {
  const ProgramRun run = run_with_recorder(
      "proc vu data=air nimpute=3 seed=9; var Ozone Solar_R Wind Temp;"
      " mcmc chain=multiple nbiter=6 niter=2 outiter(mean)=it plots=trace(mean(Solar_R)); run;");
  ASSERT_EQ(run.outcome.status, 0) << run.log;
  const SeenSeries* pMean = seen("Mean(Solar_R)", 0);
  ASSERT_TRUE(pMean != nullptr);
  expect_series(pMean->aValue, outiter_values(run.outiter, "MEAN", "Solar_R", nullptr, 1), "mean");
  EXPECT_EQ(pMean->aValue.size(), 7u);
}

// LOG: the natural logarithm of the OUTITER= value.
TEST(McmcSeries, TheLogScaleStoresTheLogarithm) {
  const ProgramRun run = run_with_recorder(
      "proc vu data=air nimpute=2 seed=3; var Ozone Solar_R Wind Temp;"
      " mcmc nbiter=4 niter=1 outiter(mean)=it plots(log)=trace(mean(Ozone)); run;");
  ASSERT_EQ(run.outcome.status, 0) << run.log;
  ASSERT_EQ(aSeen.size(), 1u);
  std::vector<double> aWant = outiter_values(run.outiter, "MEAN", "Ozone");
  for (double& x : aWant) x = std::log(x);
  expect_series(aSeen[0].aValue, aWant, "log mean");
}

// ---- FCS records ----

// A run state of two continuous variables with a VUPPLOTS member, inside a host step.
struct FcsFixture {
  std::unique_ptr<record::RunState> pRs = setuptest::new_run_state();
  std::vector<double> aScale{2, 10}, aLocation{1, -5};
  std::vector<char> aBuffer = std::vector<char>(16 + 16 * 2);
  record::DiagnosticPlotItem item{};

  FcsFixture() {
    record::RunState& rs = *pRs;
    rs.methods.useFcs = 1;
    rs.vars.nContinuous = 2;
    rs.stats.stdScale = aScale;
    rs.stats.stdLocation = aLocation;
    rs.rec.plotIterLength = static_cast<int64_t>(aBuffer.size());
    rs.rec.plotIterBuffer = aBuffer;
    rs.rec.plotIterImputation = reinterpret_cast<double*>(aBuffer.data());
    rs.rec.plotIterIteration = reinterpret_cast<double*>(aBuffer.data() + 8);
    rs.rec.plotIterMeans = reinterpret_cast<double*>(aBuffer.data() + 16);
    rs.rec.plotIterStds = reinterpret_cast<double*>(aBuffer.data() + 32);
    rs.plot.tracePlots = &item;
    rs.plot.nTracePlots = 1;
    const host::UtilityOpenRequest request = vutest::utility_open_request("VUPPLOTS");
    EXPECT_EQ(host::xcopen(&rs.files.filePlots, &request), 0);
  }
  std::vector<double> read_back(int nRecord) {
    std::vector<double> a(static_cast<size_t>(6 * nRecord));
    host::xcpoint(pRs->files.filePlots, host::kUtilityRewind);
    for (int r = 0; r < nRecord; ++r) {
      EXPECT_EQ(host::xcread(pRs->files.filePlots, a.data() + (std::ptrdiff_t{6} * r), 48),
                host::kUtilityOk);
    }
    return a;
  }
};

TEST(FcsSeries, EachCallAppendsOneRecordOnTheDataScale) {
  vutest::HostFixture host;
  host.expect_step([&] {
    FcsFixture f;
    record::RunState& rs = *f.pRs;
    // Standardised means and variances per continuous index.
    double aMean[2] = {0.5, -1}, aVar[2] = {0.25, 4};
    rs.out.impNumber = 1;
    rs.out.iterNumber = 0;
    EXPECT_EQ(plots::vupoutg(rs, aMean, aVar), 0);
    aMean[0] = 1.5;
    rs.out.iterNumber = 1;
    EXPECT_EQ(plots::vupoutg(rs, aMean, aVar), 0);
    // mean = z s + l; std = sqrt(v) s.
    const std::vector<double> aWant = {1, 0, 2, -15, 1, 20, 1, 1, 4, -15, 1, 20};
    EXPECT_EQ(f.read_back(2), aWant);
    EXPECT_EQ(rs.returnCode, 0);
  });
}

// LOG: a variance of 0 gives a missing standard deviation; a positive mean its logarithm, a
// negative one the missing value.
TEST(FcsSeries, TheLogScaleMarksValuesThatAreNotPositive) {
  vutest::HostFixture host;
  host.expect_step([&] {
    FcsFixture f;
    record::RunState& rs = *f.pRs;
    rs.plot.plotLog = 1;
    double aMean[2] = {0.5, -1}, aVar[2] = {0, 4};
    EXPECT_EQ(plots::vupoutg(rs, aMean, aVar), 0);
    const std::vector<double> a = f.read_back(1);
    EXPECT_DOUBLE_EQ(a[2], std::log(2.0));
    EXPECT_TRUE(std::isnan(a[3]));
    EXPECT_TRUE(std::isnan(a[4]));
    EXPECT_DOUBLE_EQ(a[5], std::log(20.0));
  });
}

// A write that fails (the member is closed under the collector) is reported once, raises the
// return code to 4 and marks the group's series as unusable; the run goes on.
TEST(FcsSeries, AFailedWriteIsReportedOnceAndTheRunGoesOn) {
  vutest::HostFixture host;
  host.expect_step([&] {
    FcsFixture f;
    record::RunState& rs = *f.pRs;
    host::xcclose(rs.files.filePlots, host::kUtilityDelete);
    double aMean[2] = {0, 0}, aVar[2] = {1, 1};
    EXPECT_EQ(plots::vupoutg(rs, aMean, aVar), 0);
    EXPECT_EQ(plots::vupoutg(rs, aMean, aVar), 0);
    EXPECT_EQ(rs.returnCode, 4);
    EXPECT_EQ(rs.plot.seriesWriteFailed, 1);
  });
  const std::string zLog = host.log();
  const size_t iFirst = zLog.find("A plot could not be made");
  EXPECT_NE(iFirst, std::string::npos) << zLog;
  EXPECT_EQ(zLog.find("A plot could not be made", iFirst + 1), std::string::npos) << zLog;
}

}  // namespace
