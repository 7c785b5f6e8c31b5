// The kept crossproducts of the FCS cycles against a fresh sum over the records: after values
// are redrawn and the kept sums moved row by row, every entry and the row count agree with the
// crossproducts summed anew over the fitting rows.

#include "sequential/held_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "numeric/packed.h"
#include "record/observation_record.h"
#include "record/run_state.h"

namespace sequential {
namespace {

const double kNan = std::numeric_limits<double>::quiet_NaN();

// Continuous values per record (x0, x1, x2 unless the records have more) and one flag word per
// value.
struct Fixture {
  record::RecordLayout layout;
  HeldRecords held;

  // Records of values and weight; aFlag[i][v] set when value v of record i is redrawn.
  Fixture(const std::vector<std::vector<double>>& aValues, const std::vector<double>& aWeight,
          const std::vector<std::vector<int32_t>>& aFlag) {
    const auto nValue = static_cast<int32_t>(aValues.front().size());
    layout = record::RecordLayout::make(1, nValue, 0, 0, 0);
    held.nRecord = static_cast<int64_t>(aValues.size());
    held.nLength = layout.nLength;
    held.nFlagLength = nValue;
    held.aStore.assign(static_cast<size_t>(held.nRecord * held.nLength / 8), 0.0);
    held.aFlags.assign(static_cast<size_t>(held.nRecord * held.nFlagLength), 0);
    // The flags as VUPFCS holds them, 4 bytes a value, taken into the held form.
    const int64_t nFileLength = int64_t{4} * nValue;
    std::vector<char> aFile(static_cast<size_t>(held.nRecord * nFileLength));
    for (int64_t i = 0; i < held.nRecord; ++i) {
      char* pRecord = held.record(i);
      for (int v = 0; v < nValue; ++v) layout.values(pRecord)[v] = aValues[i][v];
      layout.weight(pRecord) = aWeight[i];
      std::memcpy(aFile.data() + i * nFileLength, aFlag[i].data(),
                  static_cast<size_t>(nFileLength));
    }
    hold_flags(aFile.data(), held.nRecord, nFileLength, held.aFlags.data());
    held.bActive = true;
  }
  double& value(int64_t i, int v) { return layout.values(held.record(i))[v]; }
};

// The model on the intercept and the values aVar (columns 0, 1, ...; the response last).
DirectDesign main_effects_of(const std::vector<int32_t>& aVar) {
  DirectDesign d;
  d.bDirect = true;
  d.bSingle = true;
  d.bCovers = true;
  d.nColumn = static_cast<int32_t>(aVar.size()) + 1;
  d.aStart = {0};
  d.aSingle = {-1};
  for (int32_t e = 0; e < d.nColumn; ++e) {
    d.aColumn.push_back(e);
    d.aStart.push_back(e);
  }
  d.aFactor = aVar;
  d.aSingle.insert(d.aSingle.end(), aVar.begin(), aVar.end());
  return d;
}

// The model of x2 on the intercept and x0, x1.
DirectDesign main_effects() {
  return main_effects_of({0, 1});
}

// The crossproducts of the model over its fitting rows, summed anew; the count of rows.
int64_t fresh_sum(Fixture& f, const DirectDesign& d, std::vector<double>* pMatrix) {
  pMatrix->assign(10, 0.0);
  int64_t nRows = 0;
  double aRow[4];
  for (int64_t i = 0; i < f.held.nRecord; ++i) {
    const double* aValue = f.layout.values(f.held.record(i));
    if (f.held.flag(i, 2) || !direct_row(d, aValue, aRow)) continue;
    aRow[3] = aValue[2];
    ++nRows;
    numeric::zscp(aRow, 4, pMatrix->data(), f.layout.weight(f.held.record(i)));
  }
  return nRows;
}

// One model call redraws value v of the listed records (record, new value).
struct Redraw {
  int v;
  std::vector<std::pair<int64_t, double>> aRecord;
};

TEST(KeptProducts, MovesAgreeWithAFreshSum) {
  struct Case {
    const char* zName;
    std::vector<Redraw> aRedraw;
  };
  const std::vector<Case> aCase = {
      {"a fitting row's covariate", {{0, {{0, 4.5}}}}},
      {"several rows in one call", {{0, {{0, 4.5}, {1, -2.25}, {6, 0.125}}}}},
      {"both covariates of one row, one call after the other", {{0, {{1, -2.25}}}, {1, {{1, 7}}}}},
      {"a row the model does not fit (its response is redrawn)", {{0, {{2, 9.0}}}}},
      {"a row of weight 0", {{1, {{3, 100.0}}}}},
      {"a row left missing before joins the fit", {{1, {{4, 0.5}, {0, -1.0}}}}},
      {"a row still missing a factor stays out", {{0, {{5, 3.0}, {6, 2.0}}}}},
      {"many moves of the same rows",
       {{0, {{0, 1e3}}}, {0, {{0, -1e3}}}, {0, {{0, 1.5}, {6, 8.0}}}, {1, {{1, 2.0}}}}},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.zName);
    Fixture f({{1.0, 2.0, 3.0},
               {-1.5, 0.25, 2.0},
               {2.0, 2.0, kNan},
               {0.5, 1.5, 1.0},
               {3.0, kNan, 0.75},
               {kNan, kNan, 1.25},
               {4.0, -3.0, -2.0}},
              {1.0, 2.0, 1.0, 0.0, 1.5, 1.0, 0.5},
              {{0, 0, 0}, {1, 1, 0}, {0, 0, 1}, {0, 1, 0}, {0, 1, 0}, {1, 1, 0}, {0, 0, 0}});
    const DirectDesign d = main_effects();
    std::vector<double> aMatrix;
    const int64_t nRows = fresh_sum(f, d, &aMatrix);
    keep_products(f.held, 2, d, 2, aMatrix.data(), nRows);
    for (const Redraw& r : c.aRedraw) {
      begin_kept_moves(f.held, r.v, r.v, 3);
      for (const auto& [iRec, now] : r.aRecord) {
        const double old = f.value(iRec, r.v);
        f.value(iRec, r.v) = now;
        update_kept_products(f.held, f.layout, iRec, old);
      }
      end_kept_moves(f.held);
    }
    std::vector<double> aWant;
    const int64_t nWant = fresh_sum(f, d, &aWant);
    const KeptProducts* pKept = kept_products(f.held, 2);
    ASSERT_NE(pKept, nullptr);
    EXPECT_EQ(pKept->nRows, nWant);
    for (size_t k = 0; k < aWant.size(); ++k) {
      // Moves through values of 1e3 leave roundings of their squares (about 1e-10).
      EXPECT_NEAR(pKept->aMatrix[k], aWant[k], 1e-9 * (1 + std::fabs(aWant[k]))) << "entry " << k;
    }
  }
}

TEST(KeptProducts, ManyRowsOfManyValuesMoveAsAFreshSum) {
  // 20 values (their moves span two column blocks) and 300 records of which most are redrawn in
  // one call (the moves are added in blocks): three models, of x17, x18 and x19 on all the
  // values before x17, each with its own redrawn records; some weights 0.
  constexpr int kValues = 20;
  constexpr int kRecords = 300;
  std::mt19937_64 gen(17);
  std::normal_distribution<double> normal;
  std::vector<std::vector<double>> aValues(kRecords, std::vector<double>(kValues));
  std::vector<std::vector<int32_t>> aFlag(kRecords, std::vector<int32_t>(kValues, 0));
  std::vector<double> aWeight(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    for (double& x : aValues[i]) x = normal(gen);
    for (int v = 17; v < kValues; ++v) aFlag[i][v] = (i * v) % 5 == 0 ? 1 : 0;
    aFlag[i][0] = i % 7 != 0 ? 1 : 0;
    aWeight[i] = i % 11 == 0 ? 0.0 : 0.5 + (i % 3);
  }
  Fixture f(aValues, aWeight, aFlag);
  std::vector<int32_t> aVar(17);
  std::iota(aVar.begin(), aVar.end(), 0);
  const DirectDesign d = main_effects_of(aVar);
  const int32_t nParm = d.nColumn + 1;
  // The crossproducts of the model of value r summed anew.
  auto fresh = [&](int32_t r, std::vector<double>* pMatrix) {
    pMatrix->assign(static_cast<size_t>(nParm * (nParm + 1) / 2), 0.0);
    std::vector<double> aRow(static_cast<size_t>(nParm));
    for (int64_t i = 0; i < f.held.nRecord; ++i) {
      const double* aValue = f.layout.values(f.held.record(i));
      if (f.held.flag(i, r) || !direct_row(d, aValue, aRow.data())) continue;
      aRow.back() = aValue[r];
      numeric::zscp(aRow.data(), nParm, pMatrix->data(), f.layout.weight(f.held.record(i)));
    }
  };
  std::vector<double> aMatrix;
  for (int32_t r = 17; r < kValues; ++r) {
    fresh(r, &aMatrix);
    keep_products(f.held, r, d, r, aMatrix.data(), kRecords);
  }
  begin_kept_moves(f.held, 0, 0, kValues);
  for (int64_t i = 0; i < kRecords; ++i) {
    if (!f.held.flag(i, 0)) continue;
    const double old = f.value(i, 0);
    f.value(i, 0) = normal(gen);
    update_kept_products(f.held, f.layout, i, old);
  }
  end_kept_moves(f.held);
  for (int32_t r = 17; r < kValues; ++r) {
    SCOPED_TRACE(testing::Message() << "model of x" << r);
    std::vector<double> aWant;
    fresh(r, &aWant);
    const KeptProducts* pKept = kept_products(f.held, r);
    ASSERT_NE(pKept, nullptr);
    for (size_t k = 0; k < aWant.size(); ++k) {
      EXPECT_NEAR(pKept->aMatrix[k], aWant[k], 1e-12 * (1 + std::fabs(aWant[k]))) << "entry " << k;
    }
  }
}

TEST(KeptProducts, ForgottenOrUnkeptModelsSumAnew) {
  Fixture f({{1.0, 2.0, 3.0}}, {1.0}, {{0, 0, 0}});
  std::vector<double> aMatrix(10, 1.0);
  EXPECT_EQ(kept_products(f.held, 2), nullptr);
  keep_products(f.held, 2, main_effects(), 2, aMatrix.data(), 1);
  EXPECT_NE(kept_products(f.held, 2), nullptr);
  forget_kept_products(f.held);
  EXPECT_EQ(kept_products(f.held, 2), nullptr);
  // A design with a product of two variables is not kept.
  DirectDesign product = main_effects();
  product.bSingle = false;
  keep_products(f.held, 2, product, 2, aMatrix.data(), 1);
  EXPECT_EQ(kept_products(f.held, 2), nullptr);
}

TEST(KeptProducts, ManyMovesSumAnew) {
  Fixture f({{1.0, 2.0, 3.0}, {2.0, 1.0, 0.5}}, {1.0, 1.0}, {{1, 0, 0}, {0, 0, 0}});
  std::vector<double> aMatrix;
  const DirectDesign d = main_effects();
  // The sum first: the matrix's address is taken once it is filled.
  const int64_t nRows = fresh_sum(f, d, &aMatrix);
  keep_products(f.held, 2, d, 2, aMatrix.data(), nRows);
  int moves = 0;
  while (kept_products(f.held, 2) != nullptr && moves < 1000) {
    const double old = f.value(0, 0);
    f.value(0, 0) = old + 1;
    begin_kept_moves(f.held, 0, 0, 3);
    update_kept_products(f.held, f.layout, 0, old);
    end_kept_moves(f.held);
    ++moves;
  }
  // Bounded: the rows moved stay within a fixed multiple of the fitting rows.
  EXPECT_GT(moves, 2);
  EXPECT_LT(moves, 1000);
}

// The shared crossproducts of the intercept and every value, summed anew over all records.
std::vector<double> fresh_shared_sum(Fixture& f) {
  const auto P = static_cast<int32_t>(f.layout.nValue + 1);
  std::vector<double> aMatrix(static_cast<size_t>(P * (P + 1) / 2), 0.0);
  std::vector<double> aRow(static_cast<size_t>(P));
  for (int64_t i = 0; i < f.held.nRecord; ++i) {
    const double* aValue = f.layout.values(f.held.record(i));
    aRow[0] = 1.0;
    std::copy_n(aValue, P - 1, aRow.begin() + 1);
    numeric::zscp(aRow.data(), P, aMatrix.data(), f.layout.weight(f.held.record(i)));
  }
  return aMatrix;
}

TEST(SharedProducts, MovesAgreeWithAFreshSum) {
  // A new value that is not finite lets the sums go, and they are summed anew at the next read.
  struct Case {
    const char* zName;
    std::vector<Redraw> aRedraw;
    bool bKeptAfter;  // the sums kept (not summed anew) when next read
  };
  const double kInf = std::numeric_limits<double>::infinity();
  const std::vector<Case> aCase = {
      {"one record's value", {{0, {{0, 4.5}}}}, true},
      {"several records of different weights", {{1, {{0, 4.5}, {1, -2.25}, {3, 0.125}}}}, true},
      {"a record of weight 0", {{2, {{2, 100.0}}}}, true},
      {"two values of one record, one call after the other",
       {{0, {{1, -2.25}}}, {2, {{1, 7}}}},
       true},
      {"the last value", {{2, {{0, 1e3}, {4, -1e3}}}, {2, {{0, 1.5}}}}, true},
      {"a value drawn infinite", {{1, {{2, kInf}}}}, false},
      {"a value drawn missing", {{0, {{3, kNan}}}}, false},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.zName);
    Fixture f(
        {{1.0, 2.0, 3.0}, {-1.5, 0.25, 2.0}, {2.0, 2.0, 0.5}, {0.5, 1.5, 1.0}, {4.0, -3.0, -2.0}},
        {1.0, 2.0, 0.0, 1.5, 0.5}, std::vector<std::vector<int32_t>>(5, {0, 0, 0}));
    const SharedProducts* pShared = shared_products(f.held, f.layout);
    ASSERT_NE(pShared, nullptr);
    EXPECT_EQ(pShared->aMatrix, fresh_shared_sum(f));
    for (const Redraw& r : c.aRedraw) {
      begin_kept_moves(f.held, r.v, r.v, 3);
      for (const auto& [iRec, now] : r.aRecord) {
        const double old = f.value(iRec, r.v);
        f.value(iRec, r.v) = now;
        update_kept_products(f.held, f.layout, iRec, old);
      }
      end_kept_moves(f.held);
    }
    EXPECT_EQ(f.held.shared.bValid, c.bKeptAfter);
    pShared = shared_products(f.held, f.layout);
    bool bFinite = true;
    for (int64_t i = 0; i < f.held.nRecord; ++i) {
      for (int v = 0; v < 3; ++v) bFinite = bFinite && std::isfinite(f.value(i, v));
    }
    if (!bFinite) {
      // Not summed while a value is not finite, and not again in this hold.
      EXPECT_EQ(pShared, nullptr);
      f.value(c.aRedraw.front().aRecord.front().first, c.aRedraw.front().v) = 1.0;
      EXPECT_EQ(shared_products(f.held, f.layout), nullptr);
      continue;
    }
    ASSERT_NE(pShared, nullptr);
    const std::vector<double> aWant = fresh_shared_sum(f);
    for (size_t k = 0; k < aWant.size(); ++k) {
      // Moves through values of 1e3 leave roundings of their squares (about 1e-10).
      EXPECT_NEAR(pShared->aMatrix[k], aWant[k], 1e-9 * (1 + std::fabs(aWant[k]))) << "entry " << k;
    }
  }
}

TEST(SharedProducts, RefusedOrForgottenOrMovedTooOftenSumAnew) {
  // A value missing: refused for the hold (the moves do not follow it).
  Fixture missing({{1.0, 2.0}, {kNan, 1.0}}, {1.0, 1.0}, {{0, 0}, {0, 0}});
  EXPECT_EQ(shared_products(missing.held, missing.layout), nullptr);
  EXPECT_FALSE(missing.held.shared.bValid);
  // Forgotten (a value changed unseen): summed anew over the records as they are.
  Fixture f({{1.0, 2.0}, {2.0, 1.0}}, {1.0, 1.0}, {{0, 0}, {0, 0}});
  ASSERT_NE(shared_products(f.held, f.layout), nullptr);
  f.value(0, 0) = 5.0;
  forget_kept_products(f.held);
  EXPECT_FALSE(f.held.shared.bValid);
  const SharedProducts* pShared = shared_products(f.held, f.layout);
  ASSERT_NE(pShared, nullptr);
  EXPECT_EQ(pShared->aMatrix, fresh_shared_sum(f));
  // Moved by more than 64 times the records: summed anew, so the rounding of the moves is bounded.
  int moves = 0;
  while (f.held.shared.nUpdates <= int64_t{2} * 64 && moves < 1000) {
    const double old = f.value(1, 1);
    f.value(1, 1) = old + 0.1;
    begin_kept_moves(f.held, 1, 1, 2);
    update_kept_products(f.held, f.layout, 1, old);
    end_kept_moves(f.held);
    ++moves;
  }
  EXPECT_EQ(moves, 2 * 64 + 1);
  pShared = shared_products(f.held, f.layout);
  ASSERT_NE(pShared, nullptr);
  EXPECT_EQ(pShared->nUpdates, 0);
  EXPECT_EQ(pShared->aMatrix, fresh_shared_sum(f));
}

TEST(HeldRecords, FlagsHeldAByteEachKeepEveryValue) {
  // VUPFCS records of three positions and their padding to 8 bytes (16 bytes a record), each flag
  // a 4-byte integer set where it is not 0, whichever of its bytes is: the held form is a byte a
  // position (the padding's among them), 1 where the file's flag is set, record after record.
  struct Case {
    const char* zName;
    int32_t value;
    bool bSet;
  };
  const Case kCases[] = {{"zero", 0, false},
                         {"one", 1, true},
                         {"minus one", -1, true},
                         {"second byte", 256, true},
                         {"third byte", 1 << 16, true},
                         {"fourth byte", 1 << 24, true},
                         {"sign bit", INT32_MIN, true},
                         {"two", 2, true}};
  constexpr int64_t kFileLength = 16, kPositions = kFileLength / 4;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    // Record 0 holds the value at position 1, record 1 at positions 0 and 2.
    std::vector<int32_t> aFile = {0, c.value, 0, 0, c.value, 0, c.value, 0};
    std::vector<char> aHeld(2 * kPositions, 7);
    hold_flags(reinterpret_cast<const char*>(aFile.data()), 2, kFileLength, aHeld.data());
    const std::vector<char> aWant = {0, c.bSet, 0, 0, c.bSet, 0, c.bSet, 0};
    EXPECT_EQ(aHeld, aWant);
    for (int64_t i = 0; i < 2; ++i) {
      for (int32_t p = 0; p < kPositions; ++p) {
        EXPECT_EQ(HeldRecords::flag_of(aHeld.data() + i * kPositions, p),
                  record::FcsFlagRecord::flag(
                      reinterpret_cast<const char*>(aFile.data()) + i * kFileLength, p));
      }
    }
  }
}

TEST(HeldRecords, ListsTheRecordsEachPositionRedraws) {
  // Five records of three values; each position's list is its own flags' records, ascending,
  // whichever position was listed first, and the same list when asked again.
  const std::vector<std::vector<double>> aValues(5, {1, 2, 3});
  const std::vector<double> aWeight(5, 1);
  const std::vector<std::vector<int32_t>> aFlag = {
      {0, 1, 0}, {1, 1, 0}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  Fixture f(aValues, aWeight, aFlag);
  struct Case {
    int32_t p;
    std::vector<int64_t> aWant;
  };
  const Case kCases[] = {{1, {0, 1, 4}}, {0, {1, 3}}, {2, {}}, {1, {0, 1, 4}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "position " << c.p);
    EXPECT_EQ(fcs_records_to_draw(f.held, c.p), c.aWant);
  }
}

// An FCS worker puts its held records in observation order where they lie for OUT=: each record
// lands at its observation number with all its bytes, whatever cycles the order makes (none,
// pairs, one through every record, cycles of several lengths beside fixed points, a shuffle of
// 1,000), and the order read after it is the identity. Numbers that do not order the records
// (one taken twice, one past the count, one not whole) are refused and leave no order.
TEST(HeldRecords, PutInObservationOrderMovesEachRecordToItsNumber) {
  std::vector<int64_t> aShuffled(1000);
  std::iota(aShuffled.begin(), aShuffled.end(), 0);
  std::shuffle(aShuffled.begin(), aShuffled.end(), std::mt19937(5));
  struct Case {
    const char* zName;
    std::vector<int64_t> aNumber;  // per held record, its observation number
  };
  const Case kCases[] = {
      {"in order", {0, 1, 2, 3}},
      {"pairs", {1, 0, 3, 2, 5, 4}},
      {"one cycle", {1, 2, 3, 4, 5, 6, 0}},
      {"cycles and fixed points", {2, 0, 1, 3, 6, 7, 8, 9, 4, 5, 10}},
      {"a shuffle", aShuffled},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    const auto n = static_cast<int64_t>(c.aNumber.size());
    Fixture f(std::vector<std::vector<double>>(static_cast<size_t>(n), {0, 0, 0}),
              std::vector<double>(static_cast<size_t>(n), 1),
              std::vector<std::vector<int32_t>>(static_cast<size_t>(n), {0, 0, 0}));
    // Record i holds its number and values made from it, so that its bytes tell it apart.
    for (int64_t i = 0; i < n; ++i) {
      const double number = static_cast<double>(c.aNumber[static_cast<size_t>(i)]);
      record::RecordLayout::head(f.held.record(i))->observationNumber = number;
      for (int v = 0; v < 3; ++v) f.value(i, v) = number * 10 + v;
      f.layout.weight(f.held.record(i)) = number / 4;
    }
    std::vector<std::vector<char>> aWant(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      const char* pRecord = f.held.record(i);
      aWant[static_cast<size_t>(c.aNumber[static_cast<size_t>(i)])].assign(
          pRecord, pRecord + f.held.nLength);
    }
    record::RunState rs{};
    rs.stats.keptCount = n;
    ASSERT_TRUE(order_by_observation(rs, f.held));
    put_in_observation_order(f.held);
    for (int64_t i = 0; i < n; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(std::vector<char>(f.held.record(i), f.held.record(i) + f.held.nLength),
                aWant[static_cast<size_t>(i)]);
      EXPECT_EQ(f.held.aByObservation[static_cast<size_t>(i)], i);
    }
  }
  for (const std::vector<double>& aNumber :
       std::vector<std::vector<double>>{{0, 1, 1, 2}, {0, 1, 4, 2}, {0, 1.5, 2, 3}}) {
    Fixture f(std::vector<std::vector<double>>(aNumber.size(), {0, 0, 0}),
              std::vector<double>(aNumber.size(), 1),
              std::vector<std::vector<int32_t>>(aNumber.size(), {0, 0, 0}));
    for (size_t i = 0; i < aNumber.size(); ++i) {
      record::RecordLayout::head(f.held.record(static_cast<int64_t>(i)))->observationNumber =
          aNumber[i];
    }
    record::RunState rs{};
    rs.stats.keptCount = static_cast<int64_t>(aNumber.size());
    EXPECT_FALSE(order_by_observation(rs, f.held));
    EXPECT_TRUE(f.held.aByObservation.empty());
  }
}

}  // namespace
}  // namespace sequential
