// The Newton-Raphson minimiser: ridged Newton iterations with a step search under a
// sufficient-decrease test, with simple bounds or linear equality and inequality constraints held
// by an active set (Householder reflections of the active rows). Defines what numeric/newton.h
// declares.
#include "numeric/newton.h"

#include <algorithm>
#include <cmath>

#include "numeric/blas_kernels.h"
#include "numeric/cholesky.h"
#include "numeric/packed.h"
#include "numeric/utilities.h"

namespace numeric {

namespace {

constexpr double kNoLower = -1.7976931348623157e308;
constexpr double kNoUpper = 1.7976931348623157e308;
constexpr double kStepEpsilon = 1.110223024625157e-13;

int64_t packed_size(int64_t n) {
  return n * (n + 1) / 2;
}

// Dot product of n doubles (the library kernel takes a 32-bit count).
double dot(const double* a, const double* b, int64_t n) {
  return hzinner(a, b, static_cast<int32_t>(n));
}

// One minimisation: the records, the user routines and the carved pieces not kept in the work
// record.
struct Minimiser {
  void* pUser;
  NewtonWork& w;
  NewtonControl& c;
  double* pRidge;
  NewtonObjectiveFn objective;
  double* aDirection;
  double* aSolve;  // solve temporary (bounds mode)
  int64_t n;
  int64_t m;  // constraints (constraints mode)

  bool bounds() const { return c.boundsMode != 0; }
  double* con_row(int64_t i) const { return w.conRows + i * n; }

  void carve() {
    double* p = w.scratch;
    const int64_t nn = packed_size(n);
    if (bounds()) {
      w.projHessian = p;
      p += nn;
      aDirection = p;
      p += n;
      w.freeFlags = p;
      p += n;
      if (w.activeList == nullptr) {
        w.activeList = reinterpret_cast<int32_t*>(p);
        p += (4 * n + 7) / 8;
      }
      aSolve = p;
    } else {
      w.projHessian = p;
      p += std::max(n * n, n + nn);
      aDirection = p;
      p += n;
      w.hhVectors = p;
      p += m * n;
      w.hhScalars = p;
      p += m;
      w.freeFlags = p;
      p += n;
      w.activeList = reinterpret_cast<int32_t*>(p);
      aSolve = w.projHessian + nn;
    }
  }

  // Applies the active reflections 0 .. nActive - 1 in order to v (v <- Q'v), or in reverse order
  // (v <- Q v).
  void apply_reflections(double* v, int64_t stride, int64_t nReflection, bool bReverse) const {
    for (int64_t i = 0; i < nReflection; ++i) {
      const int64_t k = bReverse ? nReflection - 1 - i : i;
      zhh2(v, w.hhVectors, k, stride, n, w.hhScalars[k]);
    }
  }

  void swap_constraints(int64_t i, int64_t j) {
    std::swap_ranges(con_row(i), con_row(i) + n, con_row(j));
    std::swap(w.conRhs[i], w.conRhs[j]);
    std::swap(w.activeList[i], w.activeList[j]);
  }

  // Builds reflection k from constraint row k with the reflections before it applied.
  void build_reflection(int64_t k) {
    std::copy(con_row(k), con_row(k) + n, w.freeFlags);
    apply_reflections(w.freeFlags, 1, k, false);
    zhh1(w.freeFlags, w.hhVectors, &w.hhScalars[k], k, 1, n);
  }

  void zconadd(int64_t k) {
    if (bounds()) {
      w.freeFlags[k] = 0.0;
      w.activeList[c.nActive] = static_cast<int32_t>(k);
    } else {
      if (k != c.nActive) swap_constraints(k, c.nActive);
      build_reflection(c.nActive);
    }
    ++c.nActive;
    *pRidge = 0.0;
  }

  void zcondrp(int64_t k) {
    if (bounds()) {
      int64_t iAt = 0;
      while (iAt < c.nActive && w.activeList[iAt] != k) ++iAt;
      if (iAt == c.nActive) return;
      for (int64_t i = iAt; i + 1 < c.nActive; ++i) w.activeList[i] = w.activeList[i + 1];
      w.activeList[c.nActive - 1] = -1;
      w.freeFlags[k] = 1.0;
      --c.nActive;
    } else {
      if (k < 0 || k >= c.nActive) return;
      --c.nActive;
      if (k != c.nActive) swap_constraints(k, c.nActive);
      for (int64_t j = k; j < c.nActive; ++j) build_reflection(j);
    }
    *pRidge = 0.0;
  }

  int zbinit() {
    c.nActive = 0;
    for (int64_t i = 0; i < n; ++i) {
      w.freeFlags[i] = 1.0;
      w.activeList[i] = -1;
    }
    for (int64_t i = 0; i < n; ++i) {
      if (w.x[i] < w.lower[i] || w.x[i] > w.upper[i]) return kNewtonInfeasible;
    }
    return 0;
  }

  int zcinit() {
    c.nActive = 0;
    for (int64_t i = 0; i < m; ++i) w.activeList[i] = static_cast<int32_t>(i);
    for (int64_t i = 0; i < c.nEqual; ++i) {
      const double r = dot(con_row(i), w.x, n);
      if (std::fabs(r - w.conRhs[i]) > 1e-12 * std::max(1.0, std::fabs(r))) {
        return kNewtonInfeasible;
      }
      zconadd(i);
    }
    c.nActive = c.nEqual;
    for (int64_t i = c.nEqual; i < m; ++i) {
      const double r = dot(con_row(i), w.x, n);
      if (r < w.conRhs[i] - 1e-12 * std::max(1.0, std::fabs(r))) return kNewtonInfeasible;
    }
    return 0;
  }

  // Projected Hessian of order n - nActive, packed into projHessian.
  void zhproj() {
    const int64_t nn = packed_size(n);
    if (c.nActive == 0) {
      std::copy(w.hessian, w.hessian + nn, w.projHessian);
      return;
    }
    if (bounds()) {
      int64_t iOut = 0;
      for (int64_t i = 0; i < n; ++i) {
        if (w.freeFlags[i] == 0.0) continue;
        for (int64_t j = 0; j <= i; ++j) {
          if (w.freeFlags[j] != 0.0) w.projHessian[iOut++] = w.hessian[zisub(i, j)];
        }
      }
      return;
    }
    // Constraints: H <- Q'HQ on the square, then pack the trailing block.
    double* aSquare = w.projHessian;
    zmmovsr(w.hessian, aSquare, n);
    for (int64_t j = 0; j < n; ++j) apply_reflections(aSquare + j, n, c.nActive, false);
    for (int64_t i = c.nActive; i < n; ++i) apply_reflections(aSquare + i * n, 1, c.nActive, false);
    zmmovrs(aSquare, aSquare, c.nActive + 1, n, n);
  }

  // Adds the ridge increment to the diagonal; returns the pivot tolerance.
  double zridgit(double ridge) {
    const int64_t p = n - c.nActive;
    const int64_t h = packed_size(p);
    double increment = 0.0;
    if (ridge > 0.0 && h > 0) {
      increment = ridge * std::sqrt(dot(w.projHessian, w.projHessian, h)) / static_cast<double>(h);
      if (increment < c.criterion) increment = 1.0;
    }
    double largest = 0.0;
    for (int64_t i = 0; i < p; ++i) {
      double& diag = w.projHessian[zisub(i, i)];
      diag += increment;
      largest = std::max(largest, diag);
    }
    return c.criterion * largest;
  }

  // Newton direction into aDirection.
  void zgproj() {
    const int64_t p = n - c.nActive;
    if (bounds()) {
      int64_t iFree = 0;
      for (int64_t i = 0; i < n; ++i) {
        if (w.freeFlags[i] == 0.0) continue;
        w.projGradient[iFree] = w.gradient[i];
        aSolve[iFree] = w.gradient[i];
        ++iFree;
      }
      zchol2(static_cast<int32_t>(p), w.projHessian, aSolve);
      zbaksub(static_cast<int32_t>(p), w.projHessian, aSolve);
      iFree = 0;
      for (int64_t i = 0; i < n; ++i) {
        aDirection[i] = w.freeFlags[i] == 0.0 ? 0.0 : -aSolve[iFree++];
      }
      return;
    }
    double* t = aSolve;
    std::copy(w.gradient, w.gradient + n, t);
    apply_reflections(t, 1, c.nActive, false);
    std::fill(t, t + c.nActive, 0.0);
    zchol2(static_cast<int32_t>(p), w.projHessian, t + c.nActive);
    zbaksub(static_cast<int32_t>(p), w.projHessian, t + c.nActive);
    std::copy(t + c.nActive, t + n, w.projGradient);
    apply_reflections(t, 1, c.nActive, true);
    for (int64_t i = 0; i < n; ++i) aDirection[i] = -t[i];
  }

  // x <- savedX + s d; the objective there.
  double objective_at(double s) {
    zvz111(w.x, w.savedX, aDirection, n, s);
    return objective(pUser);
  }

  // How far the step may go: the largest step before a bound or an inactive constraint blocks
  // it (at most 10), the row that blocks it (-1 for none), and the smallest step worth trying.
  struct StepLimit {
    double maxStep = 10.0;
    double minStep = kStepEpsilon;
    int64_t blocking = -1;
  };

  // The step limit under simple bounds: the nearest bound a free variable moves towards.
  StepLimit bound_limit() const {
    const double* d = aDirection;
    StepLimit lim;
    for (int64_t i = 0; i < n; ++i) {
      if (w.freeFlags[i] == 0.0 || std::fabs(d[i]) < 1.110223024625157e-16) continue;
      double t;
      if (d[i] > 0.0 && w.upper[i] < kNoUpper) {
        t = (w.upper[i] - w.x[i]) / d[i];
      } else if (d[i] < 0.0 && w.lower[i] > kNoLower) {
        t = (w.lower[i] - w.x[i]) / d[i];
      } else {
        continue;
      }
      if (t <= lim.maxStep) {
        lim.maxStep = std::max(t, 0.0);
        lim.blocking = i;
        lim.minStep = std::min(lim.minStep, lim.maxStep);
      }
    }
    return lim;
  }

  // The step limit under linear constraints: the nearest inactive inequality the direction runs
  // into.
  StepLimit constraint_limit() const {
    const double* d = aDirection;
    StepLimit lim;
    for (int64_t i = c.nActive; i < m; ++i) {
      const double ad = dot(con_row(i), d, n);
      if (!(ad < 0.0)) continue;
      const double t = (dot(con_row(i), w.x, n) - w.conRhs[i]) / -ad;
      if (t <= lim.maxStep) {
        lim.maxStep = t;
        lim.blocking = i;
        lim.minStep = std::min(lim.minStep, t);
      }
    }
    return lim;
  }

  // A step taken by the search and the objective there.
  struct Trial {
    double step = 0.0;
    double f = 0.0;
  };

  // With a blocking row: tries the full step to it and the half trial step, and takes the better
  // when it decreases the objective enough (the row joins the active set when the full step wins).
  // Returns false when neither does.
  bool try_blocking_step(const StepLimit& lim, double halfTrial, double fOld, double slope,
                         Trial* pTaken) {
    const double f1 = objective_at(lim.maxStep);
    const double f2 = objective_at(halfTrial);
    const double best = f2 > f1 ? lim.maxStep : halfTrial;
    pTaken->f = std::min(f1, f2);
    if (!(fOld - pTaken->f > slope * best)) return false;
    if (best == lim.maxStep) {
      pTaken->f = objective_at(lim.maxStep);
      zconadd(lim.blocking);
    }
    pTaken->step = best;
    return true;
  }

  // Halves the trial step until the objective decreases enough, or the step falls to minStep.
  // Returns false when no step was accepted.
  bool halve_until_decrease(double trial, double minStep, double fOld, double slope,
                            Trial* pTaken) {
    for (; trial > minStep; trial /= 2.0) {
      const double fNew = objective_at(trial);
      if (fOld - fNew >= slope * trial) {
        *pTaken = {trial, fNew};
        return true;
      }
    }
    return false;
  }

  // Grows an accepted step by factors of 1.2 while it stays below maxStep and keeps decreasing
  // the objective enough.
  void expand_step(double maxStep, double slope, Trial* pTaken) {
    while (maxStep > 1.2 * pTaken->step) {
      const double fNext = objective_at(1.2 * pTaken->step);
      if (pTaken->f - fNext <= slope * pTaken->step) break;
      pTaken->step *= 1.2;
      pTaken->f = fNext;
    }
  }

  // Step search along the direction; returns the accepted step, or 0.
  double znewstp() {
    const double* d = aDirection;
    if (zvenorm(n, 1, d) <= kStepEpsilon * zvenorm(n, 1, w.x)) {
      w.prevF = w.f;
      return 0.0;
    }
    const StepLimit lim = bounds() ? bound_limit() : constraint_limit();
    const double fOld = w.f;
    const double slope = 0.05 * -dot(w.gradient, d, n);
    const double halfTrial = std::min(lim.maxStep, 2.0) / 2.0;
    if (kStepEpsilon * std::fabs(fOld) > slope) return 0.0;

    Trial taken;
    bool bAccepted = false;
    if (lim.blocking >= 0) {
      if (lim.maxStep <= 1e-5) {
        // Already at the bound: hold it, without a search (f and prevF unchanged).
        zvz111(w.x, w.savedX, aDirection, n, lim.maxStep);
        zconadd(lim.blocking);
        return 0.0;
      }
      bAccepted = try_blocking_step(lim, halfTrial, fOld, slope, &taken);
    }
    if (!bAccepted) {
      if (!halve_until_decrease(halfTrial, lim.minStep, fOld, slope, &taken)) return 0.0;
      if (c.noExpansion == 0) expand_step(lim.maxStep, slope, &taken);
    }
    zvz111(w.x, w.savedX, aDirection, n, taken.step);
    w.prevF = w.f;
    w.f = taken.f;
    return taken.step;
  }
};

}  // namespace

size_t newton_scratch_bytes(int64_t n, int64_t m, bool bBoundsMode, bool bCarveActiveList) {
  const int64_t nn = packed_size(n);
  if (bBoundsMode) {
    return static_cast<size_t>(8 * (nn + 3 * n) + (bCarveActiveList ? 8 * ((4 * n + 7) / 8) : 0));
  }
  return static_cast<size_t>(8 * (std::max(n * n, n + nn) + 2 * n + m * n + m) + 4 * m);
}

int zhh1(double* v, double* aVectors, double* pScalar, int64_t k, int64_t stride, int64_t n) {
  double g = 0.0;
  for (int64_t i = k; i < n; ++i) g = std::max(g, std::fabs(v[i * stride]));
  if (g == 0.0) {
    *pScalar = 0.0;
    return 1;
  }
  double* u = aVectors + k * n - k * (k - 1) / 2;
  double sumSquares = 0.0;
  for (int64_t i = k; i < n; ++i) {
    u[i - k] = v[i * stride] / g;
    sumSquares += u[i - k] * u[i - k];
  }
  double alpha = std::sqrt(sumSquares);
  if (!(u[0] > 0.0)) alpha = -alpha;
  u[0] += alpha;
  *pScalar = u[0] * alpha;
  v[k * stride] = -alpha * g;
  for (int64_t i = k + 1; i < n; ++i) v[i * stride] = 0.0;
  return 0;
}

int zhh2(double* v, const double* aVectors, int64_t k, int64_t stride, int64_t n, double scalar) {
  if (scalar == 0.0) return 1;
  const double* u = aVectors + k * n - k * (k - 1) / 2;
  double s = 0.0;
  for (int64_t i = k; i < n; ++i) s += u[i - k] * v[i * stride];
  s /= scalar;
  for (int64_t i = k; i < n; ++i) v[i * stride] -= s * u[i - k];
  return 0;
}

int znewrap(void* pUser, NewtonWork* pWork, NewtonControl* pControl, double* pRidge,
            NewtonObjectiveFn objective, NewtonDerivativeFn derivatives,
            NewtonConvergenceFn convergence) {
  NewtonControl& c = *pControl;
  NewtonWork& w = *pWork;
  if (c.useDefaults != 0) {
    c.maxIter = 50;
    c.criterion = 1e-6;
    c.ridgeLimit = 1024.0;
    c.firstRidge = 0.3125;
    c.ridgeFactor = 4.0;
    c.finalDerivatives = 0;
    c.noExpansion = 1;
  }
  w.f = objective(pUser);
  derivatives(pUser);

  Minimiser mz{pUser, w, c, pRidge, objective, nullptr, nullptr, c.nParm, c.nEqual + c.nInequal};
  mz.carve();
  const int start = mz.bounds() ? mz.zbinit() : mz.zcinit();
  if (start > 0) return start;

  const int64_t n = c.nParm;
  int64_t nZeroSteps = 0;
  for (int32_t iIter = 1; iIter <= c.maxIter; ++iIter) {
    *pRidge = 0.0;
    std::copy(w.x, w.x + n, w.savedX);
    mz.zhproj();
    double tol = mz.zridgit(*pRidge);
    for (int64_t k = 0; k < n - c.nActive; ++k) {
      if (zchol(static_cast<int32_t>(k), w.projHessian, tol) > tol) continue;
      *pRidge = *pRidge == 0.0 ? c.firstRidge : *pRidge * c.ridgeFactor;
      if (*pRidge > c.ridgeLimit) {
        std::copy(w.savedX, w.savedX + n, w.x);
        return kNewtonRidgeLimit;
      }
      std::copy(w.x, w.x + n, w.savedX);
      mz.zhproj();
      tol = mz.zridgit(*pRidge);
      k = -1;
    }

    mz.zgproj();
    const int64_t nActiveBefore = c.nActive;
    const double step = mz.znewstp();
    if (step == 0.0) {
      if (nZeroSteps > n) return kNewtonIterationLimit;
      ++nZeroSteps;
      if (c.nActive > nActiveBefore) continue;
    } else {
      nZeroSteps = 0;
    }

    derivatives(pUser);
    const int r = convergence(pUser);
    if (r == 0) {
      if (*pRidge <= 0.0) return kNewtonConverged;
      if (c.finalDerivatives != 0) derivatives(pUser);
      // The full Hessian at the solution: any pivot at or below the tolerance is a failure.
      std::copy(w.hessian, w.hessian + packed_size(n), w.projHessian);
      for (int64_t k = 0; k < n; ++k) {
        if (zchol(static_cast<int32_t>(k), w.projHessian, tol) <= tol) return kNewtonPivotFailed;
      }
      return kNewtonConverged;
    }
    if (r < 0) mz.zcondrp(-static_cast<int64_t>(r) - 1);
  }
  return kNewtonIterationLimit;
}

}  // namespace numeric
