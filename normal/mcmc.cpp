// The steps of the MCMC data augmentation for the multivariate normal model. Defines what
// normal/mcmc.h declares.
#include "normal/mcmc.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "host/message_names.h"
#include "normal/conditional.h"
#include "normal/sscp_block.h"
#include "numeric/linalg.h"
#include "numeric/packed.h"
#include "record/bridge.h"

namespace normal {

namespace {

constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();
constexpr double kFactorTolerance = 1e-8;

void zero_row(double* a, int32_t k, int32_t order) {
  for (int32_t j = 0; j < order; ++j) a[numeric::zisub(k, j)] = 0.0;
}

// Message 661/410 and return code 112: the inverse Wishart posterior needs more degrees of
// freedom than the order less one; with fewer observations than variables it is improper and
// some Bartlett rows have nothing to be drawn from.
int improper_posterior(const NormalModel& model, double df) {
  record::log_message(msg::impute::kSet, msg::impute::kPosteriorCovarianceMatrixHas,
                      {host::MsgArg::real(df), host::MsgArg::integer(model.nVar),
                       host::MsgArg::text(record::group_scope(model.bByGroups))});
  model.raise(112);
  return 1;
}

// Checks one record's draws against ROUND=, MINIMUM= and MAXIMUM= on the data scale and replaces
// the drawn standardised values in aY (variable order) by their rounded values. False when a
// bound or a transformation rejects the draw.
bool accept_bounds(const NormalModel& model, const PatternView& g, int32_t o, int32_t t,
                   double* aY) {
  for (int32_t i = 0; i < model.nBoundOptions && i < model.nVar; ++i) {
    const int32_t iPos = g.positionOf[i];
    if (iPos < o || iPos >= o + t) continue;
    const double s = model.scale(i);
    const double loc = model.location(i);
    double x = aY[i] * s + loc;
    const bool bTransformed = !model.aTransformed.empty() && model.aTransformed[i] != 0;
    if (bTransformed && model.inverseTransform && model.inverseTransform(i, &x) != 0) {
      return false;
    }
    const double r = model.aRound.empty() ? kMissing : model.aRound[i];
    if (!std::isnan(r)) x = round_to_unit(x, r);
    const double lo = model.aMinimum.empty() ? kMissing : model.aMinimum[i];
    const double hi = model.aMaximum.empty() ? kMissing : model.aMaximum[i];
    if (!std::isnan(lo) && x < lo) return false;
    if (!std::isnan(hi) && x > hi) return false;
    if (bTransformed && model.forwardTransform && model.forwardTransform(i, &x) != 0) {
      return false;
    }
    aY[i] = (x - loc) / s;
  }
  return true;
}

// The largest |a_k| for k < n (0 when n is 0); a NaN counts as 0. Four running maxima, so that
// the comparisons do not wait on each other.
double largest_magnitude(const double* a, int32_t n) {
  double m[4] = {0.0, 0.0, 0.0, 0.0};
  int32_t k = 0;
  for (; k + 4 <= n; k += 4) {
    for (int32_t l = 0; l < 4; ++l) {
      const double v = std::fabs(a[k + l]);
      m[l] = v > m[l] ? v : m[l];
    }
  }
  for (; k < n; ++k) {
    const double v = std::fabs(a[k]);
    m[0] = v > m[0] ? v : m[0];
  }
  const double m01 = m[0] > m[1] ? m[0] : m[1];
  const double m23 = m[2] > m[3] ? m[2] : m[3];
  return m01 > m23 ? m01 : m23;
}

int post_full(const NormalModel& model, double* aMean, double* aCov);
int post_monotone(const NormalModel& model, RecordStream& data, double* aMean, double* aCov);

// The normal deviates of the records drawn from the stream ahead of them, a block at a time
// (many at once cost less than one by one), and handed out in stream order. Nothing else draws
// from the stream while the step runs, so only the block's unused end is drawn in vain: when the
// drawing ends (at the end of the step, or when it stops early) the stream is put back to just
// after the deviates handed out, as if they had been drawn one at a time.
class DrawnAhead {
 public:
  explicit DrawnAhead(numeric::RandomStream* pStream)
      : pStream_(pStream), aDeviates_(static_cast<size_t>(kBlock)) {}
  DrawnAhead(const DrawnAhead&) = delete;
  DrawnAhead& operator=(const DrawnAhead&) = delete;
  ~DrawnAhead() { settle(); }

  // The stream's next k deviates, into aOut.
  void take(int32_t k, double* aOut) {
    for (int32_t i = 0; i < k; ++i) {
      if (next_ == end_) refill();
      aOut[i] = aDeviates_[next_++];
    }
  }

 private:
  static constexpr int64_t kBlock = 256;

  void refill() {
    blockStart_ = *pStream_;
    numeric::zrannorv(pStream_, aDeviates_.data(), kBlock);
    next_ = 0;
    end_ = kBlock;
  }

  // Puts the stream just after the deviates handed out.
  void settle() {
    if (next_ < end_) {
      *pStream_ = blockStart_;
      numeric::zrannorv(pStream_, aDeviates_.data(), next_);
    }
    next_ = end_ = 0;
  }

  numeric::RandomStream* pStream_;
  numeric::RandomStream blockStart_ = 0;
  std::vector<double> aDeviates_;
  int64_t next_ = 0;
  int64_t end_ = 0;
};

}  // namespace

void vupdraw(int32_t k, numeric::RandomStream* pStream, const double* aCentre, const double* aL,
             double* aZ, double* aY, double w) {
  numeric::zrannorv(pStream, aZ, k);
  const double f = 1.0 / std::sqrt(w);
  for (int32_t i = 0; i < k; ++i) aZ[i] *= f;
  for (int32_t i = 0; i < k; ++i) {
    const double* aRow = aL + numeric::zisub(i, 0);
    double y = aCentre[i];
    for (int32_t j = 0; j <= i; ++j) y += aRow[j] * aZ[j];
    aY[i] = y;
  }
}

double round_to_unit(double x, double r) {
  const double q = std::fabs(x) / r;
  if (q <= 0.5) return 0.0;
  const double f = std::fmod(q, 2.0);
  double k;
  if (f <= 0.5000000000111022) {
    k = std::floor(q + 0.499);
  } else if (f < 1.4999999999888978) {
    k = std::floor(q + 0.5);
  } else {
    k = std::floor(q + 0.501);
  }
  return x > 0 ? k * r : -k * r;
}

namespace {

// One pass of the imputation step over the records, with the work its phases share: the
// conditional of the current pattern group, the deviates drawn ahead and the completed-data sums.
class ImputationPass {
 public:
  ImputationPass(const NormalModel& model, const double* aCov, bool bRound)
      : model_(model),
        p_(model.nVar),
        bRound_(bRound),
        aSum_(p_, 0.0),
        aCentre_(p_),
        aU_(p_),
        aZ_(p_),
        aDev_(p_),
        aY_(p_),
        sscp_(p_),
        conditioner_(p_, model.conditionRoute),
        deviates_(model.pStream) {
    conditioner_.set_covariance(aCov);
  }

  // Prepares the draws of group g: its means in position order, and the coefficients of the
  // positions to impute on the observed ones with the factor of their residual covariance (a
  // pivot at most the factor tolerance left out).
  void start_group(const PatternView& g, const double* aMean) {
    bImpute_ = g.keySum > 0 && g.nToImpute > 0;
    if (!bImpute_) return;
    for (int32_t j = 0; j < p_; ++j) aCentre_[g.positionOf[j]] = aMean[j];
    if (bRound_) {
      conditioner_.condition(g, g.nToImpute, true, kFactorTolerance);
    } else {
      conditioner_.condition_draw(g, g.nToImpute, kFactorTolerance);
    }
  }

  // Completes record x of group g into the completed record (variable order; positions left
  // missing stay missing). Returns 0, or 1 after message 661/382 (return code 112) when no draw
  // within MINMAXITER attempts passes the bounds.
  int complete(const PatternView& g, double* x, double w) {
    if (!bImpute_) {
      gather(g, x);
      return 0;
    }
    const int32_t o = g.nObserved;
    const int32_t t = g.nToImpute;
    for (int32_t k = 0; k < o; ++k) aDev_[k] = x[k] - aCentre_[k];
    if (!bRound_) {
      deviates_.take(t, aZ_.data());
      conditioner_.draw(aDev_.data(), aCentre_.data() + o, aZ_.data(), w, x + o);
      mark_unimputed(g, x);
      gather(g, x);
      return 0;
    }
    for (int32_t j = 0; j < t; ++j) aU_[j] = aCentre_[o + j];
    conditioner_.add_regression(aDev_.data(), aU_.data());
    for (int32_t iAttempt = 1;; ++iAttempt) {
      if (iAttempt > model_.minMaxIter) {
        record::log_message(msg::impute::kSet,
                            model_.minMaxIter == 1 ? msg::impute::kNoImputedValueMeetsOne
                                                   : msg::impute::kNoImputedValueMeets,
                            {host::MsgArg::integer(model_.minMaxIter)});
        model_.raise(112);
        return 1;
      }
      vupdraw(t, model_.pStream, aU_.data(), conditioner_.residual(), aZ_.data(), x + o, w);
      mark_unimputed(g, x);
      gather(g, x);
      if (accept_bounds(model_, g, o, t, aY_.data())) return 0;
    }
  }

  // Adds the completed record with weight w to the completed-data sums. Returns 0, or 1 after
  // message 661/385 (return code 112) when a completed value is too large.
  int accumulate(double w) {
    if (largest_magnitude(aY_.data(), p_) > kLargestCompleted) {
      record::log_message(msg::impute::kSet, msg::impute::kImputedValueTooLarge,
                          {host::MsgArg::text(record::group_scope(model_.bByGroups))});
      model_.raise(112);
      return 1;
    }
    for (int32_t k = 0; k < p_; ++k) aSum_[k] += w * aY_[k];
    sscp_.add(aY_.data(), w);
    return 0;
  }

  // Puts the completed values of record x of group g back in place, for the output.
  void put_back(const PatternView& g, double* x) const {
    if (!bImpute_) return;
    for (int32_t k = 0; k < g.imputeEnd; ++k) x[g.positionOf[k]] = aY_[k];
  }

  // The completed-data mean (divisor usedWeight) and covariance (divisor varDivisor) into
  // aMean/aCov, and the mean and variances into aEstMean/aEstVar where they are not null.
  void finish(double* aMean, double* aCov, double* aEstMean, double* aEstVar) {
    std::vector<double> aSscp(model_.packed_count(), 0.0);
    sscp_.add_to(aSscp.data());
    for (int32_t j = 0; j < p_; ++j) aMean[j] = aSum_[j] / model_.usedWeight;
    for (int32_t j = 0; j < p_; ++j) {
      for (int32_t l = 0; l <= j; ++l) {
        aCov[numeric::zisub(j, l)] =
            (aSscp[numeric::zisub(j, l)] - aSum_[j] * aMean[l]) / model_.varDivisor;
      }
    }
    for (int32_t j = 0; j < p_; ++j) {
      if (aEstMean != nullptr) aEstMean[j] = aMean[j];
      if (aEstVar != nullptr) aEstVar[j] = aCov[numeric::zisub(j, j)];
    }
  }

 private:
  // Positions past those to impute stay missing in the completed record.
  static void mark_unimputed(const PatternView& g, double* x) {
    for (int32_t j = g.nObserved + g.nToImpute; j < g.nObserved + g.nMissing; ++j) x[j] = kMissing;
  }

  // The record x of group g in variable order.
  void gather(const PatternView& g, const double* x) {
    for (int32_t k = 0; k < p_; ++k) aY_[k] = x[g.positionOf[k]];
  }

  const NormalModel& model_;
  const int32_t p_;
  const bool bRound_;
  bool bImpute_ = false;  // the current group has values to impute
  std::vector<double> aSum_;
  std::vector<double> aCentre_, aU_, aZ_, aDev_, aY_;
  SscpBlock sscp_;
  PatternConditioner conditioner_;
  // Without bounds or rounding every record takes its t deviates in turn and nothing else draws,
  // so they are drawn ahead; with bounds each attempt draws its own.
  DrawnAhead deviates_;
};

}  // namespace

int vupimpu(const NormalModel& model, RecordStream& data, double* aMean, double* aCov, bool bRound,
            bool bWrite, double* aEstMean, double* aEstVar) {
  const bool bMonotone = model.imputeMonotone;
  if (bMonotone) bWrite = true;
  ImputationPass pass(model, aCov, bRound);

  if (data.rewind() != 0) return 1;
  if (bWrite && data.truncate_output() != 0) return 1;
  // Without output the records are read where the stream holds them in memory, each completed in
  // a copy of its values (nothing else of it is read), rather than copied whole out of the
  // stream: a pass then reads each record's bytes once. With output the stream's own copy is
  // completed and written as it stands.
  const double* pFirst = nullptr;
  double firstWeight = 0.0;
  const bool bInPlace = !bWrite && data.view(0, pFirst, firstWeight);
  std::vector<double> aValues(bInPlace ? static_cast<size_t>(model.nVar) : 0);
  int64_t iRecord = 0;
  for (int32_t iGroup = 0; iGroup < data.group_count(); ++iGroup) {
    const PatternView& g = data.group(iGroup);
    pass.start_group(g, aMean);
    for (int64_t r = 0; r < g.nRecords; ++r, ++iRecord) {
      double* x = nullptr;
      double w = 0.0;
      if (bInPlace) {
        const double* xAt = nullptr;
        if (!data.view(iRecord, xAt, w)) return 1;
        x = std::copy_n(xAt, model.nVar, aValues.data()) - model.nVar;
      } else if (data.next(x, w) != 0) {
        return 1;
      }
      if (pass.complete(g, x, w) != 0) return 1;
      if (!bMonotone && pass.accumulate(w) != 0) return 1;
      if (bWrite) {
        pass.put_back(g, x);
        if (data.write_current() != 0) return 1;
      }
    }
  }
  if (bWrite && data.finish_output() != 0) return 1;
  if (bMonotone) return 0;
  pass.finish(aMean, aCov, aEstMean, aEstVar);
  return 0;
}

int vuppost(const NormalModel& model, RecordStream& data, double* aMean, double* aCov) {
  return model.imputeMonotone ? post_monotone(model, data, aMean, aCov)
                              : post_full(model, aMean, aCov);
}

namespace {

int post_full(const NormalModel& model, double* aMean, double* aCov) {
  const int32_t p = model.nVar;
  const int64_t nPacked = model.packed_count();
  const double dDiv = model.varDivisor;
  const NormalPrior& prior = model.prior;
  std::vector<double> aPsi(nPacked), aBart(nPacked), aTol(p), aWork(static_cast<size_t>(p) * p);
  std::vector<double> aCentre(aMean, aMean + p), aZ(p);
  std::vector<char> aFlags(p);

  // Scale matrix and degrees of freedom of the inverse Wishart posterior.
  double df = dDiv;
  double n0 = 0.0;
  const double n = dDiv + 1.0;
  switch (prior.kind) {
    case PriorKind::kJeffreys:
      for (int64_t e = 0; e < nPacked; ++e) aPsi[e] = dDiv * aCov[e];
      break;
    case PriorKind::kRidge: {
      const double lambda = prior.ridge < 1.0 ? prior.ridge * dDiv : prior.ridge;
      for (int32_t i = 0; i < p; ++i) {
        for (int32_t j = 0; j < i; ++j)
          aPsi[numeric::zisub(i, j)] = dDiv * aCov[numeric::zisub(i, j)];
        aPsi[numeric::zisub(i, i)] = (dDiv + lambda) * aCov[numeric::zisub(i, i)];
      }
      df = dDiv + lambda + 1.0;
      break;
    }
    case PriorKind::kInput: {
      const double d0 = prior.covDf;
      n0 = prior.meanWeight;
      for (int64_t e = 0; e < nPacked; ++e) aPsi[e] = dDiv * aCov[e] + d0 * prior.aCov[e];
      if (n0 > 0) {
        const double f = n0 * n / (n0 + n);
        for (int32_t i = 0; i < p; ++i) {
          const double di = aMean[i] - prior.aMean[i];
          for (int32_t j = 0; j <= i; ++j) {
            aPsi[numeric::zisub(i, j)] += f * di * (aMean[j] - prior.aMean[j]);
          }
        }
        for (int32_t i = 0; i < p; ++i)
          aCentre[i] = (n * aMean[i] + n0 * prior.aMean[i]) / (n0 + n);
      }
      df = dDiv + prior.covDf + 1.0;
      break;
    }
  }
  if (!(df > p - 1)) return improper_posterior(model, df);

  for (int32_t i = 0; i < p; ++i) numeric::zchol(i, aPsi.data(), kFactorTolerance);

  // Bartlett factor: row i holds i standard normals, then sqrt of a chi-square with df - i
  // degrees of freedom on the diagonal.
  numeric::GammaState gamma{};
  for (int32_t i = 0; i < p; ++i) {
    for (int32_t j = 0; j < i; ++j) aBart[numeric::zisub(i, j)] = numeric::zrannor(model.pStream);
    aBart[numeric::zisub(i, i)] =
        std::sqrt(2.0 * numeric::zrangam(model.pStream, &gamma, (df - i) / 2.0));
  }
  numeric::zmxllt(aBart.data(), p);
  for (int32_t i = 0; i < p; ++i) {
    aFlags[i] = '0';
    aTol[i] = aBart[numeric::zisub(i, i)] * kSweepTolerance;
  }
  for (int32_t i = 0; i < p; ++i) {
    sweep_pivot(aBart.data(), i, p, aFlags.data(), aWork.data(), aTol[i]);
  }
  for (int32_t i = 0; i < p; ++i) {
    if (aFlags[i] != '1') zero_row(aBart.data(), i, p);
  }
  // Sigma = Lp (B B')^-1 Lp'.
  numeric::zmxlsu(aPsi.data(), aBart.data(), p, aWork.data());
  for (int64_t e = 0; e < nPacked; ++e) aCov[e] = aBart[e];

  std::vector<double> aFactor(aCov, aCov + nPacked);
  bool bSingular = false;
  for (int32_t i = 0; i < p; ++i) {
    if (numeric::zchol(i, aFactor.data(), kFactorTolerance) <= kFactorTolerance) bSingular = true;
  }
  if (bSingular && model.pStepSingular != nullptr) *model.pStepSingular = 1;

  const double f =
      1.0 / std::sqrt(prior.kind == PriorKind::kInput ? model.usedWeight + n0 : model.usedWeight);
  for (int64_t e = 0; e < nPacked; ++e) aFactor[e] *= f;
  vupdraw(p, model.pStream, aCentre.data(), aFactor.data(), aZ.data(), aMean, 1.0);
  return 0;
}

// Adds to the packed cross-products aAcc (order f + 1) the records of the imputation output whose
// pattern imputes up to variable f, each as (1, y_0, ..., y_(f-1)) with its weight; aU is work of
// f + 1 doubles. Returns 0, or 1 when a read fails.
int add_level_records(RecordStream& data, int32_t f, double* aU, double* aAcc) {
  if (data.rewind_output() != 0) return 1;
  for (int32_t iGroup = 0; iGroup < data.group_count(); ++iGroup) {
    const PatternView& g = data.group(iGroup);
    for (int64_t r = 0; r < g.nRecords; ++r) {
      double* x = nullptr;
      double w = 0.0;
      if (data.next_output(x, w) != 0) return 1;
      if (g.imputeEnd != f) continue;
      aU[0] = 1.0;
      for (int32_t k = 0; k < f; ++k) aU[k + 1] = x[g.positionOf[k]];
      numeric::zscp(aU, f + 1, aAcc, w);
    }
  }
  return 0;
}

// The drawn regressions back to moments: variable j = b0 + sum over l < j of b_(l+1) y_l + e,
// with aCoefDraw[j + 1] = b and aResidual[j + 1] the variance of e, for j < span.
void regressions_to_moments(int32_t span, const std::vector<std::vector<double>>& aCoefDraw,
                            const std::vector<double>& aResidual, double* aMean, double* aCov) {
  for (int32_t j = 0; j < span; ++j) {
    const std::vector<double>& b = aCoefDraw[j + 1];
    double mean = b[0];
    for (int32_t l = 0; l < j; ++l) mean += b[l + 1] * aMean[l];
    aMean[j] = mean;
    for (int32_t m = 0; m < j; ++m) {
      double c = 0.0;
      for (int32_t l = 0; l < j; ++l) c += b[l + 1] * aCov[numeric::zisub(l, m)];
      aCov[numeric::zisub(j, m)] = c;
    }
    double v = aResidual[j + 1];
    for (int32_t l = 0; l < j; ++l) v += b[l + 1] * aCov[numeric::zisub(j, l)];
    aCov[numeric::zisub(j, j)] = v;
  }
}

int post_monotone(const NormalModel& model, RecordStream& data, double* aMean, double* aCov) {
  const int32_t p = model.nVar;
  const int32_t span = model.monotoneSpan;
  const int32_t order = span + 1;
  const int64_t nOrderPacked = static_cast<int64_t>(order) * (order + 1) / 2;
  std::vector<double> aAcc(nOrderPacked, 0.0), aQ(nOrderPacked), aU(order), aWork(order);
  std::vector<double> aZ(order), aB(order), aBhat(order);
  // Drawn regressions: aCoefDraw[f] holds the f coefficients of variable f - 1 (intercept
  // first), aResidual[f] its residual variance.
  std::vector<std::vector<double>> aCoefDraw(order);
  std::vector<double> aResidual(order, 0.0);
  std::vector<char> aFlags(order);
  numeric::GammaState gamma{};

  for (int32_t f = span; f >= 1; --f) {
    if (add_level_records(data, f, aU.data(), aAcc.data()) != 0) return 1;
    const int64_t nBlock = static_cast<int64_t>(f + 1) * (f + 2) / 2;
    for (int64_t e = 0; e < nBlock; ++e) aQ[e] = aAcc[e];
    const double n = aQ[0];
    if (n - f <= 0.1) {
      // Variable f - 1's regression has f coefficients, the intercept first.
      record::log_message(
          msg::impute::kSet, msg::impute::kTooFewObservationsRegressionPosteriorStep,
          {record::count_arg(n), host::MsgArg::integer(f), host::MsgArg::integer(int64_t{f} + 1),
           host::MsgArg::text(record::group_scope(model.bByGroups))});
      model.raise(112);
      return 1;
    }
    for (int32_t j = 0; j <= f; ++j) aFlags[j] = '0';
    for (int32_t j = 0; j < f; ++j) {
      sweep_pivot(aQ.data(), j, f + 1, aFlags.data(), aWork.data(), kFactorTolerance);
      if (aFlags[j] != '1' || std::fabs(aQ[numeric::zisub(j, j)]) <= kFactorTolerance) {
        zero_row(aQ.data(), j, f + 1);
      }
    }
    if (aQ[numeric::zisub(f, f)] <= kFactorTolerance) zero_row(aQ.data(), f, f + 1);
    for (int32_t l = 0; l < f; ++l) aBhat[l] = aQ[numeric::zisub(l, f)];
    const double s2 = aQ[numeric::zisub(f, f)] / n;
    const double shape = (f - 1 + n - p) / 2.0;
    if (!(shape > 0)) return improper_posterior(model, 2.0 * shape);
    const double sigma2 = n * s2 / (2.0 * numeric::zrangam(model.pStream, &gamma, shape));
    for (int32_t j = 0; j < f; ++j) numeric::zchol(j, aQ.data(), kFactorTolerance);
    std::vector<double> aZero(f, 0.0);
    vupdraw(f, model.pStream, aZero.data(), aQ.data(), aZ.data(), aB.data(), 1.0);
    aCoefDraw[f].assign(f, 0.0);
    const double sd = std::sqrt(sigma2);
    for (int32_t l = 0; l < f; ++l) aCoefDraw[f][l] = aBhat[l] + sd * aB[l];
    aResidual[f] = sigma2;
  }

  regressions_to_moments(span, aCoefDraw, aResidual, aMean, aCov);
  return 0;
}

}  // namespace

}  // namespace normal
