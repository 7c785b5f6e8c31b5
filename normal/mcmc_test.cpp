// Tests of normal/mcmc.h (The steps of the MCMC data augmentation for the multivariate normal
// model): Draw, McmcTest, RoundToUnit.
#include "normal/mcmc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "normal/test_support.h"
#include "numeric/packed.h"

namespace normal {
namespace {

using testing::cov_at;
using testing::kNa;

class McmcTest : public ::testing::Test {
 protected:
  vutest::HostFixture host_;
  int32_t returnCode_ = 0;
  int32_t singular_ = 0;
  numeric::RandomStream stream_ = 20261212;

  void run(const std::function<void()>& body) { ASSERT_FALSE(host_.in_step(body).has_value()); }
};

// Sample mean and variance (divisor n - 1).
struct Moments {
  double mean = 0, var = 0;
};
Moments moments(const std::vector<double>& a) {
  Moments m;
  for (double x : a) m.mean += x;
  m.mean /= static_cast<double>(a.size());
  for (double x : a) m.var += (x - m.mean) * (x - m.mean);
  m.var /= static_cast<double>(a.size() - 1);
  return m;
}

TEST(RoundToUnit, HalvesGoToTheEvenMultiple) {
  struct Case {
    const char* zName;
    double x, unit, want;
  };
  const Case kCases[] = {{"halfDown", 2.5, 1, 2},        {"halfUp", 3.5, 1, 4},
                         {"negativeHalf", -2.5, 1, -2},  {"belowHalfUnit", 0.4, 1, 0},
                         {"exactHalfUnit", 0.5, 1, 0},   {"quarterUnits", 0.75, 0.5, 1.0},
                         {"ordinary", 7.26, 0.1, 7.3},   {"negativeOrdinary", -7.24, 0.1, -7.2},
                         {"oneAndHalf", 1.5, 1, 2},      {"largeUnit", 149, 100, 100},
                         {"largeUnitUp", 151, 100, 200}, {"wholeStays", 6, 1, 6}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    EXPECT_NEAR(round_to_unit(c.x, c.unit), c.want, 1e-12);
  }
}

TEST(Draw, WeightDividesTheDeviationBySquareRoot) {
  // L = [[2, 0], [1, 3]]: y = m + L z with z the stream's normals over sqrt(w).
  const double aL[3] = {2, 1, 3}, aM[2] = {10, -5};
  double aZ[2], aY1[2], aY4[2];
  numeric::RandomStream s1 = 777, s4 = 777, sRef = 777;
  vupdraw(2, &s1, aM, aL, aZ, aY1, 1.0);
  vupdraw(2, &s4, aM, aL, aZ, aY4, 4.0);
  const double z0 = numeric::zrannor(&sRef), z1 = numeric::zrannor(&sRef);
  EXPECT_DOUBLE_EQ(aY1[0], 10 + 2 * z0);
  EXPECT_DOUBLE_EQ(aY1[1], -5 + 1 * z0 + 3 * z1);
  // FREQ 4: half the deviation.
  EXPECT_NEAR(aY4[0] - aM[0], (aY1[0] - aM[0]) / 2, 1e-13);
  EXPECT_NEAR(aY4[1] - aM[1], (aY1[1] - aM[1]) / 2, 1e-13);
  EXPECT_EQ(s1, sRef);
}

// Two variables, fixed parameters mean (1, 2), Sigma = [[1, 0.5], [0.5, 2]]: the missing y2 of a
// record with y1 = 3 is drawn from N(2 + 0.5 (3 - 1), 2 - 0.25) = N(3, 1.75); a record with
// FREQ 4 has a quarter of that variance.
TEST_F(McmcTest, ImputationDrawsFollowTheConditionalNormal) {
  const std::vector<double> aRows = {0.5, 1.0, 1.5, 3.0, 3.0, kNa, 3.0, kNa};
  const std::vector<double> aWeight = {1, 1, 1, 4};
  run([&] {
    MemoryRecordStream data(2, aRows, aWeight);
    NormalModel model = testing::model_for(data, &returnCode_, &singular_, &stream_);
    std::vector<double> aDraw1, aDraw4;
    const int kDraws = 40000;
    for (int i = 0; i < kDraws; ++i) {
      double aMean[2] = {1, 2}, aCov[3] = {1, 0.5, 2};
      ASSERT_EQ(vupimpu(model, data, aMean, aCov, false, true, nullptr, nullptr), 0);
      aDraw1.push_back(data.output_values(2)[1]);
      aDraw4.push_back(data.output_values(3)[1]);
    }
    // Standard errors: sqrt(1.75 / 40000) = 0.0066 for the mean, 1.75 sqrt(2 / 40000) = 0.012
    // for the variance; the tolerances are about 4 of them.
    const Moments m1 = moments(aDraw1), m4 = moments(aDraw4);
    EXPECT_NEAR(m1.mean, 3.0, 0.027);
    EXPECT_NEAR(m1.var, 1.75, 0.05);
    EXPECT_NEAR(m4.mean, 3.0, 0.014);
    EXPECT_NEAR(m4.var, 1.75 / 4, 0.0125);
  });
}

TEST_F(McmcTest, ImputationChangesOnlyMissingCellsAndRepeatsForASeed) {
  const std::vector<double> aRows = testing::air_quality();
  auto impute = [&](numeric::RandomStream seed, std::vector<double>& aOut,
                    std::vector<double>& aEst) {
    run([&] {
      MemoryRecordStream data(4, aRows);
      stream_ = seed;
      NormalModel model = testing::model_for(data, &returnCode_, &singular_, &stream_);
      std::vector<double> aMean = {42, 185, 10, 78};
      std::vector<double> aCov = {1044, 942, 8090, -64, -17, 12, 209, 238, -15, 89};
      std::vector<double> aEstMean(4), aEstVar(4);
      ASSERT_EQ(vupimpu(model, data, aMean.data(), aCov.data(), false, true, aEstMean.data(),
                        aEstVar.data()),
                0);
      aOut.clear();
      for (int64_t r = 0; r < data.n_output(); ++r) {
        const auto v = data.output_values(r);
        const auto orig = data.record_values(r);
        for (int k = 0; k < 4; ++k) {
          if (!std::isnan(orig[k])) {
            EXPECT_EQ(v[k], orig[k]);
          }
          EXPECT_FALSE(std::isnan(v[k]));
        }
        aOut.insert(aOut.end(), v.begin(), v.end());
      }
      // The completed-data mean and variance are left for the combination across imputations.
      EXPECT_EQ(aEstMean, aMean);
      for (int k = 0; k < 4; ++k) EXPECT_EQ(aEstVar[k], aCov[numeric::zisub(k, k)]);
      aEst = aEstMean;
    });
  };
  std::vector<double> a1, a2, a3, e1, e2, e3;
  impute(4321, a1, e1);
  impute(4321, a2, e2);
  impute(4322, a3, e3);
  EXPECT_EQ(a1.size(), 153u * 4);
  EXPECT_EQ(a1, a2);
  EXPECT_NE(a1, a3);
  EXPECT_EQ(e1, e2);
}

// Reads as the records it wraps, but fails the read of record `failAt` (counting from 0 at each
// rewind; -1 never).
class FailingReads final : public RecordStream {
 public:
  FailingReads(RecordStream& inner, int64_t failAt) : inner_(inner), failAt_(failAt) {}
  int32_t group_count() const override { return inner_.group_count(); }
  const PatternView& group(int32_t iGroup) const override { return inner_.group(iGroup); }
  int rewind() override {
    nRead_ = 0;
    return inner_.rewind();
  }
  int next(double*& aValues, double& weight) override {
    if (nRead_++ == failAt_) return 1;
    return inner_.next(aValues, weight);
  }
  int copy(int64_t iFirst, int64_t n, double* aValues, double* aWeight) override {
    return inner_.copy(iFirst, n, aValues, aWeight);
  }
  int truncate_output() override { return inner_.truncate_output(); }
  int write_current() override { return inner_.write_current(); }
  int rewind_output() override { return inner_.rewind_output(); }
  int next_output(double*& aValues, double& weight) override {
    return inner_.next_output(aValues, weight);
  }

 private:
  RecordStream& inner_;
  int64_t failAt_;
  int64_t nRead_ = 0;
};

// Without bounds the step draws the records' deviates ahead, a block of 256 at a time across the
// pattern groups; with bounds it draws each record's when it needs them. With bounds that accept
// everything both must give the same imputations, the same completed-data moments and the same
// stream, also when the step stops inside a block. 3,001 records in pattern order: 1,200
// complete, 1,201 taking one deviate each, 300 taking one, 300 taking two (blocks straddle the
// groups, and the 1,501 deviates before the last group make a block end inside a record's pair).
TEST_F(McmcTest, DrawingAheadGivesTheDrawsOfOneByOne) {
  std::vector<double> aRows;
  numeric::RandomStream gen = 99;
  for (int i = 0; i < 3001; ++i) {
    const double a = numeric::zrannor(&gen);
    const double b = 0.5 * a + numeric::zrannor(&gen);
    const double c = 0.3 * b + numeric::zrannor(&gen);
    const bool bMissC = i % 2 == 0, bMissB = i % 5 == 1;
    aRows.insert(aRows.end(), {a, bMissB ? kNa : b, bMissC ? kNa : c});
  }
  struct Run {
    std::vector<double> aOut, aMean, aCov;
    numeric::RandomStream stream = 0;
    int result = 0;
  };
  auto impute = [&](bool bBounds, int64_t failAt) {
    Run r;
    run([&] {
      MemoryRecordStream records(3, aRows);
      FailingReads data(records, failAt);
      stream_ = 20261213;
      NormalModel model = testing::model_for(records, &returnCode_, &singular_, &stream_);
      // The pattern's own factorisation on both paths, so that they make the same arithmetic
      // (the shared route's draws are compared with it in the conditioner's tests).
      model.conditionRoute = ConditionRoute::kOwn;
      r.aMean = {0.1, 0.0, -0.1};
      r.aCov = {1.0, 0.5, 1.25, 0.15, 0.375, 1.1};
      r.result =
          vupimpu(model, data, r.aMean.data(), r.aCov.data(), bBounds, true, nullptr, nullptr);
      for (int64_t i = 0; i < records.n_output(); ++i) {
        const auto v = records.output_values(i);
        r.aOut.insert(r.aOut.end(), v.begin(), v.end());
      }
      r.stream = stream_;
    });
    return r;
  };
  for (const int64_t failAt : {-1, 1200, 1700, 2274, 2750, 3000}) {
    SCOPED_TRACE(failAt);
    const Run ahead = impute(false, failAt), oneByOne = impute(true, failAt);
    EXPECT_EQ(ahead.result, failAt < 0 ? 0 : 1);
    EXPECT_EQ(ahead.result, oneByOne.result);
    EXPECT_EQ(ahead.stream, oneByOne.stream);
    EXPECT_EQ(ahead.aOut, oneByOne.aOut);
    EXPECT_EQ(ahead.aMean, oneByOne.aMean);
    EXPECT_EQ(ahead.aCov, oneByOne.aCov);
  }
}

// Hands out the records of a MemoryRecordStream (weight 1 each) where they lie (view) and fails
// any read through next(): the stream of a member held in memory, as the imputation step reads it
// when it writes nothing.
class ViewedOnly final : public RecordStream {
 public:
  explicit ViewedOnly(MemoryRecordStream& data) : data_(data) {}
  int32_t group_count() const override { return data_.group_count(); }
  const PatternView& group(int32_t iGroup) const override { return data_.group(iGroup); }
  int rewind() override { return data_.rewind(); }
  int next(double*& /*aValues*/, double& /*weight*/) override { return 1; }
  bool view(int64_t iRecord, const double*& aValues, double& weight) override {
    if (iRecord < 0 || iRecord >= data_.n_records()) return false;
    aValues = data_.record_values(iRecord).data();
    weight = 1.0;
    return true;
  }
  int copy(int64_t /*iFirst*/, int64_t /*n*/, double* /*aValues*/, double* /*aWeight*/) override {
    return 1;
  }
  int truncate_output() override { return 1; }
  int write_current() override { return 1; }
  int rewind_output() override { return 1; }
  int next_output(double*& /*aValues*/, double& /*weight*/) override { return 1; }

 private:
  MemoryRecordStream& data_;
};

// Without output the imputation step reads the records where the stream holds them, completing a
// copy of each: the same completed-data moments and the same random stream as records read one at
// a time, with and without bounds, and the records themselves left as they were.
TEST_F(McmcTest, RecordsReadInPlaceGiveTheMomentsOfRecordsReadOneAtATime) {
  const std::vector<double> aRows = testing::air_quality();
  for (const bool bBounds : {false, true}) {
    SCOPED_TRACE(bBounds ? "bounds" : "no bounds");
    std::vector<double> aMean[2], aCov[2];
    numeric::RandomStream aStream[2] = {0, 0};
    run([&] {
      MemoryRecordStream data(4, aRows);
      ViewedOnly viewed(data);
      std::vector<double> aBefore;
      for (int64_t r = 0; r < data.n_records(); ++r) {
        for (const double v : data.record_values(r)) aBefore.push_back(v);
      }
      for (int k = 0; k < 2; ++k) {
        stream_ = 4242;
        NormalModel model = testing::model_for(data, &returnCode_, &singular_, &stream_);
        aMean[k] = {40, 180, 10, 78};
        aCov[k] = {1000, 200, 8000, -60, 10, 12, 200, 150, -15, 90};
        RecordStream& from = k == 0 ? static_cast<RecordStream&>(data) : viewed;
        ASSERT_EQ(
            vupimpu(model, from, aMean[k].data(), aCov[k].data(), bBounds, false, nullptr, nullptr),
            0);
        aStream[k] = stream_;
      }
      std::vector<double> aAfter;
      for (int64_t r = 0; r < data.n_records(); ++r) {
        for (const double v : data.record_values(r)) aAfter.push_back(v);
      }
      ASSERT_EQ(aAfter.size(), aBefore.size());
      EXPECT_EQ(std::memcmp(aAfter.data(), aBefore.data(), aBefore.size() * 8), 0);
    });
    EXPECT_EQ(aMean[1], aMean[0]);
    EXPECT_EQ(aCov[1], aCov[0]);
    EXPECT_EQ(aStream[1], aStream[0]);
  }
}

// A completed record with a value beyond 1.3407807929943e151 in magnitude (observed, or drawn
// from a huge variance) stops the step with message 661/385 and return code 112; the largest
// value allowed passes.
TEST_F(McmcTest, ValuesTooLargeInMagnitudeStopTheStep) {
  struct Case {
    const char* zName;
    double observed;  // the first record's y
    double varianceY;
    int result;
  };
  const Case aCase[] = {
      {"ordinary", 0.5, 1.0, 0},
      {"largest allowed observed", -kLargestCompleted, 1.0, 0},
      {"observed beyond", 1.5e151, 1.0, 1},
      {"negative observed beyond", -1.5e151, 1.0, 1},
      {"drawn beyond", 0.5, 1e306, 1},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.zName);
    returnCode_ = 0;
    const std::vector<double> aRows = {0.0, c.observed, 1.0, -0.5, -1.0, kNa, 0.5, 0.2};
    int result = -1;
    run([&] {
      MemoryRecordStream data(2, aRows);
      NormalModel model = testing::model_for(data, &returnCode_, &singular_, &stream_);
      double aMean[2] = {0, 0}, aCov[3] = {1, 0, c.varianceY};
      result = vupimpu(model, data, aMean, aCov, false, false, nullptr, nullptr);
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(returnCode_, c.result == 0 ? 0 : 112);
  }
  EXPECT_NE(host_.log().find("too large in magnitude"), std::string::npos);
}

TEST_F(McmcTest, BoundsRedrawAndRoundOnTheDataScale) {
  // Data scale = 10 z + 100 for both variables; ROUND=5 and MINIMUM=80 for the first.
  const std::vector<double> aRows = {0.0, 0.5, 1.0, -0.5, -1.0, 1.0, kNa, 0.2, kNa, -0.3};
  const double aScale[2] = {10, 10}, aLoc[2] = {100, 100};
  const double aRound[2] = {5, kNa}, aMin[2] = {80, kNa}, aMax[2] = {kNa, kNa};
  run([&] {
    MemoryRecordStream data(2, aRows);
    NormalModel model = testing::model_for(data, &returnCode_, &singular_, &stream_);
    model.aScale = aScale;
    model.aLocation = aLoc;
    model.nBoundOptions = 2;
    model.aRound = aRound;
    model.aMinimum = aMin;
    model.aMaximum = aMax;
    for (int i = 0; i < 200; ++i) {
      double aMean[2] = {0, 0}, aCov[3] = {4, 0, 1};
      ASSERT_EQ(vupimpu(model, data, aMean, aCov, true, true, nullptr, nullptr), 0);
      for (int64_t r = 3; r < 5; ++r) {
        const double x = data.output_values(r)[1] * 10 + 100;  // y1 sits after observed y2
        EXPECT_GE(x, 80);
        EXPECT_NEAR(std::remainder(x, 5.0), 0.0, 1e-9);
      }
    }
    // MINIMUM=0 with MINMAXITER=1 where every draw is about -100 on the data scale.
    const double aMin0[2] = {0, kNa};
    model.aMinimum = aMin0;
    model.minMaxIter = 1;
    double aMean[2] = {-20, 0}, aCov[3] = {0.01, 0, 1};
    EXPECT_EQ(vupimpu(model, data, aMean, aCov, true, true, nullptr, nullptr), 1);
    EXPECT_EQ(returnCode_, 112);
  });
  // One attempt is said as one: before, "in 1 attempts".
  EXPECT_NE(host_.log().find("was drawn in 1 attempt (MINMAXITER=1);"), std::string::npos)
      << host_.log();
}

TEST_F(McmcTest, MonotoneImputationFillsOnlyTheHoles) {
  // x2 missing alone (a hole: imputed); x3 and x4 missing at the end (kept missing).
  const std::vector<double> aRows = {1, 2, 3, 4,   2, 1, 0, 3, 0,   1,
                                     2, 2, 1, kNa, 2, 1, 3, 2, kNa, kNa};
  run([&] {
    MemoryRecordStream data(4, aRows, {}, true);
    NormalModel model = testing::model_for(data, &returnCode_, &singular_, &stream_);
    model.imputeMonotone = true;
    std::vector<double> aMean = {1, 1, 1, 1}, aCov = {1, 0, 1, 0, 0, 1, 0, 0, 0, 1};
    const std::vector<double> aMean0 = aMean, aCov0 = aCov;
    ASSERT_EQ(vupimpu(model, data, aMean.data(), aCov.data(), false, false, nullptr, nullptr), 0);
    EXPECT_EQ(aMean, aMean0);
    EXPECT_EQ(aCov, aCov0);
    ASSERT_EQ(data.n_output(), 5);
    // Sorted: the three complete records, then x3 and x4 missing (key 3), then x2 missing (4).
    const auto hole = data.output_values(4);  // positions: x1, x3, x4, x2
    EXPECT_FALSE(std::isnan(hole[3]));
    const auto ends = data.output_values(3);  // positions: x1, x2, x3, x4
    EXPECT_EQ(ends[0], 3);
    EXPECT_EQ(ends[1], 2);
    EXPECT_TRUE(std::isnan(ends[2]));
    EXPECT_TRUE(std::isnan(ends[3]));
  });
}

// The covariance draw is inverse Wishart with d = D degrees of freedom and scale Psi = D C
// (Jeffreys): E Sigma = Psi / (d - p - 1) and
// Var Sigma_ij = ((d - p + 1) Psi_ij^2 + (d - p - 1) Psi_ii Psi_jj) / ((d - p) (d - p - 1)^2 (d - p
// - 3)); the mean draw given Sigma is N(ybar, Sigma / W), so E mu = ybar and Var mu_i = E Sigma_ii
// / W.
TEST_F(McmcTest, PosteriorDrawsHaveTheInverseWishartMoments) {
  const int p = 2;
  const double d = 19, w = 20;
  const double c[3] = {2.0, 0.6, 1.0}, ybar[2] = {0.5, -1.0};
  run([&] {
    NormalModel model;
    model.nVar = p;
    model.usedWeight = w;
    model.varDivisor = d;
    model.pReturnCode = &returnCode_;
    model.pStepSingular = &singular_;
    model.pStream = &stream_;
    MemoryRecordStream none(p, {});
    const int kDraws = 40000;
    std::vector<std::vector<double>> aCovDraw(3), aMeanDraw(2);
    for (int i = 0; i < kDraws; ++i) {
      double aMean[2] = {ybar[0], ybar[1]}, aCov[3] = {c[0], c[1], c[2]};
      ASSERT_EQ(vuppost(model, none, aMean, aCov), 0);
      for (int k = 0; k < 3; ++k) aCovDraw[k].push_back(aCov[k]);
      for (int k = 0; k < 2; ++k) aMeanDraw[k].push_back(aMean[k]);
    }
    const double psi[3] = {d * c[0], d * c[1], d * c[2]};
    const int ii[3] = {0, 1, 1}, jj[3] = {0, 0, 1};
    double wantMean[3];
    for (int k = 0; k < 3; ++k) {
      wantMean[k] = psi[k] / (d - p - 1);
      const double wantVar =
          ((d - p + 1) * psi[k] * psi[k] +
           (d - p - 1) * psi[numeric::zisub(ii[k], ii[k])] * psi[numeric::zisub(jj[k], jj[k])]) /
          ((d - p) * (d - p - 1) * (d - p - 1) * (d - p - 3));
      const Moments m = moments(aCovDraw[k]);
      // Tolerances: 5 standard errors of the mean, 10 % of the variance (its standard error is
      // about 2 % here, the inverse Wishart having heavy tails).
      EXPECT_NEAR(m.mean, wantMean[k], 5 * std::sqrt(wantVar / kDraws)) << k;
      EXPECT_NEAR(m.var / wantVar, 1.0, 0.1) << k;
    }
    for (int k = 0; k < 2; ++k) {
      const double wantVar = wantMean[numeric::zisub(k, k)] / w;
      const Moments m = moments(aMeanDraw[k]);
      EXPECT_NEAR(m.mean, ybar[k], 5 * std::sqrt(wantVar / kDraws)) << k;
      EXPECT_NEAR(m.var / wantVar, 1.0, 0.05) << k;
    }
    EXPECT_EQ(returnCode_, 0);
  });
}

// A proper prior on Sigma, inverse Wishart with df0 degrees of freedom and scale Psi0, gives the
// posterior inverse Wishart with n + df0 = d + 1 + df0 degrees of freedom and scale d C + Psi0
// (+ n n0 / (n + n0) delta delta' with a prior mean of weight n0, delta = ybar - mu0), and the
// mean normal around (n ybar + n0 mu0) / (n + n0) with covariance Sigma / (n + n0). RIDGE=lambda
// is the prior of df lambda and scale lambda diag(C); INPUT= one of df d0, scale d0 S0 and the
// mean mu0 of weight n0. The draws' moments against those of the inverse Wishart (as above).
TEST_F(McmcTest, PosteriorDrawsUnderAProperPriorHaveItsInverseWishartMoments) {
  const int p = 2;
  const double d = 19, w = 20;
  const double c[3] = {2.0, 0.6, 1.0}, ybar[2] = {0.5, -1.0};
  const double mu0[2] = {2.0, 1.0}, s0[3] = {1.0, -0.2, 0.5};
  struct Case {
    const char* zName;
    PriorKind kind;
    double ridge, n0, d0;
  };
  const Case kCases[] = {{"ridge", PriorKind::kRidge, 2, 0, 0},
                         {"inputWithMean", PriorKind::kInput, 0, 4, 6},
                         {"inputWithoutMean", PriorKind::kInput, 0, 0, 6}};
  for (const Case& pc : kCases) {
    SCOPED_TRACE(pc.zName);
    run([&] {
      NormalModel model;
      model.nVar = p;
      model.usedWeight = w;
      model.varDivisor = d;
      model.pReturnCode = &returnCode_;
      model.pStepSingular = &singular_;
      model.pStream = &stream_;
      model.prior.kind = pc.kind;
      model.prior.ridge = pc.ridge;
      model.prior.aMean = std::span<const double>(mu0, 2);
      model.prior.aCov = std::span<const double>(s0, 3);
      model.prior.meanWeight = pc.n0;
      model.prior.covDf = pc.d0;
      // The posterior's degrees of freedom, scale and centre, from the prior's.
      const double n = d + 1;
      double nu = n + pc.d0, psi[3], centre[2] = {ybar[0], ybar[1]};
      for (int k = 0; k < 3; ++k) psi[k] = d * c[k] + pc.d0 * s0[k];
      if (pc.kind == PriorKind::kRidge) {
        nu = n + pc.ridge;
        psi[0] += pc.ridge * c[0];
        psi[2] += pc.ridge * c[2];
      } else if (pc.n0 > 0) {
        const double delta[2] = {ybar[0] - mu0[0], ybar[1] - mu0[1]};
        const double f = n * pc.n0 / (n + pc.n0);
        psi[0] += f * delta[0] * delta[0];
        psi[1] += f * delta[1] * delta[0];
        psi[2] += f * delta[1] * delta[1];
        for (int k = 0; k < 2; ++k) centre[k] = (n * ybar[k] + pc.n0 * mu0[k]) / (n + pc.n0);
      }
      MemoryRecordStream none(p, {});
      const int kDraws = 40000;
      std::vector<std::vector<double>> aCovDraw(3), aMeanDraw(2);
      for (int i = 0; i < kDraws; ++i) {
        double aMean[2] = {ybar[0], ybar[1]}, aCov[3] = {c[0], c[1], c[2]};
        ASSERT_EQ(vuppost(model, none, aMean, aCov), 0);
        for (int k = 0; k < 3; ++k) aCovDraw[k].push_back(aCov[k]);
        for (int k = 0; k < 2; ++k) aMeanDraw[k].push_back(aMean[k]);
      }
      const int ii[3] = {0, 1, 1}, jj[3] = {0, 0, 1};
      double wantMean[3];
      for (int k = 0; k < 3; ++k) {
        wantMean[k] = psi[k] / (nu - p - 1);
        const double wantVar =
            ((nu - p + 1) * psi[k] * psi[k] +
             (nu - p - 1) * psi[numeric::zisub(ii[k], ii[k])] * psi[numeric::zisub(jj[k], jj[k])]) /
            ((nu - p) * (nu - p - 1) * (nu - p - 1) * (nu - p - 3));
        const Moments m = moments(aCovDraw[k]);
        EXPECT_NEAR(m.mean, wantMean[k], 5 * std::sqrt(wantVar / kDraws)) << k;
        EXPECT_NEAR(m.var / wantVar, 1.0, 0.1) << k;
      }
      for (int k = 0; k < 2; ++k) {
        const double wantVar = wantMean[numeric::zisub(k, k)] / (w + pc.n0);
        const Moments m = moments(aMeanDraw[k]);
        EXPECT_NEAR(m.mean, centre[k], 5 * std::sqrt(wantVar / kDraws)) << k;
        EXPECT_NEAR(m.var / wantVar, 1.0, 0.05) << k;
      }
      EXPECT_EQ(returnCode_, 0);
    });
  }
}

TEST_F(McmcTest, PosteriorWithoutMoreObservationsThanVariablesStops) {
  run([&] {
    NormalModel model;
    model.nVar = 3;
    model.usedWeight = 3;
    model.varDivisor = 2;  // three observations, three variables: d = 2 <= p - 1
    model.pReturnCode = &returnCode_;
    model.pStepSingular = &singular_;
    model.pStream = &stream_;
    MemoryRecordStream none(3, {});
    double aMean[3] = {0, 0, 0}, aCov[6] = {1, 0, 1, 0, 0, 1};
    const numeric::RandomStream before = stream_;
    EXPECT_EQ(vuppost(model, none, aMean, aCov), 1);
    EXPECT_EQ(returnCode_, 112);
    EXPECT_EQ(stream_, before);
    // A ridge prior adds degrees of freedom: the same data then have a proper posterior.
    returnCode_ = 0;
    model.prior.kind = PriorKind::kRidge;
    model.prior.ridge = 2;
    EXPECT_EQ(vuppost(model, none, aMean, aCov), 0);
    EXPECT_EQ(returnCode_, 0);
  });
  EXPECT_NE(host_.log().find("more observations than variables"), std::string::npos);
}

// Bivariate, y1 seen in all ten records, y2 in the first eight. Under the Jeffreys prior
// |Sigma|^-(p+1)/2 the observed-data posterior of the regression of y2 on y1 comes from the eight
// complete records only, with Q / sigma^2 ~ chi-square(n_c - 1) (the prior contributes
// sigma^-3/2 after the change of variables), so the missing y2 at y1 = x has the posterior
// predictive t(n_c - 1) around b0 + b1 x with variance Q (1 + 1/n_c + (x - xbar)^2 / Sxx) /
// (n_c - 3). The chain of imputation and posterior steps must reproduce it.
TEST_F(McmcTest, ChainReproducesThePosteriorPredictive) {
  const std::vector<double> x = {1, 2, 3, 4, 5, 6, 7, 8, 4.5, 9};
  const std::vector<double> y = {1.2, 1.9, 3.5, 3.6, 5.4, 5.8, 7.5, 7.7};
  std::vector<double> aRows;
  for (int i = 0; i < 10; ++i) {
    aRows.push_back(x[i]);
    aRows.push_back(i < 8 ? y[i] : kNa);
  }
  double xbar = 0, ybar = 0;
  for (int i = 0; i < 8; ++i) xbar += x[i] / 8, ybar += y[i] / 8;
  double sxx = 0, sxy = 0;
  for (int i = 0; i < 8; ++i)
    sxx += (x[i] - xbar) * (x[i] - xbar), sxy += (x[i] - xbar) * (y[i] - ybar);
  const double b1 = sxy / sxx, b0 = ybar - b1 * xbar;
  double q = 0;
  for (int i = 0; i < 8; ++i) q += std::pow(y[i] - b0 - b1 * x[i], 2);
  run([&] {
    MemoryRecordStream data(2, aRows);
    NormalModel model = testing::model_for(data, &returnCode_, &singular_, &stream_);
    double aMean[2] = {5, 5}, aCov[3] = {7, 6, 6};
    std::vector<double> aDraw[2];
    const int kBurn = 200, kDraws = 60000;
    for (int i = 0; i < kBurn + kDraws; ++i) {
      ASSERT_EQ(vupimpu(model, data, aMean, aCov, false, true, nullptr, nullptr), 0);
      if (i >= kBurn) {
        aDraw[0].push_back(data.output_values(8)[1]);
        aDraw[1].push_back(data.output_values(9)[1]);
      }
      ASSERT_EQ(vuppost(model, data, aMean, aCov), 0);
    }
    for (int k = 0; k < 2; ++k) {
      const double xk = x[8 + k];
      const double wantMean = b0 + b1 * xk;
      const double wantVar = q * (1 + 1.0 / 8 + (xk - xbar) * (xk - xbar) / sxx) / (8 - 3);
      const Moments m = moments(aDraw[k]);
      // Standard errors (independent draws): sqrt(var / 60000) for the mean, about 0.8 % of the
      // variance for the variance of a t(7); the chain's draws are mildly autocorrelated.
      EXPECT_NEAR(m.mean, wantMean, 6 * std::sqrt(wantVar / kDraws)) << k;
      EXPECT_NEAR(m.var / wantVar, 1.0, 0.05) << k;
    }
  });
}

// IMPUTE=MONOTONE on complete data: the first regression is on the intercept only, so the drawn
// variance of variable 1 is SS / chi-square(n - p) and its mean SS / (n - p - 2).
TEST_F(McmcTest, MonotonePosteriorDrawsTheSequentialRegressions) {
  const std::vector<double> aRows = {1, 2, 3, 2, 1, 0, 3, 0, 1, 2, 2, 2,
                                     4, 3, 1, 5, 4, 4, 6, 5, 2, 7, 7, 3};
  run([&] {
    MemoryRecordStream data(3, aRows, {}, true);
    NormalModel model = testing::model_for(data, &returnCode_, &singular_, &stream_);
    model.imputeMonotone = true;
    model.monotoneSpan = 3;
    double aMean[3], aCov[6];
    ASSERT_EQ(vupimpu(model, data, aMean, aCov, false, false, nullptr, nullptr), 0);
    double ss = 0, m = 0;
    for (size_t i = 0; i < 8; ++i) m += aRows[i * 3] / 8;
    for (size_t i = 0; i < 8; ++i) ss += std::pow(aRows[i * 3] - m, 2);
    std::vector<double> aVar, aMu;
    for (int i = 0; i < 40000; ++i) {
      ASSERT_EQ(vuppost(model, data, aMean, aCov), 0);
      aVar.push_back(aCov[0]);
      aMu.push_back(aMean[0]);
      // Every draw is a covariance matrix: positive diagonal, correlations within [-1, 1].
      for (int a = 0; a < 3; ++a) {
        ASSERT_GT(aCov[numeric::zisub(a, a)], 0);
        for (int b = 0; b < a; ++b) {
          ASSERT_LE(
              std::fabs(aCov[numeric::zisub(a, b)]),
              std::sqrt(aCov[numeric::zisub(a, a)] * aCov[numeric::zisub(b, b)]) * (1 + 1e-12));
        }
      }
    }
    const double wantVar = ss / (8 - 3 - 2);
    EXPECT_NEAR(moments(aVar).mean / wantVar, 1.0, 0.03);
    EXPECT_NEAR(moments(aMu).mean, m, 0.02);
  });
}

TEST_F(McmcTest, MonotonePosteriorStopsWithTooFewRecords) {
  // The last variable is seen in two records only: its regression has three regressors.
  const std::vector<double> aRows = {1, 2, 3, 2, 1, 5, 3, 0, kNa, 4, 2, kNa, 5, 4, kNa};
  run([&] {
    MemoryRecordStream data(3, aRows, {}, true);
    NormalModel model = testing::model_for(data, &returnCode_, &singular_, &stream_);
    model.imputeMonotone = true;
    model.monotoneSpan = 3;
    double aMean[3], aCov[6];
    ASSERT_EQ(vupimpu(model, data, aMean, aCov, false, false, nullptr, nullptr), 0);
    EXPECT_EQ(vuppost(model, data, aMean, aCov), 1);
    EXPECT_EQ(returnCode_, 112);
  });
  EXPECT_NE(host_.log().find("Too few observations"), std::string::npos);
}

TEST_F(McmcTest, BootstrapStartResamplesAndRunsPosteriorModeSteps) {
  const std::vector<double> aRows = testing::air_quality();
  run([&] {
    MemoryRecordStream data(4, aRows);
    NormalModel model = testing::model_for(data, &returnCode_, &singular_, &stream_);
    EmEstimates a, b;
    BootstrapSettings settings;
    ASSERT_EQ(vupest0(model, data, data.n_records(), settings, a), 0);
    ASSERT_EQ(vupest0(model, data, data.n_records(), settings, b), 0);
    EXPECT_TRUE(a.converged);
    // Each start draws its own resample.
    EXPECT_NE(a.estimate.aMean, b.estimate.aMean);
    // The resample's mode lies near the whole data's (Ozone mean 41.9, sd 32).
    EXPECT_NEAR(a.estimate.aMean[0], 41.9, 10);
    EXPECT_EQ(returnCode_, 0);
  });
  EXPECT_NE(host_.log().find("bootstrap start converged"), std::string::npos);
}

TEST_F(McmcTest, BootstrapStartStopsWithAMessage) {
  // Ten records; the second variable is seen in one record only.
  std::vector<double> aRows;
  for (int i = 0; i < 10; ++i) {
    aRows.push_back(i);
    aRows.push_back(i == 0 ? 1.0 : kNa);
  }
  struct Case {
    const char* zName;
    double fraction;
    const char* zMessage;
  };
  const Case kCases[] = {{"tooSmallAResample", 0.1, "fewer than two observations"},
                         {"variableWithoutDivisor", 2, "no usable value in the bootstrap"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    returnCode_ = 0;
    run([&] {
      MemoryRecordStream data(2, aRows);
      NormalModel model = testing::model_for(data, &returnCode_, &singular_, &stream_);
      EmEstimates e;
      BootstrapSettings settings;
      settings.fraction = c.fraction;
      EXPECT_EQ(vupest0(model, data, data.n_records(), settings, e), 1);
      EXPECT_EQ(returnCode_, 112);
    });
    EXPECT_NE(host_.log().find(c.zMessage), std::string::npos);
  }
}

}  // namespace
}  // namespace normal
