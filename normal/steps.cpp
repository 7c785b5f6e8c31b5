// The EM and MCMC steps over the run state: the model of the BY group built from the reading
// pass's summary and the options, and the records read from the utility files VUPSORT and
// VUPSOUT through the pattern-group list of the pattern sort.

#include "normal/steps.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "host/message_names.h"
#include "host/services.h"
#include "host/utility.h"
#include "normal/data_input.h"
#include "normal/em.h"
#include "normal/mcmc.h"
#include "normal/member_blocks.h"
#include "numeric/packed.h"
#include "numeric/utilities.h"
#include "record/bridge.h"

namespace normal {

namespace {

using record::RunState;

// The sorted records of VUPSORT, group by group in the pattern-group list's order, and the
// imputation output VUPSOUT. Records move a block at a time (one service call per block rather
// than per record; a block of at least the utility file's own buffer is read straight into ours):
// the stream knows how many records each member holds, so a read never asks for more than are
// left. Output waits in its block until the block is full, the output is read back, or
// finish_output(). A failing file service (its text already logged by the host) raises the return
// code to 112.
class UtilityRecordStream final : public RecordStream {
 public:
  // The blocks are made when first used (the posterior step, made every iteration, reads no
  // records at all) and hold no more records than the member.
  // pHeld: VUPSORT's records in memory, opened by another thread and only read here, else null;
  // pOutput, with pHeld: storage of the stream's own for the completed records in place of
  // VUPSOUT (a chain worker's stream, which touches no file).
  explicit UtilityRecordStream(RunState& rs, const MemberRecords* pHeld = nullptr,
                               std::vector<char>* pOutput = nullptr)
      : rs_(rs),
        pHeld_(pHeld),
        pOutput_(pOutput),
        nRecords_(rs.stats.keptCount),
        nBlock_(std::clamp<int64_t>(kBlockBytes / length(), 1, std::max<int64_t>(1, nRecords_))) {}
  int32_t group_count() const override { return rs_.stats.nPatternGroups; }
  // The view's positions are made from the group's flags when the group changes (the steps take
  // the groups in order, each several times over a pass).
  const PatternView& group(int32_t iGroup) const override {
    const PatternGroups& groups = *rs_.stats.patternGroups;
    const MissPatternGroup& g = groups[iGroup];
    if (iGroup != iViewed_) {
      const auto nVar = static_cast<size_t>(rs_.vars.nVar);
      aPositionOf_.resize(nVar);
      aVariableAt_.resize(nVar);
      groups.positions(iGroup, rs_.vars.nVar, aPositionOf_, aVariableAt_);
      iViewed_ = iGroup;
    }
    view_.keySum = g.keySum;
    view_.nObserved = g.nObserved;
    view_.nMissing = g.nMissing;
    view_.imputeEnd = g.imputeEnd;
    view_.nToImpute = g.nToImpute;
    view_.nRecords = g.nRecords;
    view_.freqSum = g.freqSum;
    view_.positionOf = aPositionOf_;
    view_.variableAt = aVariableAt_;
    return view_;
  }
  int rewind() override {
    aSpanning_.clear();
    if (pHeld_ != nullptr) {
      bInPlace_ = true;
      iHeldNext_ = 0;
      return 0;
    }
    in_.restart(nRecords_);
    made(in_.aRecords);
    // VUPSORT's records where they lie when the member is held in memory (it is not written while
    // the stream reads it).
    bInPlace_ = nRecords_ > 0 && inPlace_.open(rs_.files.fileSort, length(), nRecords_);
    return check(host::xcpoint(rs_.files.fileSort, host::kUtilityRewind));
  }
  int next(double*& aValues, double& weight) override {
    if (pHeld_ != nullptr) {
      // A copy of the held record, which the caller may complete (the member is only read).
      if (iHeldNext_ >= nRecords_) return check(host::kUtilityShortRecord);
      if (aHeldCopy_.empty()) aHeldCopy_.resize(static_cast<size_t>(length()));
      pCurrent_ = aHeldCopy_.data();
      pHeld_->get(iHeldNext_++, pCurrent_);
      aValues = rs_.rec.layout.values(pCurrent_);
      weight = rs_.rec.layout.weight(pCurrent_);
      return 0;
    }
    return read(rs_.files.fileSort, in_, aValues, weight);
  }
  bool view(int64_t iRecord, const double*& aValues, double& weight) override {
    if (!bInPlace_ || iRecord < 0 || iRecord >= nRecords_) return false;
    const MemberRecords& records = pHeld_ != nullptr ? *pHeld_ : inPlace_;
    char* p = records.at(iRecord);
    if (p == nullptr) {
      // One of the few records that span two pieces of the member: a copy of its own.
      std::unique_ptr<char[]>& pCopy = aSpanning_.emplace_back(new char[length()]);
      records.get(iRecord, pCopy.get());
      p = pCopy.get();
    }
    aValues = rs_.rec.layout.values(p);
    weight = rs_.rec.layout.weight(p);
    return true;
  }
  int copy(int64_t iFirst, int64_t n, double* aValues, double* aWeight) override {
    if (iFirst < 0 || n < 0 || iFirst + n > nRecords_) return check(host::kUtilityShortRecord);
    // next() starts from a fresh read after this (its block no longer follows the position).
    in_.nHeld = in_.iNext = 0;
    in_.nLeft = 0;
    const int64_t nVar = rs_.vars.nVar;
    for (int64_t iDone = 0; iDone < n;) {
      const int64_t nPart = std::min(nBlock_, n - iDone);
      if (check(host::xcpntd(rs_.files.fileSort, (iFirst + iDone) * length())) != 0) return 1;
      const int status =
          host::xcread(rs_.files.fileSort, made(copy_), static_cast<int>(nPart * length()));
      if (status != 0) return check(status < 0 ? status : host::kUtilityShortRecord);
      for (int64_t r = 0; r < nPart; ++r) {
        char* p = copy_.get() + r * length();
        std::copy_n(rs_.rec.layout.values(p), nVar, aValues + (iDone + r) * nVar);
        aWeight[iDone + r] = rs_.rec.layout.weight(p);
      }
      iDone += nPart;
    }
    return 0;
  }
  int truncate_output() override {
    nOutPending_ = 0;
    if (pOutput_ != nullptr) {
      pOutput_->clear();
      return 0;
    }
    made(aOutWrite_);
    return check(host::xcpoint(rs_.files.fileSortOut, host::kUtilityTruncate));
  }
  int write_current() override {
    if (pOutput_ != nullptr) {
      pOutput_->insert(pOutput_->end(), pCurrent_, pCurrent_ + length());
      return 0;
    }
    std::memcpy(made(aOutWrite_) + nOutPending_ * length(), pCurrent_,
                static_cast<size_t>(length()));
    if (++nOutPending_ == nBlock_) return finish_output();
    return 0;
  }
  int finish_output() override {
    if (nOutPending_ == 0) return 0;
    const int64_t nBytes = nOutPending_ * length();
    nOutPending_ = 0;
    return check(host::xcwrite(rs_.files.fileSortOut, aOutWrite_.get(), static_cast<int>(nBytes)));
  }
  int rewind_output() override {
    if (pOutput_ != nullptr) {
      outRead_.restart(nRecords_);
      return 0;
    }
    if (finish_output() != 0) return 1;
    outRead_.restart(nRecords_);
    made(outRead_.aRecords);
    return check(host::xcpoint(rs_.files.fileSortOut, host::kUtilityRewind));
  }
  int next_output(double*& aValues, double& weight) override {
    if (pOutput_ != nullptr) {
      if ((outRead_.iNext + 1) * length() > static_cast<int64_t>(pOutput_->size())) {
        return check(host::kUtilityShortRecord);
      }
      char* p = pOutput_->data() + outRead_.iNext++ * length();
      aValues = rs_.rec.layout.values(p);
      weight = rs_.rec.layout.weight(p);
      return 0;
    }
    return read(rs_.files.fileSortOut, outRead_, aValues, weight);
  }

 private:
  static constexpr int64_t kBlockBytes = int64_t{256} * 1024;

  // Records read ahead from one member.
  struct Block {
    std::unique_ptr<char[]> aRecords;
    int64_t nHeld = 0, iNext = 0;  // records in the block, the next one to hand out
    int64_t nLeft = 0;             // records of the member not yet read
    void restart(int64_t nRecords) {
      nHeld = iNext = 0;
      nLeft = nRecords;
    }
  };

  int64_t length() const { return rs_.rec.recordLength; }
  // A block's storage, made on first use (not zero-filled: records are read or copied in).
  char* made(std::unique_ptr<char[]>& p) const {
    if (!p) p.reset(new char[static_cast<size_t>(nBlock_ * length())]);
    return p.get();
  }
  int check(int status) {
    if (status == 0) return 0;
    record::raise_return_code(rs_, host::ReturnCode::kGroupAbandoned);
    return 1;
  }
  int read(host::Handle file, Block& b, double*& aValues, double& weight) {
    if (b.iNext == b.nHeld) {
      // Past the member's last record: the service's own answer for a read at its end.
      const int64_t n = b.nLeft > 0 ? std::min(nBlock_, b.nLeft) : 1;
      const int status = host::xcread(file, made(b.aRecords), static_cast<int>(n * length()));
      if (status != 0) return check(status < 0 ? status : host::kUtilityShortRecord);
      b.nHeld = n;
      b.iNext = 0;
      b.nLeft -= n;
    }
    pCurrent_ = b.aRecords.get() + b.iNext++ * length();
    aValues = rs_.rec.layout.values(pCurrent_);
    weight = rs_.rec.layout.weight(pCurrent_);
    return 0;
  }

  RunState& rs_;
  const MemberRecords* pHeld_;
  std::vector<char>* pOutput_;   // the completed records in place of VUPSOUT, when not null
  int64_t iHeldNext_ = 0;        // with pHeld_: the record next() copies next
  std::vector<char> aHeldCopy_;  // and its copy
  // The group last asked for, its view and positions (valid until the next call of group()).
  mutable int32_t iViewed_ = -1;
  mutable PatternView view_;
  mutable std::vector<int32_t> aPositionOf_, aVariableAt_;
  int64_t nRecords_;    // records of VUPSORT (and of a complete VUPSOUT): the kept records
  int64_t nBlock_ = 1;  // records per block
  Block in_, outRead_;
  MemberRecords inPlace_;  // VUPSORT's records in memory, when bInPlace_
  bool bInPlace_ = false;
  std::vector<std::unique_ptr<char[]>> aSpanning_;  // copies of records view() handed out
  std::unique_ptr<char[]> aOutWrite_;
  std::unique_ptr<char[]> copy_;  // the records copy() reads
  int64_t nOutPending_ = 0;
  char* pCurrent_ = nullptr;  // the record last read
};

// The analysis position of each kept variable (keptVars holds their DATA= variable numbers).
// Under MCMC every analysis variable is continuous, so a position also indexes the per-variable
// arrays of the summary.
std::vector<int32_t> kept_positions(const RunState& rs) {
  std::vector<int32_t> aPos(rs.vars.nVar, 0);
  for (int32_t k = 0; k < rs.vars.nVar; ++k) {
    for (int32_t p = 0; p < rs.vars.nVarAll; ++p) {
      if (rs.vars.varNumbers[p] == rs.stats.keptVars[k]) {
        aPos[k] = p;
        break;
      }
    }
  }
  return aPos;
}

// The model of the BY group with the storage its spans point into.
struct GroupModel {
  NormalModel model;
  std::vector<int32_t> aPosition;  // per kept variable: its analysis position
  std::vector<double> aScale, aLocation, aPriorMean, aPriorCov;
  std::vector<int32_t> aTransformed;
};

void build_model(RunState& rs, GroupModel& gm) {
  const record::RunStatistics& st = rs.stats;
  const record::RunOptions& opt = rs.opt;
  const int32_t p = rs.vars.nVar;
  NormalModel& m = gm.model;
  m.nVar = p;
  m.bByGroups = rs.vars.nByVars > 0;
  m.usedWeight = st.usedWeight;
  m.varDivisor = st.varDivisor;
  gm.aScale.resize(p);
  gm.aLocation.resize(p);
  gm.aTransformed.assign(p, 0);
  gm.aPosition = kept_positions(rs);
  for (int32_t k = 0; k < p; ++k) {
    const int32_t v = gm.aPosition[k];
    gm.aScale[k] = st.stdScale[v];
    gm.aLocation[k] = st.stdLocation[v];
    if (!opt.transformKind.empty()) gm.aTransformed[k] = opt.transformKind[v];
  }
  m.aScale = gm.aScale;
  m.aLocation = gm.aLocation;

  // PRIOR=INPUT= from a TYPE=CORR or a TYPE=COV data set is the same input prior.
  m.prior.kind = opt.priorKind == record::PriorOption::kJeffreys ? PriorKind::kJeffreys
                 : opt.priorKind == record::PriorOption::kRidge  ? PriorKind::kRidge
                                                                 : PriorKind::kInput;
  m.prior.ridge = opt.priorRidge;
  if (m.prior.kind == PriorKind::kInput) {
    const record::InputPrior& prior = rs.sets.inputPrior;
    gm.aPriorMean.resize(p);
    gm.aPriorCov.resize(static_cast<size_t>(p) * (p + 1) / 2);
    for (int32_t k = 0; k < p; ++k) {
      const int32_t v = gm.aPosition[k];
      gm.aPriorMean[k] = prior.aMean[v];
      for (int32_t l = 0; l <= k; ++l) {
        gm.aPriorCov[numeric::zisub(k, l)] = prior.aCov[numeric::zisub(v, gm.aPosition[l])];
      }
    }
    m.prior.aMean = gm.aPriorMean;
    m.prior.aCov = gm.aPriorCov;
    m.prior.meanWeight = prior.meanWeight;
    m.prior.covDf = prior.covDf;
  }
  m.singular = opt.singular;
  m.imputeMonotone = opt.imputeMonotone != 0;
  m.monotoneSpan = st.monotoneSpan;
  m.nBoundOptions = std::min(opt.nBoundOptions, p);
  m.aRound = opt.roundWork;
  m.aMinimum = opt.minWork;
  m.aMaximum = opt.maxWork;
  m.minMaxIter = opt.minMaxIter;
  m.aTransformed = gm.aTransformed;
  const std::vector<int32_t>* pPosition = &gm.aPosition;
  m.inverseTransform = [&rs, pPosition](int32_t k, double* pValue) {
    return vuprtr1(rs, (*pPosition)[k], pValue);
  };
  m.forwardTransform = [&rs, pPosition](int32_t k, double* pValue) {
    return vuptrn1(rs, (*pPosition)[k], pValue);
  };
  m.pReturnCode = &rs.returnCode;
  m.pSingularReported = &rs.stats.singularReported;
  m.pStepSingular = &rs.stats.pStepSingular;
  m.pStream = &rs.opt.seedState;
}

// Copies an estimate into the run's emModeMean/emModeCov and chainStartMean/chainStartCov.
void store_estimate(RunState& rs, const NormalParameters& e) {
  std::copy(e.aMean.begin(), e.aMean.end(), rs.stats.emModeMean.begin());
  std::copy(e.aCov.begin(), e.aCov.end(), rs.stats.emModeCov.begin());
  std::copy(e.aMean.begin(), e.aMean.end(), rs.stats.chainStartMean.begin());
  std::copy(e.aCov.begin(), e.aCov.end(), rs.stats.chainStartCov.begin());
}

// The EM start: INITIAL=CC from the complete-case mean and covariance of the kept variables
// (warning 661/204 and the available-case start with zero covariances when one is missing);
// INITIAL=AC from the available-case means and the pairwise covariances with every correlation
// replaced by R=.
NormalParameters em_start(RunState& rs) {
  const record::RunStatistics& st = rs.stats;
  const int32_t p = rs.vars.nVar;
  NormalParameters s(p);
  const std::vector<int32_t> aPosition = kept_positions(rs);
  auto available_case = [&](bool bZeroOff) {
    for (int32_t k = 0; k < p; ++k) {
      s.aMean[k] = st.acMeanStd[k];
      for (int32_t l = 0; l <= k; ++l)
        s.aCov[numeric::zisub(k, l)] = st.pairwiseCorr[numeric::zisub(k, l)];
    }
    for (int32_t k = 0; k < p; ++k) {
      for (int32_t l = 0; l < k; ++l) {
        s.aCov[numeric::zisub(k, l)] = bZeroOff ? 0.0
                                                : std::sqrt(s.aCov[numeric::zisub(k, k)]) *
                                                      std::sqrt(s.aCov[numeric::zisub(l, l)]) *
                                                      rs.opt.emInitialR;
      }
    }
  };
  if (rs.opt.emInitialCc) {
    bool bMissing = false;
    for (int32_t k = 0; k < p; ++k) {
      const int32_t v = aPosition[k];
      s.aMean[k] = st.ccMeanStd[v];
      for (int32_t l = 0; l <= k; ++l) {
        s.aCov[numeric::zisub(k, l)] = st.ccCov[numeric::zisub(v, aPosition[l])];
        if (std::isnan(s.aCov[numeric::zisub(k, l)])) bMissing = true;
      }
    }
    if (bMissing) {
      record::log_message(msg::impute::kSet, msg::impute::kCompleteCaseCovarianceMatrix);
      record::raise_return_code(rs, host::ReturnCode::kWarning);
      available_case(true);
    }
  } else {
    available_case(false);
  }
  return s;
}

// The ITPRINT iteration history of one EM run, when the reports show it for the BY group: a row
// per iteration with -2 log L (and, for the posterior mode, -2 log posterior), which is worked out
// only for a history that is shown.
class IterationHistory {
 public:
  IterationHistory(RunState& rs, const EmReports& reports, const NormalModel& model,
                   RecordStream& data, int32_t mode)
      : rs_(rs),
        reports_(reports),
        model_(model),
        data_(data),
        bPosterior_(mode == 1),
        pTable_(reports.open_history(rs, mode)) {}
  // Closes the table of a run left by an exception (the step is ending); em_run closes it
  // otherwise, since a close that fails leaves through the exit service, which no destructor may.
  ~IterationHistory() { close(); }
  // Closes the table once: a close that fails midway (a listing whose reader has gone) is not
  // tried again.
  void close() {
    record::HostObject* pTable = std::exchange(pTable_, nullptr);
    if (pTable != nullptr) reports_.close_history(rs_, pTable);
  }
  IterationHistory(const IterationHistory&) = delete;
  IterationHistory& operator=(const IterationHistory&) = delete;

  bool shown() const { return pTable_ != nullptr; }
  void row(int32_t iIter, const double* aMean, const double* aCov) {
    const LogLikelihood l = vuplglk(model_, data_, aMean, aCov, bPosterior_);
    reports_.history_row(rs_, pTable_, iIter, l.logL, l.logPost, aMean);
  }

 private:
  RunState& rs_;
  const EmReports& reports_;
  const NormalModel& model_;
  RecordStream& data_;
  bool bPosterior_;
  record::HostObject* pTable_;
};

// One EM run of vupemem with its iteration history and, for the maximum-likelihood run, the EM
// statement's OUTITER= rows of the start and of every iteration.
int em_run(RunState& rs, const EmReports& reports, const NormalModel& model, RecordStream& data,
           EmEstimates& e, int32_t mode) {
  EmRunSettings settings;
  settings.mode = mode;
  settings.maxIter = mode == 0 ? rs.opt.emMaxIter : rs.opt.initEmMaxIter;
  settings.converge = mode == 0 ? rs.opt.emConverge : rs.opt.initEmConverge;
  IterationHistory history(rs, reports, model, data, mode);
  const bool bOutiter = mode == 0 && rs.sets.emOutiterSet != 0;
  if (history.shown() || bOutiter) {
    settings.onIteration = [&](int32_t iIter, const double* aMean, const double* aCov) {
      if (history.shown()) history.row(iIter, aMean, aCov);
      if (!bOutiter) return 0;
      rs.out.impNumber = 0;
      rs.out.iterNumber = iIter;
      return reports.vupoeit(rs, aMean, aCov);
    };
    settings.onEnd = [&history] { history.close(); };
  }
  const int status = vupem(model, data, e, settings);
  history.close();
  return status;
}

// The bootstrap chain start of the group from the records of `data`.
int bootstrap_start(RunState& rs, const NormalModel& model, RecordStream& data) {
  BootstrapSettings settings;
  settings.fraction = rs.opt.bootstrapFraction;
  settings.maxIter = rs.opt.initEmMaxIter;
  settings.converge = rs.opt.initEmConverge;
  EmEstimates e;
  if (vupest0(model, data, rs.stats.keptCount, settings, e) != 0) return 1;
  rs.stats.emIterations = e.iterations;
  store_estimate(rs, e.estimate);
  return 0;
}

}  // namespace

int vupemem(RunState& rs, const EmReports& reports) {
  GroupModel gm;
  build_model(rs, gm);
  const NormalModel& model = gm.model;
  UtilityRecordStream data(rs);
  EmEstimates e;
  e.estimate = em_start(rs);
  store_estimate(rs, e.estimate);
  const bool bShown = !rs.opt.noPrint && rs.opt.emMode == 1;
  if (bShown && rs.out.rpxEmInit != nullptr) reports.vupemp0(rs);

  if (em_run(rs, reports, model, data, e, 0) != 0) return 1;
  rs.stats.emIterations = e.iterations;
  // -2 log L at the estimate serves the chain that follows (its OUTITER= rows): a pass over the
  // records that a run without imputations does not make.
  const bool bChain = rs.methods.useMcmc != 0 && rs.opt.nImpute >= 1;
  rs.stats.emLogL =
      bChain ? vuplglk(model, data, e.estimate.aMean.data(), e.estimate.aCov.data(), false).logL
             : numeric::kHostMissing;
  store_estimate(rs, e.estimate);
  if (bShown && rs.out.rpxEmEstimates != nullptr) reports.vupempe(rs, 0);
  if (rs.sets.emOutemSet != 0 && reports.vupoutm(rs) != 0) return 1;
  if (rs.sets.emOutSet != 0 && reports.vupouto(rs) != 0) return 1;
  if (!rs.methods.useMcmc || rs.sets.useInest || rs.opt.nImpute < 1) return 0;

  if (em_run(rs, reports, model, data, e, 1) != 0) return 1;
  rs.stats.emIterations = e.iterations;
  rs.stats.emLogPost =
      vuplglk(model, data, e.estimate.aMean.data(), e.estimate.aCov.data(), true).logPost;
  std::copy(e.aWlfMean.begin(), e.aWlfMean.end(), rs.stats.wlfMeanWeights.begin());
  std::copy(e.aWlfCov.begin(), e.aWlfCov.end(), rs.stats.wlfCovWeights.begin());
  store_estimate(rs, e.estimate);
  if (!rs.opt.noPrint && rs.sets.useInitInput == record::InitInput::kDropped) {
    if (rs.out.rpxEmPost != nullptr) reports.vupempe(rs, 1);
    if (rs.opt.wlf && rs.out.rpxEmWlf != nullptr) reports.vupemwf(rs);
  }
  return 0;
}

void vuplglk(RunState& rs, const double* aMean, const double* aCov, bool bPosterior, double* pLogL,
             double* pLogPost) {
  GroupModel gm;
  build_model(rs, gm);
  UtilityRecordStream data(rs);
  const LogLikelihood l = vuplglk(gm.model, data, aMean, aCov, bPosterior);
  *pLogL = l.logL;
  *pLogPost = l.logPost;
}

int vupest0(RunState& rs) {
  GroupModel gm;
  build_model(rs, gm);
  UtilityRecordStream data(rs);
  return bootstrap_start(rs, gm.model, data);
}

int vupimpu(RunState& rs, double* aMean, double* aCov, int /*maskSwitch*/, int boundsOn,
            int /*transformOn*/, int outWanted) {
  GroupModel gm;
  build_model(rs, gm);
  UtilityRecordStream data(rs);
  return vupimpu(gm.model, data, aMean, aCov, boundsOn != 0, outWanted != 0,
                 rs.stats.impEstMean.data(), rs.stats.impEstVar.data());
}

bool open_held_sort(RunState& rs, MemberRecords& records) {
  const int64_t n = rs.stats.keptCount;
  return n > 0 && records.open(rs.files.fileSort, rs.rec.recordLength, n);
}

int vupimpu_held(RunState& rs, const HeldChain& held, double* aMean, double* aCov, bool bRound,
                 bool bWrite) {
  GroupModel gm;
  build_model(rs, gm);
  UtilityRecordStream data(rs, held.pRecords, held.pOutput);
  return vupimpu(gm.model, data, aMean, aCov, bRound, bWrite, rs.stats.impEstMean.data(),
                 rs.stats.impEstVar.data());
}

int write_held_output(RunState& rs, std::span<const char> aRecords) {
  const auto fail = [&rs] {
    record::raise_return_code(rs, host::ReturnCode::kGroupAbandoned);
    return 1;
  };
  if (host::xcpoint(rs.files.fileSortOut, host::kUtilityTruncate) != 0) return fail();
  // In whole records of at most 256 KiB a write, as the imputation step writes its blocks.
  const auto nLength = static_cast<size_t>(rs.rec.recordLength);
  const size_t nPart = std::max<size_t>(1, (size_t{256} << 10) / nLength) * nLength;
  for (size_t iAt = 0; iAt < aRecords.size(); iAt += nPart) {
    const size_t n = std::min(nPart, aRecords.size() - iAt);
    if (host::xcwrite(rs.files.fileSortOut, aRecords.data() + iAt, static_cast<int>(n)) != 0) {
      return fail();
    }
  }
  return 0;
}

int vuppost_held(RunState& rs, const HeldChain& held, double* aMean, double* aCov, double divisor) {
  GroupModel gm;
  build_model(rs, gm);
  gm.model.varDivisor = divisor;
  UtilityRecordStream data(rs, held.pRecords, held.pOutput);
  return vuppost(gm.model, data, aMean, aCov);
}

int vupest0_held(RunState& rs, const HeldChain& held) {
  GroupModel gm;
  build_model(rs, gm);
  UtilityRecordStream data(rs, held.pRecords, held.pOutput);
  return bootstrap_start(rs, gm.model, data);
}

int vuppost(RunState& rs, double* aMean, double* aCov, double divisor) {
  GroupModel gm;
  build_model(rs, gm);
  gm.model.varDivisor = divisor;
  UtilityRecordStream data(rs);
  return vuppost(gm.model, data, aMean, aCov);
}

int vupwlf(record::RunState& rs, const double* aMean, const double* aCov, double* pValue) {
  const record::RunStatistics& st = rs.stats;
  double value = 0;
  *pValue = value;
  int64_t j = 0, k = 0;
  for (int32_t i = 0; i < rs.vars.nVarAll; ++i) {
    if (st.varStatus[i] < 0) continue;
    value += (aMean[j] - st.emModeMean[j]) * st.wlfMeanWeights[j] * st.stdScale[i];
    *pValue = value;
    for (int32_t l = 0; l <= i; ++l) {
      if (st.varStatus[l] < 0) continue;
      value += (aCov[k] - st.emModeCov[k]) * st.wlfCovWeights[k] * st.stdScale[i] * st.stdScale[l];
      *pValue = value;
      ++k;
    }
    ++j;
  }
  return 0;
}

const Steps kSteps = {
    .vupbini = vupbini,
    .vupin = vupin,
    .vupbin2 = vupbin2,
    .vupinpr = vupinpr,
    .vupines = vupines,
    .vupsort = vupsort,
    .vupest1 = vupest1,
    .vupemem = vupemem,
    .vupest0 = vupest0,
    .vupimpu = vupimpu,
    .vuppost = vuppost,
};

}  // namespace normal
