// The parameter data sets of an MCMC run: INEST= (one parameter set per imputation), PRIOR=INPUT=
// (the prior of EM and the P-step) and INITIAL=INPUT= (the chain start). Each is read per BY
// group, or once for all groups when it has no BY variables; the values are kept as read and
// standardised with each BY group's location and scale. Called by the driver and the chain control.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "host/data.h"
#include "host/message_names.h"
#include "host/services.h"
#include "host/values.h"
#include "normal/data_input.h"
#include "normal/em.h"
#include "numeric/eigen.h"
#include "numeric/packed.h"
#include "numeric/utilities.h"
#include "record/bridge.h"
#include "record/host_bridge.h"
#include "record/run_support.h"

namespace normal {

namespace {

using host::MsgArg;
using record::RunState;
constexpr double kMissing = numeric::kHostMissing;

char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool type_is(const RunState& rs, const char* zType) {
  char aWant[8];
  std::memset(aWant, ' ', 8);
  std::memcpy(aWant, zType, std::strlen(zType));
  for (int i = 0; i < 8; ++i) {
    if (upper(rs.sets.inTypeText[i]) != aWant[i]) return false;
  }
  return true;
}

// The analysis position whose name is the current `_NAME_` (ASCII case ignored, trailing blanks
// ignored), or -1.
int32_t named_position(const RunState& rs) {
  const std::span<const char> zName = rs.sets.inNameText;
  size_t nName = zName.size();
  while (nName > 0 && zName[nName - 1] == ' ') --nName;
  for (int32_t p = 0; p < rs.vars.nVarAll; ++p) {
    const record::VarNameRef& ref = rs.vars.varNameRefs[p];
    if (static_cast<size_t>(ref.nLen) != nName) continue;
    bool bSame = true;
    for (size_t i = 0; i < nName && bSame; ++i) bSame = upper(zName[i]) == upper(ref.zName[i]);
    if (bSame) return p;
  }
  return -1;
}

// Where a parameter data set's rows come from: the data set through its read descriptor, or the
// rows read for a BY group that runs in a run state of its own (pRows).
struct RowSource {
  host::Handle hSet;
  host::Handle hGet;
  bool bImputation;  // the descriptor reads `_Imputation_` (INEST=)
  const ParameterRows* pRows;
};

RowSource inest_source(const RunState& rs) {
  const record::RunDataSets& sets = rs.sets;
  return {sets.inestSet, sets.inestGet, true,
          sets.pGroupRows != nullptr ? &sets.pGroupRows->inest : nullptr};
}
RowSource prior_source(const RunState& rs, const record::InputPrior& prior) {
  return {prior.hDataSet, prior.hGet, false,
          rs.sets.pGroupRows != nullptr ? &rs.sets.pGroupRows->prior : nullptr};
}
RowSource initial_source(const RunState& rs) {
  const record::RunDataSets& sets = rs.sets;
  return {sets.initInputSet, sets.initInputGet, false,
          sets.pGroupRows != nullptr ? &sets.pGroupRows->initial : nullptr};
}

// Positions the parameter data set at the BY group of DATA='s current group; false when it has
// none.
bool sync_group(const RunState& rs, const RowSource& source) {
  if (source.pRows != nullptr) return source.pRows->bFound;
  return host::xbysync(rs.sets.dataSet, source.hSet) == 0;
}

// Reads the rows of a parameter data set: the whole data set, or the current BY group after
// sync_group positioned it. `row` sees each observation in the bound read targets, the `_NAME_`
// text blank past the data set's own width.
void read_rows(RunState& rs, const RowSource& source, bool bWhole,
               const std::function<void()>& row) {
  const std::span<char> zName = rs.sets.inNameText;
  const int64_t n = rs.vars.nVarAll;
  if (source.pRows != nullptr) {
    const ParameterRows& rows = *source.pRows;
    const size_t nText = 8 + zName.size();
    const size_t nRow = rows.aText.size() / nText;
    for (size_t iRow = 0; iRow < nRow; ++iRow) {
      if (source.bImputation) rs.sets.inestImputation = rows.aImputation[iRow];
      const char* pText = rows.aText.data() + iRow * nText;
      std::copy_n(pText, 8, rs.sets.inTypeText);
      std::copy_n(pText + 8, zName.size(), zName.begin());
      std::copy_n(rows.aValue.begin() + static_cast<std::ptrdiff_t>(iRow * n), n,
                  rs.rec.valueBuffer.begin());
      row();
    }
    return;
  }
  host::DataRequest request{};
  request.dataSet = source.hSet;
  request.code = host::kRequestNext;
  const auto get = [&] {
    std::fill(zName.begin(), zName.end(), ' ');
    host::xyvget(source.hGet, nullptr);
  };
  if (bWhole) {
    host::xopnt(&request);
    while (host::xoget(&request) == 0) {
      get();
      row();
    }
    return;
  }
  while (host::xybyget(&request) > 0) {
    get();
    row();
  }
}

// n zero-filled T of a parameter set: from the run pool for a set that serves every BY group,
// else from the group pool.
template <typename T>
std::span<T> set_array(RunState& rs, bool bWhole, int64_t n) {
  return bWhole ? record::setup::run_array<T>(rs, n) : record::setup::group_array<T>(rs, n);
}

// The INEST= reader: the parameter sets as read, in the run pool when they serve every BY group
// (bWhole) and in the group pool when they are the group's own. 0, or 1 when a set is incomplete
// or an `_Imputation_` value is missing or out of range.
int read_inest(RunState& rs, bool bWhole) {
  const int64_t n = rs.vars.nVarAll;
  const int64_t P = n * (n + 1) / 2;
  rs.stats.inestList = nullptr;
  ImputationParmNode** ppEnd = &rs.stats.inestList;
  bool bBadImputation = false;
  std::memset(rs.sets.inTypeText, ' ', 8);
  read_rows(rs, inest_source(rs), bWhole, [&] {
    const double imputation = rs.sets.inestImputation;
    if (!(imputation > -2147483648.5 && imputation < 2147483647.0)) {
      bBadImputation = true;
      return;
    }
    const auto number = static_cast<int32_t>(std::trunc(imputation + 0.1));
    ImputationParmNode* pNode = rs.stats.inestList;
    while (pNode != nullptr && pNode->imputationNumber != number) pNode = pNode->next;
    if (pNode == nullptr) {
      pNode = &set_array<ImputationParmNode>(rs, bWhole, 1)[0];
      pNode->imputationNumber = number;
      pNode->rawMean = set_array<double>(rs, bWhole, n);
      pNode->rawCov = set_array<double>(rs, bWhole, P);
      std::fill(pNode->rawMean.begin(), pNode->rawMean.end(), kMissing);
      std::fill(pNode->rawCov.begin(), pNode->rawCov.end(), kMissing);
      pNode->parmMean = set_array<double>(rs, bWhole, n);
      pNode->parmCov = set_array<double>(rs, bWhole, P);
      *ppEnd = pNode;
      ppEnd = &pNode->next;
    }
    const std::span<const double> aValue = rs.rec.valueBuffer;
    if (type_is(rs, "SEED")) {
      pNode->seed = 0;
      // OUTEST= writes the seed in every kept variable and the missing value in an excluded
      // one, so the first value that is present holds it.
      const auto pPresent = std::find_if(aValue.begin(), aValue.begin() + n,
                                         [](double v) { return !host::is_missing(v); });
      const double value = pPresent != aValue.begin() + n ? *pPresent : kMissing;
      if (host::is_missing(value) || value + 0.1 < 1) return;
      // A seed outside the generator's range is replaced by a clock seed, as for SEED=.
      int64_t seed =
          value < 9007199254740992.0 ? static_cast<int64_t>(std::trunc(value + 0.1)) : -1;
      const int64_t given = seed;
      record::zranms(&seed, 0);
      if (seed != given)
        record::log_message(msg::impute::kSet, msg::impute::kSeedValueOutsideRange,
                            {MsgArg::real(value), MsgArg::integer(seed)});
      pNode->seed = seed;
    } else if (type_is(rs, "PARM") || type_is(rs, "PARMS")) {
      std::copy_n(aValue.begin(), n, pNode->rawMean.begin());
    } else if (type_is(rs, "COV") || type_is(rs, "COVB")) {
      const int32_t i = named_position(rs);
      if (i < 0) return;
      for (int32_t j = 0; j < n; ++j) pNode->rawCov[numeric::zisub(i, j)] = aValue[j];
    }
  });
  if (bBadImputation) return 1;
  rs.opt.nImpute = 0;
  for (ImputationParmNode* p = rs.stats.inestList; p != nullptr; p = p->next) {
    for (double x : p->rawMean) {
      if (host::is_missing(x)) return 1;
    }
    for (double x : p->rawCov) {
      if (host::is_missing(x)) return 1;
    }
    ++rs.opt.nImpute;
  }
  return 0;
}

// Whether the covariance matrix of an INEST= set (variances not negative) is indefinite: the
// smallest eigenvalue of its correlation form (each variable scaled by its standard deviation,
// one of variance 0 left as it is) lies below -kSweepTolerance times the largest, beyond the
// rounding of a matrix that is only singular. aWork holds n(n+1)/2 + 7n doubles. False when the
// eigenvalues cannot be found.
bool indefinite(std::span<const double> aCov, int32_t n, std::vector<double>& aWork) {
  double* aScaled = aWork.data();
  double* aEigen = aScaled + numeric::zisub(n, 0);
  double* aScale = aEigen + n;
  for (int32_t i = 0; i < n; ++i) {
    const double v = aCov[numeric::zisub(i, i)];
    aScale[i] = v > 0 ? std::sqrt(v) : 1.0;
  }
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j <= i; ++j) {
      aScaled[numeric::zisub(i, j)] = aCov[numeric::zisub(i, j)] / aScale[i] / aScale[j];
    }
  }
  // The work array starts at aScale, whose values have served.
  if (numeric::zeigval(n, aScaled, aEigen, n, aScale) != 0) return false;
  return aEigen[n - 1] < -kSweepTolerance * std::max(aEigen[0], 0.0);
}

// A negative variance in an INEST= set is used as given (the imputation step factors what it
// can): warning 661/769 per variable and set, return code 4. A set without one whose covariance
// matrix is indefinite gives some pattern a negative conditional variance, which the imputation
// step takes as 0: warning 661/793 for the set, return code 4.
void warn_unusable_covariances(RunState& rs) {
  const int32_t n = rs.vars.nVarAll;
  std::vector<double> aWork(static_cast<size_t>(numeric::zisub(n, 0) + 7 * int64_t{n}));
  for (const ImputationParmNode* p = rs.stats.inestList; p != nullptr; p = p->next) {
    bool bNegative = false;
    for (int32_t i = 0; i < n; ++i) {
      if (!(p->rawCov[numeric::zisub(i, i)] < 0)) continue;
      bNegative = true;
      record::log_message(msg::impute::kSet, msg::impute::kInestDataSetGives,
                          {record::setup::var_name(rs, i), MsgArg::integer(p->imputationNumber)});
      record::raise_return_code(rs, host::ReturnCode::kWarning);
    }
    if (bNegative || n < 2 || !indefinite(p->rawCov, n, aWork)) continue;
    record::log_message(msg::impute::kSet, msg::impute::kInestCovarianceMatrixImputation,
                        {MsgArg::integer(p->imputationNumber)});
    record::raise_return_code(rs, host::ReturnCode::kWarning);
  }
}

// The INEST= sets standardised with the current BY group's location and scale.
void standardise_inest(RunState& rs) {
  const std::span<const double> loc = rs.stats.stdLocation, scale = rs.stats.stdScale;
  const int32_t n = rs.vars.nVarAll;
  for (ImputationParmNode* p = rs.stats.inestList; p != nullptr; p = p->next) {
    for (int32_t i = 0; i < n; ++i) {
      p->parmMean[i] = (p->rawMean[i] - loc[i]) / scale[i];
      for (int32_t j = 0; j <= i; ++j) {
        p->parmCov[numeric::zisub(i, j)] = p->rawCov[numeric::zisub(i, j)] / (scale[i] * scale[j]);
      }
    }
  }
}

// The PRIOR=INPUT= reader: the prior as read. 0, or 1 when N or the first COV row is missing.
int read_prior(RunState& rs, record::InputPrior& prior, bool bWhole) {
  const int32_t n = rs.vars.nVarAll;
  prior.meanWeight = prior.covDf = kMissing;
  std::fill(prior.aRawMean.begin(), prior.aRawMean.end(), kMissing);
  std::fill(prior.aRawCov.begin(), prior.aRawCov.end(), kMissing);
  std::memset(rs.sets.inTypeText, ' ', 8);
  read_rows(rs, prior_source(rs, prior), bWhole, [&] {
    const std::span<const double> aValue = rs.rec.valueBuffer;
    if (type_is(rs, "N")) {
      prior.covDf = aValue[0];
    } else if (type_is(rs, "N_MEAN")) {
      prior.meanWeight = aValue[0];
    } else if (type_is(rs, "MEAN")) {
      std::copy_n(aValue.begin(), n, prior.aRawMean.begin());
    } else if (type_is(rs, "COV")) {
      const int32_t i = named_position(rs);
      if (i < 0) return;
      for (int32_t j = 0; j < n; ++j) prior.aRawCov[numeric::zisub(i, j)] = aValue[j];
    }
  });
  if (host::is_missing(prior.meanWeight)) prior.meanWeight = prior.covDf;
  if (!host::is_missing(prior.covDf)) prior.covDf -= 1;
  if (prior.aRawCov.empty() || host::is_missing(prior.aRawCov[0])) prior.covDf = kMissing;
  if (prior.aRawMean.empty() || host::is_missing(prior.aRawMean[0])) prior.meanWeight = 0;
  return host::is_missing(prior.covDf) ? 1 : 0;
}

void standardise_prior(RunState& rs, record::InputPrior& prior) {
  const std::span<const double> loc = rs.stats.stdLocation, scale = rs.stats.stdScale;
  for (int32_t i = 0; i < rs.vars.nVarAll; ++i) {
    prior.aMean[i] =
        host::is_missing(prior.aRawMean[i]) ? kMissing : (prior.aRawMean[i] - loc[i]) / scale[i];
    for (int32_t j = 0; j <= i; ++j) {
      const double x = prior.aRawCov[numeric::zisub(i, j)];
      prior.aCov[numeric::zisub(i, j)] = host::is_missing(x) ? kMissing : x / (scale[i] * scale[j]);
    }
  }
}

// The INITIAL=INPUT= reader into initInputRawMean and initInputRawCov (per analysis position,
// data scale). 0, or 1 when an element or (TYPE=CORR) a standard deviation is missing.
int read_initial(RunState& rs, bool bWhole) {
  record::RunStatistics& st = rs.stats;
  const int32_t n = rs.vars.nVarAll;
  const bool bCorr = rs.sets.useInitInput == record::InitInput::kCorr;
  std::fill(st.initInputRawMean.begin(), st.initInputRawMean.end(), kMissing);
  std::fill(st.initInputRawCov.begin(), st.initInputRawCov.end(), kMissing);
  std::vector<double> aStd(static_cast<size_t>(n), kMissing);
  std::memset(rs.sets.inTypeText, ' ', 8);
  read_rows(rs, initial_source(rs), bWhole, [&] {
    const std::span<const double> aValue = rs.rec.valueBuffer;
    if (type_is(rs, "MEAN")) {
      std::copy_n(aValue.begin(), n, st.initInputRawMean.begin());
    } else if (bCorr && type_is(rs, "STD")) {
      std::copy_n(aValue.begin(), n, aStd.begin());
    } else if (type_is(rs, bCorr ? "CORR" : "COV")) {
      const int32_t j = named_position(rs);
      if (j < 0) return;
      for (int32_t k = 0; k < n; ++k) {
        if (!host::is_missing(aValue[k])) st.initInputRawCov[numeric::zisub(j, k)] = aValue[k];
      }
    }
  });
  for (int32_t p = 0; p < n; ++p) {
    if (st.varStatus[p] < 0) continue;
    if (host::is_missing(st.initInputRawMean[p]) || (bCorr && host::is_missing(aStd[p]))) return 1;
    for (int32_t q = 0; q <= p; ++q) {
      if (st.varStatus[q] >= 0 && host::is_missing(st.initInputRawCov[numeric::zisub(p, q)]))
        return 1;
    }
  }
  if (bCorr) {
    for (int32_t p = 0; p < n; ++p) {
      for (int32_t q = 0; q <= p; ++q) {
        double& x = st.initInputRawCov[numeric::zisub(p, q)];
        if (!host::is_missing(x)) x *= aStd[p] * aStd[q];
      }
    }
  }
  return 0;
}

// The INITIAL=INPUT= values standardised, per kept variable, into initInputMean and initInputCov.
void standardise_initial(RunState& rs) {
  record::RunStatistics& st = rs.stats;
  int32_t k = 0;
  for (int32_t p = 0; p < rs.vars.nVarAll; ++p) {
    if (st.varStatus[p] < 0) continue;
    st.initInputMean[k] = (st.initInputRawMean[p] - st.stdLocation[p]) / st.stdScale[p];
    int32_t l = 0;
    for (int32_t q = 0; q <= p; ++q) {
      if (st.varStatus[q] < 0) continue;
      st.initInputCov[numeric::zisub(k, l)] =
          st.initInputRawCov[numeric::zisub(p, q)] / (st.stdScale[p] * st.stdScale[q]);
      ++l;
    }
    ++k;
  }
}

void copy_chain_start(RunState& rs, std::span<const double> aMean, std::span<const double> aCov) {
  record::RunStatistics& st = rs.stats;
  std::copy(aMean.begin(), aMean.end(), st.chainStartMean.begin());
  std::copy(aCov.begin(), aCov.end(), st.chainStartCov.begin());
}

void end_run(int number) {
  record::log_message(msg::impute::kSet, number);
  record::exit_run(host::ExitCode::kStatementOrData);
}

// The rows of `source` that the BY group current in hData reads, into `rows`.
void take_rows(RunState& rs, host::Handle hData, RowSource source, int32_t byResult,
               ParameterRows& rows) {
  const bool bWhole = byResult == kReadOnceForAllGroups;
  rows.bFound = bWhole || host::xbysync(hData, source.hSet) == 0;
  if (!rows.bFound) return;
  source.pRows = nullptr;
  const int64_t n = rs.vars.nVarAll;
  read_rows(rs, source, bWhole, [&] {
    const record::RunDataSets& sets = rs.sets;
    if (source.bImputation) rows.aImputation.push_back(sets.inestImputation);
    rows.aText.insert(rows.aText.end(), sets.inTypeText, sets.inTypeText + 8);
    rows.aText.insert(rows.aText.end(), sets.inNameText.begin(), sets.inNameText.end());
    rows.aValue.insert(rows.aValue.end(), rs.rec.valueBuffer.begin(),
                       rs.rec.valueBuffer.begin() + n);
  });
}

}  // namespace

void read_group_parameter_rows(RunState& rs, host::Handle hData, GroupParameterRows* pRows) {
  *pRows = GroupParameterRows{};
  if (!rs.methods.useMcmc) return;
  record::RunDataSets& sets = rs.sets;
  // The read targets as they were, given back after the reads.
  const double imputation = sets.inestImputation;
  std::array<char, 8> aType{};
  std::copy_n(sets.inTypeText, 8, aType.begin());
  const std::vector<char> aName(sets.inNameText.begin(), sets.inNameText.end());
  const std::vector<double> aValue(rs.rec.valueBuffer.begin(), rs.rec.valueBuffer.end());
  // A data set read once for every group and read already is not read again.
  if (sets.useInest && !(sets.inestByResult == kReadOnceForAllGroups && sets.inestRead)) {
    take_rows(rs, hData, inest_source(rs), sets.inestByResult, pRows->inest);
  }
  if (record::is_input_prior(rs.opt.priorKind)) {
    take_rows(rs, hData, prior_source(rs, sets.inputPrior), sets.inputPrior.byResult, pRows->prior);
  }
  if (sets.useInitInput != record::InitInput::kDropped) {
    take_rows(rs, hData, initial_source(rs), sets.initInputByResult, pRows->initial);
  }
  sets.inestImputation = imputation;
  std::copy(aType.begin(), aType.end(), sets.inTypeText);
  std::copy(aName.begin(), aName.end(), sets.inNameText.begin());
  std::copy(aValue.begin(), aValue.end(), rs.rec.valueBuffer.begin());
}

ImputationParmNode* copy_inest_list(RunState& rs, const ImputationParmNode* pFrom) {
  ImputationParmNode* pFirst = nullptr;
  ImputationParmNode** ppEnd = &pFirst;
  for (; pFrom != nullptr; pFrom = pFrom->next) {
    ImputationParmNode* pNode = &record::setup::run_array<ImputationParmNode>(rs, 1)[0];
    *pNode = *pFrom;
    pNode->next = nullptr;
    for (std::span<double>* pArray :
         {&pNode->rawMean, &pNode->rawCov, &pNode->parmMean, &pNode->parmCov}) {
      const std::span<const double> from = *pArray;
      *pArray = record::setup::run_array<double>(rs, std::ssize(from), false);
      std::copy(from.begin(), from.end(), pArray->begin());
    }
    *ppEnd = pNode;
    ppEnd = &pNode->next;
  }
  return pFirst;
}

int vupines(RunState& rs) {
  record::RunDataSets& sets = rs.sets;
  const int32_t nBefore = rs.opt.nImpute;
  if (sets.inestByResult == kReadOnceForAllGroups) {
    if (!sets.inestRead) {
      if (read_inest(rs, true) != 0) {
        end_run(msg::impute::kInestDataSetHasParameterSetMissing);
        return 1;
      }
      sets.inestRead = 1;
      rs.opt.nImputeGiven = rs.opt.nImpute;
      warn_unusable_covariances(rs);
    }
  } else {
    if (!sync_group(rs, inest_source(rs))) {
      end_run(msg::impute::kInestDataSetHasNoByGroup);
      return 1;
    }
    if (read_inest(rs, false) != 0) {
      end_run(msg::impute::kInestDataSetHasParameterSetMissing);
      return 1;
    }
    warn_unusable_covariances(rs);
  }
  standardise_inest(rs);
  const int64_t nNeeded = int64_t{rs.opt.nImpute} * rs.vars.nVarAll;
  if (rs.opt.nImpute > nBefore && nNeeded > static_cast<int64_t>(rs.stats.impMeans.size())) {
    rs.stats.impMeans = record::setup::run_array<double>(rs, nNeeded);
    rs.stats.impVariances = record::setup::run_array<double>(rs, nNeeded);
    rs.out.rowBuffer.impValues = record::setup::run_array<double>(rs, int64_t{rs.opt.nImpute} + 1);
  }
  return 0;
}

int vupinpr(RunState& rs, record::InputPrior* pPrior) {
  record::InputPrior& prior = *pPrior;
  if (prior.aRawMean.empty()) {
    const int64_t n = rs.vars.nVarAll;
    prior.aRawMean = record::setup::run_array<double>(rs, n);
    prior.aRawCov = record::setup::run_array<double>(rs, n * (n + 1) / 2);
  }
  if (prior.byResult == kReadOnceForAllGroups) {
    if (!prior.readDone) {
      if (read_prior(rs, prior, true) != 0) {
        end_run(msg::impute::kPriorInputDataSetNeeds);
        return 1;
      }
      prior.readDone = 1;
    }
  } else {
    if (!sync_group(rs, prior_source(rs, prior))) {
      end_run(msg::impute::kPriorInputDataSetHasNoByGroup);
      return 1;
    }
    if (read_prior(rs, prior, false) != 0) {
      end_run(msg::impute::kPriorInputDataSetNeeds);
      return 1;
    }
  }
  standardise_prior(rs, prior);
  return 0;
}

int vupest1(RunState& rs) {
  record::RunStatistics& st = rs.stats;
  record::RunDataSets& sets = rs.sets;
  copy_chain_start(rs, st.emModeMean, st.emModeCov);
  if (st.initInputRawMean.empty()) {
    const int64_t n = rs.vars.nVarAll;
    st.initInputRawMean = record::setup::run_array<double>(rs, n);
    st.initInputRawCov = record::setup::run_array<double>(rs, n * (n + 1) / 2);
  }
  if (sets.initInputByResult == kReadOnceForAllGroups) {
    if (!sets.initInputRead) {
      if (read_initial(rs, true) != 0) {
        record::log_message(msg::impute::kSet, msg::impute::kInitialInputDataSetHasMissing);
        record::raise_return_code(rs, host::ReturnCode::kWarning);
        return 0;
      }
      sets.initInputRead = 1;
    }
  } else {
    if (!sync_group(rs, initial_source(rs))) {
      record::log_message(msg::impute::kSet, msg::impute::kInitialInputDataSetHasNoByGroup);
      record::raise_return_code(rs, host::ReturnCode::kWarning);
      return 0;
    }
    if (read_initial(rs, false) != 0) {
      record::log_message(msg::impute::kSet, msg::impute::kInitialInputDataSetHasMissing);
      record::raise_return_code(rs, host::ReturnCode::kWarning);
      return 0;
    }
  }
  standardise_initial(rs);
  copy_chain_start(rs, st.initInputMean, st.initInputCov);
  return 0;
}

}  // namespace normal
