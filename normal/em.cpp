// EM for the multivariate normal model over pattern groups: one E and M step (with the posterior
// adjustment of the prior and the record counts of a bootstrap resample), the observed-data -2 log
// likelihood and -2 log posterior, the convergence test and one EM run (maximum likelihood or
// posterior mode). Defines what normal/em.h declares.
#include "normal/em.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <span>
#include <vector>

#include "host/services.h"
#include "normal/conditional.h"
#include "normal/packed_index.h"
#include "normal/prefix_sweeps.h"
#include "numeric/block_team.h"
#include "numeric/bulk_memory.h"
#include "numeric/linalg.h"
#include "record/bridge.h"

namespace normal {

int sweep_pivot(double* aMatrix, int32_t k, int32_t order, char* aFlags, double* aWork,
                double tolerance) {
  return host::zsweep(aMatrix, k, order, aFlags, aWork, tolerance);
}

namespace {

// Sets row and column k of the packed matrix of the given order to 0.
void zero_row(double* a, int32_t k, int32_t order) {
  for (int32_t j = 0; j < order; ++j) a[pk(k, j)] = 0.0;
}

// Writes note 661/386 once per BY group when a Cholesky factor of `aCov` has a row residual at
// most SINGULAR.
void check_singular(const NormalModel& model, const double* aCov) {
  if (model.pSingularReported != nullptr && *model.pSingularReported) return;
  const int32_t p = model.nVar;
  std::vector<double> aFactor(aCov, aCov + model.packed_count());
  for (int32_t i = 0; i < p; ++i) {
    if (numeric::zchol(i, aFactor.data(), model.singular) <= model.singular) {
      frame::log_message(661, 386);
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
        for (int32_t j = 0; j < i; ++j) aCov[pk(i, j)] *= fOff;
        aCov[pk(i, i)] *= fDiag;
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
          const int64_t e = pk(i, j);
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
    aTol[i] = a[pk(i, i)] * kSweepTolerance;
  }
  double logDet = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    const double d = a[pk(i, i)];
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

}  // namespace

namespace {

// The E step and the log likelihood work on blocks of whole pattern groups fixed by the data:
// a block closes at the first group boundary at or past kBlockRecords records. Each block's sums
// are kept apart and added in block order, so that a result does not depend on how many threads
// ran the blocks (numeric/block_team.h); a group of one block gives the bytes of a single pass.
constexpr int64_t kBlockRecords = 2048;
// Blocks read ahead at a time: their records are found (or copied out of the stream) by the
// calling thread (only it reads) before the blocks run.
constexpr int32_t kRoundBlocks = 16;

}  // namespace

// A round's groups' views and blocks, and its records: where they lie, or copies.
struct EStepStorage::Parts {
  // One block of a round: its groups (a range of the round's views) and its records (a range of
  // the round's records).
  struct Block {
    size_t iGroup = 0, nGroup = 0;  // in the round's views
    int64_t iRound = 0;             // its first record in the round
    int64_t iFirstRecord = 0;       // its first record in the stream
    int64_t nRecord = 0;
  };
  std::vector<PatternView> aGroup;
  std::vector<Block> aBlock;
  std::vector<const double*> aRecord;
  std::vector<double> aWeight;
  std::vector<double, numeric::BulkAllocator<double>> aValues;
};

EStepStorage::EStepStorage() : pParts_(std::make_unique<Parts>()) {}
EStepStorage::~EStepStorage() = default;

namespace {

using GroupBlock = EStepStorage::Parts::Block;

// Reads a stream's groups a round of blocks at a time: the groups' views (copied, as the stream's
// view lasts one call) and each record's value area and weight. A stream that holds its records
// in memory hands them out where they lie (RecordStream::view); from any other the records are
// copied out of the stream into storage that later rounds reuse (numeric/bulk_memory.h: fresh
// pages cost more than the copy). Either way a block reads the same values.
class GroupRounds {
 public:
  GroupRounds(RecordStream& data, int32_t nVar, EStepStorage::Parts& storage)
      : data_(data), nVar_(nVar), s_(storage) {
    const double* x = nullptr;
    double w = 0.0;
    bInPlace_ = data_.view(0, x, w);
  }

  // Reads the next round: the blocks read (0 at the end of the groups), or -1 when a read failed.
  int32_t next_round() {
    s_.aGroup.clear();
    s_.aBlock.clear();
    int64_t nRound = 0;
    const int64_t iRoundFirst = iRecord_;
    while (static_cast<int32_t>(s_.aBlock.size()) < kRoundBlocks && iGroup_ < data_.group_count()) {
      GroupBlock b;
      b.iGroup = s_.aGroup.size();
      b.iRound = nRound;
      b.iFirstRecord = iRecord_;
      while (b.nRecord < kBlockRecords && iGroup_ < data_.group_count()) {
        s_.aGroup.push_back(data_.group(iGroup_++));
        b.nRecord += s_.aGroup.back().nRecords;
      }
      b.nGroup = s_.aGroup.size() - b.iGroup;
      nRound += b.nRecord;
      iRecord_ += b.nRecord;
      s_.aBlock.push_back(b);
    }
    if (static_cast<int64_t>(s_.aRecord.size()) < nRound) {
      s_.aRecord.resize(static_cast<size_t>(nRound));
      s_.aWeight.resize(static_cast<size_t>(nRound));
    }
    if (!bInPlace_ && static_cast<int64_t>(s_.aValues.size()) < nRound * nVar_) {
      s_.aValues.resize(static_cast<size_t>(nRound * nVar_));
    }
    for (int64_t r = 0; r < nRound; ++r) {
      const double* x = nullptr;
      double& w = s_.aWeight[static_cast<size_t>(r)];
      if (bInPlace_) {
        if (!data_.view(iRoundFirst + r, x, w)) return -1;
      } else {
        double* xRead = nullptr;
        if (data_.next(xRead, w) != 0) return -1;
        x = std::copy(xRead, xRead + nVar_, s_.aValues.data() + r * nVar_) - nVar_;
      }
      s_.aRecord[static_cast<size_t>(r)] = x;
    }
    return static_cast<int32_t>(s_.aBlock.size());
  }
  const GroupBlock& block(int64_t iBlock) const { return s_.aBlock[static_cast<size_t>(iBlock)]; }
  std::span<const PatternView> groups(const GroupBlock& b) const {
    return {s_.aGroup.data() + b.iGroup, b.nGroup};
  }
  // Record r of the round: its value area and weight.
  const double* values(int64_t r) const { return s_.aRecord[static_cast<size_t>(r)]; }
  double weight(int64_t r) const { return s_.aWeight[static_cast<size_t>(r)]; }

 private:
  RecordStream& data_;
  const int32_t nVar_;
  EStepStorage::Parts& s_;
  bool bInPlace_ = false;
  int32_t iGroup_ = 0;
  int64_t iRecord_ = 0;
};

// The expectation half of one EM step over one block at a time: the sums of the records with
// their missing values replaced by their conditional means, and the residual covariances of the
// patterns.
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

  // Adds the records of block b of the round (aCount: resample counts by stream record, empty
  // for one each).
  void add_block(GroupRounds& round, const GroupBlock& b, const double* aMean,
                 std::span<const int64_t> aCount) {
    int64_t r = b.iRound;
    for (const PatternView& g : round.groups(b)) {
      add_group(round, g, r, r - b.iRound + b.iFirstRecord, aMean, aCount);
      r += g.nRecords;
    }
    sscp_.add_to(aSscp_.data());
  }

  // Adds the sums of the last block to aSum/aSscp and starts again from 0.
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
  // Adds the records of group g: the round's records from r0 on, the stream's from iRecord0.
  void add_group(GroupRounds& round, const PatternView& g, int64_t r0, int64_t iRecord0,
                 const double* aMean, std::span<const int64_t> aCount) {
    const bool bIncomplete = g.keySum > 0;
    const int32_t o = bIncomplete ? g.nObserved : p_;
    if (bIncomplete) {
      for (int32_t j = 0; j < p_; ++j) aCentre_[g.positionOf[j]] = aMean[j];
      // The coefficients of each missing position on the observed ones and the residual
      // covariance of the missing positions given the observed.
      conditioner_.condition(g, p_ - o, false, 0.0);
    }
    double groupWeight = 0.0;
    for (int64_t r = 0; r < g.nRecords; ++r) {
      const double* x = round.values(r0 + r);
      double w = round.weight(r0 + r);
      const int64_t count = aCount.empty() ? 1 : aCount[iRecord0 + r];
      if (count == 0) continue;
      if (count > 1) w *= static_cast<double>(count);
      // The completed record goes straight into the cross-products' next row.
      double* aY = sscp_.row();
      expect_record(g, bIncomplete, o, x, aY);
      for (int32_t k = 0; k < p_; ++k) aSum_[k] += w * aY[k];
      sscp_.commit(w);
      groupWeight += w;
    }
    // The residual covariance of the missing given the observed, once per group with the
    // group's weight: the same for every record of the pattern.
    const double* aResidual = conditioner_.residual();
    for (int32_t l = o; l < p_; ++l) {
      for (int32_t k = o; k <= l; ++k) {
        aSscp_[pk(g.variableAt[l], g.variableAt[k])] += groupWeight * aResidual[pk(l - o, k - o)];
      }
    }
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
};

}  // namespace

int vupstep(const NormalModel& model, RecordStream& data, double* aMean, double* aCov,
            bool bPosterior, std::span<const int64_t> aCount, double totalWeight,
            EStepStorage* pStorage) {
  const int32_t p = model.nVar;
  if (data.rewind() != 0) return 1;
  std::unique_ptr<EStepStorage> pOwn;
  if (pStorage == nullptr) pStorage = (pOwn = std::make_unique<EStepStorage>()).get();
  GroupRounds rounds(data, p, pStorage->parts());
  // One accumulator per block of a round, made when first used (each factors the covariance).
  std::vector<std::unique_ptr<ExpectedSums>> aSums(kRoundBlocks);
  std::vector<double> aSum(p, 0.0), aSscp(model.packed_count(), 0.0);
  for (;;) {
    const int32_t nBlock = rounds.next_round();
    if (nBlock < 0) return 1;
    if (nBlock == 0) break;
    for (int32_t iBlock = 0; iBlock < nBlock; ++iBlock) {
      if (!aSums[iBlock]) aSums[iBlock] = std::make_unique<ExpectedSums>(model, aCov);
    }
    numeric::for_each_block(nBlock, [&](int64_t iBlock) {
      aSums[iBlock]->add_block(rounds, rounds.block(iBlock), aMean, aCount);
    });
    for (int32_t iBlock = 0; iBlock < nBlock; ++iBlock) {
      aSums[iBlock]->move_to(aSum.data(), aSscp.data());
    }
  }
  for (int32_t j = 0; j < p; ++j) aMean[j] = aSum[j] / totalWeight;
  for (int32_t j = 0; j < p; ++j) {
    for (int32_t l = 0; l <= j; ++l) {
      aCov[pk(j, l)] = (aSscp[pk(j, l)] - aSum[j] * aMean[l]) / totalWeight;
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

  if (data.rewind() != 0) return result;
  for (int32_t iGroup = 0; iGroup < data.group_count(); ++iGroup) {
    const PatternView& g = data.group(iGroup);
    const bool bIncomplete = g.keySum > 0;
    const int32_t o = bIncomplete ? g.nObserved : p;
    const int32_t* aVar = bIncomplete ? g.variableAt.data() : aIdentity.data();
    for (int32_t i = 0; i < o; ++i) aCentre[i] = aMean[aVar[i]];
    const double logDet = sweeps.sweep(aVar, o);
    sweeps.observed_block(aVar, o, aBlock.data());
    double quad = 0.0;
    for (int64_t r = 0; r < g.nRecords; ++r) {
      double* x = nullptr;
      double w = 0.0;
      if (data.next(x, w) != 0) return result;
      for (int32_t k = 0; k < o; ++k) aDev[k] = x[k] - aCentre[k];
      double q = 0.0;
      numeric::zqform(aBlock.data(), o, aDev.data(), 1, &q, aWork.data(), 0);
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
      for (int32_t i = 0; i < p; ++i) trace += aInv[pk(i, i)] * aCov[pk(i, i)];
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
          const int64_t e = pk(j, k);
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
    frame::log_message(661, bPosterior ? 392 : 391, {host::MsgArg::integer(i)});
  } else {
    frame::log_message(661, bPosterior ? 389 : 388, {host::MsgArg::integer(settings.maxIter)});
    model.raise(4);
  }
  return 0;
}

}  // namespace normal
