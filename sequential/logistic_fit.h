#pragma once
// The logistic regression fitter of the sequential methods: maximum likelihood of the
// cumulative-logit model (an ordinary logistic regression for a binary response) or of the
// generalized-logit model, over the rows of a fit-row file the caller has just written, with the
// pseudo-rows of LIKELIHOOD=AUGMENT, collinear design columns dropped and, for the logistic
// imputation, the covariance of the estimates. The minimisation is the numeric library's ridged
// Newton-Raphson minimiser `znewrap` over the routines below.
//
// A fit row (LogisticFitRow) is the K design values, the response level index (0-based, as a
// double) and the weight; the caller's record may be longer (the PropensityRow is). The fitter
// reads whole records of `RunFit::rowLength` bytes into `RunFit::pRowBuffer` and finds the parts
// through `RunFit::pDesign`, `pResponse` and `pWeight`, which the caller sets. The rows are read
// from the file once and kept in memory for the Newton passes when they fit the memory budget of
// the held records; otherwise every pass reads the file again. The cumulative-logit passes take
// the rows a block at a time: the value and derivatives of each row's term in one call, the
// slopes' block of the Hessian as a scaled crossproduct of the block; with the rows in memory,
// each objective pass forms its rows' derivative sums too, so that the derivative pass at the
// parameters of the last objective pass only adds them, a second derivative pass at the same
// parameters (after a step of zero) is not made, and the passes run in parts of rows fixed by the
// rows (numeric/block_team.h), so that their sums are the same at any number of worker threads.
// At zero slopes (the start values) a row's term is its level's, formed once per level. The
// generalized logit's derivative passes with few levels take the rows a block at a time too: the
// gradient, and the Hessian as the level pairs' weighted crossproducts of the design, each entry
// summed in row order as the row-by-row update sums it (the same bits). With the rows in memory,
// the first pass (level totals and X'WX) also keeps each usable row in the passes' workspace,
// which the passes take as they stand unless a column is dropped. The workspace, the rows in
// memory and the list of usable rows are kept by their thread from one fit to the next, on the
// store of large blocks (numeric/bulk_memory.h) from 256 KB on.
//
// The fitter serves the LOGISTIC and PROPENSITY models. Its fit rows are kept in memory when the
// step's memory account grants them (handed over by LOGISTIC, read once from the fit-row file
// otherwise), and the likelihood passes then walk the usable rows with their designs compressed to
// the kept columns when the account grants their work too; otherwise every pass reads the file (or
// the rows in memory) in blocks. The cumulative logit's objective pass over rows in memory makes
// one pass and one hand-over to the block team per Newton step, and is not made again where the
// minimiser asks twice at one point. The kept workspace and rows live on the store of large blocks
// (`FitArray`), so that the fits of a cycle reuse pages already touched.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "host/types.h"
#include "numeric/bulk_memory.h"
#include "numeric/newton.h"
#include "numeric/utilities.h"
#include "record/run_state.h"

namespace sequential {

// RunMethods::augmentCode of a LOGISTIC model (0: no augmentation). The pseudo-rows weigh in
// total AUGMENT's multiplier times the model's parameters, or the WEIGHT= given.
inline constexpr int32_t kAugmentPerParameter = 13;
inline constexpr int32_t kAugmentGivenWeight = 14;

// The term and derivatives of one response level where the slopes are zero, in one pass.
struct LevelTerm {
  bool bMet = false;     // formed in this pass
  bool bFormed = false;  // its probability could be formed
  double term = 0.0;
  double aDeriv[5] = {};
};

// The sums of one part of a cumulative-logit pass: its rows added in row order from zero, apart
// from the other parts', for the caller to add the parts in their order.
struct PassPart {
  double f = 0.0;
  bool bUnusable = false;             // met a row whose probability cannot be formed
  std::vector<double> aGradient;      // the intercepts' gradient (k - 1)
  std::vector<double> aHessian;       // packed, order M
  std::vector<double> aCross;         // the intercept-by-slope part of the Hessian
  std::vector<double> aGradSlope;     // the slopes' gradient, nPad wide
  std::vector<double> aScaled;        // a block's slope values times d2L/dc2
  std::vector<double> aEta;           // a block's sums of slope terms
  std::vector<LevelTerm> aLevelTerm;  // by level, with bZeroSlopes
};

// An array of the fits' rows: uninitialised where it grows, and from kBulkBytes on in the store of
// large blocks, so that a fit of many rows touches a few huge pages, or pages an earlier array
// touched, instead of fresh 4 KB pages.
template <class T>
using FitArray = std::vector<T, numeric::BulkAllocator<T>>;
using FitRowVector = FitArray<double>;
// Appends the n values at p to a (one copy of the block: an insert would construct the new
// elements one by one through the allocator).
template <class T>
void append_values(FitArray<T>& a, const T* p, size_t n) {
  const size_t nOld = a.size();
  a.resize(nOld + n);
  std::copy_n(p, n, a.data() + nOld);
}

// The workspace of the cumulative-logit passes (owned by the fit). With the fit rows in memory
// it holds the usable rows (weights, levels, slope values padded to nPad) and the derivatives of
// the last evaluation, for the derivative pass at the same parameters; otherwise a block of rows
// read from the file at a time. The passes take kBlock rows at a time. With the rows in memory a
// pass is cut into parts of nPartRows rows (fixed by the rows alone), which may run on worker
// threads, each summing into a PassPart of its own; the parts are then added in their order.
struct CumulativeWork {
  static constexpr int64_t kBlock = 256;
  // A part's rows: kPartRows, or more (a multiple of kBlock) to keep to kMostParts parts.
  static constexpr int64_t kPartRows = 1024;  // a multiple of kBlock
  static constexpr int64_t kMostParts = 64;
  int32_t nSlope = 0;  // M - (k - 1)
  int32_t nPad = 0;    // nSlope rounded up to a multiple of 4 (of 8 with AVX-512)
  bool bAllRows = false;
  int64_t nRow = 0;                           // the rows kept (the arrays of rows may be longer)
  FitArray<double> aWeight, aSlopes, aDeriv;  // 5 derivatives per row
  FitArray<int32_t> aLevel;
  std::vector<PassPart> aPart;                    // the parts of a pass (at least one)
  int64_t nPart = 1;                              // the parts in use
  int64_t nPartRows = kPartRows;                  // the rows of each but the last
  std::vector<double> aCentre;                    // by level: the mean of its two intercepts
  std::vector<numeric::LogisticHalfWidth> aHalf;  // by level: half their difference
  std::vector<double> aAt;                        // the parameters of the derivatives kept (bSaved)
  bool bZeroSlopes = false;                       // the pass's slopes are all zero
  double savedObjective = 0.0;
  bool bSaved = false;
  // The problem's gradient and Hessian are those at aAt (bSaved), from a derivative pass whose
  // arrays nothing has written since.
  bool bDerivatives = false;
  // The parts hold the derivative sums of their rows at aAt (bSaved), formed by the objective
  // pass there and not yet added into the problem.
  bool bPartSums = false;
};

// Buffers of the fits are kept by their thread from one fit to the next, so that their pages are
// not faulted in afresh at every fit of a cycle; a buffer above kKeptBufferBytes is given back
// after its fit.
inline constexpr size_t kKeptBufferBytes = size_t{32} << 20;
template <class T, class A>
void give_back_if_large(std::vector<T, A>& v) {
  if (v.capacity() * sizeof(T) > kKeptBufferBytes) std::vector<T, A>().swap(v);
}

// The user data of the minimiser for one fit (scratch pool, zero-filled).
struct LogisticFitProblem {
  numeric::NewtonWork* pWork;
  double* aHessian;    // packed, order max(P + 1, M + 1)
  double* aGradient;   // max(P + 1, M + 1)
  double* aParm;       // 3(M + 1): x from 0, the saved x from M + 1, the projected gradient
  double* aLevelWork;  // 2k
  int32_t nColumn;     // K
  int32_t nLevelM1;    // k - 1
  int32_t glogit;      // 1 generalized logit, 0 cumulative logit
  int32_t nFree;       // M
  int64_t nRow;        // rows of the fit-row file, pseudo-rows included
  double tolerance;    // 1e-6, of the convergence test
  double objective;    // of the last evaluation
  record::RunState* pRun;
  host::Handle hFile;
  // The fit rows in memory (nRow rows of RunFit::rowLength bytes), or null when they are read
  // from hFile.
  const double* aRows;
  // The usable rows in memory, for the likelihood passes (nUsable rows of K + 2 doubles: weight,
  // response level, the design compressed to the kept columns), or null.
  const double* aUsable;
  int64_t nUsable;
  // 1 when the last evaluation met a row whose probability cannot be formed (cumulative logit:
  // intercepts not increasing, or an underflowing interval); its objective is then infinite.
  int32_t bUnusable;
  CumulativeWork* pCumulative;  // the cumulative logit's workspace
};

// Fits the model of position p (K design columns) on the n rows of hFile. Outputs in `rs.fit`
// (estimates, and the covariance when the position's method is LOGISTIC), the position's flags in
// the model store. Returns 0 when the fit is done (also when it only warned), 1 after an
// allocation failed (message 39/1 and return code 112). Ends the run (messages 661/403, 661/404,
// exit 1008) when the cumulative logit's final parameters give a level no probability.
int vuplreg(record::RunState& rs, int32_t K, int32_t p, int64_t n, host::Handle hFile);
// The same fit over n rows the caller holds in memory (aRows: n fit rows of RunFit::rowLength
// bytes each, back to back); the pseudo-rows of the augmentation are appended to aRows.
int vuplreg(record::RunState& rs, int32_t K, int32_t p, int64_t n, FitRowVector& aRows);

// The minimiser's routines (problem = LogisticFitProblem*).
double fentry(void* pProblem);  // the objective (+inf where the model cannot be evaluated)
void gentry(void* pProblem);    // the gradient and packed Hessian of the objective
int centry(void* pProblem);     // 1 go on, 0 converged

// The likelihood routines: mode 0 the objective, mode 1 also its gradient and packed Hessian.
// They store the objective into the problem record and return 0, or 1 when a row's probability
// could not be formed (objective infinite).
int zglilik(LogisticFitProblem* pProblem, int mode, int32_t K, int32_t km1, int64_t nRow,
            host::Handle hFile);
int zglglik(LogisticFitProblem* pProblem, int mode, int32_t K, int32_t km1, int64_t nRow,
            host::Handle hFile);

// The number of parameters P of a model with K design columns and k response levels (its
// parameter store, allocated first, bounds it).
inline int64_t logistic_parm_count(int32_t K, int32_t k, bool bGlogit) {
  return bGlogit ? int64_t{K} * (k - 1) : int64_t{K} + k - 2;
}

// The bytes of the minimiser's scratch block for M free parameters, 8 M (M + 5) + 4 M.
inline int64_t newton_work_bytes(int64_t M) {
  return 8 * M * (M + 5) + 4 * M;
}

}  // namespace sequential
