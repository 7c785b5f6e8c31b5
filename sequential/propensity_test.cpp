// The PROPENSITY model's work on its rows: groups, the fit of the missingness, the approximate
// Bayesian bootstrap and its failures. The fixture sequential/testdata/propensity_rows.csv holds
// 32 observations of (x, y) with y missing in 8; the expected fit is R 4's
// glm(is.na(y) ~ x, binomial) (epsilon 1e-14), the expected imputed values and the stream's final
// state come from the independent reimplementation sequential/testdata/draw_reference.py.

#include "sequential/propensity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/services.h"
#include "runtime/utility/test_support_open_request.h"
#include "sequential/test_support.h"
#include "tests/support/host_fixture.h"

namespace {

using seqtest::FitHarness;
using seqtest::kNa;
using sequential::kPropExtra;

struct Obs {
  double x;
  double y;
};

std::vector<Obs> read_rows() {
  std::ifstream in(vutest::source_dir() + "/sequential/testdata/propensity_rows.csv");
  std::string line;
  std::getline(in, line);
  std::vector<Obs> a;
  while (std::getline(in, line)) {
    const size_t comma = line.find(',');
    auto value = [](const std::string& z) { return z == "NA" ? kNa : std::stod(z); };
    a.push_back({value(line.substr(0, comma)), value(line.substr(comma + 1))});
  }
  return a;
}

// A run state for position 0 imputed by PROPENSITY (K = 2: intercept and x), the rows file of the
// fit harness and a second scratch member, the store of one imputation.
class PropensityHarness {
 public:
  explicit PropensityHarness(int32_t nGroup, int64_t seed) : h_(2, 2, false, false) {
    record::RunState& rs = h_.rs();
    aGroups_[0] = nGroup;
    aParms_[0] = 3;
    aStorePtr_[0] = aStore_;
    rs.methods.nGroups = aGroups_;
    rs.methods.nParms = aParms_;
    rs.methods.parmVectors = aStorePtr_;
    rs.methods.parmMatrix = aNullPtr_;
    rs.methods.groupWeights = aNullPtr_;
    rs.methods.parmDf = aDf_;
    rs.nImputationsDone = 1;
    rs.opt.seedState = seed;
    const host::UtilityOpenRequest r = vutest::utility_open_request("");
    host::xcopen(&scratch_, &r);
  }
  PropensityHarness(const PropensityHarness&) = delete;
  PropensityHarness& operator=(const PropensityHarness&) = delete;
  ~PropensityHarness() { host::xcclose(scratch_, host::kUtilityDelete); }

  record::RunState& rs() { return h_.rs(); }
  // Writes the PropensityRows of the observations as the model's first step does.
  void write(const std::vector<Obs>& a) {
    host::xcpoint(h_.file(), host::kUtilityTruncate);
    for (size_t i = 0; i < a.size(); ++i) {
      const Obs& o = a[i];
      const double indicator = std::isnan(o.y) ? 0.0 : std::isnan(o.x) ? -2.0 : 1.0;
      // The value as read: a stand-in ten times the value, so that a recipient's shows whose
      // value it took.
      const double row[2 + kPropExtra] = {1, o.x, o.y,     indicator, 1, static_cast<double>(i),
                                          0, 0,   10 * o.y};
      host::xcwrite(h_.file(), row, static_cast<int>(sizeof row));
    }
    n_ = static_cast<int64_t>(a.size());
  }
  int run() { return sequential::propensity_from_rows(rs(), 0, 2, n_, h_.file(), scratch_); }
  // The rows of the scratch member after a run: (observation number, value, indicator, value
  // as read).
  std::vector<std::vector<double>> result() {
    std::vector<std::vector<double>> a;
    host::xcpoint(scratch_, host::kUtilityRewind);
    double row[2 + kPropExtra];
    while (host::xcread(scratch_, row, static_cast<int>(sizeof row)) == 0) {
      a.push_back({row[2 + sequential::kPropObsNumber], row[2 + sequential::kPropValue],
                   row[2 + sequential::kPropIndicator], row[2 + sequential::kPropAsRead]});
    }
    return a;
  }
  const double* store() const { return aStore_; }

 private:
  FitHarness h_;
  host::Handle scratch_ = 0;
  int64_t n_ = 0;
  int32_t aGroups_[1]{}, aParms_[1]{};
  double aStore_[6]{};
  double* aStorePtr_[1]{};
  double* aNullPtr_[1]{};
  double aDf_[1]{};
};

TEST(PropensityGroups, NearlyEqualSizesLowestScoresFirst) {
  struct Case {
    int64_t C;
    int32_t G;
    std::vector<int64_t> want;
  };
  const Case kCases[] = {{23, 5, {5, 5, 5, 4, 4}}, {10, 5, {2, 2, 2, 2, 2}}, {7, 1, {7}}};
  for (const Case& c : kCases) {
    EXPECT_EQ(sequential::propensity_group_sizes(c.C, c.G), c.want) << c.C << "/" << c.G;
  }
}

// Fit, scores, 5 groups of 6 scored rows, pools and picks. Row 5 (value, no x) and row 11 (no
// value, no x) take no part: both keep what they had, and row 11 stays missing rather than
// getting a value from a score that does not exist.
TEST(Propensity, MatchesReferenceImplementation) {
  const std::vector<Obs> aObs = read_rows();
  ASSERT_EQ(aObs.size(), 32u);
  // draw_reference.py, seed 424242.
  const std::vector<double> want = {0.471, 1.821, 0.566, 0.3,   2.606,  1.5,   0.2,   0.88,
                                    4.224, 0.3,   1.268, kNa,   2.421,  2.421, 0.88,  2.128,
                                    3.33,  1.148, 1.515, 1.661, -0.542, 2.71,  0.92,  0.566,
                                    0.808, 2.848, 1.968, 2.496, -0.584, 2.128, 0.566, 0.88};
  vutest::HostFixture host;
  std::vector<std::vector<double>> aResult;
  double aStore[6] = {};
  int64_t state = 0;
  int result = -1;
  int32_t returnCode = -1;
  const auto exitCode = host.in_step([&] {
    PropensityHarness h(5, 424242);
    h.write(aObs);
    result = h.run();
    aResult = h.result();
    std::copy(h.store(), h.store() + 6, aStore);
    state = h.rs().opt.seedState;
    returnCode = h.rs().returnCode;
  });
  ASSERT_FALSE(exitCode.has_value()) << host.log();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(returnCode, 0);
  // glm: (Intercept) -1.014577616151448, x 0.551412328682874. The fit stops 2.4e-6 from them by
  // the minimiser's own rule, not by a fault: three full Newton steps from the start values reach
  // (-1.0145770438227997, 0.5514098856816515), where the predicted decrease of the next step,
  // 0.05 g'H^-1 g = 1.19e-12, is below 1.11e-13 |f| = 1.76e-12 (f = 15.8163); the step search
  // refuses it, x stays where the iteration began and the convergence test (relative change at
  // most 1e-6) accepts. The third iterate was traced with numpy on this fixture (Newton steps of
  // the same objective from the same start, logit(8/32) and 0); the fitter must stop exactly there.
  for (size_t slot = 0; slot < 2; ++slot) {
    EXPECT_NEAR(aStore[3 * slot], -1.014577616151448, 5e-6);
    EXPECT_NEAR(aStore[3 * slot + 1], 0.551412328682874, 5e-6);
    EXPECT_NEAR(aStore[3 * slot], -1.0145770438227997, 1e-9);
    EXPECT_NEAR(aStore[3 * slot + 1], 0.5514098856816515, 1e-9);
    EXPECT_EQ(aStore[3 * slot + 2], 0.0);
  }
  // predict(glm) of rows 0, 8 and 28 (x = 0.001, 1.34, -2.517).
  const double aWantScore[3][2] = {
      {0.001, -1.014026203822765}, {1.34, -0.275685095716396}, {-2.517, -2.402482447446243}};
  for (const auto& s : aWantScore) {
    EXPECT_NEAR(aStore[0] + aStore[1] * s[0], s[1], 1e-5) << s[0];
  }
  ASSERT_EQ(aResult.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(aResult[i][0], static_cast<double>(i));
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(aResult[i][1]));
    } else {
      EXPECT_NEAR(aResult[i][1], want[i], 1e-12);
    }
    // A recipient takes its donor's value as read with its value (its own was missing).
    if (!std::isnan(aResult[i][1])) {
      EXPECT_EQ(aResult[i][3], 10 * aResult[i][1]);
    }
  }
  EXPECT_EQ(state, 1945115122);
}

// C / G below 2 says that the rows are too few for the groups; a group whose rows are all
// recipients says it has no donor, even when the other groups have donors. Both raise the return
// code to 112 and stop the model.
TEST(Propensity, TooFewRowsOrNoDonor) {
  std::vector<Obs> aNine;
  aNine.reserve(9);
  for (int i = 0; i < 9; ++i) aNine.push_back({0.1 * i, i % 2 == 0 ? kNa : 1.0 * i});
  // Ten rows, x increasing; the five lowest all missing: with 2 groups the one of the highest
  // scores (the likeliest to be missing) has no donor.
  std::vector<Obs> aLowMissing;
  aLowMissing.reserve(10);
  for (int i = 0; i < 10; ++i) aLowMissing.push_back({0.1 * i, i < 5 ? kNa : 1.0 * i});
  struct Case {
    const char* zName;
    std::vector<Obs> aObs;
    int32_t G;
    const char* zMessage;
  };
  const Case kCases[] = {
      {"nineInFive", aNine, 5,
       "by the PROPENSITY method: 9 observations with a propensity score are too few for 5 groups"},
      {"groupWithoutDonor", aLowMissing, 2,
       "by the PROPENSITY method: propensity score group 2 of 2 has no observed value to draw"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    vutest::HostFixture host;
    int result = -1;
    int32_t returnCode = -1;
    const auto exitCode = host.in_step([&] {
      PropensityHarness h(c.G, 7);
      h.write(c.aObs);
      result = h.run();
      returnCode = h.rs().returnCode;
    });
    ASSERT_FALSE(exitCode.has_value()) << host.log();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(returnCode, 112);
    EXPECT_NE(host.log().find(c.zMessage), std::string::npos) << host.log();
    EXPECT_EQ(host.log().find("is not in the catalogue"), std::string::npos) << host.log();
  }
}

}  // namespace
