// The EM and MCMC steps in whole runs of the `vu` procedure: every chain start and chain form,
// the priors, INEST= and IMPUTE=MONOTONE end to end (notes, return codes and the random stream
// published in SYSRANEND; the imputed data sets come with the OUT= writers).

#include "normal/steps.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frame/steps.h"
#include "host/services.h"
#include "normal/data_input.h"
#include "normal/pattern_groups.h"
#include "numeric/packed.h"
#include "record/observation_record.h"
#include "runtime/data/table.h"
#include "tests/support/host_fixture.h"

namespace normal {
namespace {

namespace fs = std::filesystem;

// A private folder with the data sets of these runs, removed at the end.
class RunFolder {
 public:
  RunFolder() {
    std::string zTemplate = (fs::temp_directory_path() / "vu-normal-XXXXXX").string();
    path_ = mkdtemp(zTemplate.data());
    // 24 observations of x, y, z: x always seen; y and z missing in some (four patterns).
    std::string csv = "x,y,z\n";
    const char* aRow[] = {"1.2,2.3,3.1", "2.0,,2.8",    "3.1,3.9,",    "0.7,1.6,2.2", "1.9,2.2,3.5",
                          "2.6,,",       "3.3,4.1,4.0", "1.1,1.9,2.4", "2.2,2.9,3.0", "2.8,3.5,",
                          "0.9,,1.9",    "1.5,2.6,2.9", "3.6,4.4,4.6", "2.4,3.0,3.3", "1.7,,2.7",
                          "2.1,2.7,",    "3.0,3.8,3.9", "0.5,1.2,1.8", "1.3,2.1,2.6", "2.9,,3.6",
                          "3.4,4.0,4.2", "1.8,2.4,",    "2.3,3.2,3.4", "1.0,1.7,2.3"};
    for (const char* z : aRow) csv += std::string(z) + "\n";
    write("d.csv", csv);
    // Ten observations, x and y; y seen in the first two only (a small resample misses them).
    write("thin.csv", "x,y\n1,5\n2,6\n3,\n4,\n5,\n6,\n7,\n8,\n9,\n10,\n");
    // Three observations of three variables: no more observations than variables.
    write("tiny.csv", "x,y,z\n1,2,3\n2,,4\n3,5,\n");
    // No complete observation.
    write("nocc.csv", "x,y,z\n1,2,\n2,,3\n,4,5\n3,,6\n4,5,\n,6,7\n");
    // Two parameter sets for INEST=.
    write("est.csv",
          "_Imputation_,_TYPE_,_NAME_,x,y,z\n"
          "1,PARM,,2,2.8,3\n1,COV,x,0.8,0.8,0.7\n1,COV,y,0.8,0.9,0.7\n1,COV,z,0.7,0.7,0.7\n"
          "2,PARM,,2.1,2.9,3.1\n2,COV,x,0.9,0.8,0.7\n2,COV,y,0.8,0.9,0.7\n2,COV,z,0.7,0.7,0.8\n");
    write("est.meta.json", R"({"type": "EST", "variables": [{"name": "_Imputation_"},)"
                           R"({"name": "_TYPE_", "type": "character", "length": 8},)"
                           R"({"name": "_NAME_", "type": "character", "length": 32},)"
                           R"({"name": "x"}, {"name": "y"}, {"name": "z"}]})");
    // c is constant and left out; the third observation is observed in c only.
    write("cur.csv", "c,y,z\n,9.711,5.218\n,12.049,5.077\n7,,\n7,11.441,\n");
    // Ozone, Solar_R, Wind and Temp of the air-quality data.
    std::ifstream air(vutest::source_dir() + "/normal/testdata/airquality.csv");
    std::stringstream airText;
    airText << air.rdbuf();
    write("air.csv", airText.str());
    // A prior or start: N, MEAN and COV rows.
    write("cov.csv",
          "_TYPE_,_NAME_,x,y,z\nN,,20,20,20\nMEAN,,2,2.8,3\n"
          "COV,x,0.8,0.8,0.7\nCOV,y,0.8,0.9,0.7\nCOV,z,0.7,0.7,0.7\n");
    write("cov.meta.json",
          R"({"type": "COV", "variables": [{"name": "_TYPE_", "type": "character", "length": 8},)"
          R"({"name": "_NAME_", "type": "character", "length": 8},)"
          R"({"name": "x"}, {"name": "y"}, {"name": "z"}]})");
  }
  ~RunFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  rt::SessionSettings settings() const {
    rt::SessionSettings s;
    s.zUserLibrary = path_.string();
    return s;
  }

 private:
  void write(const std::string& zFile, const std::string& zText) const {
    std::ofstream(path_ / zFile) << zText;
  }
  fs::path path_;
};

struct Outcome {
  int status;
  std::string log;
};

Outcome run(const RunFolder& folder, const std::string& zProgram) {
  vutest::HostFixture host(folder.settings());
  const rt::ProgramOutcome outcome = host.program(zProgram);
  return {outcome.status, host.log() + host.listing()};
}

bool has(const std::string& z, const std::string& zPart) {
  return z.find(zPart) != std::string::npos;
}

// The value put after "end=" by %PUT.
std::string sysranend(const std::string& zLog) {
  const size_t at = zLog.find("end=");
  return at == std::string::npos ? "" : zLog.substr(at, zLog.find('\n', at) - at);
}

TEST(McmcRun, EveryChainFormImputesToTheEnd) {
  RunFolder folder;
  struct Case {
    const char* zName;
    const char* zStatements;
    std::vector<const char*> aNote;
  };
  const Case kCases[] = {
      {"singleChain",
       "mcmc nbiter=50 niter=20;",
       {"(maximum likelihood) converged", "(posterior mode) converged"}},
      {"multipleChains", "mcmc chain=multiple nbiter=30;", {"(posterior mode) converged"}},
      {"startDist", "mcmc start=dist nbiter=30 niter=10;", {"(posterior mode) converged"}},
      {"startDistMultiple", "mcmc chain=multiple start=dist nbiter=30;", {"converged"}},
      {"bootstrapStart",
       "mcmc initial=em(bootstrap=0.75) nbiter=30 niter=10;",
       {"bootstrap start converged"}},
      {"bootstrapEveryChain",
       "mcmc chain=multiple initial=em(bootstrap=0.8) nbiter=30;",
       {"bootstrap start converged"}},
      {"initialInput", "mcmc initial=input=cov nbiter=30 niter=10;", {"converged"}},
      {"ridgePrior", "mcmc prior=ridge=0.5 nbiter=30 niter=10;", {"(posterior mode) converged"}},
      {"ridgePriorAbsolute", "mcmc prior=ridge=3 nbiter=30 niter=10;", {"converged"}},
      {"inputPrior", "mcmc prior=input=cov nbiter=30 niter=10;", {"(posterior mode) converged"}},
      {"monotone", "mcmc impute=monotone nbiter=30 niter=10;", {"(posterior mode) converged"}},
      {"inest", "mcmc inest=est;", {}},
      {"emStatement",
       "em maxiter=300 converge=1e-6; mcmc nbiter=20 niter=5;",
       {"(maximum likelihood) converged"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    // INEST= sets the number of imputations itself.
    const std::string zProc = std::string(c.zStatements).find("inest") == std::string::npos
                                  ? "proc vu data=d nimpute=3 seed=31; var x y z; "
                                  : "proc vu data=d seed=31; var x y z; ";
    const Outcome o = run(folder, zProc + c.zStatements + " run;");
    EXPECT_EQ(o.status, 0) << o.log;
    EXPECT_TRUE(has(o.log, "ended with return code 0")) << o.log;
    for (const char* zNote : c.aNote) EXPECT_TRUE(has(o.log, zNote)) << zNote << "\n" << o.log;
  }
}

TEST(McmcRun, OneSeedRepeatsTheStreamAndAnotherChangesIt) {
  RunFolder folder;
  auto end_of = [&](int seed, const char* zStatements) {
    const Outcome o = run(folder, "proc vu data=d nimpute=3 seed=" + std::to_string(seed) +
                                      "; var x y z; " + zStatements + " run; %put end=&sysranend;");
    EXPECT_EQ(o.status, 0) << o.log;
    return sysranend(o.log);
  };
  // Single chain: the draws used depend on the seed only; the bootstrap start's resample draws
  // from the same stream.
  for (const char* zStatements :
       {"mcmc nbiter=40 niter=10;", "mcmc chain=multiple initial=em(bootstrap=0.75) nbiter=20;"}) {
    SCOPED_TRACE(zStatements);
    const std::string a = end_of(7, zStatements), b = end_of(7, zStatements);
    const std::string c = end_of(8, zStatements);
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
  }
}

TEST(McmcRun, EmNotesAndStops) {
  RunFolder folder;
  struct Case {
    const char* zName;
    const char* zProgram;
    int status;
    const char* zMessage;
    const char* zReturnCode;
  };
  const Case kCases[] = {
      {"maxiterZero", "proc vu data=d nimpute=2 seed=5; var x y z; em maxiter=0; run;", 0,
       "(maximum likelihood) did not converge in 0 iterations", "return code 4"},
      {"ccWithoutCompleteCases",
       "proc vu data=nocc nimpute=2 seed=5; var x y z; em initial=cc; run;", 0,
       "The complete-case covariance matrix has missing elements", "return code 4"},
      {"postModeNotConverged",
       "proc vu data=d nimpute=2 seed=5; var x y z; mcmc initial=em(maxiter=1); run;", 0,
       "(posterior mode) did not converge in 1 iterations", "return code 4"},
      {"bootstrapTooSmall",
       "proc vu data=thin nimpute=2 seed=5; var x y; mcmc initial=em(bootstrap=0.1); run;", 1,
       "leaves fewer than two observations to resample", "return code 112"},
      {"bootstrapWithoutData",
       "proc vu data=thin nimpute=2 seed=5; var x y; mcmc initial=em(bootstrap=2); run;", 1,
       "no usable value in the bootstrap resample", "return code 112"},
      {"fewerObservationsThanVariables",
       "proc vu data=tiny nimpute=2 seed=5; var x y z; mcmc nbiter=5; run;", 1,
       "more observations than variables are needed", "return code 112"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    const Outcome o = run(folder, c.zProgram);
    EXPECT_EQ(o.status, c.status) << o.log;
    EXPECT_TRUE(has(o.log, c.zMessage)) << o.log;
    EXPECT_TRUE(has(o.log, c.zReturnCode)) << o.log;
  }
}

// What the wrapped steps below saw of the run, on the data scale.
struct Seen {
  std::vector<double> aMean, aCov;
  double logL = 0;
  int nImputingSteps = 0;
  std::vector<std::vector<double>> aRecord;  // per completed record: observation number, x, y, z
};
Seen* pSeen = nullptr;

// The analysis position of kept variable k (the variables of these runs are all kept).
double data_scale_mean(const record::RunState& rs, int k, double z) {
  return z * rs.stats.stdScale[k] + rs.stats.stdLocation[k];
}

int em_and_keep(record::RunState& rs, const normal::EmReports& reports) {
  const int result = frame::default_driver_steps().vupemem(rs, reports);
  const int p = rs.vars.nVar;
  for (int i = 0; i < p; ++i) {
    pSeen->aMean.push_back(data_scale_mean(rs, i, rs.stats.emModeMean[i]));
    for (int j = 0; j <= i; ++j) {
      pSeen->aCov.push_back(rs.stats.emModeCov[numeric::zisub(i, j)] * rs.stats.stdScale[i] *
                            rs.stats.stdScale[j]);
    }
  }
  // -2 log L at the EM estimate: the step's own when a chain follows, else (the step leaves it
  // missing) worked out here by the same routine.
  pSeen->logL = rs.stats.emLogL;
  if (std::isnan(pSeen->logL)) {
    double logPost = 0;
    normal::vuplglk(rs, rs.stats.emModeMean.data(), rs.stats.emModeCov.data(), false, &pSeen->logL,
                    &logPost);
  }
  return result;
}

// The imputing step with the output written, then every completed record read back from VUPSOUT.
int impute_and_keep(record::RunState& rs, double* aMean, double* aCov, int mask, int boundsOn,
                    int transformOn, int /*outWanted*/) {
  if (boundsOn == 0) return normal::vupimpu(rs, aMean, aCov, mask, 0, transformOn, 0);
  const int result = normal::vupimpu(rs, aMean, aCov, mask, boundsOn, transformOn, 1);
  ++pSeen->nImputingSteps;
  std::vector<char> aRecord(rs.rec.recordLength);
  host::xcpoint(rs.files.fileSortOut, host::kUtilityRewind);
  const PatternGroups& groups = *rs.stats.patternGroups;
  std::vector<int32_t> aPositionOf(static_cast<size_t>(rs.vars.nVar));
  std::vector<int32_t> aVariableAt(aPositionOf.size());
  for (int32_t iGroup = 0; iGroup < groups.size(); ++iGroup) {
    const MissPatternGroup* g = &groups[iGroup];
    groups.positions(iGroup, rs.vars.nVar, aPositionOf, aVariableAt);
    for (int64_t r = 0; r < g->nRecords; ++r) {
      host::xcread(rs.files.fileSortOut, aRecord.data(), static_cast<int>(aRecord.size()));
      const double* aValue = rs.rec.layout.values(aRecord.data());
      std::vector<double> row = {record::RecordLayout::head(aRecord.data())->observationNumber};
      for (int k = 0; k < rs.vars.nVar; ++k) {
        row.push_back(data_scale_mean(rs, k, aValue[aPositionOf[k]]));
      }
      pSeen->aRecord.push_back(row);
    }
  }
  return result;
}

class DriverRun : public ::testing::Test {
 protected:
  DriverRun() : table_(wrapped()), steps_(table_) { pSeen = &seen_; }
  ~DriverRun() override { pSeen = nullptr; }
  static frame::DriverSteps wrapped() {
    frame::DriverSteps steps = frame::default_driver_steps();
    steps.vupemem = em_and_keep;
    steps.vupimpu = impute_and_keep;
    return steps;
  }
  RunFolder folder_;
  Seen seen_;
  frame::DriverSteps table_;
  frame::ScopedDriverSteps steps_;
};

TEST_F(DriverRun, AirQualityEmMatchesTheIndependentFitOnTheDataScale) {
  // The reading pass standardises the data; EM works on that scale and the estimate, put back on
  // the data scale, is the maximum-likelihood fit of R quoted in em_test.cpp (relative 1e-8; the
  // convergence criterion is 1e-10). -2 log L takes its log determinants on the data scale.
  const Outcome o = run(folder_,
                        "proc vu data=air nimpute=0; var Ozone Solar_R Wind Temp; "
                        "em maxiter=1000 converge=1e-10; run;");
  ASSERT_EQ(o.status, 0) << o.log;
  const double kMean[4] = {41.87117301959793, 184.84680624984503, 9.95751633986928,
                           77.88235294117646};
  const double kCov[10] = {1044.018643064476, 942.5298418132388, 8090.7016612067819,
                           -64.6359276936990, -17.3353803413113, 12.3304173608442,
                           209.5635028261795, 238.0733113270289, -15.1723183391006,
                           89.0057670126889};
  ASSERT_EQ(seen_.aMean.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(seen_.aMean[i] / kMean[i], 1.0, 1e-8) << i;
  for (int k = 0; k < 10; ++k) EXPECT_NEAR(seen_.aCov[k] / kCov[k], 1.0, 1e-8) << k;
  EXPECT_NEAR(seen_.logL, 3609.48059187615, 1e-6);
}

TEST_F(DriverRun, ImputedRecordsKeepObservedValuesAndMeetTheBounds) {
  // ROUND=0.5 and MINIMUM=1.5 for y, ROUND=1 for z, applied on the data scale.
  const Outcome o = run(folder_,
                        "proc vu data=d nimpute=3 seed=99 round=. 0.5 1 min=. 1.5 .; var x y z; "
                        "mcmc nbiter=20 niter=5; run;");
  ASSERT_EQ(o.status, 0) << o.log;
  EXPECT_EQ(seen_.nImputingSteps, 3);
  ASSERT_EQ(seen_.aRecord.size(), 3u * 24);
  const double kData[24][3] = {{1.2, 2.3, 3.1}, {2.0, -1, 2.8},  {3.1, 3.9, -1},  {0.7, 1.6, 2.2},
                               {1.9, 2.2, 3.5}, {2.6, -1, -1},   {3.3, 4.1, 4.0}, {1.1, 1.9, 2.4},
                               {2.2, 2.9, 3.0}, {2.8, 3.5, -1},  {0.9, -1, 1.9},  {1.5, 2.6, 2.9},
                               {3.6, 4.4, 4.6}, {2.4, 3.0, 3.3}, {1.7, -1, 2.7},  {2.1, 2.7, -1},
                               {3.0, 3.8, 3.9}, {0.5, 1.2, 1.8}, {1.3, 2.1, 2.6}, {2.9, -1, 3.6},
                               {3.4, 4.0, 4.2}, {1.8, 2.4, -1},  {2.3, 3.2, 3.4}, {1.0, 1.7, 2.3}};
  for (const std::vector<double>& row : seen_.aRecord) {
    const int iObs = static_cast<int>(row[0]);
    ASSERT_GE(iObs, 0);
    ASSERT_LT(iObs, 24);
    for (int k = 0; k < 3; ++k) {
      const double value = row[k + 1];
      if (kData[iObs][k] >= 0) {
        EXPECT_NEAR(value, kData[iObs][k], 1e-12) << iObs << " " << k;
      } else if (k == 1) {
        EXPECT_NEAR(std::remainder(value, 0.5), 0.0, 1e-9) << value;
        EXPECT_GE(value, 1.5);
      } else {
        EXPECT_NEAR(value, std::round(value), 1e-9) << value;
      }
    }
  }
}

// The steps move VUPSORT and VUPSOUT a block of records at a time (256 KiB: about 4,000 records
// of three variables). On 10,000 records every imputation must still hand each observation to
// the output exactly once with its observed values, both for the default chain and for
// IMPUTE=MONOTONE, whose posterior step reads the output back (and which leaves y missing where z
// is missing too).
TEST_F(DriverRun, RecordsCrossTheUtilityBlocksIntact) {
  std::ostringstream csv;
  csv << "x,y,z\n";
  for (int i = 0; i < 10000; ++i) {
    const double x = (i % 97) * 0.1;
    csv << x << ",";
    if (i % 3 != 0) csv << 0.5 * x + (i % 13) * 0.05;
    csv << ",";
    if (i % 2 != 0) csv << 0.3 * x + (i % 7) * 0.1;
    csv << "\n";
  }
  std::ofstream(folder_.path() / "big.csv") << csv.str();
  for (const char* zMcmc : {"mcmc nbiter=5 niter=2;", "mcmc impute=monotone nbiter=5 niter=2;"}) {
    SCOPED_TRACE(zMcmc);
    const bool bMonotone = std::string(zMcmc).find("monotone") != std::string::npos;
    seen_ = Seen{};
    const Outcome o = run(folder_, std::string("proc vu data=big nimpute=2 seed=5 min=. 0 .; "
                                               "var x y z; ") +
                                       zMcmc + " run;");
    ASSERT_EQ(o.status, 0) << o.log;
    ASSERT_EQ(seen_.nImputingSteps, 2);
    ASSERT_EQ(seen_.aRecord.size(), 2u * 10000);
    std::vector<int> aSeen(10000, 0);
    for (const std::vector<double>& row : seen_.aRecord) {
      const int i = static_cast<int>(row[0]);
      ASSERT_GE(i, 0);
      ASSERT_LT(i, 10000);
      ++aSeen[i];
      const double x = (i % 97) * 0.1;
      EXPECT_NEAR(row[1], x, 1e-12) << i;
      if (i % 3 != 0) {
        EXPECT_NEAR(row[2], 0.5 * x + (i % 13) * 0.05, 1e-12) << i;
      } else if (bMonotone && i % 2 == 0) {
        EXPECT_TRUE(std::isnan(row[2])) << i;  // y and z missing: already monotone
      } else {
        EXPECT_GE(row[2], 0.0) << i;
      }
      if (i % 2 != 0) {
        EXPECT_NEAR(row[3], 0.3 * x + (i % 7) * 0.1, 1e-12) << i;
      }
    }
    for (int i = 0; i < 10000; ++i) EXPECT_EQ(aSeen[i], 2) << i;
  }
}

// -2 log L of the observed data of d (x, y, z; data scale) under mean mu and covariance S, by the
// direct formula: for each observation, log det of the covariance of its observed values plus
// the quadratic form of its centred observed values (no 2 pi term). Determinant and inverse by
// Gaussian elimination of the small block.
double direct_minus_two_log_l(const std::vector<std::vector<double>>& aObs,
                              const std::vector<double>& mu,
                              const std::vector<std::vector<double>>& S) {
  double total = 0;
  for (const std::vector<double>& x : aObs) {
    std::vector<int> o;
    for (int j = 0; j < 3; ++j) {
      if (!std::isnan(x[j])) o.push_back(j);
    }
    const size_t n = o.size();
    std::vector<std::vector<double>> a(n, std::vector<double>(n + 1));
    for (size_t r = 0; r < n; ++r) {
      for (size_t c = 0; c < n; ++c) a[r][c] = S[o[r]][o[c]];
      a[r][n] = x[o[r]] - mu[o[r]];
    }
    // Solve S_oo v = d and accumulate log det from the pivots (S_oo is positive definite).
    double logDet = 0;
    for (size_t k = 0; k < n; ++k) {
      logDet += std::log(a[k][k]);
      for (size_t r = k + 1; r < n; ++r) {
        const double f = a[r][k] / a[k][k];
        for (size_t c = k; c <= n; ++c) a[r][c] -= f * a[k][c];
      }
    }
    std::vector<double> v(n);
    for (size_t k = n; k-- > 0;) {
      double t = a[k][n];
      for (size_t c = k + 1; c < n; ++c) t -= a[k][c] * v[c];
      v[k] = t / a[k][k];
    }
    double q = 0;
    for (size_t r = 0; r < n; ++r) q += (x[o[r]] - mu[o[r]]) * v[r];
    total += logDet + q;
  }
  return total;
}

// OUTITER= LR and LR_POST rows hold -2 log L and -2 log posterior of the iteration's parameters
// less their values at the EM estimates. The chain starts at the posterior mode, so LR_POST of
// the first rows is 0; the change of LR between two iterations is the change of -2 log L, which the
// direct formula gives from the MEAN and COV rows of the same iterations.
TEST(McmcRun, OutiterLikelihoodRowsAreDifferencesFromTheEmOptima) {
  RunFolder folder;
  const Outcome o = run(folder,
                        "proc vu data=d nimpute=1 seed=5; var x y z; "
                        "mcmc nbiter=3 niter=1 outiter(mean cov lr lr_post)=it; run;");
  ASSERT_EQ(o.status, 0) << o.log;
  rt::data::Table it;
  std::string zError;
  const std::string zBase = (folder.path() / "it").string();
  ASSERT_TRUE(rt::data::read_table(zBase + ".csv", zBase + ".meta.json", it, zError)) << zError;
  const int iIter = it.find("_Iteration_"), iType = it.find("_TYPE_"), iName = it.find("_NAME_");
  ASSERT_GE(iIter, 0);
  struct Iteration {
    std::vector<double> mu;
    std::vector<std::vector<double>> S;
    double lr = std::nan(""), lrPost = std::nan("");
  };
  std::vector<Iteration> aIter;
  const char* aVar[] = {"x", "y", "z"};
  // The iterations in the order written; the first is the chain's start.
  double lastIter = std::nan("");
  for (int64_t i = 0; i < it.nObs; ++i) {
    if (it.number(iIter, i) != lastIter) {
      lastIter = it.number(iIter, i);
      aIter.push_back({{}, std::vector<std::vector<double>>(3)});
    }
    const size_t k = aIter.size() - 1;
    std::vector<double> row;
    for (const char* zVar : aVar) row.push_back(it.number(it.find(zVar), i));
    const std::string_view zType = it.text(iType, i);
    if (zType == "MEAN") aIter[k].mu = row;
    if (zType == "COV") aIter[k].S[it.text(iName, i)[0] - 'x'] = row;
    if (zType == "LR") aIter[k].lr = row[0];
    if (zType == "LR_POST") aIter[k].lrPost = row[0];
  }
  ASSERT_GE(aIter.size(), 2u);
  EXPECT_NEAR(aIter[0].lrPost, 0, 1e-9);
  EXPECT_GT(aIter[0].lr, 0);  // the posterior mode is not the maximum-likelihood estimate

  std::vector<std::vector<double>> aObs;
  std::ifstream in(folder.path() / "d.csv");
  std::string zLine;
  std::getline(in, zLine);
  while (std::getline(in, zLine)) {
    std::vector<double> x;
    std::stringstream cells(zLine);
    for (std::string zCell; std::getline(cells, zCell, ',');) {
      x.push_back(zCell.empty() ? std::nan("") : std::stod(zCell));
    }
    x.resize(3, std::nan(""));
    aObs.push_back(x);
  }
  for (size_t k = 1; k < aIter.size(); ++k) {
    SCOPED_TRACE(k);
    const double want = direct_minus_two_log_l(aObs, aIter[k].mu, aIter[k].S) -
                        direct_minus_two_log_l(aObs, aIter[0].mu, aIter[0].S);
    // The rows carry about 15 digits; the sums are of order 100.
    EXPECT_NEAR(aIter[k].lr - aIter[0].lr, want, 1e-8);
  }
}

// Reads a data set of the run's folder through the data library.
rt::data::Table read_set(const RunFolder& folder, const char* zMember) {
  rt::data::Table table;
  std::string zError;
  const std::string zBase = (folder.path() / zMember).string();
  EXPECT_TRUE(rt::data::read_table(zBase + ".csv", zBase + ".meta.json", table, zError)) << zError;
  return table;
}

// The numeric columns x, y, z of a data set, row after row.
std::vector<double> values_of(const rt::data::Table& table) {
  std::vector<double> a;
  for (int64_t i = 0; i < table.nObs; ++i) {
    for (const char* zVar : {"x", "y", "z"}) a.push_back(table.number(table.find(zVar), i));
  }
  return a;
}

// Equal within a relative 1e-12, or both missing.
void expect_same_values(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << i;
    } else {
      EXPECT_NEAR(got[i], want[i], 1e-12 * std::max(1.0, std::abs(want[i]))) << i;
    }
  }
}

// OUTEST= of one run read back as INEST= by another reproduces the imputations: the SEED row
// restarts each imputation's stream and the PARM and COV rows give its parameters. The parameters
// go through the data scale and back, so the imputed values agree to rounding, not to the bit.
// The seed is read from the first value that is present, so a SEED row whose first variable is
// missing (an excluded variable) gives the same imputations.
TEST(ParameterDataSets, OutestReadBackAsInestReproducesTheImputations) {
  RunFolder folder;
  const Outcome first = run(folder,
                            "proc vu data=d nimpute=3 seed=11 out=o1; var x y z; "
                            "mcmc nbiter=5 niter=2 outest=e; run;");
  ASSERT_EQ(first.status, 0) << first.log;
  const Outcome second =
      run(folder, "proc vu data=d seed=99 out=o2; var x y z; mcmc inest=e; run;");
  ASSERT_EQ(second.status, 0) << second.log;
  const std::vector<double> aFirst = values_of(read_set(folder, "o1"));
  expect_same_values(values_of(read_set(folder, "o2")), aFirst);

  // The same parameter sets with the first value of every SEED row missing.
  std::ifstream in(folder.path() / "e.csv");
  std::stringstream text;
  text << in.rdbuf();
  std::string zEst = text.str();
  for (size_t at = zEst.find(",SEED,\"\","); at != std::string::npos;
       at = zEst.find(",SEED,\"\",", at + 1)) {
    const size_t iValue = at + std::string(",SEED,\"\",").size();
    zEst.replace(iValue, zEst.find(',', iValue) - iValue, "");
  }
  std::ofstream(folder.path() / "e2.csv") << zEst;
  fs::copy_file(folder.path() / "e.meta.json", folder.path() / "e2.meta.json");
  const Outcome third =
      run(folder, "proc vu data=d seed=99 out=o3; var x y z; mcmc inest=e2; run;");
  ASSERT_EQ(third.status, 0) << third.log;
  expect_same_values(values_of(read_set(folder, "o3")), aFirst);
}

// An INEST= covariance matrix whose variances are positive but which is indefinite gives some
// pattern a negative conditional variance, which the imputation step takes as 0: a WARNING names
// the imputation (the set was once used silently). Sets: 1 indefinite (correlations 0.9, 0.9 and
// -0.9, whose determinant 1 - 3(0.81) - 2(0.729) is negative), 2 singular but positive
// semidefinite (x and y perfectly correlated), 3 a negative variance (its own warning only),
// 4 positive definite.
TEST(ParameterDataSets, AnIndefiniteInestCovarianceIsNamed) {
  RunFolder folder;
  const std::string zMeta = R"({"type": "EST", "variables": [{"name": "_Imputation_"},)"
                            R"({"name": "_TYPE_", "type": "character", "length": 8},)"
                            R"({"name": "_NAME_", "type": "character", "length": 32},)"
                            R"({"name": "x"}, {"name": "y"}, {"name": "z"}]})";
  std::ofstream(folder.path() / "sets.meta.json") << zMeta;
  std::ofstream(folder.path() / "sets.csv")
      << "_Imputation_,_TYPE_,_NAME_,x,y,z\n"
         "1,PARM,,2,2.8,3\n1,COV,x,4,1.8,5.4\n1,COV,y,1.8,1,-2.7\n1,COV,z,5.4,-2.7,9\n"
         "2,PARM,,2,2.8,3\n2,COV,x,0.8,0.8,0\n2,COV,y,0.8,0.8,0\n2,COV,z,0,0,0.7\n"
         "3,PARM,,2,2.8,3\n3,COV,x,0.8,0.1,0\n3,COV,y,0.1,-0.2,0\n3,COV,z,0,0,0.7\n"
         "4,PARM,,2,2.8,3\n4,COV,x,0.8,0.5,0.4\n4,COV,y,0.5,0.9,0.3\n4,COV,z,0.4,0.3,0.7\n";
  const Outcome o = run(folder, "proc vu data=d seed=3 out=o; var x y z; mcmc inest=sets; run;");
  EXPECT_EQ(o.status, 0) << o.log;
  EXPECT_TRUE(has(o.log, "ended with return code 4")) << o.log;
  EXPECT_TRUE(has(o.log,
                  "WARNING: The INEST= covariance matrix of imputation 1 is not positive "
                  "semidefinite; conditional variances that come out negative are taken as 0, "
                  "and the draws of that imputation are not from a valid normal model."))
      << o.log;
  for (const char* zOther : {"imputation 2 is not", "imputation 3 is not", "imputation 4 is not"}) {
    EXPECT_FALSE(has(o.log, zOther)) << zOther << "\n" << o.log;
  }
  EXPECT_TRUE(has(o.log, "gives variable y a negative variance in imputation 3")) << o.log;
  EXPECT_EQ(read_set(folder, "o").nObs, 4 * 24);
}

// Regression: an observation whose only observed value is of a variable left out (constant c) is
// dropped by the reading pass's second pass, which left a gap in the records' observation numbers:
// every OUT= merge that placed the records by number in memory failed the step with an internal
// status. The observation reaches each OUT= as it was read, and the log says why.
TEST(ParameterDataSets, AnObservationSeenOnlyInALeftOutVariableReachesOutAsRead) {
  RunFolder folder;
  struct Case {
    const char* zName;
    const char* zStatements;
    int64_t nObs;  // observations of o: 4 per imputation
  };
  const Case kCases[] = {
      {"singleChain", "mcmc nbiter=5 niter=2;", 8},
      {"multipleChains", "mcmc chain=multiple nbiter=5;", 8},
      {"emOut", "em out=o;", 4},
  };
  for (const Case& c : kCases) {
    // The records placed in memory, and sorted through the utility files.
    for (const char* zSortSize : {"256M", "1K"}) {
      SCOPED_TRACE(std::string(c.zName) + " " + zSortSize);
      const std::string zOut = std::string(c.zStatements).starts_with("em") ? "" : " out=o";
      const std::string zNimpute = zOut.empty() ? "0" : "2";
      const Outcome o = run(folder, std::string("options sortsize=") + zSortSize +
                                        "; proc vu data=cur seed=1 nimpute=" + zNimpute + zOut +
                                        "; var c y z; " + c.zStatements + " run;");
      EXPECT_EQ(o.status, 0) << o.log;
      EXPECT_FALSE(has(o.log, "ERROR")) << o.log;
      EXPECT_TRUE(has(o.log,
                      "Observations observed only in variables left out of the "
                      "analysis: 1."))
          << o.log;
      const rt::data::Table out = read_set(folder, "o");
      ASSERT_EQ(out.nObs, c.nObs);
      const int iC = out.find("c"), iY = out.find("y"), iZ = out.find("z");
      for (int64_t i = 2; i < out.nObs; i += 4) {
        EXPECT_EQ(out.number(iC, i), 7);
        EXPECT_TRUE(std::isnan(out.number(iY, i)) && std::isnan(out.number(iZ, i)));
        // The next observation, observed in c and y, has its z imputed.
        EXPECT_EQ(out.number(iY, i + 1), 11.441);
        EXPECT_FALSE(std::isnan(out.number(iZ, i + 1)));
      }
    }
  }
}

// OUTEM= is a data set of TYPE=COV that INITIAL=INPUT= takes as the chain's start: no warning
// about its type, and the run imputes.
TEST(ParameterDataSets, OutemIsAcceptedAsInitialInput) {
  RunFolder folder;
  const Outcome em = run(folder, "proc vu data=d nimpute=0; var x y z; em outem=m; run;");
  ASSERT_EQ(em.status, 0) << em.log;
  const Outcome o = run(folder,
                        "proc vu data=d nimpute=2 seed=3 out=o; var x y z; "
                        "mcmc initial=input=m nbiter=5 niter=2; run;");
  EXPECT_EQ(o.status, 0) << o.log;
  EXPECT_TRUE(has(o.log, "ended with return code 0")) << o.log;
  EXPECT_FALSE(has(o.log, "WARNING")) << o.log;
  EXPECT_EQ(read_set(folder, "o").nObs, 48);
}

}  // namespace
}  // namespace normal
