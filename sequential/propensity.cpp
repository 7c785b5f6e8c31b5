// PROPENSITY imputation of one continuous variable under MONOTONE (`vuppabb`): a logistic fit of
// the variable's missingness on its model's design rows, the records grouped by their fitted
// score, and inside each group an approximate Bayesian bootstrap of the observed values (a donor
// pool drawn with replacement, each recipient drawing its donor from the pool). The work streams
// through the rotation's scratch files with three host sorts; only one group's pool is in memory.

#include "sequential/propensity.h"
#include "host/message_names.h"
#include "host/values.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "host/memory_account.h"
#include "host/services.h"
#include "levelize/levelize.h"
#include "numeric/random.h"
#include "numeric/utilities.h"
#include "record/bridge.h"
#include "record/grammar_names.h"
#include "record/host_bridge.h"
#include "sequential/details.h"
#include "sequential/held_records.h"
#include "sequential/logistic.h"
#include "sequential/logistic_fit.h"
#include "sequential/models.h"
#include "sequential/sequential.h"

namespace sequential {

namespace {

constexpr double kLargest = std::numeric_limits<double>::max();

// Sorts the n rows of hIn (nLength bytes each) into hOut by the double at byte offset `offset`,
// ascending. False after a failure (the status's text in the log, return code 112).
bool sort_rows(record::RunState& rs, host::Handle hIn, host::Handle hOut, int64_t n,
               int64_t nLength, void* pBuffer, int64_t offset) {
  host::xcpoint(hIn, host::kUtilityRewind);
  host::xcpoint(hOut, host::kUtilityTruncate);
  const host::SortKey aKey[1] = {{offset, 8, host::kSortKeyDouble, host::kSortAscending, 0}};
  const int status = record::sort_utility_member(hIn, hOut, nLength, pBuffer, n, aKey);
  if (status == 0) return true;
  host::xprrlog(0, status);
  record::raise_return_code(rs, host::ReturnCode::kGroupAbandoned);
  return false;
}

// The sizes of the groups the C rows with a complete design fall into, in score order; false
// (the message given) when there are fewer than two rows a group.
bool group_sizes(record::RunState& rs, int32_t p, int64_t C, std::vector<int64_t>& aSize) {
  const int32_t G = rs.methods.nGroups[static_cast<size_t>(p)];
  if (G < 1 || C / G < 2) {
    record::log_message(msg::impute::kSet, msg::impute::kVariableCannotImputedPropensityTooFew,
                        {position_name(rs, p), host::MsgArg::integer(C), host::MsgArg::integer(G),
                         host::MsgArg::text(record::group_scope(rs))});
    return false;
  }
  aSize = propensity_group_sizes(C, G);
  return true;
}

// Points the fit's row fields at `row`, a propensity row of K design columns and its tail.
void point_fit_at(record::RunFit& fit, double* row, int32_t K) {
  double* const aTail = row + K;
  fit.pRowBuffer = reinterpret_cast<char*>(row);
  fit.rowLength = 8 * (int64_t{K} + kPropExtra);
  fit.pDesign = row;
  fit.pValue = aTail + kPropValue;
  fit.pResponse = aTail + kPropIndicator;
  fit.pWeight = aTail + kPropWeight;
  fit.pObsNumber = aTail + kPropObsNumber;
  fit.pScore = aTail + kPropScore;
  fit.pDonorKey = aTail + kPropDonorKey;
}

// The fit of the indicator (level 0 missing, level 1 observed) over the n rows (a utility member
// or rows in memory), whose linear predictor is the logit of the probability of being missing:
// its estimates in `aEstimate` (K + 1) and in the parameter store of the imputation (and of the
// first imputation's slot 0). 0, or 1 when the fit failed.
template <typename Rows>
int fit_indicator(record::RunState& rs, int32_t p, int32_t K, int64_t n, Rows& rows,
                  std::vector<double>& aEstimate) {
  record::RunFit& fit = rs.fit;
  rs.methods.nLevels[static_cast<size_t>(p)] = 2;
  const int32_t nParm = K + 1;
  aEstimate.assign(static_cast<size_t>(nParm), 0.0);
  fit.aEstimate = aEstimate.data();
  fit.aCovariance = nullptr;
  const int fitResult = vuplreg(rs, K, p, n, rows);
  fit.aEstimate = nullptr;
  if (fitResult != 0) return 1;
  const int32_t m = std::max(rs.nImputationsDone, 0);
  const ParameterStore store = parameter_store(rs, p);
  const int32_t nStore = *store.pnParms;
  if (*store.ppVectors != nullptr && nStore > 0) {
    const int32_t nCopy = std::min(nStore, nParm);
    if (m <= record::first_imputation(rs))
      std::copy_n(aEstimate.begin(), nCopy, parameter_vector(store, 0, nStore));
    std::copy_n(aEstimate.begin(), nCopy, parameter_vector(store, m, nStore));
  }
  return 0;
}

}  // namespace

std::vector<int64_t> propensity_group_sizes(int64_t C, int32_t G) {
  std::vector<int64_t> aSize(static_cast<size_t>(std::max(G, 0)));
  for (int32_t g = 0; g < G; ++g) aSize[static_cast<size_t>(g)] = C / G + (g < C % G ? 1 : 0);
  return aSize;
}

int propensity_from_rows(record::RunState& rs, int32_t p, int32_t K, int64_t n, host::Handle hRows,
                         host::Handle hScratch) {
  const int64_t nWidth = K + kPropExtra;
  const int64_t nLength = 8 * nWidth;
  std::vector<double> aRow(static_cast<size_t>(nWidth));
  double* row = aRow.data();
  double* const aTail = row + K;
  point_fit_at(rs.fit, row, K);
  auto read = [&](host::Handle h) {
    return host::xcread(h, row, static_cast<int>(nLength)) == host::kUtilityOk;
  };
  auto write = [&](host::Handle h) { host::xcwrite(h, row, static_cast<int>(nLength)); };

  // 2. The fit of the indicator (level 0 missing, level 1 observed): the linear predictor is the
  // logit of the probability of being missing.
  std::vector<double> aEstimate;
  if (fit_indicator(rs, p, K, n, hRows, aEstimate) != 0) return 1;

  // 3. Scores. A row without a complete design (whether its value is observed or not) takes the
  // largest score and stays out of the groups.
  host::xcpoint(hRows, host::kUtilityRewind);
  host::xcpoint(hScratch, host::kUtilityTruncate);
  int64_t C = 0;
  for (int64_t i = 0; i < n && read(hRows); ++i) {
    if (aTail[kPropIndicator] == -2.0 || numeric::skMissArray(row, K) != 0) {
      aTail[kPropScore] = kLargest;
    } else {
      double s = 0.0;
      for (int32_t c = 0; c < K; ++c) s += row[c] * aEstimate[static_cast<size_t>(c)];
      aTail[kPropScore] = s;
      ++C;
    }
    write(hScratch);
  }

  // 4. Sort 1 by score, then 5. the groups.
  if (!sort_rows(rs, hScratch, hRows, n, nLength, row, 8 * (int64_t{K} + kPropScore))) return 1;
  std::vector<int64_t> aSize;
  if (!group_sizes(rs, p, C, aSize)) return record::abandon_group(rs);
  const auto G = static_cast<int32_t>(aSize.size());

  // 6. Donor keys: the group's first row position plus the donor's rank in the group.
  std::vector<int64_t> aDonors(static_cast<size_t>(G), 0);
  host::xcpoint(hRows, host::kUtilityRewind);
  host::xcpoint(hScratch, host::kUtilityTruncate);
  {
    int64_t iRow = 0;
    for (int32_t g = 0; g < G; ++g) {
      const int64_t first = iRow;
      for (int64_t r = 0; r < aSize[static_cast<size_t>(g)] && read(hRows); ++r, ++iRow) {
        if (aTail[kPropIndicator] > 0.5) {
          aTail[kPropDonorKey] = static_cast<double>(first + aDonors[static_cast<size_t>(g)]++);
        }
        write(hScratch);
      }
    }
    for (; iRow < n && read(hRows); ++iRow) {
      aTail[kPropDonorKey] = kLargest;
      write(hScratch);
    }
  }
  for (int32_t g = 0; g < G; ++g) {
    if (aDonors[static_cast<size_t>(g)] == 0) {
      return record::abandon_group(
          rs, msg::impute::kVariableCannotImputedPropensityGroupNoObserved,
          {position_name(rs, p), host::MsgArg::integer(g + 1), host::MsgArg::integer(G),
           host::MsgArg::text(record::group_scope(rs))});
    }
  }

  // 7. Approximate Bayesian bootstrap: per group a pool of n_d donors drawn with replacement,
  // then per recipient one pick from the pool; the recipient's key lies just after its donor's.
  host::xcpoint(hScratch, host::kUtilityRewind);
  host::xcpoint(hRows, host::kUtilityTruncate);
  {
    std::vector<int64_t> aPool(static_cast<size_t>(*std::max_element(aSize.begin(), aSize.end())));
    auto pick = [&](int64_t nDonor) {
      const auto i = static_cast<int64_t>(numeric::zranuni(&rs.opt.seedState) * nDonor);
      return std::min(i, nDonor - 1);
    };
    int64_t iRow = 0;
    for (int32_t g = 0; g < G; ++g) {
      const int64_t nDonor = aDonors[static_cast<size_t>(g)];
      for (int64_t d = 0; d < nDonor; ++d) aPool[static_cast<size_t>(d)] = iRow + pick(nDonor);
      for (int64_t r = 0; r < aSize[static_cast<size_t>(g)] && read(hScratch); ++r) {
        if (aTail[kPropIndicator] == 0.0) {
          aTail[kPropDonorKey] =
              static_cast<double>(aPool[static_cast<size_t>(pick(nDonor))]) + 0.5;
        }
        write(hRows);
      }
      iRow += aSize[static_cast<size_t>(g)];
    }
    for (; iRow < n && read(hScratch); ++iRow) write(hRows);
  }

  // 8. Sort 2 by donor key: each donor is followed by the recipients that drew it. 9. Transfer.
  if (!sort_rows(rs, hRows, hScratch, n, nLength, row, 8 * (int64_t{K} + kPropDonorKey))) return 1;
  host::xcpoint(hScratch, host::kUtilityRewind);
  host::xcpoint(hRows, host::kUtilityTruncate);
  double donorValue = numeric::kHostMissing;
  double donorAsRead = numeric::kHostMissing;
  for (int64_t i = 0; i < n && read(hScratch); ++i) {
    if (i < C) {
      if (aTail[kPropIndicator] > 0.5) {
        donorValue = aTail[kPropValue];
        donorAsRead = aTail[kPropAsRead];
      } else {
        aTail[kPropValue] = donorValue;
        aTail[kPropAsRead] = donorAsRead;
      }
    }
    write(hRows);
  }

  // 10. Sort 3 by observation number: input order again.
  return sort_rows(rs, hRows, hScratch, n, nLength, row, 8 * (int64_t{K} + kPropObsNumber)) ? 0 : 1;
}

namespace {

// The order of the host sort's keys (a stable sort, ascending): every missing value first, by
// its code (the negated signed byte 5), then numbers, -0 equal to +0.
bool key_before(double a, double b) {
  const bool bMissingA = std::isnan(a);
  const bool bMissingB = std::isnan(b);
  if (bMissingA || bMissingB) {
    if (!bMissingA) return false;
    if (!bMissingB) return true;
    auto code = [](double x) {
      unsigned char aByte[8];
      std::memcpy(aByte, &x, 8);
      return -static_cast<int>(static_cast<signed char>(aByte[5]));
    };
    return code(a) < code(b);
  }
  return a < b;
}

// Steps 2 to 10 of propensity_from_rows on the n rows of aRows (K + 7 doubles each, in
// observation order) in memory: the same fit, scores, groups, draws and transfers, the three
// sorts made as stable orders of the rows' indexes. On return 0 every recipient's row holds its
// donor's value. Returns 1 after the fitter's failure or the abandonment of the group, as
// propensity_from_rows.
int propensity_in_memory(record::RunState& rs, int32_t p, int32_t K, int64_t n,
                         FitRowVector& aRows) {
  const int64_t nWidth = K + kPropExtra;
  std::vector<double> aView(static_cast<size_t>(nWidth));
  double* view = aView.data();
  point_fit_at(rs.fit, view, K);
  auto tail = [&](int64_t i) { return aRows.data() + i * nWidth + K; };

  // 2. The fit of the indicator.
  std::vector<double> aEstimate;
  if (fit_indicator(rs, p, K, n, aRows, aEstimate) != 0) return 1;

  // 3. Scores.
  int64_t C = 0;
  for (int64_t i = 0; i < n; ++i) {
    const double* row = aRows.data() + i * nWidth;
    double* aTail = tail(i);
    if (aTail[kPropIndicator] == -2.0 || numeric::skMissArray(row, K) != 0) {
      aTail[kPropScore] = kLargest;
    } else {
      double s = 0.0;
      for (int32_t c = 0; c < K; ++c) s += row[c] * aEstimate[static_cast<size_t>(c)];
      aTail[kPropScore] = s;
      ++C;
    }
  }

  // 4. Sort 1 by score, then 5. the groups.
  std::vector<int64_t> aOrder(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) aOrder[static_cast<size_t>(i)] = i;
  auto sort_by = [&](int32_t iField) {
    std::stable_sort(aOrder.begin(), aOrder.end(), [&](int64_t a, int64_t b) {
      return key_before(tail(a)[iField], tail(b)[iField]);
    });
  };
  sort_by(kPropScore);
  std::vector<int64_t> aSize;
  if (!group_sizes(rs, p, C, aSize)) return record::abandon_group(rs);
  const auto G = static_cast<int32_t>(aSize.size());

  // 6. Donor keys.
  std::vector<int64_t> aDonors(static_cast<size_t>(G), 0);
  int64_t iRow = 0;
  for (int32_t g = 0; g < G; ++g) {
    const int64_t first = iRow;
    for (int64_t r = 0; r < aSize[static_cast<size_t>(g)] && iRow < n; ++r, ++iRow) {
      double* aTail = tail(aOrder[static_cast<size_t>(iRow)]);
      if (aTail[kPropIndicator] > 0.5) {
        aTail[kPropDonorKey] = static_cast<double>(first + aDonors[static_cast<size_t>(g)]++);
      }
    }
  }
  for (; iRow < n; ++iRow) tail(aOrder[static_cast<size_t>(iRow)])[kPropDonorKey] = kLargest;
  for (int32_t g = 0; g < G; ++g) {
    if (aDonors[static_cast<size_t>(g)] == 0) {
      return record::abandon_group(
          rs, msg::impute::kVariableCannotImputedPropensityGroupNoObserved,
          {position_name(rs, p), host::MsgArg::integer(g + 1), host::MsgArg::integer(G),
           host::MsgArg::text(record::group_scope(rs))});
    }
  }

  // 7. Approximate Bayesian bootstrap.
  {
    std::vector<int64_t> aPool(static_cast<size_t>(*std::max_element(aSize.begin(), aSize.end())));
    auto pick = [&](int64_t nDonor) {
      const auto i = static_cast<int64_t>(numeric::zranuni(&rs.opt.seedState) * nDonor);
      return std::min(i, nDonor - 1);
    };
    iRow = 0;
    for (int32_t g = 0; g < G; ++g) {
      const int64_t nDonor = aDonors[static_cast<size_t>(g)];
      for (int64_t d = 0; d < nDonor; ++d) aPool[static_cast<size_t>(d)] = iRow + pick(nDonor);
      for (int64_t r = 0; r < aSize[static_cast<size_t>(g)] && iRow + r < n; ++r) {
        double* aTail = tail(aOrder[static_cast<size_t>(iRow + r)]);
        if (aTail[kPropIndicator] == 0.0) {
          aTail[kPropDonorKey] =
              static_cast<double>(aPool[static_cast<size_t>(pick(nDonor))]) + 0.5;
        }
      }
      iRow += aSize[static_cast<size_t>(g)];
    }
  }

  // 8. Sort 2 by donor key (of the rows in the order of sort 1). 9. Transfer.
  sort_by(kPropDonorKey);
  double donorValue = numeric::kHostMissing;
  double donorAsRead = numeric::kHostMissing;
  for (int64_t i = 0; i < std::min(n, C); ++i) {
    double* aTail = tail(aOrder[static_cast<size_t>(i)]);
    if (aTail[kPropIndicator] > 0.5) {
      donorValue = aTail[kPropValue];
      donorAsRead = aTail[kPropAsRead];
    } else {
      aTail[kPropValue] = donorValue;
      aTail[kPropAsRead] = donorAsRead;
    }
  }
  // 10. The rows stay in observation order.
  return 0;
}

// Step 1 of vuppabb: the row of the current record into aRow (K + 7 doubles), its observation
// number iObs.
void propensity_row(record::RunState& rs, int32_t p, int32_t K, int64_t iObs, double* row) {
  double* const aTail = row + K;
  const DesignRead r = read_design(rs, p, row, true);
  if (!r.bUsable) row[0] = numeric::kHostMissing;
  std::fill(aTail, aTail + kPropExtra, 0.0);
  aTail[kPropValue] = r.y;
  aTail[kPropIndicator] = host::is_missing(r.y) ? 0.0 : r.bUsable ? 1.0 : -2.0;
  aTail[kPropWeight] = r.w;
  aTail[kPropObsNumber] = static_cast<double>(iObs);
  const double* pAsRead = record_donor_value(rs, p);
  aTail[kPropAsRead] = pAsRead != nullptr ? *pAsRead : numeric::kHostMissing;
}

// Step 11 for the current record: its value and donor value from its row when it is missing and
// the row has one.
void merge_row(record::RunState& rs, int32_t p, const double* aTail) {
  double& value = record_value(rs, p);
  if (host::is_missing(value) && !host::is_missing(aTail[kPropValue])) {
    value = aTail[kPropValue];
    if (double* pAsRead = record_donor_value(rs, p)) *pAsRead = aTail[kPropAsRead];
  }
}

// vuppabb over the held records with the rows in memory, within reservation `memory`.
int propensity_held(record::RunState& rs, int32_t p, int32_t K, HeldRecords& held) {
  const int64_t nWidth = K + kPropExtra;
  const int64_t n = rs.stats.keptCount;
  FitRowVector aRows;
  try {
    aRows.resize(static_cast<size_t>(n * nWidth));
  } catch (const std::bad_alloc&) {
    return model_out_of_memory(rs, p, "the propensity rows", 8 * n * nWidth);
  }
  int64_t i = 0;
  begin_records(rs, p);
  while (i < n && next_record(rs, p)) {
    propensity_row(rs, p, K, i, aRows.data() + i * nWidth);
    ++i;
  }
  restore_record_buffer(rs);
  if (propensity_in_memory(rs, p, K, i, aRows) != 0) return 1;
  for (int64_t j = 0; j < i && j < held.nRecord; ++j) {
    rs.rec.recordBuffer = {held.record(j), static_cast<size_t>(held.nLength)};
    merge_row(rs, p, aRows.data() + j * nWidth + K);
  }
  restore_record_buffer(rs);
  return 0;
}

}  // namespace

int vuppabb(record::RunState& rs, int p, host::Handle in, host::Handle out, host::Handle scratch) {
  const int32_t K = current_model(rs, p).columnCount;
  const int64_t nWidth = K + kPropExtra;
  rs.methods.nLevels[static_cast<size_t>(p)] = 2;
  HeldRecords* pHeld = held_records(rs);
  if (pHeld != nullptr) {
    // The held records' rows in memory (with the sorts' order) when the step's memory account
    // grants them; else through the utility files, and a worker (without files) gives the
    // imputation back to the driver.
    host::MemoryReservation memory;
    const int64_t n = rs.stats.keptCount;
    if (n < (int64_t{1} << 40) / (8 * nWidth + 8) && memory.reserve(n * (8 * nWidth + 8))) {
      return propensity_held(rs, p, K, *pHeld);
    }
    if (out == 0) return file_failed(rs);
  }

  // 1. The rows: design, value, indicator, weight and observation number of every record. A
  // record whose design cannot be used gets a missing first design value: it is neither fitted
  // nor scored, whether its value is observed (-2) or not.
  std::vector<double> aRow(static_cast<size_t>(nWidth));
  double* row = aRow.data();
  double* const aTail = row + K;
  int64_t n = 0;
  begin_records(rs, p);
  while (next_record(rs, p)) {
    propensity_row(rs, p, K, n++, row);
    if (host::xcwrite(out, row, static_cast<int>(8 * nWidth)) < 0) return file_failed(rs);
  }
  restore_record_buffer(rs);

  if (propensity_from_rows(rs, p, K, n, out, scratch) != 0) return 1;

  // 11. Merge the imputed values into the records, in input order (held: in place).
  host::xcpoint(in, host::kUtilityRewind);
  host::xcpoint(scratch, host::kUtilityRewind);
  host::xcpoint(out, host::kUtilityTruncate);
  const int recordLength = static_cast<int>(rs.rec.recordLength);
  for (int64_t i = 0; i < n; ++i) {
    if (pHeld != nullptr) {
      rs.rec.recordBuffer = {pHeld->record(i), static_cast<size_t>(pHeld->nLength)};
    } else if (host::xcread(in, record_buffer(rs), recordLength) != host::kUtilityOk) {
      return file_failed(rs);
    }
    if (host::xcread(scratch, row, static_cast<int>(8 * nWidth)) != host::kUtilityOk) {
      restore_record_buffer(rs);
      return file_failed(rs);
    }
    merge_row(rs, p, aTail);
    if (pHeld == nullptr && !write_record(rs, out)) return file_failed(rs);
  }
  restore_record_buffer(rs);
  return 0;
}

// ---- DETAILS --------------------------------------------------------------------------------

void write_propensity_details(const record::RunState& rs, int32_t v, DetailsRows& rows) {
  // Both forms are declared; a model with an imputed covariate shows the second (the draws), any
  // other the first (the fit to the observed data).
  for (const bool bSecond : {false, true}) {
    rows.begin_columns(bSecond);
    rows.add_names();
    rows.add_class_levels();
    if (bSecond) {
      rows.add_draws();
    } else {
      rows.add_observed();
    }
    rows.end_columns();
  }
  rows.open(rs.methods.covariateImputed[static_cast<size_t>(v)] != 0);
  write_column_rows(rs, v, rows);
}

// ---- Options --------------------------------------------------------------------------------

// NGROUPS=, the number of propensity-score groups (5 by default).
void read_propensity_options(record::RunState& rs, const host::StatementNode& node, int32_t p) {
  record::RunMethods& m = rs.methods;
  m.nGroups[p] = count_option(node, frame::grammar::MethodSlot::kNgroups, "NGROUPS=");
  m.maxNGroups = std::max(m.maxNGroups, m.nGroups[p]);
}

}  // namespace sequential
