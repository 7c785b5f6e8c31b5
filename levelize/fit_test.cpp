// Fit services: crossproducts, sweep, coefficients, SSE and SST, the Cholesky root and its
// inverse and hypothesis tests on small fixtures, against R 4's lm(), chol() and solve().
//
// Data of every fixture (ten observations):
//   A  = a a a b b b c c c c           B = u v u u v u v v v v
//   x  = 1 2 4 3 5 6 8 7 2 9           (standardised: (x - 5) / 4)
//   y1 = 3.1 4.0 5.2 2.9 6.1 7.3 9.0 8.2 3.3 10.1
//   y2 = 1.0 0.5 2.0 1.5 3.0 2.5 4.0 3.7 0.9 4.4
//   w  = 1 2 1 0.5 1 3 1 2 1.5 1
// R: X <- model.matrix(~ factor(A) + xs, contrasts.arg = list(A = "contr.sum")) is the full-rank
// design of Intercept A x (effect coding, reference the last level).

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host/services.h"
#include "levelize/fit.h"
#include "levelize/levelize.h"
#include "levelize/support.h"
#include "levelize/test_support.h"
#include "numeric/packed.h"
#include "numeric/utilities.h"
#include "tests/support/host_fixture.h"

namespace {

using levelize::FitContrast;
using levelize::FitSweepRecord;
using levelize::FitTestResult;
using levelize::LevDataSource;
using levelize::LevelizeInput;
using levtest::LevModel;
using levtest::LevVariable;
using levtest::MemoryData;
using levtest::ModelBuilder;
using levtest::Row;

constexpr uint8_t kFullRank = effects::kLevNoParameterNames | effects::kLevFullRank;
constexpr uint8_t kNotFullRank = effects::kLevNoParameterNames;
constexpr double kTol = 1e-10;
constexpr double kMissing = numeric::kHostMissing;

const std::vector<std::string> kA = {"a", "a", "a", "b", "b", "b", "c", "c", "c", "c"};
const std::vector<std::string> kB = {"u", "v", "u", "u", "v", "u", "v", "v", "v", "v"};
const std::vector<double> kX = {1, 2, 4, 3, 5, 6, 8, 7, 2, 9};
const std::vector<double> kY1 = {3.1, 4.0, 5.2, 2.9, 6.1, 7.3, 9.0, 8.2, 3.3, 10.1};
const std::vector<double> kY2 = {1.0, 0.5, 2.0, 1.5, 3.0, 2.5, 4.0, 3.7, 0.9, 4.4};
const std::vector<double> kW = {1, 2, 1, 0.5, 1, 3, 1, 2, 1.5, 1};

// The observations with the class values of A (and B), the continuous values and responses.
std::vector<Row> fixture_rows(bool bWithB, const std::vector<std::vector<double>>& aContColumns,
                              int nResponse) {
  std::vector<Row> aRow;
  for (size_t i = 0; i < kA.size(); ++i) {
    Row row;
    row.aFormatted = {kA[i]};
    if (bWithB) row.aFormatted.push_back(kB[i]);
    row.aText = row.aFormatted;
    row.aNumber.assign(row.aFormatted.size(), 0.0);
    for (const auto& aColumn : aContColumns) row.aCont.push_back(aColumn[i]);
    row.aY = {kY1[i]};
    if (nResponse > 1) row.aY.push_back(kY2[i]);
    row.w = kW[i];
    aRow.push_back(row);
  }
  return aRow;
}

// An in-memory input with nResponse responses (and a weight when bWeighted).
struct FitInput : levtest::MemoryInput {
  std::vector<LevVariable> aResponse;
  LevVariable weight{};
  FitInput(LevModel& model, std::vector<Row> aRow, int nResponse, bool bWeighted = false)
      : MemoryInput(model, std::move(aRow)), aResponse(static_cast<size_t>(nResponse)) {
    input.nResponse = nResponse;
    input.aResponse = aResponse.data();
    if (bWeighted) input.aWeight = &weight;
  }
};

// Intercept A x (full rank), two responses.
struct FullRankModel {
  ModelBuilder builder;
  LevModel* pModel;
  FullRankModel() {
    const int a = builder.add_class("A", false, 1);
    const int x = builder.add_cont("x");
    builder.add_effect("Intercept", {}, {}, {});
    builder.add_effect("A", {}, {a}, {});
    builder.add_effect("x", {x}, {}, {});
    pModel = &builder.build(kFullRank);
  }
};

// Intercept A B A*B, not of full rank: 1 + 3 + 2 + 5 observed combinations = 11 columns.
struct NotFullRankModel {
  ModelBuilder builder;
  LevModel* pModel;
  NotFullRankModel() {
    const int a = builder.add_class("A", false, 1);
    const int b = builder.add_class("B", false, 1);
    builder.add_effect("Intercept", {}, {}, {});
    builder.add_effect("A", {}, {a}, {});
    builder.add_effect("B", {}, {b}, {});
    builder.add_effect("A*B", {}, {a, b}, {});
    pModel = &builder.build(kNotFullRank);
  }
};

double packed(const double* a, int i, int j) {
  return a[numeric::zisub(i, j)];
}

class FitTest : public ::testing::Test {
 protected:
  vutest::HostFixture host_;
};

// Coefficients, SSE and SST of two responses against R: lm(cbind(y1, y2) ~ 0 + X).
TEST_F(FitTest, CoefficientsAndSumsOfSquaresOfAFullRankModel) {
  EXPECT_EQ(host_.in_step([&] {
    FullRankModel m;
    FitInput in(*m.pModel, fixture_rows(false, {kX}, 2), 2);
    ASSERT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
    ASSERT_EQ(m.pModel->columnCount, 4);
    const double kBeta[2][4] = {
        {6.22516908212560161, 0.52758454106280117, -0.46024154589371929, 3.97913043478260997},
        {2.4908695652173911128, -0.0395652173913045233, 0.0030434782608695136,
         1.9269565217391306788}};
    for (int s = 0; s < 2; ++s) {
      const double* b = levelize::zlevfit(&in.input, levelize::kFitBeta, s);
      ASSERT_NE(b, nullptr);
      for (int c = 0; c < 4; ++c) EXPECT_NEAR(b[c], kBeta[s][c], kTol) << s << "," << c;
    }
    EXPECT_EQ(in.input.nRowsAccumulated, 10);
    // crossprod(residuals) and crossprod(cbind(y1, y2)).
    const double* sse0 = levelize::zlevfit(&in.input, levelize::kFitSse, 0);
    EXPECT_NEAR(sse0[0], 1.682289855072462093, kTol);
    const double* aSse =
        static_cast<const double*>(levelize::zlevfit(&in.input, levelize::kFitSse, 0));
    EXPECT_NEAR(packed(aSse, 1, 0), -0.053652173913045269, kTol);
    EXPECT_NEAR(packed(aSse, 1, 1), 1.047217391304348322, kTol);
    const double* aSst = levelize::zlevfit(&in.input, levelize::kFitSst, 0);
    EXPECT_NEAR(packed(aSst, 0, 0), 412.7, kTol);
    EXPECT_NEAR(packed(aSst, 1, 0), 170.15, kTol);
    EXPECT_NEAR(packed(aSst, 1, 1), 72.61, kTol);
    // Kind 8: SST - SSE; with a response index its diagonal element.
    const double* ssr1 = levelize::zlevfit(&in.input, levelize::kFitSsr, 1);
    EXPECT_NEAR(*ssr1, 72.61 - 1.047217391304348322, kTol);
    // Every pivot of a full-rank design is swept: the dependency record is the identity.
    const auto* pRecord =
        static_cast<const FitSweepRecord*>(levelize::zlevfit(&in.input, levelize::kFitSweepRecord));
    ASSERT_NE(pRecord, nullptr);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(pRecord->aSwept[i], 1);
      for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(pRecord->aDependency[j * pRecord->nRow + i], i == j ? 1.0 : 0.0);
      }
    }
  }),
            std::nullopt);
}

// The Cholesky root of the crossproducts of (X, y1, y2) against t(chol(crossprod(cbind(X, Y))))
// and the inverse of its leading 4 x 4 block against solve(L[1:4, 1:4]).
TEST_F(FitTest, CholeskyRootAndItsInverse) {
  EXPECT_EQ(host_.in_step([&] {
    FullRankModel m;
    FitInput in(*m.pModel, fixture_rows(false, {kX}, 2), 2);
    ASSERT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
    const double kRoot[6][6] = {
        {3.16227766016837952},
        {-0.31622776601683794, 2.6267851073127395},
        {-0.31622776601683794, 1.4847046258724179, 2.166945355543845597},
        {-0.23717082451262844, -1.3609792403830498, 0.090289389814326992, 1.5478479684172257},
        {18.72068374819680514, -4.7129854534103917, -0.638045021354576636, 6.1590889595454152,
         1.297031169661077676},
        {7.43135250139569159, -2.7219584807660993, 0.180578779628653791, 2.9826357374022381,
         -0.041365369752105571, 1.0225000232223096}};
    const auto* R = static_cast<const double*>(levelize::zlevfit(&in.input, levelize::kFitRoot));
    ASSERT_NE(R, nullptr);
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j <= i; ++j) EXPECT_NEAR(packed(R, i, j), kRoot[i][j], kTol) << i << j;
    }
    const double kInverse[4][4] = {
        {0.316227766016837941},
        {0.038069349381344049, 0.38069349381344048},
        {0.020064308847628203, -0.26083601501916659, 0.461479103495448628},
        {0.080757285308724835, 0.34994823633780758, -0.026919095102908307, 0.64605828246979868}};
    const auto* aInv =
        static_cast<const double*>(levelize::zlevfit(&in.input, levelize::kFitRootInverse));
    ASSERT_NE(aInv, nullptr);
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j <= i; ++j) EXPECT_NEAR(packed(aInv, i, j), kInverse[i][j], kTol);
    }
    // Rows of the responses are left as the root has them.
    for (int j = 0; j <= 4; ++j) EXPECT_EQ(packed(aInv, 4, j), packed(R, 4, j));
  }),
            std::nullopt);
}

// invlo: a zero pivot leaves the column below it 0 and its row as it was.
TEST(Invlo, SingularPivotLeavesItsColumnZero) {
  // L = [2; 1 0; 4 3 5] (packed); pivot 1 is 0.
  double L[6] = {2, 1, 0, 4, 3, 5};
  levelize::invlo(L, 3, nullptr, 1e-12);
  // Worked by hand: pivot 0 scales column 0 (L10 = 1/2, L20 = 4/2) and L00 = 1/2; pivot 1 is 0,
  // so L21 becomes 0 and row 1 stays; pivot 2 gives L20 = -2/5, L21 = 0, L22 = 1/5.
  const double kWant[6] = {0.5, 0.5, 0.0, -0.4, 0.0, 0.2};
  for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(L[i], kWant[i]) << i;
}

// Hypothesis A = 0 against the textbook (Lb)' (L (X'X)^-1 L')^-1 (Lb), computed in R; R's
// anova(lm(y1 ~ xs), lm(y1 ~ 0 + X)) gives the same 1.23104347826086 for y1.
TEST_F(FitTest, HypothesisSumsOfSquares) {
  EXPECT_EQ(host_.in_step([&] {
    FullRankModel m;
    FitInput in(*m.pModel, fixture_rows(false, {kX}, 2), 2);
    ASSERT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
    const double aL[] = {0, 1, 0, 0, 0, 0, 1, 0};
    const FitContrast contrast{2, aL};
    struct Case {
      const char* zName;
      int iResponse;
      std::vector<double> aHypothesis;  // packed m x m
      std::vector<double> aEstimate;    // m rows of k
    };
    const Case kCases[] = {
        {"y1", 0, {1.2310434782608664}, {0.52758454106280117, -0.46024154589371929}},
        {"y2", 1, {0.0055873076677520851}, {-0.039565217391304523, 0.0030434782608695136}},
        {"both responses",
         -1,
         {1.2310434782608666, -0.0430144927536232208, 0.0055873076677520851},
         {0.52758454106280117, -0.46024154589371929, -0.039565217391304523, 0.0030434782608695136}},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.zName);
      FitTestResult* pResult =
          levelize::zlevfit(&in.input, levelize::kFitTest, &contrast, c.iResponse, "sdev");
      ASSERT_NE(pResult, nullptr);
      EXPECT_EQ(pResult->rank, 2);
      for (size_t i = 0; i < c.aHypothesis.size(); ++i) {
        EXPECT_NEAR(pResult->aHypothesis[i], c.aHypothesis[i], kTol);
      }
      ASSERT_EQ(pResult->nEstimate, static_cast<int64_t>(c.aEstimate.size()));
      for (size_t i = 0; i < c.aEstimate.size(); ++i) {
        EXPECT_NEAR(pResult->aEstimate[i], c.aEstimate[i], kTol);
      }
      // "v": L (X'X)^-1 L', packed k x k, the same for every response.
      ASSERT_NE(pResult->aCovariance, nullptr);
      EXPECT_NEAR(pResult->aCovariance[0], 0.33542673107890503, kTol);
      EXPECT_NEAR(pResult->aCovariance[1], -0.12979066022544286, kTol);
      EXPECT_NEAR(pResult->aCovariance[2], 0.21368760064412243, kTol);
    }
    // A dependent third row (the sum of the first two): rank 2, the same sum of squares.
    const double aDependent[] = {0, 1, 0, 0, 0, 0, 1, 0, 0, 1, 1, 0};
    const FitContrast dependent{3, aDependent};
    FitTestResult* pResult = levelize::zlevfit(&in.input, levelize::kFitTest, &dependent, 0, "ds");
    ASSERT_NE(pResult, nullptr);
    EXPECT_EQ(pResult->rank, 2);
    EXPECT_NEAR(pResult->aHypothesis[0], 1.2310434782608664, 1e-9);
    // Letters not given leave their parts empty.
    EXPECT_EQ(pResult->nEstimate, 0);
    EXPECT_EQ(pResult->aEstimate, nullptr);
    EXPECT_EQ(pResult->aCovariance, nullptr);
  }),
            std::nullopt);
}

// Weights: a weight at the threshold counts as 0, and an observation whose weight FitGetW
// rejects (missing) is left out rather than taking the previous observation's weight.
// R: lm(y1 ~ 0 + X, weights = w, subset = -c(4, 9)).
TEST_F(FitTest, WeightAtTheThresholdAndRejectedWeights) {
  EXPECT_EQ(host_.in_step([&] {
    FullRankModel m;
    std::vector<Row> aRow = fixture_rows(false, {kX}, 1);
    aRow[8].w = kMissing;
    FitInput in(*m.pModel, aRow, 1, true);
    ASSERT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
    in.input.fit.weightThreshold = 0.5;
    const double kBeta[] = {6.446969696969695462, -0.138636363636361615, -0.056060606060606089,
                            3.248484848484850751};
    const double* b = levelize::zlevfit(&in.input, levelize::kFitBeta, 0);
    ASSERT_NE(b, nullptr);
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(b[c], kBeta[c], kTol) << c;
    EXPECT_NEAR(*levelize::zlevfit(&in.input, levelize::kFitSse, 0), 0.29378787878787882, kTol);
    // The dense accumulator does not count a row of weight 0.
    EXPECT_EQ(in.input.nRowsAccumulated, 8);
  }),
            std::nullopt);
}

// A design column that is a copy of an earlier one (x2 = 3 - 2x standardises to -xs): its pivot
// is not swept, its row and column of the swept matrix are 0, its coefficient is 0 and the
// dependency record holds -1 at (x, x2). R: lm(y1 ~ xs + x2s) gives x2s NA and
// coefficients 6.1999999999999966 3.7333333333333347, SSE 2.913333333333326.
TEST_F(FitTest, AliasedColumnIsLeftOutWithItsDependence) {
  EXPECT_EQ(host_.in_step([&] {
    ModelBuilder builder;
    const int x = builder.add_cont("x");
    const int x2 = builder.add_cont("x2");
    builder.add_effect("Intercept", {}, {}, {});
    builder.add_effect("x", {x}, {}, {});
    builder.add_effect("x2", {x2}, {}, {});
    LevModel& model = builder.build(kFullRank);
    std::vector<double> aX2;
    aX2.reserve(std::size(kX));
    for (double v : kX) aX2.push_back(3 - 2 * v);
    std::vector<Row> aRow = fixture_rows(false, {kX, aX2}, 1);
    for (Row& row : aRow) row.aFormatted.clear();
    FitInput in(model, aRow, 1);
    ASSERT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
    const double* b = levelize::zlevfit(&in.input, levelize::kFitBeta, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_NEAR(b[0], 6.1999999999999966, kTol);
    EXPECT_NEAR(b[1], 3.7333333333333347, kTol);
    EXPECT_EQ(b[2], 0.0);
    EXPECT_NEAR(*levelize::zlevfit(&in.input, levelize::kFitSse, 0), 2.913333333333326, kTol);
    const auto* S = static_cast<const double*>(levelize::zlevfit(&in.input, levelize::kFitSwept));
    for (int j = 0; j < 4; ++j) EXPECT_EQ(packed(S, 2, j), 0.0) << j;
    const auto* pRecord =
        static_cast<const FitSweepRecord*>(levelize::zlevfit(&in.input, levelize::kFitSweepRecord));
    EXPECT_EQ(pRecord->aSwept[1], 1);
    EXPECT_EQ(pRecord->aSwept[2], 0);
    EXPECT_NEAR(pRecord->aDependency[1 * pRecord->nRow + 2], -1.0, 1e-12);
    EXPECT_EQ(pRecord->aDependency[0 * pRecord->nRow + 2], 0.0);
    EXPECT_EQ(pRecord->aDependency[2 * pRecord->nRow + 2], 0.0);
  }),
            std::nullopt);
}

// A model not of full rank accumulates one non-zero column per effect. The columns:
// Intercept, A = a b c, B = u v, A*B = (a,u) (a,v) (b,u) (b,v) (c,v). R: lm(y1 ~ 0 + X4) with
// X4 the indicator columns in this order; NA coefficients are the columns the sweep leaves out,
// and each left-out column's regression on the kept earlier columns gives its dependencies.
TEST_F(FitTest, NotFullRankModelWithAliasedColumns) {
  struct Case {
    const char* zName;
    bool bWeighted;
    std::vector<double> aBeta;
    double sse;
    int nRows;
  };
  const Case kCases[] = {
      {"unweighted",
       false,
       {7.64999999999999769, -3.64999999999999813, -1.55000000000000093, 0, -0.99999999999999789, 0,
        1.14999999999999325, 0, 0, 0, 0},
       38.935000000000009,
       10},
      // lm(y1 ~ 0 + X4, weights = w, subset = -4): the weight 0.5 at the threshold adds
      // nothing, but the sparse accumulator counts its row.
      {"weighted",
       true,
       {7.3545454545454545, -3.3545454545454523, -1.2545454545454553, 0, 1.2000000000000002, 0,
        -1.0500000000000029, 0, 0, 0, 0},
       38.538636363636357,
       10},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    EXPECT_EQ(host_.in_step([&] {
      NotFullRankModel m;
      FitInput in(*m.pModel, fixture_rows(true, {}, 1), 1, c.bWeighted);
      ASSERT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
      ASSERT_EQ(m.pModel->columnCount, 11);
      if (c.bWeighted) in.input.fit.weightThreshold = 0.5;
      const double* b = levelize::zlevfit(&in.input, levelize::kFitBeta, 0);
      ASSERT_NE(b, nullptr);
      for (int i = 0; i < 11; ++i) EXPECT_NEAR(b[i], c.aBeta[static_cast<size_t>(i)], kTol) << i;
      EXPECT_NEAR(*levelize::zlevfit(&in.input, levelize::kFitSse, 0), c.sse, kTol);
      EXPECT_EQ(in.input.nRowsAccumulated, c.nRows);
      if (c.bWeighted) return;
      const auto* pRecord = static_cast<const FitSweepRecord*>(
          levelize::zlevfit(&in.input, levelize::kFitSweepRecord));
      const std::vector<int> aSwept = {1, 1, 1, 0, 1, 0, 1, 0, 0, 0, 0};
      for (int i = 0; i < 11; ++i) EXPECT_EQ(pRecord->aSwept[i], aSwept[static_cast<size_t>(i)]);
      // R: the dependence of each left-out column on the kept earlier ones.
      struct Dependence {
        int column;
        std::vector<std::pair<int, double>> aEntry;  // (earlier column, coefficient)
      };
      const Dependence kDependence[] = {
          {3, {{0, 1}, {1, -1}, {2, -1}}}, {5, {{0, 1}, {4, -1}}},
          {7, {{1, 1}, {6, -1}}},          {8, {{4, 1}, {6, -1}}},
          {9, {{2, 1}, {4, -1}, {6, 1}}},  {10, {{0, 1}, {1, -1}, {2, -1}}},
      };
      const int nRow = pRecord->nRow;
      for (const Dependence& d : kDependence) {
        std::vector<double> aWant(static_cast<size_t>(d.column), 0.0);
        for (const auto& [j, v] : d.aEntry) aWant[static_cast<size_t>(j)] = v;
        for (int j = 0; j < d.column; ++j) {
          EXPECT_NEAR(pRecord->aDependency[j * nRow + d.column], aWant[static_cast<size_t>(j)],
                      1e-12)
              << "column " << d.column << " on " << j;
        }
      }
    }),
              std::nullopt);
  }
}

// A column map: positions of the fit per design column, negative to drop one. Dropping x gives
// lm(y1 ~ 0 + X[, 1:3]): 5.72777777777777430 -1.62777777777777888 -0.29444444444444362, SSE
// 39.616666666666681; a permutation gives the full-rank coefficients in the mapped order.
TEST_F(FitTest, ColumnMapSelectsAndOrdersColumns) {
  struct Case {
    const char* zName;
    std::vector<int32_t> aMap;
    std::vector<double> aBeta;
    double sse;
  };
  const Case kCases[] = {
      {"x dropped",
       {0, 1, 2, -1},
       {5.72777777777777430, -1.62777777777777888, -0.29444444444444362},
       39.616666666666681},
      {"permuted",
       {3, 0, 1, 2},
       {0.52758454106280117, -0.46024154589371929, 3.97913043478260997, 6.22516908212560161},
       1.682289855072462093},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    EXPECT_EQ(host_.in_step([&] {
      FullRankModel m;
      FitInput in(*m.pModel, fixture_rows(false, {kX}, 1), 1);
      ASSERT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
      std::vector<int32_t> aMap = c.aMap;
      in.input.fit.aColumnMap = aMap.data();
      const double* b = levelize::zlevfit(&in.input, levelize::kFitBeta, 0);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(in.input.fit.p, static_cast<int>(c.aBeta.size()));
      for (size_t i = 0; i < c.aBeta.size(); ++i) EXPECT_NEAR(b[i], c.aBeta[i], kTol) << i;
      EXPECT_NEAR(*levelize::zlevfit(&in.input, levelize::kFitSse, 0), c.sse, kTol);
    }),
              std::nullopt);
  }
}

// With a column map that keeps few of many design columns, the dependency matrix is addressed
// with the model's row length: it must be sized for it (an n x n matrix overran here). A with
// 12 levels gives P = 1 + 11 + 2 = 14 columns; the map keeps Intercept, x and x2 (p = 3, n = 4).
TEST_F(FitTest, DependencyRecordOfAColumnMapHoldsTheModelsRows) {
  EXPECT_EQ(host_.in_step([&] {
    ModelBuilder builder;
    const int a = builder.add_class("A", false, 2);
    const int x = builder.add_cont("x");
    const int x2 = builder.add_cont("x2");
    builder.add_effect("Intercept", {}, {}, {});
    builder.add_effect("A", {}, {a}, {});
    builder.add_effect("x", {x}, {}, {});
    builder.add_effect("x2", {x2}, {}, {});
    LevModel& model = builder.build(kFullRank);
    std::vector<Row> aRow;
    for (int i = 0; i < 24; ++i) {
      Row row;
      row.aFormatted = {std::string(1, static_cast<char>('a' + i % 12))};
      row.aText = row.aFormatted;
      row.aNumber = {0};
      row.aCont = {static_cast<double>(i * i % 7), 3 - 2.0 * (i * i % 7)};
      row.aY = {i * 0.5 + (i % 3)};
      aRow.push_back(row);
    }
    FitInput in(model, aRow, 1);
    ASSERT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
    ASSERT_EQ(model.columnCount, 14);
    std::vector<int32_t> aMap(14, -1);
    aMap[0] = 0;
    aMap[12] = 1;
    aMap[13] = 2;
    in.input.fit.aColumnMap = aMap.data();
    const auto* pRecord =
        static_cast<const FitSweepRecord*>(levelize::zlevfit(&in.input, levelize::kFitSweepRecord));
    ASSERT_NE(pRecord, nullptr);
    EXPECT_EQ(pRecord->nRow, 14);
    EXPECT_EQ(pRecord->aSwept[2], 0);
    EXPECT_NEAR(pRecord->aDependency[1 * 14 + 2], -1.0, 1e-12);
  }),
            std::nullopt);
}

// Cache semantics: each kind is computed once and served from the cache; the data are read
// once; in-place sweeping takes over the crossproducts; replace, release and unknown kinds.
TEST_F(FitTest, CacheKinds) {
  EXPECT_EQ(host_.in_step([&] {
    FullRankModel m;
    FitInput in(*m.pModel, fixture_rows(false, {kX}, 2), 2);
    ASSERT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
    const int nInit = in.data.nInit;
    void* pXpX = levelize::zlevfit(&in.input, levelize::kFitCrossproducts);
    ASSERT_NE(pXpX, nullptr);
    EXPECT_EQ(levelize::zlevfit(&in.input, levelize::kFitCrossproducts), pXpX);
    // Kind 6 with response index 1: the second response's SSE, on every request.
    const double* pSse1 = levelize::zlevfit(&in.input, levelize::kFitSse, 1);
    EXPECT_NEAR(*pSse1, 1.047217391304348322, kTol);
    EXPECT_EQ(levelize::zlevfit(&in.input, levelize::kFitSse, 1), pSse1);
    EXPECT_NEAR(*levelize::zlevfit(&in.input, levelize::kFitSse, 1), 1.047217391304348322, kTol);
    // A response index below 1 counts as 0.
    EXPECT_EQ(levelize::zlevfit(&in.input, levelize::kFitSse, -3),
              levelize::zlevfit(&in.input, levelize::kFitSse, 0));
    for (int kind : {1, 2, 4, 5, 7, 8, 12}) {
      if (kind == 2 || kind == 7 || kind == 8) {
        EXPECT_NE(levelize::zlevfit(&in.input, kind, 0), nullptr) << kind;
      } else {
        EXPECT_NE(levelize::zlevfit(&in.input, kind), nullptr) << kind;
      }
    }
    EXPECT_EQ(in.data.nInit, nInit + 1);  // the data were read once
    // The operations installed by zlevfx answer from the same cache.
    using Operation = void* (*)(LevelizeInput*);
    const auto getXpX = reinterpret_cast<Operation>(in.input.fit.aOperation[0]);
    ASSERT_NE(getXpX, nullptr);
    EXPECT_EQ(getXpX(&in.input), pXpX);
    const auto getSse = reinterpret_cast<Operation>(in.input.fit.aOperation[3]);
    EXPECT_EQ(getSse(&in.input), levelize::zlevfit(&in.input, levelize::kFitSse, 0));
    // Kinds 11, 13 and kinds of the wrong form give null.
    EXPECT_EQ(levelize::zlevfit(&in.input, 11), nullptr);
    EXPECT_EQ(levelize::zlevfit(&in.input, 13), nullptr);
    EXPECT_EQ(levelize::zlevfit(&in.input, levelize::kFitSse, 2), nullptr);
    // Replace: the entry of a kind takes the caller's result.
    double* aOwn = levelize::pool_array<double>(in.source.pPool, 3);
    aOwn[0] = 42;
    EXPECT_EQ(levelize::zlevfit(&in.input, levelize::kFitReplace, levelize::kFitSst, aOwn), aOwn);
    EXPECT_EQ(*levelize::zlevfit(&in.input, levelize::kFitSst, 0), 42.0);
    // Release: every entry goes; the next request reads the data again.
    EXPECT_EQ(levelize::zlevfit(&in.input, levelize::kFitRelease), nullptr);
    EXPECT_EQ(in.input.fit.pHead, nullptr);
    EXPECT_NE(levelize::zlevfit(&in.input, levelize::kFitSse, 0), nullptr);
    EXPECT_EQ(in.data.nInit, nInit + 2);
  }),
            std::nullopt);
}

// Option bit 1: the crossproducts are swept in place and become the kind-1 entry, so a later
// kind-0 request reads the data again.
TEST_F(FitTest, SweepInPlaceTakesOverTheCrossproducts) {
  EXPECT_EQ(host_.in_step([&] {
    FullRankModel m;
    FitInput in(*m.pModel, fixture_rows(false, {kX}, 1), 1);
    ASSERT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
    in.input.fit.options = 1;
    const int nInit = in.data.nInit;
    void* pXpX = levelize::zlevfit(&in.input, levelize::kFitCrossproducts);
    void* pSwept = levelize::zlevfit(&in.input, levelize::kFitSwept);
    EXPECT_EQ(pSwept, pXpX);
    EXPECT_NEAR(*levelize::zlevfit(&in.input, levelize::kFitSse, 0), 1.682289855072462093, kTol);
    EXPECT_EQ(in.data.nInit, nInit + 1);
    void* pAgain = levelize::zlevfit(&in.input, levelize::kFitCrossproducts);
    EXPECT_NE(pAgain, nullptr);
    EXPECT_EQ(in.data.nInit, nInit + 2);
    EXPECT_NEAR(*levelize::zlevfit(&in.input, levelize::kFitSst, 0), 412.7, kTol);
  }),
            std::nullopt);
}

}  // namespace
