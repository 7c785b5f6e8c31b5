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

#include "host/services.h"
#include "levelize/levelize.h"
#include "numeric/random.h"
#include "numeric/utilities.h"
#include "record/bridge.h"
#include "record/grammar_names.h"
#include "record/host_bridge.h"
#include "sequential/details.h"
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

}  // namespace

std::vector<int64_t> propensity_group_sizes(int64_t C, int32_t G) {
  std::vector<int64_t> aSize(static_cast<size_t>(std::max(G, 0)));
  for (int32_t g = 0; g < G; ++g) aSize[static_cast<size_t>(g)] = C / G + (g < C % G ? 1 : 0);
  return aSize;
}

int propensity_from_rows(record::RunState& rs, int32_t p, int32_t K, int64_t n, host::Handle hRows,
                         host::Handle hScratch) {
  const auto ip = static_cast<size_t>(p);
  const int64_t nWidth = K + kPropExtra;
  const int64_t nLength = 8 * nWidth;
  std::vector<double> aRow(static_cast<size_t>(nWidth));
  double* row = aRow.data();
  double* const aTail = row + K;
  record::RunFit& fit = rs.fit;
  fit.pRowBuffer = reinterpret_cast<char*>(row);
  fit.rowLength = nLength;
  fit.pDesign = row;
  fit.pValue = aTail + kPropValue;
  fit.pResponse = aTail + kPropIndicator;
  fit.pWeight = aTail + kPropWeight;
  fit.pObsNumber = aTail + kPropObsNumber;
  fit.pScore = aTail + kPropScore;
  fit.pDonorKey = aTail + kPropDonorKey;
  auto read = [&](host::Handle h) {
    return host::xcread(h, row, static_cast<int>(nLength)) == host::kUtilityOk;
  };
  auto write = [&](host::Handle h) { host::xcwrite(h, row, static_cast<int>(nLength)); };

  // 2. The fit of the indicator (level 0 missing, level 1 observed): the linear predictor is the
  // logit of the probability of being missing.
  rs.methods.nLevels[ip] = 2;
  const int32_t nParm = K + 1;
  std::vector<double> aEstimate(static_cast<size_t>(nParm), 0.0);
  fit.aEstimate = aEstimate.data();
  fit.aCovariance = nullptr;
  const int fitResult = vuplreg(rs, K, p, n, hRows);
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
  const int32_t G = rs.methods.nGroups[ip];
  if (G < 1 || C / G < 2) {
    return record::abandon_group(
        rs, msg::impute::kVariableCannotImputedPropensityTooFew,
        {position_name(rs, p), host::MsgArg::integer(C), host::MsgArg::integer(G),
         host::MsgArg::text(record::group_scope(rs))});
  }
  const std::vector<int64_t> aSize = propensity_group_sizes(C, G);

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

int vuppabb(record::RunState& rs, int p, host::Handle in, host::Handle out, host::Handle scratch) {
  const auto ip = static_cast<size_t>(p);
  const int32_t K = current_model(rs, p).columnCount;
  const int64_t nWidth = K + kPropExtra;
  rs.methods.nLevels[ip] = 2;

  // 1. The rows: design, value, indicator, weight and observation number of every record. A
  // record whose design cannot be used gets a missing first design value: it is neither fitted
  // nor scored, whether its value is observed (-2) or not.
  std::vector<double> aRow(static_cast<size_t>(nWidth));
  double* row = aRow.data();
  double* const aTail = row + K;
  int64_t n = 0;
  begin_records(rs, p);
  while (next_record(rs, p)) {
    const DesignRead r = read_design(rs, p, row, true);
    if (!r.bUsable) row[0] = numeric::kHostMissing;
    std::fill(aTail, aTail + kPropExtra, 0.0);
    aTail[kPropValue] = r.y;
    aTail[kPropIndicator] = host::is_missing(r.y) ? 0.0 : r.bUsable ? 1.0 : -2.0;
    aTail[kPropWeight] = r.w;
    aTail[kPropObsNumber] = static_cast<double>(n++);
    const double* pAsRead = record_donor_value(rs, p);
    aTail[kPropAsRead] = pAsRead != nullptr ? *pAsRead : numeric::kHostMissing;
    if (host::xcwrite(out, row, static_cast<int>(8 * nWidth)) < 0) return file_failed(rs);
  }

  if (propensity_from_rows(rs, p, K, n, out, scratch) != 0) return 1;

  // 11. Merge the imputed values into the records, in input order.
  host::xcpoint(in, host::kUtilityRewind);
  host::xcpoint(scratch, host::kUtilityRewind);
  host::xcpoint(out, host::kUtilityTruncate);
  char* pRecord = record_buffer(rs);
  const int recordLength = static_cast<int>(rs.rec.recordLength);
  for (int64_t i = 0; i < n; ++i) {
    if (host::xcread(in, pRecord, recordLength) != host::kUtilityOk ||
        host::xcread(scratch, row, static_cast<int>(8 * nWidth)) != host::kUtilityOk) {
      return file_failed(rs);
    }
    double& value = record_value(rs, p);
    if (host::is_missing(value) && !host::is_missing(aTail[kPropValue])) {
      value = aTail[kPropValue];
      if (double* pAsRead = record_donor_value(rs, p)) *pAsRead = aTail[kPropAsRead];
    }
    if (!write_record(rs, out)) return file_failed(rs);
  }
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
