#pragma once
// The Newton-Raphson minimiser: ridged Newton iterations with a step search under a
// sufficient-decrease test, with simple bounds or linear equality and inequality constraints held
// by an active set (Householder reflections of the active rows). The caller supplies the
// objective, derivative and convergence routines and owns every array; the minimiser allocates
// nothing. Used by the logistic-regression fitter of the sequential methods (no bounds, no
// constraints).
//
// `znewrap` returns 4 when a pivot of the final factorisation failed. The active set uses `zhh1`
// and `zhh2`; the minimiser uses `zchol`, `zchol2`, `zbaksub`, `hzinner`, `zvz111`, `zvenorm`,
// `zmmovsr` and `zmmovrs` of the linear algebra.

#include <cstddef>
#include <cstdint>

namespace numeric {

// Tuning and sizes, filled by the caller; the minimiser writes nActive and, with useDefaults, the
// tuning fields.
struct NewtonControl {
  int64_t nParm;             // number of parameters n
  int64_t nActive;           // active bounds or constraints (set by the minimiser)
  int64_t nEqual;            // linear equality constraints (constraints mode)
  int64_t nInequal;          // linear inequality constraints (constraints mode)
  int32_t boundsMode;        // nonzero: simple bounds; zero: linear constraints, possibly none
  int32_t useDefaults;       // nonzero: the minimiser sets the tuning fields below first
  int32_t maxIter;           // iteration limit
  int32_t finalDerivatives;  // nonzero: re-evaluate the derivatives before the final check
  int32_t noExpansion;       // nonzero: an accepted step is never lengthened
  double criterion;    // relative size of a negligible ridge increment; relative pivot tolerance
  double ridgeLimit;   // largest ridge value tried
  double firstRidge;   // first nonzero ridge value of an iteration
  double ridgeFactor;  // multiplier of the ridge for each further failed factorisation
};
static_assert(offsetof(NewtonControl, boundsMode) == 32);
static_assert(offsetof(NewtonControl, criterion) == 56);

// Arrays of one minimisation. The caller sets the pointers it owns; the ones marked carved are
// pointed by the minimiser into `scratch`.
struct NewtonWork {
  double* scratch;       // the caller's scratch block (sizes at znewrap)
  double* hessian;       // packed symmetric Hessian, n(n+1)/2, filled by the derivative routine
  double* gradient;      // n, filled by the derivative routine
  double* projGradient;  // n: bounds mode the free gradient entries; constraints mode the solution
                         // y of (Z'HZ) y = Z'g
  double* savedX;        // n: the parameters at the start of the iteration
  double* x;             // n: the current parameters; the caller stores the start point
  double* conRows;       // one row of n per constraint, equalities first (constraints mode)
  double* conRhs;        // right-hand sides: a'x = b for equalities, a'x >= b for inequalities
  double* projHessian;   // carved: projected Hessian (packed), then its Cholesky factor
  double* freeFlags;     // carved: bounds mode 1.0 free, 0.0 held; constraints mode a temporary
  double* lower;         // n lower bounds, -1.7976931348623157e308 for none (bounds mode)
  double* upper;         // n upper bounds, 1.7976931348623157e308 for none (bounds mode)
  double* hhVectors;     // carved: Householder vector k holds n - k values from k n - k(k - 1)/2
  double* hhScalars;     // carved: one scalar per active constraint
  double f;              // objective at x
  double prevF;          // objective before the last step
  int32_t* activeList;   // bounds mode: held parameters, nActive of them, then -1 (carved when
                         // null); constraints mode (always carved): constraint positions, the
                         // first nActive active
};

using NewtonObjectiveFn = double (*)(void* pUser);
using NewtonDerivativeFn = void (*)(void* pUser);
// 1 (any positive value) go on; 0 converged; -(k + 1) release bound or active constraint k.
using NewtonConvergenceFn = int (*)(void* pUser);

// Results of znewrap.
inline constexpr int kNewtonConverged = 0;
inline constexpr int kNewtonIterationLimit = 1;  // also more than n + 1 zero steps in a row
inline constexpr int kNewtonRidgeLimit = 3;      // x restored to the start of that iteration
inline constexpr int kNewtonPivotFailed = 4;     // converged with a ridge, and a pivot of the
                                                 // factorisation of the full Hessian failed
inline constexpr int kNewtonInfeasible = 5;

// Scratch the minimiser carves, in bytes (n parameters, m constraints).
size_t newton_scratch_bytes(int64_t n, int64_t m, bool bBoundsMode, bool bCarveActiveList);

// Minimises the objective from work->x. `pRidge` receives the ridge of the last factorisation
// (reset to 0 at the start of each iteration). Returns a kNewton* result; see each for the state
// of x. Calls objective then derivatives at the start; per iteration the objective in the step
// search, then derivatives and convergence.
int znewrap(void* pUser, NewtonWork* pWork, NewtonControl* pControl, double* pRidge,
            NewtonObjectiveFn objective, NewtonDerivativeFn derivatives,
            NewtonConvergenceFn convergence);

// Builds Householder reflection k from entries k .. n - 1 of v (stride apart) into vector k of
// aVectors and *pScalar; v_k becomes -alpha g and the later entries 0. Returns 1 (scalar 0) for an
// all-zero part, else 0.
int zhh1(double* v, double* aVectors, double* pScalar, int64_t k, int64_t stride, int64_t n);
// Applies reflection k to entries k .. n - 1 of v. Returns 1 when scalar is 0 (v unchanged), else
// 0.
int zhh2(double* v, const double* aVectors, int64_t k, int64_t stride, int64_t n, double scalar);

}  // namespace numeric
