// The logistic regression fitter of the sequential methods. Defines what sequential/logistic_fit.h
// declares.
#include "sequential/logistic_fit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "host/services.h"
#include "numeric/linalg.h"
#include "numeric/stats.h"
#include "record/bridge.h"
#include "sequential/held_records.h"
#include "sequential/model_table.h"

namespace sequential {

namespace {

constexpr double kSmallestNormal = 2.225073858507202e-308;
constexpr double kLogFloor = -708.3964185;  // log of a vanishing generalized-logit probability
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kSweepTolerance = 1e-8;
// Share given to every level, before renormalising, when some level has share 0: the start
// intercepts then stay finite and increasing (a level of share 0 has no finite estimate).
constexpr double kZeroShareGuard = 1e-3;

// A level index stored as a double, rounded; -1 for a value that is not a number or far out of
// range.
int32_t level_of(double v) {
  if (!(v > -1e9 && v < 1e9)) return -1;
  return static_cast<int32_t>(std::floor(v + 0.5));
}

host::MsgArg name_of(const frame::RunState& rs, int32_t p) {
  const frame::VarNameRef& r = rs.vars.varNameRefs[static_cast<size_t>(p)];
  return host::MsgArg::name(r.zName, r.nLen);
}

// Sets a warn-once switch of position p; true when it was clear (the message is due).
bool first_warning(std::span<int32_t> aSwitch, int32_t p) {
  if (static_cast<size_t>(p) >= aSwitch.size()) return true;
  if (aSwitch[static_cast<size_t>(p)] != 0) return false;
  aSwitch[static_cast<size_t>(p)] = 1;
  return true;
}

// The compressed design vector of the current fit row: 1, the kept columns 1 .. K - 1 in order,
// then zeros up to K values.
void compress_row(const frame::RunFit& fit, int32_t K, double* aOut) {
  const double* x = fit.pDesign;
  aOut[0] = 1.0;
  int32_t j = 1;
  for (int32_t c = 1; c < K; ++c) {
    if (fit.aDropFlags[c - 1] == 0) aOut[j++] = x[c];
  }
  for (; j < K; ++j) aOut[j] = 0.0;
}

// Reads the next fit row; false at the end or on a failed read (the host logs the latter).
bool read_row(frame::RunFit& fit, host::Handle hFile) {
  return host::xcread(hFile, fit.pRowBuffer, static_cast<int>(fit.rowLength)) == 0;
}

// Fit row iRow into the row buffer: from the rows in memory when there are (aRows), else the next
// row of the file.
bool fetch_row(frame::RunFit& fit, const double* aRows, host::Handle hFile, int64_t iRow) {
  if (aRows == nullptr) return read_row(fit, hFile);
  std::memcpy(fit.pRowBuffer, aRows + iRow * (fit.rowLength / 8),
              static_cast<size_t>(fit.rowLength));
  return true;
}

// The weight of the current fit row when it takes part in a fit (all K design values present,
// a positive weight), else 0.
double usable_weight(const frame::RunFit& fit, int32_t K) {
  if (numeric::skMissArray(fit.pDesign, K) != 0) return 0.0;
  const double w = *fit.pWeight;
  return w > 0.0 && std::isfinite(w) ? w : 0.0;
}

// Start intercepts from the level shares (cumulative logit). False when they are not finite and
// strictly increasing.
bool cumulative_start(const double* aShare, int32_t k, double* aAlpha) {
  double c = 0.0;
  for (int32_t j = 0; j + 1 < k; ++j) {
    c += aShare[j];
    aAlpha[j] = c < 1.0 ? std::log(c / (1.0 - c)) : 0.0;
    if (!std::isfinite(aAlpha[j]) || (j > 0 && !(aAlpha[j] > aAlpha[j - 1]))) return false;
  }
  return true;
}

// One row of a likelihood pass: its weight, response level and compressed design.
struct PassRow {
  double w;
  int32_t y;
  const double* z;
};

// The rows a likelihood pass visits: the usable rows kept in memory (weight, level and the
// compressed design, K + 2 doubles each), or the fit rows read again from the file, of which the
// pass skips those without a positive weight or a level of the model.
class PassRows {
 public:
  PassRows(LogisticFitProblem* pr, int32_t K, int32_t km1, int64_t nRow, host::Handle hFile)
      : pr_(pr), K_(K), km1_(km1), nRow_(nRow), hFile_(hFile) {
    if (pr_->aUsable == nullptr && pr_->aRows == nullptr) {
      host::xcpoint(hFile_, host::kUtilityRewind);
    }
  }
  bool next(PassRow& r) {
    if (pr_->aUsable != nullptr) {
      if (i_ >= pr_->nUsable) return false;
      const double* p = pr_->aUsable + i_++ * (K_ + 2);
      r = {p[0], static_cast<int32_t>(p[1]), p + 2};
      return true;
    }
    frame::RunFit& fit = pr_->pRun->fit;
    while (i_ < nRow_ && fetch_row(fit, pr_->aRows, hFile_, i_)) {
      ++i_;
      const double w = usable_weight(fit, K_);
      const int32_t y = level_of(*fit.pResponse);
      if (w == 0.0 || y < 0 || y > km1_) continue;
      compress_row(fit, K_, fit.aWork);
      r = {w, y, fit.aWork};
      return true;
    }
    return false;
  }

 private:
  LogisticFitProblem* pr_;
  int32_t K_, km1_;
  int64_t nRow_;
  host::Handle hFile_;
  int64_t i_ = 0;
};

// Adds w (a v v' + b (v u' + u v') + c u u') to the packed M x M matrix H, where u is zero from
// entry nLead on. Where both entries lie there, the terms of u add only zeros, which change no
// sum: the entry gains w (a v_i v_j), one plain loop.
void add_pair_update(double* H, int32_t M, int32_t nLead, const double* v, const double* u,
                     double w, double a, double b, double c) {
  for (int32_t i = 0; i < M; ++i) {
    double* pRow = H + numeric::zisub(i, 0);
    const double vi = v[i];
    const double ui = u[i];
    const int32_t nFull = i < nLead ? i + 1 : nLead;
    for (int32_t j = 0; j < nFull; ++j) {
      pRow[j] += w * (a * vi * v[j] + b * (vi * u[j] + ui * v[j]) + c * ui * u[j]);
    }
    for (int32_t j = nFull; j <= i; ++j) pRow[j] += w * (a * vi * v[j]);
  }
}

}  // namespace

int zglilik(LogisticFitProblem* pr, int mode, int32_t K, int32_t km1, int64_t nRow,
            host::Handle hFile) {
  const int32_t M = pr->nFree;
  const double* theta = pr->aParm;
  const int32_t nSlope = M - km1;
  double* v = pr->aCrossWork;      // d centre (or eta) / d parameters
  double* u = pr->aCrossWork + M;  // d half-width / d parameters
  if (mode == 1) {
    std::fill(pr->aGradient, pr->aGradient + M, 0.0);
    std::fill(pr->aHessian, pr->aHessian + numeric::zisub(M, 0), 0.0);
  }
  double f = 0.0;
  // Crossed intercepts make the probability of a level between them negative, whether or not a
  // row has that level: such a point has no likelihood. (Without this test a level that no row
  // has would let the intercepts around it cross freely.)
  bool bUnusable = false;
  for (int32_t j = 1; j < km1; ++j) {
    if (!(0.5 * (theta[j] - theta[j - 1]) > kSmallestNormal)) bUnusable = true;
  }
  PassRows rows(pr, K, km1, bUnusable ? 0 : nRow, hFile);
  for (PassRow r{}; !bUnusable && rows.next(r);) {
    const double w = r.w;
    const int32_t y = r.y;
    const double* z = r.z;
    double s = 0.0;
    for (int32_t j = 0; j < nSlope; ++j) s += z[j + 1] * theta[km1 + j];

    double term = 0.0;
    double aArg[2];
    double aDeriv[5];
    if (y == 0 || y == km1) {
      const int32_t iAlpha = y == 0 ? 0 : km1 - 1;
      const int code = y == 0 ? numeric::kLogisticLower : numeric::kLogisticUpper;
      aArg[0] = theta[iAlpha] + s;
      numeric::zprbllg(code, aArg, nullptr, &term);
      f += w * term;
      if (mode != 1) continue;
      numeric::zprbwlg(code, aArg, nullptr, aDeriv);
      std::fill(v, v + 2 * std::ptrdiff_t{M}, 0.0);
      v[iAlpha] = 1.0;
      for (int32_t j = 0; j < nSlope; ++j) v[km1 + j] = z[j + 1];
      for (int32_t i = 0; i < M; ++i) pr->aGradient[i] += w * aDeriv[0] * v[i];
      add_pair_update(pr->aHessian, M, km1, v, u, w, aDeriv[1], 0.0, 0.0);
    } else {
      aArg[0] = s + 0.5 * (theta[y] + theta[y - 1]);
      aArg[1] = 0.5 * (theta[y] - theta[y - 1]);
      if (numeric::zprbllg(numeric::kLogisticInterval, aArg, nullptr, &term) != 0) {
        // Intercepts not increasing, or an interval that underflows: no probability here.
        bUnusable = true;
        break;
      }
      f += w * term;
      if (mode != 1) continue;
      numeric::zprbwlg(numeric::kLogisticInterval, aArg, nullptr, aDeriv);
      std::fill(v, v + 2 * std::ptrdiff_t{M}, 0.0);
      v[y] = v[y - 1] = 0.5;
      u[y] = 0.5;
      u[y - 1] = -0.5;
      for (int32_t j = 0; j < nSlope; ++j) v[km1 + j] = z[j + 1];
      for (int32_t i = 0; i < M; ++i) {
        pr->aGradient[i] += w * (aDeriv[0] * v[i] + aDeriv[2] * u[i]);
      }
      add_pair_update(pr->aHessian, M, km1, v, u, w, aDeriv[1], aDeriv[3], aDeriv[4]);
    }
  }
  pr->bUnusable = bUnusable ? 1 : 0;
  pr->objective = bUnusable ? kInfinity : f;
  return pr->bUnusable;
}

int zglglik(LogisticFitProblem* pr, int mode, int32_t K, int32_t km1, int64_t nRow,
            host::Handle hFile) {
  const int32_t M = pr->nFree;
  const int32_t nKept = km1 > 0 ? M / km1 : 0;
  const double* theta = pr->aParm;
  double* aPi = pr->aLevelWork;
  if (mode == 1) {
    std::fill(pr->aGradient, pr->aGradient + M, 0.0);
    std::fill(pr->aHessian, pr->aHessian + numeric::zisub(M, 0), 0.0);
  }
  double f = 0.0;
  PassRows rows(pr, K, km1, nRow, hFile);
  for (PassRow r{}; rows.next(r);) {
    const double w = r.w;
    const int32_t y = r.y;
    const double* z = r.z;
    double top = 0.0;
    for (int32_t j = 0; j < km1; ++j) {
      double eta = 0.0;
      for (int32_t c = 0; c < nKept; ++c) eta += theta[j + km1 * c] * z[c];
      aPi[j] = eta;
      top = std::max(top, eta);
    }
    double sum = std::exp(-top);
    aPi[km1] = sum;
    for (int32_t j = 0; j < km1; ++j) {
      aPi[j] = std::exp(aPi[j] - top);
      sum += aPi[j];
    }
    for (int32_t j = 0; j <= km1; ++j) aPi[j] /= sum;
    f -= w * (aPi[y] > kSmallestNormal ? std::log(aPi[y]) : kLogFloor);
    if (mode != 1) continue;
    // Block (c, c2) of the Hessian gains w z[c] z[c2] (diag(pi) - pi pi'). Row a of the packed
    // lower triangle holds block c2's columns contiguously: each is one plain loop, with the
    // diagonal entry apart, so that the loops vectorise (this is where a fit with many levels
    // spends its time).
    for (int32_t c = 0; c < nKept; ++c) {
      for (int32_t j = 0; j < km1; ++j) {
        const int32_t a = j + km1 * c;
        pr->aGradient[a] -= w * z[c] * ((y == j ? 1.0 : 0.0) - aPi[j]);
        double* pRow = pr->aHessian + numeric::zisub(a, 0);
        const double pj = aPi[j];
        for (int32_t c2 = 0; c2 <= c; ++c2) {
          const double xx = w * z[c] * z[c2];
          double* pBlock = pRow + static_cast<ptrdiff_t>(km1) * c2;
          for (int32_t j2 = 0; j2 < j; ++j2) pBlock[j2] -= xx * (pj * aPi[j2]);
          pBlock[j] += xx * (pj - pj * pj);
          if (c2 == c) continue;
          for (int32_t j2 = j + 1; j2 < km1; ++j2) pBlock[j2] -= xx * (pj * aPi[j2]);
        }
      }
    }
  }
  pr->bUnusable = 0;
  pr->objective = f;
  return 0;
}

double fentry(void* pProblem) {
  auto* pr = static_cast<LogisticFitProblem*>(pProblem);
  if (pr->glogit != 0) {
    zglglik(pr, 0, pr->nColumn, pr->nLevelM1, pr->nRow, pr->hFile);
  } else {
    zglilik(pr, 0, pr->nColumn, pr->nLevelM1, pr->nRow, pr->hFile);
  }
  return pr->objective;
}

void gentry(void* pProblem) {
  auto* pr = static_cast<LogisticFitProblem*>(pProblem);
  if (pr->glogit != 0) {
    zglglik(pr, 1, pr->nColumn, pr->nLevelM1, pr->nRow, pr->hFile);
  } else {
    zglilik(pr, 1, pr->nColumn, pr->nLevelM1, pr->nRow, pr->hFile);
  }
}

int centry(void* pProblem) {
  const auto* pr = static_cast<const LogisticFitProblem*>(pProblem);
  const int32_t M = pr->nFree;
  const double* x = pr->aParm;
  const double* saved = pr->aParm + M + 1;
  for (int32_t i = 0; i < M; ++i) {
    double d = std::fabs(x[i] - saved[i]);
    const double scale = std::max(std::fabs(x[i]), std::fabs(saved[i]));
    if (scale > 1.491668147e-150) d /= scale;
    if (d > pr->tolerance) return 1;
  }
  return 0;
}

namespace {

// The fit of vuplreg over the rows of hFile, or over the rows in *pRows when the caller gives
// them (hFile is then not used).
int fit_rows(frame::RunState& rs, int32_t K, int32_t p, int64_t n, host::Handle hFile,
             std::vector<double>* pRows) {
  frame::RunFit& fit = rs.fit;
  host::MemoryPool* pPool = rs.scratchPool;
  const auto ip = static_cast<size_t>(p);
  const int32_t k = rs.methods.nLevels[ip];
  const int32_t km1 = k - 1;
  const bool bGlogit = rs.methods.glogitCopy[ip] != 0;
  const int32_t P = logistic_parm_count(K, k, bGlogit);
  const bool bLogistic = rs.methods.methodInEffect[ip] == method_code(Method::kLogistic);
  const bool bFill = fit.fillPass != 0;

  // 1. The dropped-column flags first: when they cannot be had, nothing else is touched.
  if (fit.aDropFlags != nullptr) {
    frame::vmfree_handler(pPool, fit.aDropFlags, fit.nDropFlags * 4, 0);
    fit.aDropFlags = nullptr;
    fit.nDropFlags = 0;
  }
  const int64_t nFlag = std::max<int32_t>(K - 1, 1);
  fit.aDropFlags = static_cast<int32_t*>(frame::vmalcp_handler(pPool, nFlag * 4, 0x2002));
  if (fit.aDropFlags == nullptr) return out_of_memory(rs);
  fit.nDropFlags = nFlag;

  PoolScratch scratch(pPool);
  double* aTotal = scratch.get<double>(std::max(k, 1));
  double* aWork = scratch.get<double>(P + 1 + K);
  double* aSweepWork = scratch.get<double>(std::max(P, K) + 2);
  double* aSum = scratch.get<double>(K);
  double* aSumSq = scratch.get<double>(K);
  double* aWeightSum = scratch.get<double>(K);
  double* aLow = scratch.get<double>(K);
  double* aHigh = scratch.get<double>(K);
  double* aXwx = scratch.get<double>(numeric::zisub(K, 0));
  char* aFlag = scratch.get<char>(std::max(K, P) + 2);
  if (scratch.failed()) return out_of_memory(rs);
  fit.aLevelTotal = aTotal;
  fit.aWork = aWork;
  struct ClearOnExit {
    frame::RunFit& f;
    ~ClearOnExit() { f.aLevelTotal = f.aWork = nullptr; }
  } clear{fit};

  // 2. First pass: level totals, X'WX and the column sums of the augmentation.
  const int32_t augmentCode = rs.methods.augmentCode[ip];
  const bool bAugment = augmentCode != 0 && K > 1 && k > 0;
  // Rows read from the file are kept in memory for the Newton passes when they fit the budget
  // of the held records, pseudo-rows included.
  const int64_t nStride = fit.rowLength / 8;
  const int64_t nPseudoMost = bAugment ? 2 * static_cast<int64_t>(K - 1) * k : 0;
  std::vector<double> aLoaded;
  bool bLoad = pRows == nullptr && fit.rowLength % 8 == 0 &&
               n + nPseudoMost <= held_budget() / std::max<int64_t>(fit.rowLength, 1);
  if (bLoad) {
    try {
      aLoaded.reserve(static_cast<size_t>((n + nPseudoMost) * nStride));
    } catch (const std::bad_alloc&) {
      bLoad = false;
    }
  }
  if (bLoad) pRows = &aLoaded;
  const double* aFrom = bLoad ? nullptr : pRows != nullptr ? pRows->data() : nullptr;
  if (aFrom == nullptr) host::xcpoint(hFile, host::kUtilityRewind);
  for (int64_t iRow = 0; iRow < n && fetch_row(fit, aFrom, hFile, iRow); ++iRow) {
    if (bLoad) {
      const auto* pRow = reinterpret_cast<const double*>(fit.pRowBuffer);
      aLoaded.insert(aLoaded.end(), pRow, pRow + nStride);
    }
    const double w = usable_weight(fit, K);
    if (w == 0.0) continue;
    const double* x = fit.pDesign;
    if (bAugment) {
      for (int32_t c = 1; c < K; ++c) {
        aSum[c] += w * x[c];
        aSumSq[c] += w * x[c] * x[c];
        aWeightSum[c] += w;
      }
    }
    const int32_t y = level_of(*fit.pResponse);
    if (y >= 0 && y < k && numeric::zscp(x, K, aXwx, w) != 0) aTotal[y] += w;
  }

  // 3. Augmentation: two pseudo-rows per level and column at the column's mean -/+ one standard
  // deviation. Every usable row adds its weight to every column's weight sum, so the sums are
  // equal: with a weight sum of 1 or less no column has a standard deviation and nothing is
  // added.
  int64_t nRow = n;
  if (bAugment && aWeightSum[1] - 1.0 > 0.0) {
    const double mult = rs.methods.augmentMult[ip];
    double total = 0.0;
    if (augmentCode == 12) {
      total = K * mult;
    } else if (augmentCode == 13) {
      total = P * mult;
    } else if (augmentCode == 14) {
      total = rs.methods.augmentWeight[ip];
    }
    const int64_t nPseudo = 2 * static_cast<int64_t>(K - 1) * k;
    const double wPseudo = total / static_cast<double>(nPseudo);
    for (int32_t c = 1; c < K; ++c) {
      const double mean = aSum[c] / aWeightSum[c];
      const double var = (aSumSq[c] - aWeightSum[c] * mean * mean) / (aWeightSum[c] - 1.0);
      const double sd = std::sqrt(std::max(var, 0.0));
      aLow[c] = mean - sd;
      aHigh[c] = mean + sd;
      aSum[c] = mean;
    }
    const bool bFile = pRows == nullptr || bLoad;
    if (bLoad) pRows->resize(static_cast<size_t>(n * nStride));
    if (bFile && n > 0) host::xcpoint(hFile, n * fit.rowLength);
    std::memset(fit.pRowBuffer, 0, static_cast<size_t>(fit.rowLength));
    double* x = fit.pDesign;
    for (int32_t i = 0; i < k; ++i) {
      for (int32_t c = 1; c < K; ++c) {
        for (int side = 0; side < 2; ++side) {
          x[0] = 1.0;
          for (int32_t j = 1; j < K; ++j) x[j] = aSum[j];
          x[c] = side == 0 ? aLow[c] : aHigh[c];
          *fit.pResponse = i;
          *fit.pWeight = wPseudo;
          if (bFile) host::xcwrite(hFile, fit.pRowBuffer, static_cast<int>(fit.rowLength));
          if (pRows != nullptr) {
            const auto* pRow = reinterpret_cast<const double*>(fit.pRowBuffer);
            pRows->insert(pRows->end(), pRow, pRow + nStride);
          }
          if (numeric::zscp(x, K, aXwx, wPseudo) != 0) aTotal[i] += wPseudo;
        }
      }
    }
    nRow = n + nPseudo;
  }

  // 4. Collinear columns: the pivots of X'WX that do not sweep are dropped (never the
  // intercept).
  std::memset(aFlag, '0', static_cast<size_t>(K));
  for (int32_t c = 0; c < K; ++c) host::zsweep(aXwx, c, K, aFlag, aSweepWork, kSweepTolerance);
  int32_t* aStoreFlags =
      bFill ? rs.methods.fillDropFlags.empty() ? nullptr : rs.methods.fillDropFlags[ip]
      : rs.methods.dropFlags.empty() ? nullptr
                                     : rs.methods.dropFlags[ip];
  if (aStoreFlags != nullptr) std::fill(aStoreFlags, aStoreFlags + K, 0);
  int32_t nDropped = 0;
  for (int32_t c = 1; c < K; ++c) {
    if (aFlag[c] == '1') continue;
    ++nDropped;
    fit.aDropFlags[c - 1] = 1;
    if (aStoreFlags != nullptr) aStoreFlags[c - 1] = 1;
    if (first_warning(fit.warnDropped, p))
      frame::log_message(661, bFill ? 398 : 399, {name_of(rs, p)});
    frame::raise_return_code(rs, host::ReturnCode::kWarning);
  }
  fit.nDropped = nDropped;

  // 5. Free parameters, and the full-layout position of each.
  const int32_t M = bGlogit ? (K - nDropped) * km1 : P - nDropped;
  fit.nFree = M;
  int32_t* aFull = scratch.get<int32_t>(M);
  if (aFull == nullptr) return out_of_memory(rs);
  {
    int32_t i = 0;
    for (int32_t j = 0; j < km1; ++j) aFull[i++] = j;
    for (int32_t c = 1; c < K; ++c) {
      if (fit.aDropFlags[c - 1] != 0) continue;
      if (bGlogit) {
        for (int32_t j = 0; j < km1; ++j) aFull[i++] = j + km1 * c;
      } else {
        aFull[i++] = km1 - 1 + c;
      }
    }
  }

  // 6. Level shares and start values.
  double totalWeight = 0.0;
  for (int32_t j = 0; j < k; ++j) totalWeight += aTotal[j];
  bool bZeroShare = false;
  for (int32_t j = 0; j < k; ++j) {
    aTotal[j] = totalWeight > 0.0 ? aTotal[j] / totalWeight : 0.0;
    if (!(aTotal[j] > 0.0)) bZeroShare = true;
  }
  double* aEstimate = fit.aEstimate;
  std::fill(aEstimate, aEstimate + P + 1, 0.0);
  auto guard_shares = [&] {
    for (int32_t j = 0; j < k; ++j) {
      aTotal[j] = (aTotal[j] + kZeroShareGuard) / (1.0 + k * kZeroShareGuard);
    }
  };
  if (!bGlogit) {
    if (bZeroShare || !cumulative_start(aTotal, k, aEstimate)) {
      guard_shares();
      cumulative_start(aTotal, k, aEstimate);
    }
  } else if (k > 0 && aTotal[km1] > 0.0) {
    if (bZeroShare) guard_shares();
    for (int32_t j = 0; j < km1; ++j) aEstimate[j] = std::log(aTotal[j] / aTotal[km1]);
  }

  // 7. Minimisation.
  const int32_t nA = std::max(P + 1, M + 1);
  LogisticFitProblem* pr = scratch.get<LogisticFitProblem>(1);
  numeric::NewtonWork* pWork = scratch.get<numeric::NewtonWork>(1);
  if (pr == nullptr || pWork == nullptr) return out_of_memory(rs);
  pr->pWork = pWork;
  pr->aHessian = scratch.get<double>(numeric::zisub(nA, 0));
  pr->aGradient = scratch.get<double>(nA);
  pr->aParm = scratch.get<double>(3 * (int64_t{M} + 1));
  pr->aLevelWork = scratch.get<double>(2 * int64_t{std::max(k, 1)});
  pr->aCrossWork = scratch.get<double>(std::max<int64_t>(
      (static_cast<int64_t>(K) * (K + 1) + static_cast<int64_t>(km1) * k) / 2, 2 * int64_t{M}));
  const auto nScratchBytes =
      static_cast<int64_t>(std::max<size_t>(static_cast<size_t>(8 * M * (M + 5) + 4 * M),
                                            numeric::newton_scratch_bytes(M, 0, false, true)));
  pWork->scratch = scratch.get<double>((nScratchBytes + 7) / 8);
  if (scratch.failed()) return out_of_memory(rs);
  pr->nColumn = K;
  pr->nLevelM1 = km1;
  pr->glogit = bGlogit ? 1 : 0;
  pr->nFree = M;
  pr->nRow = nRow;
  pr->tolerance = 1e-6;
  pr->pRun = &rs;
  pr->hFile = hFile;
  pr->aRows = pRows != nullptr && static_cast<int64_t>(pRows->size()) >= nRow * nStride
                  ? pRows->data()
                  : nullptr;
  // Rows in memory: the usable ones with their compressed designs, once for all the passes.
  std::vector<double> aUsable;
  if (pr->aRows != nullptr) {
    PassRows all(pr, K, km1, nRow, hFile);
    for (PassRow r{}; all.next(r);) {
      aUsable.push_back(r.w);
      aUsable.push_back(r.y);
      aUsable.insert(aUsable.end(), r.z, r.z + K);
    }
    pr->aUsable = aUsable.data();
    pr->nUsable = static_cast<int64_t>(aUsable.size()) / (K + 2);
  }
  double* x = pr->aParm;
  std::copy(aEstimate, aEstimate + M, x);
  pWork->hessian = pr->aHessian;
  pWork->gradient = pr->aGradient;
  pWork->x = x;
  pWork->savedX = x + M + 1;
  pWork->projGradient = x + 2 * (std::ptrdiff_t{M} + 1);

  if (M > 0 && km1 > 0) {
    numeric::NewtonControl control{};
    control.nParm = M;
    control.maxIter = 40;
    control.noExpansion = 1;
    control.criterion = 1e-10;
    control.ridgeLimit = 4096.0;
    control.firstRidge = 0.0625;
    control.ridgeFactor = 16.0;
    double ridge = 0.0;
    const int result = numeric::znewrap(pr, pWork, &control, &ridge, fentry, gentry, centry);
    if (pr->bUnusable != 0) {
      // The minimiser can stop at a trial point it did not accept; the start of its last
      // iteration was an accepted point.
      std::copy(pWork->savedX, pWork->savedX + M, x);
      gentry(pr);
    }
    if (pr->bUnusable != 0) {
      frame::log_message(661, rs.methods.useFcs ? 404 : 403, {name_of(rs, p)});
      frame::exit_run(host::ExitCode::kStatementOrData);
      frame::raise_return_code(rs, host::ReturnCode::kGroupAbandoned);
      return 1;
    }
    if (result != numeric::kNewtonConverged && !bFill && bLogistic) {
      if (first_warning(fit.warnNoFit, p)) {
        frame::log_message(661, rs.methods.useFcs ? 402 : 401, {name_of(rs, p)});
      }
      frame::raise_return_code(rs, host::ReturnCode::kWarning);
    }
  }

  // 8. The estimates in the full layout; dropped parameters 0.
  std::fill(aEstimate, aEstimate + P + 1, 0.0);
  for (int32_t i = 0; i < M; ++i) aEstimate[aFull[i]] = x[i];

  // 9. The covariance of the estimates: the inverse of the Hessian at the returned parameters.
  if (bLogistic && fit.aCovariance != nullptr && M > 0 && km1 > 0) {
    double* H = pr->aHessian;
    std::memset(aFlag, '0', static_cast<size_t>(M) + 1);
    bool bUnswept = false;
    for (int32_t i = 0; i < M; ++i) {
      host::zsweep(H, i, M + 1, aFlag, aSweepWork, kSweepTolerance);
      if (aFlag[i] != '1') bUnswept = true;
    }
    if (bUnswept && !bFill) {
      if (first_warning(fit.warnNoFit, p)) {
        frame::log_message(661, rs.methods.useFcs ? 402 : 401, {name_of(rs, p)});
      }
      frame::raise_return_code(rs, host::ReturnCode::kWarning);
    }
    double* aCov = fit.aCovariance;
    if (nDropped == 0) {
      std::copy(H, H + numeric::zisub(M + 1, 0), aCov);
    } else {
      for (int32_t i = 0; i < M; ++i) {
        for (int32_t j = 0; j <= i; ++j)
          aCov[numeric::zisub(aFull[i], aFull[j])] = H[numeric::zisub(i, j)];
      }
    }
  }
  return 0;
}

}  // namespace

int vuplreg(frame::RunState& rs, int32_t K, int32_t p, int64_t n, host::Handle hFile) {
  return fit_rows(rs, K, p, n, hFile, nullptr);
}

int vuplreg(frame::RunState& rs, int32_t K, int32_t p, int64_t n, std::vector<double>& aRows) {
  return fit_rows(rs, K, p, n, host::Handle{}, &aRows);
}

}  // namespace sequential
