// The FCS imputations of a BY group on worker threads: the worker's copy of the run state, its
// hold, its passes and the commit of what an imputation leaves. Defines what
// sequential/fcs_workers.h declares.
#include "sequential/fcs_workers.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>

#include "host/services.h"
#include "host/utility.h"
#include "numeric/random.h"
#include "record/run_support.h"
#include "sequential/fcs.h"
#include "sequential/fcs_internal.h"
#include "sequential/held_records.h"
#include "sequential/methods.h"
#include "sequential/mnar_hooks.h"
#include "sequential/model_table.h"
#include "sequential/sequential.h"

namespace sequential {

namespace {

// The warn-once switches of RunFit, in the order of FcsWorker::aWarn (the first two are the
// kinds of once_message, kOnceDropped and kOnceZeroVariance).
constexpr std::span<int32_t> record::RunFit::*kWarnSwitches[] = {
    &record::RunFit::warnDropped,    &record::RunFit::warnZeroVariance,
    &record::RunFit::warnNoFit,      &record::RunFit::warnAdjusted,
    &record::RunFit::noteLevelOrder, &record::RunFit::warnPosterior};
static_assert(kWarnSwitches[kOnceNoFit] == &record::RunFit::warnNoFit &&
              kWarnSwitches[kOnceAdjusted] == &record::RunFit::warnAdjusted &&
              kWarnSwitches[kOnceLevelOrder] == &record::RunFit::noteLevelOrder &&
              kWarnSwitches[kOncePosterior] == &record::RunFit::warnPosterior);

// Whether position p is imputed by the passes of this BY group (as fcs.cpp decides).
bool imputed_here(const record::RunState& rs, int32_t p) {
  return p >= rs.vars.nMnarLead && rs.methods.methodInEffect[p] != 0 && rs.stats.varStatus[p] > 0;
}

// A pointer into [pOld, pOld + n) moved to the same place of pNew; others unchanged.
template <typename T>
T* rebase(T* p, const char* pOld, size_t n, char* pNew) {
  const char* c = reinterpret_cast<const char*>(p);
  if (p == nullptr || pOld == nullptr || c < pOld || c >= pOld + n) return p;
  return reinterpret_cast<T*>(pNew + (c - pOld));
}

// The record buffers of the copy: its own bytes, the record views moved with them.
void own_record_buffers(FcsWorker& w) {
  record::RunRecords& rec = w.rs.rec;
  const std::span<char> old1 = rec.recordBuffer;
  const std::span<char> old2 = rec.recordBuffer2;
  rec.recordBuffer = record::setup::own_copy(w.aRecordBuffer, old1);
  rec.recordBuffer2 = record::setup::own_copy(w.aRecordBuffer2, old2);
  rec.fcsFlagRecord = record::setup::own_copy(w.aFlagRecord, rec.fcsFlagRecord);
  auto move = [&](auto*& p) {
    p = rebase(p, old1.data(), old1.size(), rec.recordBuffer.data());
    p = rebase(p, old2.data(), old2.size(), rec.recordBuffer2.data());
  };
  move(rec.recPatternWords);
  move(rec.recFreq);
  move(rec.recFreqWeight);
  move(rec.recValues);
  move(rec.rec2Values);
  move(rec.recNumClass);
  move(rec.recClassFmt);
  move(rec.rec2ClassFmt);
  move(rec.recClassFmtCopy);
  move(rec.rec2ClassFmtCopy);
  move(rec.recCharClass);
  move(rec.rec2CharClass);
}

// A copy of the parameter store of P parameters at *ppVector, *ppMatrix and *ppDrop (NIMPUTE + 1
// vectors), the copy's pointers set at it.
void own_store(const record::RunState& rs, int32_t P, int32_t L, WorkerStore& store,
               double*& pVector, double*& pMatrix, int32_t*& pDrop, double*& pWeight) {
  const int64_t nP = std::max<int32_t>(P, 1);
  const int64_t nVector = (static_cast<int64_t>(std::max(rs.opt.nImpute, 0)) + 1) * nP * L;
  const int64_t nMatrix = nP * (nP + 1) / 2;
  if (pVector != nullptr) {
    store.aVector.assign(pVector, pVector + nVector);
    pVector = store.aVector.data();
  }
  if (pMatrix != nullptr) {
    store.aMatrix.assign(pMatrix, pMatrix + nMatrix);
    pMatrix = store.aMatrix.data();
  }
  if (pDrop != nullptr) {
    store.aDrop.assign(pDrop, pDrop + nP);
    pDrop = store.aDrop.data();
  }
  if (pWeight != nullptr && L > 1) {
    store.aWeight.assign(pWeight, pWeight + L);
    pWeight = store.aWeight.data();
  }
}

// The vectors of each slot of position p's store: one per response level of a model with group
// parameters (DISCRIM), else one.
int32_t store_levels(const record::RunState& rs, int32_t p, const effects::LevModel& model) {
  if (!model_is(rs.methods.methodInEffect[p], &ImputationModel::bGroupParameters)) return 1;
  const int32_t ci = rs.vars.classIndex[p];
  if (ci < 0 || ci >= model.classVarCount || model.classVars == nullptr) return 1;
  return std::max(model.classVars[ci].levelCount, 1);
}

// Copies the worker's store back: the imputation's slot m, and the last fit (slot 0, matrix and
// drop flags), which the one-thread run leaves from its last imputation.
void commit_store(const record::RunState& rs, int32_t P, int32_t L, int32_t m,
                  const WorkerStore& store, double* pVector, double* pMatrix, int32_t* pDrop,
                  double* pWeight) {
  const int64_t nP = static_cast<int64_t>(std::max<int32_t>(P, 1)) * L;
  if (pWeight != nullptr && !store.aWeight.empty()) {
    std::copy(store.aWeight.begin(), store.aWeight.end(), pWeight);
  }
  if (pVector != nullptr && !store.aVector.empty()) {
    std::copy_n(store.aVector.data(), nP, pVector);
    if (m >= 1 && m <= rs.opt.nImpute) {
      std::copy_n(store.aVector.data() + m * nP, nP, pVector + m * nP);
    }
  }
  if (pMatrix != nullptr && !store.aMatrix.empty()) {
    std::copy(store.aMatrix.begin(), store.aMatrix.end(), pMatrix);
  }
  if (pDrop != nullptr && !store.aDrop.empty()) {
    std::copy(store.aDrop.begin(), store.aDrop.end(), pDrop);
  }
}

// The utility files a worker never touches.
void clear_files(record::UtilityFileSet& files) {
  files = record::UtilityFileSet{};
}

// The current means and variances of the continuous variables, kept for an iteration's rows.
void keep_iteration(FcsWorker& w) {
  const int32_t nCont = w.rs.vars.nContinuous;
  w.aIterMean.insert(w.aIterMean.end(), w.rs.stats.currentMean.begin(),
                     w.rs.stats.currentMean.begin() + nCont);
  w.aIterVar.insert(w.aIterVar.end(), w.rs.stats.currentCov.begin(),
                    w.rs.stats.currentCov.begin() + nCont);
}

// Sets the calling thread's share and capture for the life of the object.
class WorkerScope {
 public:
  explicit WorkerScope(FcsWorker& w) {
    host::tAccountShare = &w.share;
    record::capture_messages(&w.messages);
  }
  ~WorkerScope() {
    host::tAccountShare = nullptr;
    record::capture_messages(nullptr);
  }
  WorkerScope(const WorkerScope&) = delete;
  WorkerScope& operator=(const WorkerScope&) = delete;
};

}  // namespace

std::span<int32_t> warn_switches(record::RunFit& fit, int kind) {
  return fit.*kWarnSwitches[kind];
}

namespace {

// Whether every position imputed in the group (imputed(p)) has a REG or REGPMM model of a
// continuous variable, or a LOGISTIC or DISCRIM model of a CLASS variable, or under MONOTONE a
// PROPENSITY model, whose models in `sets` read direct design rows (under MONOTONE, a CLASS or
// PROPENSITY model read through the levelization). Its MNAR items run on a worker: the ADJUST
// shifts and scales are drawn for the group before any imputation and only read, and the records
// of an adjusted draw or a MODELOBS= selection are read through the worker's levelization (a
// REGPMM model's selected donors kept in memory within the worker's share).
template <typename Imputed>
bool direct_models(record::RunState& rs, std::initializer_list<record::RunState*> sets,
                   Imputed imputed) {
  for (int32_t p = 0; p < rs.vars.nVarAll; ++p) {
    if (!imputed(p)) continue;
    const ImputationModel* pModel = find_model(rs.methods.methodInEffect[p]);
    const bool bRegression =
        pModel != nullptr && (pModel->method == Method::kReg || pModel->method == Method::kRegPmm);
    const bool bClassModel = pModel != nullptr && (pModel->method == Method::kLogistic ||
                                                   pModel->method == Method::kDiscrim);
    // PROPENSITY (MONOTONE only) reads its rows through the levelization and sorts them in
    // memory when the records are held.
    const bool bPropensity = pModel != nullptr && pModel->method == Method::kPropensity;
    if (pModel == nullptr || !(bRegression || bClassModel || bPropensity) ||
        ((bRegression || bPropensity) && rs.vars.contIndex[p] < 0) ||
        (bClassModel && rs.vars.classIndex[p] < 0)) {
      return false;
    }
    for (record::RunState* pSet : sets) {
      if (pSet->methods.levInputCurrent == nullptr || reads_every_record(*pSet, p)) return false;
      // The MONOTONE passes read a CLASS or PROPENSITY model's rows through the levelization,
      // which writes only the worker's copies of the request and model when the model has no
      // constructed effect and no row hook.
      if ((bClassModel || bPropensity) && rs.methods.useMonotone != 0) {
        const levelize::LevelizeInput& input = current_input(*pSet, p);
        if (input.pModel->constructedCount != 0 || input.rowHook != nullptr) return false;
        continue;
      }
      const DirectDesign direct = direct_design(*pSet, p);
      if (!direct.bDirect || direct.nColumn != current_input(*pSet, p).pModel->columnCount) {
        return false;
      }
    }
  }
  return true;
}

// Sets the run's stream of imputation m and the worker's warn-once switches as the run has them.
void begin_on_worker(const record::RunState& rs, FcsWorker& w, int32_t m) {
  record::RunState& c = w.rs;
  w.m = m;
  w.status = 0;
  w.pException = nullptr;
  w.messages.aMessage.clear();
  w.aIterMean.clear();
  w.aIterVar.clear();
  c.nImputationsDone = m;
  c.out.impNumber = m;
  numeric::set_counter_stream(&c.opt.seedState, static_cast<uint64_t>(c.opt.seedOption),
                              static_cast<uint32_t>(m), static_cast<uint32_t>(c.iByGroup), 0);
  for (const auto pSwitch : kWarnSwitches) {
    std::copy((rs.fit.*pSwitch).begin(), (rs.fit.*pSwitch).end(), (c.fit.*pSwitch).begin());
  }
}

}  // namespace

bool monotone_workers_apply(record::RunState& rs) {
  if (!rs.opt.bStreams || !rs.methods.useMonotone || !out_from_held(rs)) {
    return false;
  }
  record::RunState full = rs;
  use_full_sets(full);
  full.fit.fillPass = 0;
  // A REG or REGPMM model with a MODELOBS= selection knows only the levels of its selected
  // observations: the first imputation, reading the others, makes the levelization's usage mask
  // of the CLASS variables it holds (a mask that skips nothing and is only read from then on), and
  // the imputations after it read through the levelization, which a worker reads through its own
  // copy (REG draws without a fit; REGPMM renews its donors, kept in memory). Its design is
  // judged without the mask.
  const auto n = static_cast<size_t>(std::max(rs.vars.nVarAll, 0));
  std::vector<levelize::LevelizeInput> aInput;
  std::vector<effects::LevModel> aModel;
  if (rs.methods.levInputFull != nullptr && rs.methods.levModelFull != nullptr) {
    aInput.assign(rs.methods.levInputFull, rs.methods.levInputFull + n);
    aModel.assign(rs.methods.levModelFull, rs.methods.levModelFull + n);
    for (size_t p = 0; p < n; ++p) {
      if (aInput[p].pModel != &rs.methods.levModelFull[p]) continue;
      aInput[p].pModel = &aModel[p];
      if (mnar_has_selection(rs, static_cast<int32_t>(p))) aModel[p].usageMask = nullptr;
    }
    full.methods.levInputFull = full.methods.levInputCurrent = aInput.data();
    full.methods.levModelFull = full.methods.levModelCurrent = aModel.data();
  }
  // The designs as the imputations after the first read them (the first reads the levelization).
  full.nImputationsDone = record::first_imputation(rs) + 1;
  return direct_models(rs, {&full}, [&](int32_t p) {
    return p >= rs.stats.nLeadNotImputed && p < rs.vars.nVar && p >= rs.vars.nMnarLead &&
           rs.methods.methodInEffect[p] != 0;
  });
}

bool prepare_monotone_worker(record::RunState& rs, FcsWorker& w, int32_t m) {
  begin_on_worker(rs, w, m);
  if (held_records(w.rs) != nullptr) return true;
  w.pMonotoneSource = held_records(rs);
  return w.pMonotoneSource != nullptr;
}

void impute_monotone_on_worker(FcsWorker& w, int roundFlag) {
  const WorkerScope scope(w);
  try {
    if (w.pMonotoneSource != nullptr) {
      const HeldRecords& from = *w.pMonotoneSource;
      w.pMonotoneSource = nullptr;
      if (!copy_monotone_hold(w.rs, from)) {
        // Sent back to the driver as a refusal is.
        w.share.bRefused = true;
        return;
      }
    }
    w.status = vupmono(w.rs, roundFlag, 0);
  } catch (...) {
    w.pException = std::current_exception();
  }
}

int with_worker_hold(record::RunState& rs, FcsWorker& w, int (*write)(record::RunState&)) {
  const std::span<char> buffer = rs.rec.recordBuffer;
  std::swap(rs.methods.heldRecords, w.rs.methods.heldRecords);
  int result = 1;
  try {
    result = write(rs);
  } catch (...) {
    std::swap(rs.methods.heldRecords, w.rs.methods.heldRecords);
    rs.rec.recordBuffer = buffer;
    throw;
  }
  std::swap(rs.methods.heldRecords, w.rs.methods.heldRecords);
  rs.rec.recordBuffer = buffer;
  return result;
}

bool fcs_workers_apply(record::RunState& rs) {
  if (!rs.opt.bStreams || !rs.methods.useFcs) return false;
  record::RunState fill = rs;
  use_filled_in_sets(fill);
  fill.fit.fillPass = 1;
  record::RunState full = rs;
  use_full_sets(full);
  full.fit.fillPass = 0;
  return direct_models(rs, {&fill, &full}, [&](int32_t p) { return imputed_here(rs, p); });
}

int64_t fcs_share_bytes(record::RunState& rs) {
  const int64_t n = rs.stats.keptCount;
  int64_t nImputed = 0;
  int64_t nPmm = 0;
  bool bPmmRows = false;
  int32_t nWidest = 1;
  int32_t nClassFit = 0;
  // Imputation 1's first cycle reads a REGPMM model's CLASS covariates through the levelization
  // (first_use: the check of their levels), which keeps its donors' rows as a selection does.
  const bool bFirst = record::runs_imputation(rs, 1);
  record::RunState full = rs;
  use_full_sets(full);
  full.fit.fillPass = 0;
  for (int32_t p = 0; p < rs.vars.nVarAll; ++p) {
    if (!imputed_here(rs, p)) continue;
    ++nImputed;
    if (model_is(rs.methods.methodInEffect[p], &ImputationModel::bDonorValue)) {
      ++nPmm;
      bPmmRows = bPmmRows || mnar_has_selection(rs, p) ||
                 (bFirst && (full.methods.levInputCurrent == nullptr ||
                             !direct_design(full, p).aClassVar.empty()));
    }
    const int32_t nColumn = current_input(rs, p).pModel->columnCount;
    nWidest = std::max(nWidest, nColumn + 1);
    if (rs.vars.classIndex[p] >= 0) nClassFit = std::max(nClassFit, nColumn + 2);
  }
  // Per record: the record, its flags, a place in the lists of the records each model draws and
  // the flag bits of the kept moves; with REGPMM its prediction, values and ordered donor values
  // and a fit row of the widest model.
  int64_t nPerRecord = rs.rec.recordLength + rs.rec.fcsFlagLength + 8 * nImputed + 16;
  if (nPmm > 0) nPerRecord += 40 + 8 * ((int64_t{nWidest} + 3) / 4 * 4 + 1);
  // A REGPMM model with a MODELOBS= selection, or in imputation 1's first cycle with CLASS
  // covariates, keeps its donors' rows (the widest model's design, value and donor value) and
  // orders them by rank (kDonorBytesInMemory beyond the search's donor_search_bytes: 32).
  if (bPmmRows) nPerRecord += 8 * (int64_t{nWidest} + 1) + 32;
  // The fit rows of the widest LOGISTIC or DISCRIM model (design, level and weight).
  nPerRecord += 8 * int64_t{nClassFit};
  int64_t nBytes = record::size_product(n, nPerRecord);
  // The donor room and a kept search per REGPMM model.
  if (nPmm > 0) nBytes = record::size_sum(nBytes, (nPmm + 1) * donor_search_bytes(n));
  return record::size_sum(nBytes + nBytes / 4, int64_t{1} << 20);
}

double imputation_cost_ns(record::RunState& rs) {
  const bool bMonotone = rs.methods.useMonotone != 0;
  // The designs as the imputations read them (MONOTONE: the full models).
  record::RunState sets = rs;
  if (bMonotone) use_full_sets(sets);
  double perRecordPass = 0;
  double perPass = 0;
  for (int32_t p = 0; p < rs.vars.nVarAll; ++p) {
    const bool bImputed = bMonotone
                              ? p >= rs.stats.nLeadNotImputed && p < rs.vars.nVar &&
                                    p >= rs.vars.nMnarLead && rs.methods.methodInEffect[p] != 0
                              : imputed_here(rs, p);
    if (!bImputed) continue;
    const ImputationModel* pModel = find_model(rs.methods.methodInEffect[p]);
    const levelize::LevelizeInput* pInput =
        sets.methods.levInputCurrent != nullptr ? &current_input(sets, p) : nullptr;
    const double nColumn = pInput != nullptr && pInput->pModel != nullptr
                               ? std::max(pInput->pModel->columnCount, 1)
                               : 1.0;
    // The model's fit and draw set-up, whatever the records (its sweep or factorisation and its
    // parameter draw).
    perPass += 5e3 + 50 * nColumn * nColumn;
    if (pModel != nullptr && pModel->method == Method::kReg) {
      perRecordPass += 2 + nColumn / 4;
    } else if (pModel != nullptr && pModel->method == Method::kRegPmm) {
      perRecordPass += 20 + nColumn / 4;
    } else {
      perRecordPass += 20 + nColumn;
    }
  }
  const double nPass = bMonotone ? 1.0 : rs.opt.nbIter + 2.0;
  return nPass *
         (static_cast<double>(std::max<int64_t>(rs.stats.keptCount, 0)) * perRecordPass + perPass);
}

void make_worker(record::RunState& rs, FcsWorker& w) {
  w.rs = rs;
  record::RunState& c = w.rs;
  c.scratchPool = host::xmpoolc("worker", 1024, 0x1002);
  w.pLevelPool = host::xmpoolc("worker levels", 1024, 0x1002);
  // The logistic fit's views and flags are the fitter's, made in the scratch pool at each fit.
  record::setup::clear_fit_views(c.fit);
  c.methods.heldRecords = nullptr;
  c.methods.streamedDonors = nullptr;
  clear_files(c.files);
  record::RunStatistics& st = c.stats;
  st.currentMean = record::setup::own_copy(w.aCurrentMean, st.currentMean);
  st.currentCov = record::setup::own_copy(w.aCurrentCov, st.currentCov);
  st.impEstMean = record::setup::own_copy(w.aEstMean, st.impEstMean);
  st.impEstVar = record::setup::own_copy(w.aEstVar, st.impEstVar);
  st.rowValues = record::setup::own_copy(w.aRowValues, st.rowValues);
  record::RunMethods& m = c.methods;
  m.nLevels = record::setup::own_copy(w.aLevels, m.nLevels);
  m.varDivisorPerVar = record::setup::own_copy(w.aDivisor, m.varDivisorPerVar);
  m.donorCount = record::setup::own_copy(w.aDonorCount, m.donorCount);
  w.aWarn.resize(std::size(kWarnSwitches));
  for (size_t k = 0; k < std::size(kWarnSwitches); ++k) {
    c.fit.*kWarnSwitches[k] = record::setup::own_copy(w.aWarn[k], c.fit.*kWarnSwitches[k]);
  }
  own_record_buffers(w);
  own_levelization(rs, w.rs, w.levelization, w.pLevelPool);
  const auto n = static_cast<size_t>(c.vars.nVarAll);
  w.aFull.assign(n, {});
  w.aFill.assign(n, {});
  auto copy_pointers = [](auto& v, auto span) {
    v.assign(span.begin(), span.end());
    return decltype(span){v.data(), v.size()};
  };
  m.parmVectors = copy_pointers(w.apVector, m.parmVectors);
  m.parmMatrix = copy_pointers(w.apMatrix, m.parmMatrix);
  m.dropFlags = copy_pointers(w.apDrop, m.dropFlags);
  m.fillParmVectors = copy_pointers(w.apFillVector, m.fillParmVectors);
  m.fillParmMatrix = copy_pointers(w.apFillMatrix, m.fillParmMatrix);
  m.fillDropFlags = copy_pointers(w.apFillDrop, m.fillDropFlags);
  m.groupWeights = copy_pointers(w.apWeight, m.groupWeights);
  m.fillGroupWeights = copy_pointers(w.apFillWeight, m.fillGroupWeights);
  m.parmDf = record::setup::own_copy(w.aDf, m.parmDf);
  m.fillParmDf = record::setup::own_copy(w.aFillDf, m.fillParmDf);
  for (size_t p = 0; p < n; ++p) {
    if (!imputed_here(rs, static_cast<int32_t>(p))) continue;
    const auto ip = static_cast<int32_t>(p);
    if (p < m.parmVectors.size()) {
      own_store(rs, m.nParms[p], store_levels(rs, ip, rs.methods.levModelFull[p]), w.aFull[p],
                m.parmVectors[p], m.parmMatrix[p], m.dropFlags[p], m.groupWeights[p]);
    }
    if (p < m.fillParmVectors.size()) {
      own_store(rs, m.fillNParms[p], store_levels(rs, ip, rs.methods.levModelFill[p]), w.aFill[p],
                m.fillParmVectors[p], m.fillParmMatrix[p], m.fillDropFlags[p],
                m.fillGroupWeights[p]);
    }
  }
}

void free_worker(FcsWorker& w) {
  release_records(w.rs);
  w.rs.methods.heldRecords = nullptr;
  if (w.rs.scratchPool != nullptr) host::xmpoold(w.rs.scratchPool);
  w.rs.scratchPool = nullptr;
  if (w.pLevelPool != nullptr) host::xmpoold(w.pLevelPool);
  w.pLevelPool = nullptr;
  w.funding.release();
}

bool prepare_worker(record::RunState& rs, FcsWorker& w, int32_t m, const HoldSource* pSource) {
  record::RunState& c = w.rs;
  begin_on_worker(rs, w, m);
  w.pHoldSource = pSource;
  if (pSource != nullptr) return true;
  // The hold reads the run's members on this thread.
  c.files.fileSort = rs.files.fileSort;
  c.files.fileFcs = rs.files.fileFcs;
  c.files.fileSortOut = rs.files.fileSortOut;
  host::tAccountShare = &w.share;
  const bool bHeld = hold_records(c);
  host::tAccountShare = nullptr;
  clear_files(c.files);
  return bHeld && !w.share.bRefused;
}

namespace {

// Whether worker w's share has room for the order of its held records by observation (8 bytes a
// record), so that keep_for_out is asked only where no refusal marks the share.
bool room_for_out(const FcsWorker& w, const HeldRecords& held) {
  return w.share.nLimit - w.share.nUsed >= 8 * held.nRecord;
}

// After worker w's FCS imputation, on its thread: its held records kept for OUT= and put in
// observation order where they lie, so that the driver's commit reads them one after another
// instead of ordering them and reading them in no order. Left for the commit as before where the
// share has no room or the records' numbers do not order them.
void order_for_out(FcsWorker& w) {
  HeldRecords* pHeld = held_records(w.rs);
  if (pHeld == nullptr || !room_for_out(w, *pHeld) || !keep_for_out(w.rs)) return;
  if (order_by_observation(w.rs, *pHeld)) put_in_observation_order(*pHeld);
}

}  // namespace

void impute_on_worker(FcsWorker& w, int roundFlag, bool bTrack) {
  const WorkerScope scope(w);
  record::RunState& rs = w.rs;
  try {
    if (w.pHoldSource != nullptr) {
      const HoldSource& source = *w.pHoldSource;
      w.pHoldSource = nullptr;
      if (!hold_records_from(rs, source)) {
        // Sent back to the driver as a refusal is.
        w.share.bRefused = true;
        return;
      }
    }
    w.status = fcs::filled_in_pass(rs, roundFlag, fcs::call_model);
    if (w.status == 0 && bTrack) {
      rs.imputationIndex = 0;
      rs.out.iterNumber = 0;
      w.status = vupfcss(rs, 0);
      keep_iteration(w);
    }
    for (int32_t i = 1; w.status == 0 && i <= rs.opt.nbIter + 1; ++i) {
      rs.imputationIndex = i;
      rs.out.iterNumber = i;
      w.status = fcs::cycle(rs, i <= rs.opt.nbIter ? 0 : roundFlag, fcs::call_model);
      if (w.status == 0 && bTrack) {
        w.status = vupfcss(rs, 0);
        keep_iteration(w);
      }
    }
    if (w.status == 0) w.status = vupfcss(rs, 0);
    if (w.status == 0 && w.bOut) order_for_out(w);
  } catch (...) {
    w.pException = std::current_exception();
  }
}

int write_worker_records(record::RunState& rs, FcsWorker& w) {
  HeldRecords* pHeld = held_records(w.rs);
  host::xcpoint(rs.files.fileSortOut, host::kUtilityTruncate);
  if (pHeld == nullptr || !write_held_records(*pHeld, rs.files.fileSortOut)) {
    return file_failed(rs);
  }
  set_aside_records(w.rs);
  return 0;
}

int write_worker_out(record::RunState& rs, FcsWorker& w, int (*write)(record::RunState&)) {
  const HeldRecords* pHeld = held_records(w.rs);
  // keep_for_out reserves within the worker's share, which its hold was reserved from: asked
  // only when the share has the room, so that no refusal marks the share.
  if (pHeld != nullptr && (pHeld->bOutHeld || (room_for_out(w, *pHeld) && keep_for_out(w.rs)))) {
    const int result = with_worker_hold(rs, w, write);
    set_aside_records(w.rs);
    return result;
  }
  if (write_worker_records(rs, w) != 0) return 1;
  return write(rs);
}

void commit_worker_state(record::RunState& rs, FcsWorker& w) {
  record::RunState& c = w.rs;
  record::RunMethods& m = rs.methods;
  const int32_t nImp = w.m;
  for (int32_t p = 0; p < rs.vars.nVarAll; ++p) {
    if (!imputed_here(rs, p)) continue;
    const auto i = static_cast<size_t>(p);
    if (i < m.parmVectors.size()) {
      commit_store(rs, m.nParms[i], store_levels(rs, p, m.levModelFull[i]), nImp, w.aFull[i],
                   m.parmVectors[i], m.parmMatrix[i], m.dropFlags[i], m.groupWeights[i]);
      m.parmDf[i] = c.methods.parmDf[i];
    }
    if (i < m.fillParmVectors.size()) {
      commit_store(rs, m.fillNParms[i], store_levels(rs, p, m.levModelFill[i]), nImp, w.aFill[i],
                   m.fillParmVectors[i], m.fillParmMatrix[i], m.fillDropFlags[i],
                   m.fillGroupWeights[i]);
      m.fillParmDf[i] = c.methods.fillParmDf[i];
    }
  }
  std::copy(c.methods.nLevels.begin(), c.methods.nLevels.end(), m.nLevels.begin());
  std::copy(c.methods.varDivisorPerVar.begin(), c.methods.varDivisorPerVar.end(),
            m.varDivisorPerVar.begin());
  std::copy(c.methods.donorCount.begin(), c.methods.donorCount.end(), m.donorCount.begin());
  for (const auto pSwitch : kWarnSwitches) {
    std::span<int32_t> to = rs.fit.*pSwitch;
    const std::span<int32_t> from = c.fit.*pSwitch;
    for (size_t k = 0; k < to.size(); ++k) to[k] |= from[k];
  }
  record::RunStatistics& st = rs.stats;
  std::copy(c.stats.currentMean.begin(), c.stats.currentMean.end(), st.currentMean.begin());
  std::copy(c.stats.currentCov.begin(), c.stats.currentCov.end(), st.currentCov.begin());
  std::copy(c.stats.impEstMean.begin(), c.stats.impEstMean.end(), st.impEstMean.begin());
  std::copy(c.stats.impEstVar.begin(), c.stats.impEstVar.end(), st.impEstVar.begin());
  record::raise_return_code(rs, static_cast<host::ReturnCode>(c.returnCode));
  rs.opt.seedState = c.opt.seedState;
  m.seqRecordCounter = c.methods.seqRecordCounter;
  rs.nImputationsDone = nImp;
  rs.out.impNumber = nImp;
  rs.imputationIndex = c.imputationIndex;
  rs.out.iterNumber = c.out.iterNumber;
  m.fcsIteration = c.methods.fcsIteration;
  rs.fit.currentPosition = c.fit.currentPosition;
  rs.fit.fillPass = c.fit.fillPass;
  // The worker's copies stand for the run's sets.
  const bool bFill = c.methods.levInputCurrent == c.methods.levInputFill;
  m.levInputCurrent = bFill ? m.levInputFill : m.levInputFull;
  m.levModelCurrent = bFill ? m.levModelFill : m.levModelFull;
  m.curContCount = c.methods.curContCount;
  m.curClassCount = c.methods.curClassCount;
  m.curCharClassCount = c.methods.curCharClassCount;
  m.curNumClassCount = c.methods.curNumClassCount;
}

}  // namespace sequential
