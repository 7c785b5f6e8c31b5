// Observation record layout, pattern words and the run arrays, on run states whose variable
// counts are set by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "frame/setup.h"
#include "frame/setup_support.h"
#include "frame/test_support_setup.h"
#include "host/services.h"
#include "tests/support/host_fixture.h"

namespace {

struct Layout {
  int32_t nContinuous;
  std::vector<frame::setup::VariableInfo> aClass;  // in CLASS order, after the continuous ones
  bool bFcs;
  std::vector<int32_t> aMethod = {};  // the method code of each variable (none: not set)
};

// Lays out a run state of nContinuous continuous variables followed by the CLASS variables,
// then calls `check` inside the step.
void with_layout(const Layout& layout, const std::function<void(record::RunState&)>& check) {
  vutest::HostFixture host;
  const auto exitCode = host.in_step([&] {
    auto pRs = std::make_unique<record::RunState>();
    record::RunState& rs = *pRs;
    record::set_run_state_defaults(rs);
    rs.runPool = host::xmpoolc(nullptr, 1024, 0x1002);
    const int32_t nClass = static_cast<int32_t>(layout.aClass.size());
    const int32_t n = layout.nContinuous + nClass;
    record::RunVariables& v = rs.vars;
    v.nVarAll = v.nVar = n;
    v.nContinuous = layout.nContinuous;
    v.nClass = nClass;
    v.classVar = record::setup::run_array<int32_t>(rs, n);
    v.charClassIndex = record::setup::run_array_filled<int32_t>(rs, n, -1);
    for (int32_t c = 0; c < nClass; ++c) {
      const int32_t p = layout.nContinuous + c;
      v.classVar[c] = p;
      if (layout.aClass[c].type == record::VarType::kCharacter)
        v.charClassIndex[p] = v.nCharClass++;
      else
        ++v.nNumClass;
    }
    v.contVar = record::setup::run_array<int32_t>(rs, layout.nContinuous);
    for (int32_t k = 0; k < layout.nContinuous; ++k) v.contVar[k] = k;
    if (!layout.aMethod.empty()) {
      rs.methods.methodSpecified = record::setup::run_array<int32_t>(rs, n);
      std::copy(layout.aMethod.begin(), layout.aMethod.end(), rs.methods.methodSpecified.begin());
    }
    rs.methods.useFcs = layout.bFcs ? 1 : 0;
    rs.methods.useMcmc = layout.bFcs ? 0 : 1;
    rs.opt.nImpute = 5;
    rs.out.rowBuffer.nameWidth = 8;
    frame::setup::layout_records(rs, layout.aClass);
    check(rs);
  });
  EXPECT_FALSE(exitCode.has_value()) << host.log();
}

TEST(SetupRecords, ThreeContinuousVariablesUnderMcmc) {
  with_layout({3, {}, false}, [](record::RunState& rs) {
    EXPECT_EQ(rs.rec.nPatternWords, 1);
    EXPECT_EQ(rs.rec.patternBitValues[0], 4);
    EXPECT_EQ(rs.rec.patternBitValues[1], 2);
    EXPECT_EQ(rs.rec.patternBitValues[2], 1);
    // Observation number, one pattern word, FREQ, FREQ x weight, three values.
    EXPECT_EQ(rs.rec.recordLength, 24 + 8 + 24);
    EXPECT_EQ(rs.rec.recordPadding, 0);
    char* pRec = rs.rec.recordBuffer.data();
    EXPECT_EQ(reinterpret_cast<char*>(rs.rec.recPatternWords) - pRec, 8);
    EXPECT_EQ(reinterpret_cast<char*>(rs.rec.recFreq) - pRec, 16);
    EXPECT_EQ(reinterpret_cast<char*>(rs.rec.recFreqWeight) - pRec, 24);
    EXPECT_EQ(reinterpret_cast<char*>(rs.rec.recValues) - pRec, 32);
    EXPECT_EQ(rs.rec.recCharClass, nullptr);
    EXPECT_EQ(rs.rec.packedCount, 6);
    EXPECT_EQ(rs.rec.covBytes, 48);
    EXPECT_EQ(rs.rec.plotIterLength, 2 * (8 + 24));
    EXPECT_EQ(rs.stats.impMeans.size(), 15u);
    EXPECT_EQ(rs.out.rowBuffer.impValues.size(), 6u);
    EXPECT_EQ(rs.stats.eigenWork.size(), 4u);
    EXPECT_EQ(rs.stats.eigenWork.data() + 4, rs.stats.pooledRiv.data());
    EXPECT_EQ(rs.stats.pooledWithin.data() + 3, rs.stats.pooledBetween.data());
    EXPECT_EQ(rs.stats.eigenMatrix.data() + 6, rs.stats.eigenBlockRest.data());
    EXPECT_TRUE(rs.rec.fcsFlagRecord.empty());
  });
}

// Two continuous variables and a character CLASS variable of length 3 without a format, FCS:
// 24 + 8 + 16 = 48 fixed, the formatted value 3, the raw value 3, 54 used, 56 with 2 blanks.
TEST(SetupRecords, CharacterClassVariableUnderFcs) {
  with_layout({2, {{3, "c", "", record::VarType::kCharacter, 3, 0}}, true},
              [](record::RunState& rs) {
                EXPECT_EQ(rs.rec.recordLength, 56);
                EXPECT_EQ(rs.rec.recordPadding, 2);
                char* pRec = rs.rec.recordBuffer.data();
                EXPECT_EQ(rs.rec.recClassFmt - pRec, 48);
                EXPECT_EQ(rs.rec.recCharClass - pRec, 51);
                EXPECT_EQ(rs.rec.classFmtWidths[0], 3);
                EXPECT_EQ(rs.rec.classFmtOffsets[1], 3);
                EXPECT_EQ(rs.rec.charClassLengths[0], 3);
                EXPECT_EQ(rs.rec.charClassOffsets[1], 3);
                EXPECT_EQ(rs.rec.classUnformatted[0], 0);
                EXPECT_EQ(std::string(pRec + 54, 2), "  ");
                EXPECT_EQ(rs.rec.fcsFlagLength, 16);  // 4 x 3 rounded up to 8
              });
}

// Continuous variables imputed by REGPMM (13) and PROPENSITY (11) carry their values as read in
// donor slots between the numeric CLASS values and the formatted ones; REG (12) does not.
TEST(SetupRecords, DonorMethodsGetDonorSlots) {
  constexpr int32_t kPropensity = 11, kReg = 12, kRegpmm = 13;
  with_layout({4,
               {{3, "g", "", record::VarType::kNumeric, 8, 5}},
               true,
               {kRegpmm, kReg, kPropensity, kReg, 0}},
              [](record::RunState& rs) {
                EXPECT_EQ(std::vector<int32_t>(rs.rec.donorSlot.begin(), rs.rec.donorSlot.end()),
                          (std::vector<int32_t>{0, -1, 1, -1}));
                const record::RecordLayout& layout = rs.rec.layout;
                EXPECT_EQ(layout.nDonor, 2);
                // 24 + 8 + 32 values + 8 numeric CLASS = 72, 16 of donor values, 5 formatted.
                EXPECT_EQ(layout.iDonor, 72);
                EXPECT_EQ(layout.iClassFmt, 88);
                EXPECT_EQ(rs.rec.recordLength, 96);
              });
  // Without a donor method, or under MCMC, no slot.
  with_layout({2, {}, true, {kReg, kReg}}, [](record::RunState& rs) {
    EXPECT_EQ(rs.rec.layout.nDonor, 0);
    EXPECT_EQ(rs.rec.donorSlot[0], -1);
  });
  with_layout({2, {}, false, {kRegpmm, kRegpmm}},
              [](record::RunState& rs) { EXPECT_EQ(rs.rec.layout.nDonor, 0); });
}

TEST(SetupRecords, NumericClassVariablesAndFormats) {
  // A numeric CLASS variable without a format is 16 wide; one with a format its format's width.
  with_layout({2,
               {{3, "g", "", record::VarType::kNumeric, 8, 0},
                {4, "h", "", record::VarType::kNumeric, 8, 5}},
               true},
              [](record::RunState& rs) {
                EXPECT_EQ(rs.rec.classFmtWidths[0], 16);
                EXPECT_EQ(rs.rec.classUnformatted[0], 1);
                EXPECT_EQ(rs.rec.classFmtWidths[1], 5);
                EXPECT_EQ(rs.rec.classUnformatted[1], 0);
                // 24 + 8 + 16 values + 16 numeric CLASS + 21 formatted = 85, rounded to 88.
                EXPECT_EQ(rs.rec.recordLength, 88);
                EXPECT_EQ(rs.rec.recordPadding, 3);
                EXPECT_EQ(reinterpret_cast<char*>(rs.rec.recNumClass) - rs.rec.recordBuffer.data(),
                          48);
              });
}

TEST(SetupRecords, PatternWordsHoldFiftyOneVariablesEach) {
  struct Case {
    int32_t n;
    int32_t nWords;
    int32_t lastWidth;
    double firstPlace;  // 2^(W-1), W = min(n, 51)
  };
  const Case kCases[] = {{1, 1, 1, 1},
                         {51, 1, 51, std::ldexp(1, 50)},
                         {52, 2, 1, std::ldexp(1, 50)},
                         {102, 2, 51, std::ldexp(1, 50)},
                         {103, 3, 1, std::ldexp(1, 50)}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.n);
    with_layout({c.n, {}, false}, [&](record::RunState& rs) {
      EXPECT_EQ(rs.rec.nPatternWords, c.nWords);
      EXPECT_EQ(rs.rec.patternWordBytes, 8 * c.nWords);
      for (int32_t w = 0; w + 1 < c.nWords; ++w) EXPECT_EQ(rs.rec.patternWordWidths[w], 51);
      EXPECT_EQ(rs.rec.patternWordWidths[c.nWords - 1], c.lastWidth);
      EXPECT_EQ(rs.rec.patternBitValues[0], c.firstPlace);
      EXPECT_EQ(rs.rec.patternBitValues[std::min(c.n, 51) - 1], 1);
      EXPECT_EQ(rs.rec.recordLength, 24 + 8 * c.nWords + 8 * c.n);
    });
  }
}

}  // namespace
