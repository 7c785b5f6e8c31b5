#pragma once
// Least-squares fit services of a levelized model: the crossproducts of the design columns and
// the responses, their sweep with its dependency record, coefficients, residual and total sums
// of squares and crossproducts, a Cholesky root and its inverse, and tests of linear hypotheses.
// Results are computed on request, once, and kept in the input's FitCache list by kind.
// The procedure's own models fit their regressions themselves; these are library services.

#include <cstdint>

#include "levelize/levelize.h"

namespace levelize {

// Cache kinds (zlevfit).
inline constexpr int kFitCrossproducts = 0;  // packed n x n, n = p + r
inline constexpr int kFitSwept = 1;          // kind 0 swept on its p design pivots
inline constexpr int kFitBeta = 2;           // r rows of p coefficients
inline constexpr int kFitRelease = 3;        // operation: release every entry
inline constexpr int kFitRoot = 4;           // Cholesky root of kind 0 (packed lower, n x n)
inline constexpr int kFitRootInverse = 5;    // kind 4 with its leading p x p block inverted
inline constexpr int kFitSse = 6;            // packed r x r
inline constexpr int kFitSst = 7;            // packed r x r (uncorrected)
inline constexpr int kFitSsr = 8;            // SST - SSE, packed r x r
inline constexpr int kFitTest = 9;           // operation: a hypothesis test (not cached)
inline constexpr int kFitReplace = 10;       // operation: put a caller's result into the cache
inline constexpr int kFitSweepRecord = 12;   // FitSweepRecord of the sweep

// One cached result (data source pool, zero-filled).
struct FitCache {
  int32_t kind;
  void* pResult;
  FitCache* pNext;
};

// What the sweep of the crossproducts found. The dependency matrix has nRow x nRow doubles
// (nRow = the larger of the model's design-column count P and the fit's p): a pivot i that was
// swept has 1 at (i, i); a pivot i that was not (its column depends on earlier ones) has, for
// each earlier column j, its coefficient on column j at row j, column i (element j x nRow + i).
struct FitSweepRecord {
  LevModel* pModel;
  double* aDependency;
  int32_t* aSwept;   // n entries, 1 when the pivot was swept
  double tolerance;  // 1e-8
  int32_t nRow;      // row length of the dependency matrix
  int32_t n;         // order of the swept matrix
};

// A hypothesis L b = 0: k rows of P doubles (P the model's design-column count; the fit reads
// the first p of each row).
struct FitContrast {
  int32_t k;
  const double* aL;
};

// The result of a test (data source pool). m = r when the test covers every response (response
// index negative), else 1. Layout, whatever letters were given:
//   aHypothesis  packed m x m sums of squares and crossproducts ("s"), else null;
//   rank         swept pivots of L (X'X)^- L' ("d"), else 0;
//   nEstimate    doubles in aEstimate: m x k with "e", else 0;
//   aEstimate    m rows of k estimates L b_s ("e"), else null;
//   aCovariance  packed k x k matrix L (X'X)^- L' ("v"), shared by every response (times the
//                response's error variance it is the covariance of its estimates), else null.
struct FitTestResult {
  double* aHypothesis;
  int64_t rank;
  int64_t nEstimate;
  double* aEstimate;
  double* aCovariance;
};

// The six operations zlevfx installs (host-callable handles of these routines).
void* GetXpX(LevelizeInput* pInput);
void* GetR(LevelizeInput* pInput);
void* GetBeta(LevelizeInput* pInput);
void* GetSSE(LevelizeInput* pInput);
void* GetSST(LevelizeInput* pInput);
FitTestResult* Test(LevelizeInput* pInput, const FitContrast* pContrast, int iResponse,
                    const char* zOptions);

// Installs the six operations into the fit part's slots, in the order above.
void zlevfx(FitPart* pFit);

// The caller's entry, by kind; null when the kind has no result (or does not take these
// arguments). Kinds 0, 1, 3, 4, 5, 12:
void* zlevfit(LevelizeInput* pInput, int kind);
// Kinds 2 (row i of the coefficients), 6, 7, 8 (the address of diagonal element (i, i)); a
// response index below 1 counts as 0.
double* zlevfit(LevelizeInput* pInput, int kind, int iResponse);
// Kind 9: a test of the contrast for response iResponse (negative: all), option letters of
// "s", "d", "e", "v".
FitTestResult* zlevfit(LevelizeInput* pInput, int kind, const FitContrast* pContrast, int iResponse,
                       const char* zOptions);
// Kind 10: the entry of kind `target` gets pResult (appended when there is none). Returns it.
void* zlevfit(LevelizeInput* pInput, int kind, int target, void* pResult);

// Sweeps pivot i of the packed n x n matrix A (tolerance `tolerance`): 1 when swept (the record,
// when given, gets 1 at (i, i)); else the record gets the pivot's dependence on the earlier
// columns, row and column i of A become 0, and 0 is returned.
int zlevswp(double* aMatrix, int pivot, int n, char* aFlag, double* aWork, FitSweepRecord* pRecord,
            double tolerance);
// Inverts in place the leading count x count block of the packed lower triangle L (Gauss-
// Jordan on the triangle); a pivot at or below the tolerance leaves its column below the
// diagonal 0 and its row as it was. Rows at or beyond count are not changed.
void invlo(double* aL, int count, double* aWork, double tolerance);

}  // namespace levelize
