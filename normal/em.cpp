// EM for the multivariate normal model over pattern groups: one E and M step (with the posterior
// adjustment of the prior and the record counts of a bootstrap resample), the observed-data -2 log
// likelihood and -2 log posterior, the convergence test and one EM run (maximum likelihood or
// posterior mode). Defines what normal/em.h declares.
#include "normal/em.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "host/message_names.h"
#include "host/services.h"
#include "normal/conditional.h"
#include "normal/prefix_sweeps.h"
#include "normal/shared_inverse.h"
#include "normal/sscp_block.h"
#include "numeric/block_team.h"
#include "numeric/bulk_memory.h"
#include "numeric/linalg.h"
#include "numeric/packed.h"
#include "record/bridge.h"

namespace normal {

int sweep_pivot(double* aMatrix, int32_t k, int32_t order, char* aFlags, double* aWork,
                double tolerance) {
  return host::zsweep(aMatrix, k, order, aFlags, aWork, tolerance);
}

namespace {

// Sets row and column k of the packed matrix of the given order to 0.
void zero_row(double* a, int32_t k, int32_t order) {
  for (int32_t j = 0; j < order; ++j) a[numeric::zisub(k, j)] = 0.0;
}

// Writes note 661/386 once per BY group when a Cholesky factor of `aCov` has a row residual at
// most SINGULAR.
void check_singular(const NormalModel& model, const double* aCov) {
  if (model.pSingularReported != nullptr && *model.pSingularReported) return;
  const int32_t p = model.nVar;
  std::vector<double> aFactor(aCov, aCov + model.packed_count());
  for (int32_t i = 0; i < p; ++i) {
    if (numeric::zchol(i, aFactor.data(), model.singular) <= model.singular) {
      record::log_message(msg::impute::kSet, msg::impute::kEstimatedCovarianceMatrixNearly);
      if (model.pSingularReported != nullptr) *model.pSingularReported = 1;
      return;
    }
  }
}

// The posterior-mode update of an M step (mean and covariance in place).
void posterior_mode_update(const NormalModel& model, double* aMean, double* aCov, double w) {
  const int32_t p = model.nVar;
  const NormalPrior& prior = model.prior;
  switch (prior.kind) {
    case PriorKind::kJeffreys: {
      const double f = w / (1.0 + w + p);
      for (int64_t e = 0; e < model.packed_count(); ++e) aCov[e] *= f;
      break;
    }
    case PriorKind::kRidge: {
      double lambda = prior.ridge;
      if (lambda < 1.0) lambda *= (w - 1.0);
      const double f0 = 2.0 + w + p + lambda;
      const double fOff = w / f0;
      const double fDiag = w * (1.0 + lambda / (w - 1.0)) / f0;
      for (int32_t i = 0; i < p; ++i) {
        for (int32_t j = 0; j < i; ++j) aCov[numeric::zisub(i, j)] *= fOff;
        aCov[numeric::zisub(i, i)] *= fDiag;
      }
      break;
    }
    case PriorKind::kInput: {
      const double n0 = prior.meanWeight;
      const double d0 = prior.covDf;
      std::vector<double> aDelta(p, 0.0);
      double g = 0.0;
      if (n0 > 0) {
        const double gMean = w / (w + n0);
        for (int32_t i = 0; i < p; ++i) {
          aDelta[i] = aMean[i] - prior.aMean[i];
          aMean[i] = aMean[i] * gMean + prior.aMean[i] * (1.0 - gMean);
        }
        g = w * n0 / (w + n0);
      }
      const double denom = d0 + w + 2.0 + p;
      for (int32_t i = 0; i < p; ++i) {
        for (int32_t j = 0; j <= i; ++j) {
          const int64_t e = numeric::zisub(i, j);
          aCov[e] = (w * aCov[e] + d0 * prior.aCov[e] + g * aDelta[i] * aDelta[j]) / denom;
        }
      }
      break;
    }
  }
}

// Sweeps pivots 0..n-1 of the packed matrix of order n one by one, each unless its diagonal has
// fallen to kSweepTolerance of its start; adds log(diagonal before the sweep) + 2 log(scale of
// its variable) of each swept pivot to the result and zeroes the rows of the pivots left unswept.
// The swept matrix holds the inverse of the block of swept pivots.
double sweep_log_determinant(const NormalModel& model, double* a, int32_t n,
                             const int32_t* aVariable, char* aFlags, double* aTol, double* aWork) {
  for (int32_t i = 0; i < n; ++i) {
    aFlags[i] = '0';
    aTol[i] = a[numeric::zisub(i, i)] * kSweepTolerance;
  }
  double logDet = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    const double d = a[numeric::zisub(i, i)];
    sweep_pivot(a, i, n, aFlags, aWork, aTol[i]);
    if (aFlags[i] == '1') {
      const double s = model.scale(aVariable[i]);
      logDet += std::log(d) + 2.0 * std::log(s);
    }
  }
  for (int32_t i = 0; i < n; ++i) {
    if (aFlags[i] != '1') zero_row(a, i, n);
  }
  return logDet;
}

// The E step works on blocks of whole pattern groups fixed by the data: a block closes at the
// first group boundary at or past kBlockRecords records. Each block's sums are kept apart and
// added in block order, so that a result does not depend on how many threads ran the blocks
// (numeric/block_team.h); a group of one block gives the bytes of a single pass.
constexpr int64_t kBlockRecords = 2048;
// Blocks worked on at a time: the window of the blocks from the first whose sums are not yet
// added. A round gives each of them its next slice of records, found (or copied out of the
// stream) by the calling thread (only it reads) before the slices run, one to a thread.
constexpr int32_t kRoundBlocks = 16;
// The values a slice copies at most (a slice holds at least kSliceLeast records): the records of a
// round take at most kRoundBlocks such slices whatever the number of records, so that the step's
// memory does not grow with them. A block's records are added in order across its slices, by one
// accumulator, so that slices give the bytes of the whole block at once.
constexpr int64_t kSliceBytes = int64_t{256} << 10;
constexpr int64_t kSliceLeast = 64;
// A round goes to the step's worker team (numeric/block_team.h) only from this many values
// (its records times the variables); a smaller one runs its slices on the calling thread. Waking
// the workers and moving a block's sums between processors cost more processor time than they
// save on short rounds: the EM that starts MCMC on 10,000 x 10 (one round of 100,000 values, about
// 2 ms) gave no wall time on the team for about 30 % more processor time.
constexpr int64_t kTeamRoundValues = int64_t{1} << 17;

// One block of the step: its groups and its records in the stream.
struct GroupBlock {
  int32_t iGroup = 0, nGroup = 0;  // in the stream's groups
  int64_t iFirstRecord = 0;        // its first record in the stream
  int64_t nRecord = 0;
};

}  // namespace

// The blocks of a step and, per place of the window, the slice of records it reads in a round:
// where they lie, or copies.
struct EStepStorage::Parts {
  struct Slice {
    std::vector<const double*> aRecord;
    std::vector<double> aWeight;
    std::vector<double, numeric::BulkAllocator<double>> aValues;
  };
  std::vector<GroupBlock> aBlock;
  std::vector<Slice> aSlice;
};

EStepStorage::EStepStorage() : pParts_(std::make_unique<Parts>()) {}
EStepStorage::~EStepStorage() = default;

namespace {

using Slice = EStepStorage::Parts::Slice;

// The blocks of the stream's groups, in order.
void plan_blocks(RecordStream& data, std::vector<GroupBlock>& aBlock) {
  aBlock.clear();
  GroupBlock open;
  int64_t iRecord = 0;
  for (int32_t iGroup = 0; iGroup < data.group_count(); ++iGroup) {
    if (open.nGroup == 0) open = {iGroup, 0, iRecord, 0};
    ++open.nGroup;
    const int64_t n = data.group(iGroup).nRecords;
    open.nRecord += n;
    iRecord += n;
    if (open.nRecord >= kBlockRecords) {
      aBlock.push_back(open);
      open.nGroup = 0;
    }
  }
  if (open.nGroup > 0) aBlock.push_back(open);
}

// The expectation half of one EM step over one block at a time, a slice of its records after
// another: the sums of the records with their missing values replaced by their conditional
// means, and the residual covariances of the patterns.
class ExpectedSums {
 public:
  ExpectedSums(const NormalModel& model, const double* aCov)
      : p_(model.nVar),
        aSum_(p_, 0.0),
        aSscp_(model.packed_count(), 0.0),
        aCentre_(p_),
        aDev_(p_),
        aX_(p_),
        sscp_(p_),
        conditioner_(p_, model.conditionRoute) {
    conditioner_.set_covariance(aCov);
  }

  // Starts block b: its groups' views and their positions (copied by the calling thread: the
  // stream's view lasts one call) and its records from the first.
  void start(RecordStream& data, const GroupBlock& b) {
    aGroup_.clear();
    const auto nVar = static_cast<size_t>(p_);
    aPositions_.resize(2 * nVar * static_cast<size_t>(b.nGroup));
    for (int32_t i = 0; i < b.nGroup; ++i) {
      PatternView& g = aGroup_.emplace_back(data.group(b.iGroup + i));
      const std::span<int32_t> aOwn(aPositions_.data() + 2 * nVar * static_cast<size_t>(i),
                                    2 * nVar);
      std::copy_n(g.positionOf.begin(), nVar, aOwn.begin());
      std::copy_n(g.variableAt.begin(), nVar, aOwn.begin() + static_cast<ptrdiff_t>(nVar));
      g.positionOf = aOwn.first(nVar);
      g.variableAt = aOwn.last(nVar);
    }
    iGroup_ = 0;
    iInGroup_ = 0;
    iRecord_ = b.iFirstRecord;
    nLeft_ = b.nRecord;
    groupWeight_ = 0.0;
  }
  // Records of the block not yet added.
  int64_t left() const { return nLeft_; }
  // Whether every group of the block was added (then its sums wait for move_to).
  bool done() const { return iGroup_ == aGroup_.size(); }

  // Adds the block's next records, those of slice s (aCount: resample counts by stream record,
  // empty for one each); after the last, the block's cross-products.
  void add_slice(const Slice& s, int64_t n, const double* aMean, std::span<const int64_t> aCount) {
    int64_t r = 0;
    while (iGroup_ < aGroup_.size()) {
      const PatternView& g = aGroup_[iGroup_];
      if (iInGroup_ == 0) start_group(g, aMean);
      const int64_t nTake = std::min(g.nRecords - iInGroup_, n - r);
      add_records(g, s, r, nTake, aCount);
      r += nTake;
      iInGroup_ += nTake;
      if (iInGroup_ < g.nRecords) break;
      end_group(g);
    }
    nLeft_ -= n;
    if (done()) sscp_.add_to(aSscp_.data());
  }

  // Adds the sums of the block to aSum/aSscp and starts again from 0.
  void move_to(double* aSum, double* aSscp) {
    for (int32_t j = 0; j < p_; ++j) {
      aSum[j] += aSum_[j];
      aSum_[j] = 0.0;
    }
    for (size_t e = 0; e < aSscp_.size(); ++e) {
      aSscp[e] += aSscp_[e];
      aSscp_[e] = 0.0;
    }
  }

 private:
  // Before the first record of group g: its means in position order and, when incomplete, the
  // coefficients of each missing position on the observed ones and the residual covariance of
  // the missing positions given the observed.
  void start_group(const PatternView& g, const double* aMean) {
    groupWeight_ = 0.0;
    if (g.keySum > 0) {
      for (int32_t j = 0; j < p_; ++j) aCentre_[g.positionOf[j]] = aMean[j];
      conditioner_.condition(g, p_ - g.nObserved, false, 0.0);
    }
  }

  // Adds n records of group g: those of slice s from r0 on, the stream's from iRecord_.
  void add_records(const PatternView& g, const Slice& s, int64_t r0, int64_t n,
                   std::span<const int64_t> aCount) {
    const bool bIncomplete = g.keySum > 0;
    const int32_t o = bIncomplete ? g.nObserved : p_;
    for (int64_t r = 0; r < n; ++r) {
      const double* x = s.aRecord[static_cast<size_t>(r0 + r)];
      double w = s.aWeight[static_cast<size_t>(r0 + r)];
      const int64_t count = aCount.empty() ? 1 : aCount[iRecord_ + r];
      if (count == 0) continue;
      if (count > 1) w *= static_cast<double>(count);
      // The completed record goes straight into the cross-products' next row.
      double* aY = sscp_.row();
      expect_record(g, bIncomplete, o, x, aY);
      for (int32_t k = 0; k < p_; ++k) aSum_[k] += w * aY[k];
      sscp_.commit(w);
      groupWeight_ += w;
    }
    iRecord_ += n;
  }

  // After the last record of group g: the residual covariance of the missing given the observed,
  // once with the group's weight (the same for every record of the pattern).
  void end_group(const PatternView& g) {
    const int32_t o = g.keySum > 0 ? g.nObserved : p_;
    const double* aResidual = conditioner_.residual();
    for (int32_t l = o; l < p_; ++l) {
      for (int32_t k = o; k <= l; ++k) {
        aSscp_[numeric::zisub(g.variableAt[l], g.variableAt[k])] +=
            groupWeight_ * aResidual[numeric::zisub(l - o, k - o)];
      }
    }
    ++iGroup_;
    iInGroup_ = 0;
  }

  // Record x of group g (o observed positions) with its missing positions replaced by their
  // conditional means, into the completed record aY (variable order).
  void expect_record(const PatternView& g, bool bIncomplete, int32_t o, const double* x,
                     double* aY) {
    if (!bIncomplete) {
      for (int32_t k = 0; k < p_; ++k) aY[k] = x[k];
      return;
    }
    double* aX = aX_.data();  // the record in position order, completed
    for (int32_t k = 0; k < o; ++k) {
      aX[k] = x[k];
      aDev_[k] = x[k] - aCentre_[k];
    }
    for (int32_t j = 0; j < p_ - o; ++j) aX[o + j] = aCentre_[o + j];
    conditioner_.add_regression(aDev_.data(), aX + o);
    for (int32_t k = 0; k < p_; ++k) aY[k] = aX[g.positionOf[k]];
  }

  const int32_t p_;
  std::vector<double> aSum_, aSscp_;
  std::vector<double> aCentre_, aDev_, aX_;
  SscpBlock sscp_;
  PatternConditioner conditioner_;
  // The block being added: its groups, the group at hand and its records added so far, the
  // stream's next record and the block's records left.
  std::vector<PatternView> aGroup_;
  std::vector<int32_t> aPositions_;  // per group of aGroup_: its positionOf, then its variableAt
  size_t iGroup_ = 0;
  int64_t iInGroup_ = 0;
  int64_t iRecord_ = 0;
  int64_t nLeft_ = 0;
  double groupWeight_ = 0.0;
};

// Reads slices of records for the E step: a stream that holds its records in memory hands them
// out where they lie (RecordStream::view), any other copies them out (RecordStream::copy) into
// storage that later rounds reuse (numeric/bulk_memory.h: fresh pages cost more than the copy).
// Either way a slice reads the same values.
class SliceReader {
 public:
  SliceReader(RecordStream& data, int32_t nVar) : data_(data), nVar_(nVar) {
    const double* x = nullptr;
    double w = 0.0;
    bInPlace_ = data_.view(0, x, w);
    nSlice_ = std::max(kSliceLeast, kSliceBytes / (8 * static_cast<int64_t>(nVar_ + 2)));
  }
  // Records a slice holds at most.
  int64_t capacity() const { return nSlice_; }
  // Reads stream records [iFirst, iFirst + n) into s; false when a read failed.
  bool read(int64_t iFirst, int64_t n, Slice& s) {
    if (static_cast<int64_t>(s.aRecord.size()) < n) {
      s.aRecord.resize(static_cast<size_t>(n));
      s.aWeight.resize(static_cast<size_t>(n));
    }
    if (bInPlace_) {
      for (int64_t r = 0; r < n; ++r) {
        if (!data_.view(iFirst + r, s.aRecord[r], s.aWeight[r])) return false;
      }
      return true;
    }
    if (static_cast<int64_t>(s.aValues.size()) < n * nVar_) {
      s.aValues.resize(static_cast<size_t>(n * nVar_));
    }
    if (n > 0 && data_.copy(iFirst, n, s.aValues.data(), s.aWeight.data()) != 0) return false;
    for (int64_t r = 0; r < n; ++r) s.aRecord[r] = s.aValues.data() + r * nVar_;
    return true;
  }

 private:
  RecordStream& data_;
  const int32_t nVar_;
  bool bInPlace_ = false;
  int64_t nSlice_ = kSliceLeast;
};

}  // namespace

int vupstep(const NormalModel& model, RecordStream& data, double* aMean, double* aCov,
            bool bPosterior, std::span<const int64_t> aCount, double totalWeight,
            EStepStorage* pStorage) {
  const int32_t p = model.nVar;
  if (data.rewind() != 0) return 1;
  std::unique_ptr<EStepStorage> pOwn;
  if (pStorage == nullptr) pStorage = (pOwn = std::make_unique<EStepStorage>()).get();
  EStepStorage::Parts& parts = pStorage->parts();
  plan_blocks(data, parts.aBlock);
  const std::vector<GroupBlock>& aBlock = parts.aBlock;
  const auto nBlock = static_cast<int64_t>(aBlock.size());
  parts.aSlice.resize(kRoundBlocks);
  SliceReader reader(data, p);
  // One accumulator per place of the window (block i has place i mod kRoundBlocks), made when
  // first used (each factors the covariance).
  std::vector<std::unique_ptr<ExpectedSums>> aSums(kRoundBlocks);
  std::vector<double> aSum(p, 0.0), aSscp(model.packed_count(), 0.0);
  // The window: blocks [iFirst, iEnd) are started, those before iFirst added to the sums.
  int64_t iFirst = 0, iEnd = 0;
  std::vector<int64_t> aRound;  // the blocks of a round
  std::vector<int64_t> aTake;   // and the records each adds
  while (iFirst < nBlock) {
    for (; iEnd < nBlock && iEnd < iFirst + kRoundBlocks; ++iEnd) {
      std::unique_ptr<ExpectedSums>& pSums = aSums[iEnd % kRoundBlocks];
      if (!pSums) pSums = std::make_unique<ExpectedSums>(model, aCov);
      pSums->start(data, aBlock[iEnd]);
    }
    aRound.clear();
    aTake.clear();
    int64_t nRoundRecords = 0;
    for (int64_t iBlock = iFirst; iBlock < iEnd; ++iBlock) {
      const ExpectedSums& sums = *aSums[iBlock % kRoundBlocks];
      if (sums.done()) continue;
      const int64_t nTake = std::min(sums.left(), reader.capacity());
      const GroupBlock& b = aBlock[iBlock];
      const int64_t iRecord = b.iFirstRecord + b.nRecord - sums.left();
      if (!reader.read(iRecord, nTake, parts.aSlice[iBlock % kRoundBlocks])) return 1;
      aRound.push_back(iBlock);
      aTake.push_back(nTake);
      nRoundRecords += nTake;
    }
    const auto add_slice = [&](int64_t i) {
      const int64_t iPlace = aRound[i] % kRoundBlocks;
      aSums[iPlace]->add_slice(parts.aSlice[iPlace], aTake[i], aMean, aCount);
    };
    const auto nSlice = static_cast<int64_t>(aRound.size());
    if (nRoundRecords * p >= kTeamRoundValues) {
      numeric::for_each_block(nSlice, add_slice);
    } else {
      for (int64_t i = 0; i < nSlice; ++i) add_slice(i);
    }
    for (; iFirst < iEnd && aSums[iFirst % kRoundBlocks]->done(); ++iFirst) {
      aSums[iFirst % kRoundBlocks]->move_to(aSum.data(), aSscp.data());
    }
  }
  for (int32_t j = 0; j < p; ++j) aMean[j] = aSum[j] / totalWeight;
  for (int32_t j = 0; j < p; ++j) {
    for (int32_t l = 0; l <= j; ++l) {
      aCov[numeric::zisub(j, l)] = (aSscp[numeric::zisub(j, l)] - aSum[j] * aMean[l]) / totalWeight;
    }
  }
  check_singular(model, aCov);
  if (bPosterior) posterior_mode_update(model, aMean, aCov, totalWeight);
  return 0;
}

LogLikelihood vuplglk(const NormalModel& model, RecordStream& data, const double* aMean,
                      const double* aCov, bool bPosterior) {
  const int32_t p = model.nVar;
  const int64_t nPacked = model.packed_count();
  std::vector<double> aBlock(nPacked), aCentre(p), aDev(p), aTol(p), aWork(p);
  std::vector<int32_t> aIdentity(p);
  for (int32_t j = 0; j < p; ++j) aIdentity[j] = j;
  std::vector<char> aFlags(p);
  LogLikelihood result;
  PrefixSweeps sweeps(p, model.aScale);
  sweeps.set_covariance(aCov);
  // The terms of a group through the inverse of the whole covariance, formed once: for observed
  // set o and missing set m, log det Sigma_oo = log det Sigma + log det Theta_mm and
  // d' Sigma_oo^-1 d = d' Theta_oo d - u' Theta_mm^-1 u with u = Theta_mo d, where the cost model
  // finds that cheaper than the group's sweeps (shared_inverse.h). Where it is open, no pivot of
  // any group's sweeps falls to kSweepTolerance: both routes compute the same quantity, differing
  // by rounding.
  SharedInverse shared(p);
  if (model.conditionRoute != ConditionRoute::kOwn) shared.set_covariance(aCov);
  std::vector<double> aSharedWork(2 * static_cast<size_t>(p));

  if (data.rewind() != 0) return result;
  for (int32_t iGroup = 0; iGroup < data.group_count(); ++iGroup) {
    const PatternView& g = data.group(iGroup);
    const bool bIncomplete = g.keySum > 0;
    const int32_t o = bIncomplete ? g.nObserved : p;
    const int32_t* aVar = bIncomplete ? g.variableAt.data() : aIdentity.data();
    for (int32_t i = 0; i < o; ++i) aCentre[i] = aMean[aVar[i]];
    double logDet = 0.0;
    bool bShared = false;
    if (shared.open()) {
      GroupShape shape;
      shape.nVar = p;
      shape.nObserved = o;
      shape.nRecords = g.nRecords;
      shape.nSwept = o - sweeps.kept_pivots(aVar, o);
      shape.nPacked = nPacked;
      bShared =
          takes_shared(model.conditionRoute, true, route_cost(SharedUse::kLikelihood, shape)) &&
          shared.factor(aVar, o, aVar + o, p - o);
    }
    if (bShared) {
      logDet = shared.log_det() + shared.log_det_missing();
      for (int32_t i = 0; i < o; ++i) logDet += 2.0 * std::log(model.scale(aVar[i]));
      ++result.sharedGroups;
    } else {
      logDet = sweeps.sweep(aVar, o);
      sweeps.observed_block(aVar, o, aBlock.data());
    }
    double quad = 0.0;
    for (int64_t r = 0; r < g.nRecords; ++r) {
      double* x = nullptr;
      double w = 0.0;
      if (data.next(x, w) != 0) return result;
      for (int32_t k = 0; k < o; ++k) aDev[k] = x[k] - aCentre[k];
      double q = 0.0;
      if (bShared) {
        q = shared.quadratic(aDev.data(), aVar, o, aSharedWork.data());
      } else {
        numeric::zqform(aBlock.data(), o, aDev.data(), 1, &q, aWork.data(), 0);
      }
      quad += w * q;
    }
    result.logL += g.freqSum * logDet + quad;
  }

  if (!bPosterior) return result;
  std::vector<double> aInv(aCov, aCov + nPacked);
  const double logDet = sweep_log_determinant(model, aInv.data(), p, aIdentity.data(),
                                              aFlags.data(), aTol.data(), aWork.data());
  const NormalPrior& prior = model.prior;
  switch (prior.kind) {
    case PriorKind::kJeffreys:
      result.logPost = result.logL + (p + 1) * logDet;
      break;
    case PriorKind::kRidge: {
      const double d = model.varDivisor;
      const double lambda = prior.ridge < 1.0 ? prior.ridge * d : prior.ridge;
      double trace = 0.0;
      for (int32_t i = 0; i < p; ++i)
        trace += aInv[numeric::zisub(i, i)] * aCov[numeric::zisub(i, i)];
      result.logPost = result.logL + (p + 2 + lambda) * logDet + ((1.0 + d) / d) * lambda * trace;
      break;
    }
    case PriorKind::kInput: {
      const double d0 = prior.covDf;
      const double n0 = prior.meanWeight;
      result.logPost = result.logL + (p + 2 + d0) * logDet +
                       d0 * numeric::zmxins(aInv.data(), prior.aCov.data(), p);
      if (n0 > 0) {
        for (int32_t i = 0; i < p; ++i) aDev[i] = aMean[i] - prior.aMean[i];
        double q = 0.0;
        numeric::zqform(aInv.data(), p, aDev.data(), 1, &q, aWork.data(), 0);
        result.logPost += n0 * q;
      }
      break;
    }
  }
  return result;
}

bool vupchek(int32_t nVar, const double* aOldMean, const double* aOldCov, const double* aNewMean,
             const double* aNewCov, double criterion) {
  auto within = [criterion](double oldValue, double newValue) {
    const double change = std::fabs(newValue - oldValue);
    const double size = std::fabs(oldValue);
    return size <= 0.01 ? change <= criterion : change <= criterion * size;
  };
  for (int32_t i = 0; i < nVar; ++i) {
    if (!within(aOldMean[i], aNewMean[i])) return false;
  }
  const int64_t nPacked = static_cast<int64_t>(nVar) * (nVar + 1) / 2;
  for (int64_t e = 0; e < nPacked; ++e) {
    if (!within(aOldCov[e], aNewCov[e])) return false;
  }
  return true;
}

int vupem(const NormalModel& model, RecordStream& data, EmEstimates& estimates,
          const EmRunSettings& settings) {
  const int32_t p = model.nVar;
  const int64_t nPacked = model.packed_count();
  const bool bPosterior = settings.mode == 1;
  estimates.work = estimates.estimate;
  estimates.converged = false;
  estimates.iterations = 0;
  // The weights of the worst linear function belong to this run's last step: never left from an
  // earlier run when this one does not converge.
  estimates.aWlfMean.assign(p, 0.0);
  estimates.aWlfCov.assign(nPacked, 0.0);
  if (settings.onIteration && settings.onIteration(0, estimates.estimate.aMean.data(),
                                                   estimates.estimate.aCov.data()) != 0) {
    return 1;
  }

  int32_t i = 0;
  bool bConverged = false;
  EStepStorage storage;
  while (i < settings.maxIter) {
    if (vupstep(model, data, estimates.work.aMean.data(), estimates.work.aCov.data(), bPosterior,
                {}, model.usedWeight, &storage) != 0) {
      return 1;
    }
    bConverged =
        vupchek(p, estimates.estimate.aMean.data(), estimates.estimate.aCov.data(),
                estimates.work.aMean.data(), estimates.work.aCov.data(), settings.converge);
    if (bConverged && bPosterior) {
      for (int32_t j = 0; j < p; ++j) {
        estimates.aWlfMean[j] =
            (estimates.estimate.aMean[j] - estimates.work.aMean[j]) * model.scale(j);
        for (int32_t k = 0; k <= j; ++k) {
          const int64_t e = numeric::zisub(j, k);
          estimates.aWlfCov[e] = (estimates.estimate.aCov[e] - estimates.work.aCov[e]) *
                                 model.scale(j) * model.scale(k);
        }
      }
    }
    estimates.estimate = estimates.work;
    ++i;
    if (settings.onIteration && settings.onIteration(i, estimates.estimate.aMean.data(),
                                                     estimates.estimate.aCov.data()) != 0) {
      estimates.iterations = i;
      return 1;
    }
    if (bConverged) break;
  }
  estimates.iterations = i;
  estimates.converged = bConverged;
  if (settings.onEnd) settings.onEnd();
  if (bConverged) {
    record::log_message(msg::impute::kSet,
                        bPosterior ? msg::impute::kEmAlgorithmPosteriorModeConverged
                                   : msg::impute::kEmAlgorithmMaximumLikelihoodConverged,
                        {host::MsgArg::integer(i)});
  } else {
    record::log_message(msg::impute::kSet,
                        bPosterior ? msg::impute::kEmAlgorithmPosteriorModeDidNotConverge
                                   : msg::impute::kEmAlgorithmMaximumLikelihoodDidNotConverge,
                        {host::MsgArg::integer(settings.maxIter)});
    model.raise(4);
  }
  return 0;
}

}  // namespace normal
