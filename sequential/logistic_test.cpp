// The LOGISTIC model's draws and record fields. Expected draws come from an independent
// reimplementation of the random stream and of the draw formulas,
// sequential/testdata/draw_reference.py (numpy), run once; its output is quoted below. The
// estimates and covariances drawn around are the reference fits of logistic_fit_test.cpp.

#include "sequential/logistic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "levelize/levelize.h"
#include "numeric/packed.h"
#include "numeric/utilities.h"
#include "sequential/logistic_fit.h"
#include "tests/support/host_fixture.h"

namespace {

using sequential::cumulative_level_probabilities;
using sequential::draw_level;

struct DrawCase {
  const char* zName;
  int32_t k;
  bool bGlogit;
  int64_t seed;
  std::vector<double> aEstimate;  // first P
  std::vector<double> aCov;       // first P(P + 1)/2, packed
  std::vector<double> want;       // P + 1 drawn values (draw_reference.py)
  std::vector<int32_t> wantLevel;
  int64_t wantState;
};

const std::vector<std::vector<double>> kRows = {{1, 0.3, -0.2}, {1, -1.1, 0.8}, {1, 0.9, 0.4},
                                                {1, -2.5, 1.5}, {1, 2.0, -2.0}, {1, 0.0, 0.0}};

const DrawCase kDrawCases[] = {
    {"binary",
     2,
     false,
     20261213,
     {0.311722989673, 0.473404552956, -0.358205556798},
     {0.166150335952, 0.0659650657272, 0.495357421354, -0.0956005174382, -0.0852108711523,
      0.492254159785},
     {1.2247616030564756, 1.0800059464138039, -0.20253175871822565, 0.0},
     {0, 0, 0, 1, 0, 0},
     44621213},
    // The drawn intercepts (-0.0295, 1.80) are in order; the pass leaves them.
    {"ordinal",
     3,
     false,
     987654321,
     {-0.0829459726924, 1.38615362121, 0.682200332696, 0.614809341479},
     {0.117859549486, 0.0712962302341, 0.171272023554, 0.0372491862255, 0.0653289359884,
      0.225484725587, -0.0110991532197, 0.0150499690492, -3.89543726973e-05, 0.269534221179},
     {-0.029533988084368516, 1.801853436866118, 0.7371819667771037, 0.13777442715798566, 0.0},
     {0, 0, 0, 2, 0, 2},
     1864490544},
    {"glogit",
     3,
     true,
     5,
     {0.668792714551, 0.0916395153639, 1.2197401606, 1.80656869311, -1.10528187505, 0.110000408591},
     {0.169328839088,   0.115999787461,   0.219083343839,   0.0952688948706,  0.105106408669,
      0.575708147136,   0.106198925061,   0.0336213024198,  0.416499144009,   0.745097379816,
      -0.0275616002629, -0.0599117449185, -0.074156516619,  -0.0472876696054, 0.524745305442,
      -0.0591016708412, -0.116895538729,  -0.0922486272895, -0.0545557266143, 0.344978804881,
      0.636289147501},
     {0.7647909714502835, 0.15284515124065146, 1.6782892327456325, 1.8776568211087326,
      -1.740022649417532, -1.2798153496012237, 0.0},
     {1, 2, 0, 2, 1, 0},
     284622313},
};

// P + 1 normal variates, the Cholesky factor of the covariance (its spare last row is 0 and
// stays 0), the drawn parameters; then one uniform per level draw. Tolerance 1e-12: the same
// operations in the same order, up to the rounding of the factor's sums.
TEST(LogisticDraw, MatchesReferenceImplementation) {
  for (const DrawCase& c : kDrawCases) {
    SCOPED_TRACE(c.zName);
    const int32_t K = 3;
    const int32_t nParm = sequential::logistic_parm_count(K, c.k, c.bGlogit) + 1;
    std::vector<double> aEstimate(c.aEstimate);
    aEstimate.resize(static_cast<size_t>(nParm), 0.0);
    std::vector<double> aCov(c.aCov);
    aCov.resize(static_cast<size_t>(numeric::zisub(nParm, 0)), 0.0);
    const std::vector<double> aCovBefore(aCov);
    std::vector<double> aFactor(aCov.size()), aNormal(static_cast<size_t>(nParm)),
        aDraw(static_cast<size_t>(nParm));
    numeric::RandomStream stream = c.seed;
    sequential::draw_logistic_parameters(aEstimate.data(), aCov.data(), nParm, &stream,
                                         aFactor.data(), aNormal.data(), aDraw.data());
    if (!c.bGlogit) sequential::order_intercepts(aDraw.data(), c.k - 1);
    ASSERT_EQ(aDraw.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_NEAR(aDraw[i], c.want[i], 1e-12) << i;
    EXPECT_EQ(aCov, aCovBefore);
    std::vector<double> aCumulative(static_cast<size_t>(c.k));
    for (size_t r = 0; r < kRows.size(); ++r) {
      cumulative_level_probabilities(kRows[r].data(), aDraw.data(), K, c.k, c.bGlogit,
                                     aCumulative.data());
      EXPECT_EQ(draw_level(aCumulative.data(), c.k, numeric::zranuni(&stream)), c.wantLevel[r])
          << r;
    }
    EXPECT_EQ(stream, c.wantState);
  }
}

TEST(LogisticDraw, OneAscendingPassOverIntercepts) {
  struct Case {
    const char* zName;
    std::vector<double> a;
    std::vector<double> want;
  };
  const Case kCases[] = {{"descending", {3, 2, 1}, {2, 1, 1}},
                         {"ordered", {-1, 0.5, 2}, {-1, 0.5, 2}},
                         {"middleLow", {0, -1, 1}, {-1, -1, 1}},
                         {"single", {4}, {4}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    std::vector<double> a(c.a);
    sequential::order_intercepts(a.data(), static_cast<int32_t>(a.size()));
    EXPECT_EQ(a, c.want);
  }
}

// Column 2 of K = 3 dropped: the cumulative logit zeroes its slope (position k - 2 + 2), the
// generalized logit its k - 1 parameters (positions j + (k - 1) 2).
TEST(LogisticDraw, DroppedColumnsDrawZero) {
  const int32_t aDrop[2] = {0, 1};
  std::vector<double> aCumul = {1, 2, 3, 4, 5, 9};
  sequential::zero_dropped_parameters(aCumul.data(), aDrop, 3, 3, false);
  EXPECT_EQ(aCumul, (std::vector<double>{1, 2, 3, 0, 5, 9}));
  std::vector<double> aGlogit = {1, 2, 3, 4, 5, 6, 9};
  sequential::zero_dropped_parameters(aGlogit.data(), aDrop, 3, 3, true);
  EXPECT_EQ(aGlogit, (std::vector<double>{1, 2, 3, 4, 0, 0, 9}));
}

// Closed forms: the binary cumulative logit gives F(alpha + x'beta); the generalized logit the
// softmax with the last level's predictor 0, stable for predictors far beyond exp's range.
TEST(LogisticDraw, LevelProbabilities) {
  const double x[3] = {1, 0.5, -2};
  double aC[3];
  const double aBinary[3] = {0.25, 2, 0.5};  // eta = 0.25 + 1 - 1 = 0.25
  cumulative_level_probabilities(x, aBinary, 3, 2, false, aC);
  EXPECT_NEAR(aC[0], 1 / (1 + std::exp(-0.25)), 1e-15);
  EXPECT_EQ(aC[1], 1.0);
  const double aFar[3] = {-800, 0, 0};
  cumulative_level_probabilities(x, aFar, 3, 2, false, aC);
  EXPECT_EQ(aC[0], 0.0);
  // Generalized logit, k = 3: eta_0 = 1 + 0.5 * 2 = 2, eta_1 = -1 - 2 * 1 = -3, eta_2 = 0.
  const double aGlogit[6] = {1, -1, 2, 0, 0, 1};
  cumulative_level_probabilities(x, aGlogit, 3, 3, true, aC);
  const double t = std::exp(2) + std::exp(-3) + 1;
  EXPECT_NEAR(aC[0], std::exp(2) / t, 1e-15);
  EXPECT_NEAR(aC[1], (std::exp(2) + std::exp(-3)) / t, 1e-15);
  EXPECT_EQ(aC[2], 1.0);
  const double aHuge[6] = {1000, 0, 0, 0, 0, 0};
  cumulative_level_probabilities(x, aHuge, 3, 3, true, aC);
  EXPECT_EQ(aC[0], 1.0);
}

TEST(LogisticDraw, LevelIsFirstCumulativeAtOrAboveU) {
  const double aC[3] = {0.2, 0.7, 1.0};
  struct Case {
    double u;
    int32_t want;
  };
  const Case kCases[] = {{0.1, 0}, {0.2, 0}, {0.2000001, 1}, {0.7, 1}, {0.95, 2}};
  for (const Case& c : kCases) EXPECT_EQ(draw_level(aC, 3, c.u), c.want) << c.u;
}

// The level drawn from a design row is draw_level over all the row's cumulative probabilities,
// also for a u equal to one of them (where the lazy draw of the cumulative logit must stop at
// that level), with intercepts left crossed (4, -1: C_1 < C_0) and for the generalized logit.
TEST(LogisticDraw, RowLevelIsDrawLevelOverTheRowsProbabilities) {
  struct Case {
    const char* zName;
    int32_t k;
    bool bGlogit;
    std::vector<double> aTheta;
  };
  const Case kCases[] = {{"binary", 2, false, {0.25, 2, 0.5}},
                         {"fourLevels", 4, false, {-1, 0, 1.5, 2, 0.5}},
                         {"crossed", 4, false, {-1, 4, -1, 2, 0.5}},
                         {"glogit", 3, true, {1, -1, 2, 0, 0, 1}}};
  const double aRows[2][3] = {{1, 0.5, -2}, {1, -0.25, 3}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    for (const double* x : aRows) {
      std::vector<double> aC(static_cast<size_t>(c.k)), aWork(aC.size());
      cumulative_level_probabilities(x, c.aTheta.data(), 3, c.k, c.bGlogit, aC.data());
      std::vector<double> aU = {0.0, 1e-300, 0.3, 0.5, 0.9, 1.0};
      aU.insert(aU.end(), aC.begin(), aC.end());
      for (const double u : aU) {
        EXPECT_EQ(
            sequential::draw_row_level(x, c.aTheta.data(), 3, c.k, c.bGlogit, u, aWork.data()),
            draw_level(aC.data(), c.k, u))
            << u;
      }
    }
  }
}

// A model with one class variable of three levels and a Intercept + C effect list, for the
// record-field helpers.
struct ClassModel {
  std::vector<std::string> aText = {"  low ", " mid  ", "high  "};
  std::vector<char*> apText;
  levelize::LevelList levels{};
  effects::LevVariable var{};
  int32_t aClassList[2] = {0, 0};
  effects::GlmEffect aEffect[2]{};
  effects::LevModel model{};
  int32_t aLevel[1] = {0};
  levelize::LevelizeInput input{};
  ClassModel() {
    for (std::string& z : aText) apText.push_back(z.data());
    levels.nLevel = 3;
    levels.nWidth = 6;
    levels.aText = apText.data();
    var.levels = &levels;
    aEffect[1].classCount = 1;
    aEffect[1].classArray = aClassList;
    model.classVarCount = 1;
    model.classVars = &var;
    model.glmEffectCount = 2;
    model.glmEffects = aEffect;
    input.pModel = &model;
    input.aClassLevel = aLevel;
  }
};

TEST(LogisticRecord, ClassCovariateWithoutLevel) {
  ClassModel m;
  EXPECT_FALSE(sequential::class_covariate_missing(m.input));
  m.aLevel[0] = -1;
  EXPECT_TRUE(sequential::class_covariate_missing(m.input));
}

// Level texts compare left-justified with the EVENT-style text; neither side is changed, and a
// text longer than 256 bytes is cut there (it then matches nothing here).
TEST(LogisticRecord, LevelOfTextWorksOnCopies) {
  vutest::HostFixture host;
  const auto exitCode = host.in_step([] {
    ClassModel m;
    const std::vector<std::string> aBefore = m.aText;
    struct Case {
      const char* zName;
      std::string zText;
      int32_t want;
    };
    const Case kCases[] = {{"exact", "mid", 1},
                           {"leadingBlanks", "   high", 2},
                           {"trailingBlanks", "low   ", 0},
                           {"prefixOnly", "hi", -1},
                           {"long", std::string(300, ' ') + "mid", -1}};
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.zName);
      std::string zText = c.zText;
      EXPECT_EQ(
          sequential::level_of_text(m.input, 0, zText.data(), static_cast<int32_t>(zText.size())),
          c.want);
      EXPECT_EQ(zText, c.zText);
    }
    EXPECT_EQ(m.aText, aBefore);
  });
  EXPECT_FALSE(exitCode.has_value()) << host.log();
}

// The imputed level goes into the record as its raw value and its formatted text: the text
// copies the smaller of the level width (6) and the record's formatted width, blank-padded to
// the record's; the character raw value likewise within its slot. Known values: a numeric value
// that is not missing, a character value that is not all blank.
TEST(LogisticRecord, StoreLevelIntoRecord) {
  struct Case {
    const char* zName;
    bool bNumeric;
    int32_t fmtWidth;
    std::string wantFmt;
  };
  const Case kCases[] = {{"numericNarrow", true, 4, " mid"},
                         {"numericWide", true, 8, " mid    "},
                         {"characterWide", false, 8, " mid    "}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    ClassModel m;
    levelize::LevelRaw aRaw[3] = {{1.0, nullptr, 0}, {2.0, nullptr, 0}, {3.0, nullptr, 0}};
    std::string zRaw = "MIDDLE";
    aRaw[1].pText = zRaw.data();
    aRaw[1].nLength = 6;
    m.levels.aRaw = aRaw;
    record::RunState rs{};
    int32_t aClassIndex[1] = {0}, aNum[1] = {c.bNumeric ? 0 : -1}, aChar[1] = {c.bNumeric ? -1 : 0};
    int32_t aFmtOffset[2] = {0, c.fmtWidth}, aFmtWidth[1] = {c.fmtWidth};
    int32_t aCharOffset[2] = {0, 4}, aCharLength[1] = {4};
    rs.vars.classIndex = aClassIndex;
    rs.vars.numClassIndex = aNum;
    rs.vars.charClassIndex = aChar;
    rs.rec.classFmtOffsets = aFmtOffset;
    rs.rec.classFmtWidths = aFmtWidth;
    rs.rec.charClassOffsets = aCharOffset;
    rs.rec.charClassLengths = aCharLength;
    rs.rec.layout =
        record::RecordLayout::make(1, 0, c.bNumeric ? 1 : 0, c.fmtWidth, c.bNumeric ? 0 : 4);
    std::vector<double> aRecord(static_cast<size_t>(rs.rec.layout.nLength / 8), 0.0);
    rs.rec.recordBuffer = {reinterpret_cast<char*>(aRecord.data()), aRecord.size() * 8};
    char* pRecord = rs.rec.recordBuffer.data();
    char* pFmt = pRecord + rs.rec.layout.iClassFmt;
    std::fill(pFmt, pFmt + c.fmtWidth, 'x');
    if (c.bNumeric) {
      rs.rec.layout.num_class(pRecord)[0] = numeric::kHostMissing;
    } else {
      std::fill(pRecord + rs.rec.layout.iCharClass, pRecord + rs.rec.layout.iCharClass + 4, ' ');
    }
    EXPECT_FALSE(sequential::class_value_known(rs, 0));
    sequential::store_class_level(rs, m.input, 0, 1);
    EXPECT_TRUE(sequential::class_value_known(rs, 0));
    EXPECT_EQ(std::string(pFmt, static_cast<size_t>(c.fmtWidth)), c.wantFmt);
    if (c.bNumeric) {
      EXPECT_EQ(rs.rec.layout.num_class(pRecord)[0], 2.0);
    } else {
      EXPECT_EQ(std::string(pRecord + rs.rec.layout.iCharClass, 4), "MIDD");
    }
  }
}

}  // namespace
