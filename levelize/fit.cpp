// Least-squares fit services of a levelized model, cached per input by kind. The crossproducts
// are read from the data once (dense rows for models of full rank or with constructed effects,
// one non-zero column per effect otherwise); everything else is derived from cached results.

#include "levelize/fit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "host/message_names.h"
#include "host/services.h"
#include "levelize/support.h"
#include "numeric/blas_kernels.h"
#include "numeric/cholesky.h"
#include "numeric/orthogonal.h"
#include "numeric/packed.h"
#include "record/bridge.h"

namespace levelize {

namespace {

// Relative tolerance of a pivot (a multiple of the machine epsilon) and the largest packed
// matrix we make (0.98 x 2^53 bytes).
constexpr double kRelativeTolerance = 1.110223024625157e-9;
constexpr double kLargestPacked = 8827055269646172.0;

// The number of elements in the packed lower triangle of an n x n matrix; for example, n = 3 gives
// 3 x 4 / 2 = 6.
int64_t packed_size(int64_t n) {
  return n * (n + 1) / 2;
}

// Every cached result and scratch array in this file is allocated from, and freed back to, this
// pool of the data source.
host::MemoryPool* pool_of(const LevelizeInput& input) {
  return input.pSource->pPool;
}

// p: the design columns of the fit (the model's count, or one past the largest mapped
// position when the fit part has a column map).
int fit_columns(const LevelizeInput& input) {
  const int P = input.pModel->columnCount;
  if (input.fit.aColumnMap == nullptr) return P;
  // p is one past the largest mapped position, and columns mapped below 0 are ignored. For
  // example, a map {0, -1, 1} over P = 3 gives p = 2.
  int p = 0;
  for (int c = 0; c < P; ++c) p = std::max(p, input.fit.aColumnMap[c] + 1);
  return p;
}

// False after message 172/405 and exit code 1012 when a packed n x n matrix is too large.
bool size_allowed(const LevelizeInput& input, int64_t n) {
  // The byte count of the packed triangle is formed in double, so 8 x elements cannot overflow an
  // integer. For example, n = 1000 gives 500500 elements and 4004000 bytes.
  if (8.0 * static_cast<double>(packed_size(n)) <= kLargestPacked) return true;
  int nName = 0;
  // The message names the first response variable when the input has one.
  const char* pName = input.nResponse > 0 ? variable_name(input.aResponse[0], &nName) : "";
  record::log_message(msg::levels::kSet, msg::levels::kDesignVariableNeedsMore,
                      {host::MsgArg::name(pName, nName)});
  record::exit_run(host::ExitCode::kHostResource);
  return false;
}

// Returns the first entry of the kind. lookup therefore computes a kind again only when no entry
// of that kind is in the list.
FitCache* find(const LevelizeInput& input, int kind) {
  for (FitCache* p = input.fit.pHead; p != nullptr; p = p->pNext) {
    if (p->kind == kind) return p;
  }
  return nullptr;
}

// Adds the entry at the tail, so the list keeps the order of first requests. pNext is not set
// here; it relies on the pool's zero-filled memory, as the FitCache comment states. Returns null
// when the allocation fails.
FitCache* append(LevelizeInput& input, int kind, void* pResult) {
  auto* pEntry = pool_array<FitCache>(pool_of(input), 1);
  if (pEntry == nullptr) return nullptr;
  pEntry->kind = kind;
  pEntry->pResult = pResult;
  FitCache** ppLink = &input.fit.pHead;
  while (*ppLink != nullptr) ppLink = &(*ppLink)->pNext;
  *ppLink = pEntry;
  return pEntry;
}

// A sweep record owns its dependency and swept arrays, so they are freed before the record itself.
// Every other kind is a single pool block.
void release_result(host::MemoryPool* pPool, int kind, void* pResult) {
  if (pResult == nullptr) return;
  if (kind == kFitSweepRecord) {
    auto* pRecord = static_cast<FitSweepRecord*>(pResult);
    pool_free(pPool, pRecord->aDependency);
    pool_free(pPool, pRecord->aSwept);
  }
  pool_free(pPool, pResult);
}

// The copy is allocated with kPlain and filled only when the allocation succeeds; otherwise null
// is returned without copying.
double* copy_of(host::MemoryPool* pPool, const double* a, int64_t n) {
  auto* aCopy = pool_array<double>(pPool, n, kPlain);
  if (aCopy != nullptr) std::memcpy(aCopy, a, sizeof(double) * static_cast<size_t>(n));
  return aCopy;
}

// ---------------------------------------------------------------------------------------------
// Accumulators of one observation with weight w.

// Dense: the design row (compacted through the column map when there is one) and the responses.
void XpX1Nonsing(LevelizeInput& input, double* aMatrix, int p, double* aRow, double* aDense,
                 double w) {
  const LevModel& model = *input.pModel;
  const int r = input.fit.nResponse;
  // Without a map, zlevrgx writes the design row straight into aRow, since p equals P then. With a
  // map, positions that share a column add up and negative ones drop. For example, a map {0, 0, 1}
  // gives aRow[0] = x0 + x1 and aRow[1] = x2.
  if (input.fit.aColumnMap == nullptr) {
    zlevrgx(&input, nullptr, nullptr, aRow);
  } else {
    zlevrgx(&input, nullptr, nullptr, aDense);
    std::fill(aRow, aRow + p, 0.0);
    for (int c = 0; c < model.columnCount; ++c) {
      const int m = input.fit.aColumnMap[c];
      if (m >= 0) aRow[m] += aDense[c];
    }
  }
  // The responses follow the p design entries, so the accumulated matrix is [X y]'[X y] of order p
  // + r.
  std::copy(input.fit.aResponse, input.fit.aResponse + r, aRow + p);
  // The row count grows by what zscp returns, not by a fixed 1.
  input.nRowsAccumulated += numeric::zscp(aRow, p + r, aMatrix, w);
}

// Sparse (models not of full rank without constructed effects): one non-zero column per effect,
// the effect's first column plus the observation's level combination, valued by the effect's
// continuous product. With a column map every column is replaced by its position, and columns
// mapped below 0 are left out. The row counts even when w is 0.
void XpX1Sparse(LevelizeInput& input, double* aMatrix, int p, int32_t* aColumn, double* aValue,
                double w) {
  const LevModel& model = *input.pModel;
  const int32_t* aMap = input.fit.aColumnMap;
  int nUsed = 0;
  for (int e = 0; e < model.glmEffectCount; ++e) {
    const GlmEffect& effect = model.glmEffects[e];
    const EffectCell& cell = model.effectCells[e];
    // Effects with no columns, or whose level index falls outside their columns, add nothing for
    // this observation.
    if (effect.columnCount <= 0 || cell.levelIndex < 0 || cell.levelIndex >= effect.columnCount) {
      continue;
    }
    // For example, an effect with firstColumn 4 and level index 2 puts its value in column 6.
    int32_t column = effect.firstColumn + static_cast<int32_t>(cell.levelIndex);
    if (aMap != nullptr) column = aMap[column];
    if (column < 0) continue;
    aColumn[nUsed] = column;
    aValue[nUsed] = cell.product;
    ++nUsed;
  }
  // Each pair of used columns, and each column with itself, is added once into the packed
  // triangle.
  for (int a = 0; a < nUsed; ++a) {
    for (int b = 0; b <= a; ++b) {
      aMatrix[numeric::zisub(aColumn[a], aColumn[b])] += w * aValue[a] * aValue[b];
    }
  }
  const double* y = input.fit.aResponse;
  for (int s = 0; s < input.fit.nResponse; ++s) {
    for (int b = 0; b < nUsed; ++b) {
      // Response s occupies row p + s, after every design column.
      aMatrix[numeric::zisub(p + s, aColumn[b])] += w * y[s] * aValue[b];
    }
    for (int t = 0; t <= s; ++t) aMatrix[numeric::zisub(p + s, p + t)] += w * y[s] * y[t];
  }
  ++input.nRowsAccumulated;
}

// ---------------------------------------------------------------------------------------------
// Computations of the kinds.

double* compute_xpx(LevelizeInput& input) {
  const LevModel& model = *input.pModel;
  FitPart& fit = input.fit;
  const int p = fit_columns(input);
  const int r = fit.nResponse;
  const int64_t n = p + r;
  // p is stored before the size check. Every other computation reaches p only after looking up
  // kind 0, so they all read this value.
  fit.p = p;
  if (!size_allowed(input, n)) return nullptr;
  host::MemoryPool* pPool = pool_of(input);
  auto* aMatrix = pool_array<double>(pPool, packed_size(n));
  if (aMatrix == nullptr) return nullptr;

  const bool bDense = (model.flags & effects::kLevFullRank) != 0 || model.constructedCount > 0;
  double* aRow = nullptr;
  double* aDense = nullptr;
  int32_t* aColumn = nullptr;
  double* aValue = nullptr;
  if (bDense) {
    aRow = pool_array<double>(pPool, n);
    if (fit.aColumnMap != nullptr) aDense = pool_array<double>(pPool, model.columnCount + 1);
  } else {
    aColumn = pool_array<int32_t>(pPool, model.glmEffectCount + 1);
    aValue = pool_array<double>(pPool, model.glmEffectCount + 1);
  }

  // The row count is reset, and the data scan restarts with init before next walks the
  // observations.
  input.nRowsAccumulated = 0;
  input.init(&input);
  while (input.next(&input) != 0) {
    // The weight is the observation's own: 1 unless FitGetW gives one, 0 at or below the
    // threshold; an observation FitGetW rejects is left out.
    double weight = 1.0;
    if (fit.getW != nullptr && fit.getW(&input, &weight) == 0) continue;
    // For example, with threshold 0, a weight of -2 becomes w = 0, so the observation contributes
    // nothing to the sums.
    const double w = weight <= fit.weightThreshold ? 0.0 : weight;
    // The responses are read into fit.aResponse, which both accumulators copy from. A rejected
    // response drops the observation even after its weight was read.
    if (fit.getY != nullptr && fit.getY(&input, fit.aResponse) == 0) continue;
    if (bDense) {
      XpX1Nonsing(input, aMatrix, p, aRow, aDense, w);
    } else {
      XpX1Sparse(input, aMatrix, p, aColumn, aValue, w);
    }
  }
  // Only the matrix survives; lookup caches it as kind 0.
  pool_free(pPool, aRow);
  pool_free(pPool, aDense);
  pool_free(pPool, aColumn);
  pool_free(pPool, aValue);
  return aMatrix;
}

// Declared ahead because the computations below call lookup, which in turn dispatches to them.
void* lookup(LevelizeInput& input, int kind);

// Kinds 1 and 12: the sweep of the crossproducts on the p design pivots.
void* compute_sweep(LevelizeInput& input, int kind) {
  auto* X = static_cast<double*>(lookup(input, kFitCrossproducts));
  if (X == nullptr) return nullptr;
  FitPart& fit = input.fit;
  host::MemoryPool* pPool = pool_of(input);
  const int p = fit.p;
  const int n = p + fit.nResponse;

  double* S = nullptr;
  bool bTemporary = false;
  // A swept entry can already exist here only when the record was requested on its own. In that
  // case a temporary copy is swept just to fill the record.
  if (find(input, kFitSwept) != nullptr) {
    S = copy_of(pPool, X, packed_size(n));  // only to fill the record
    bTemporary = true;
  } else if ((fit.options & 1) != 0) {
    // Option bit 1 sweeps the crossproducts in place and relabels their entry as kind 1. Kind 0 is
    // then gone, and a later request for it rescans the data.
    find(input, kFitCrossproducts)->kind = kFitSwept;
    S = X;
  } else {
    // The copy is cached as kind 1 before sweeping, so the cached entry itself is swept below.
    S = copy_of(pPool, X, packed_size(n));
    append(input, kFitSwept, S);
  }
  if (S == nullptr) return nullptr;

  FitSweepRecord* pRecord = nullptr;
  bool bNewRecord = false;
  if (FitCache* pEntry = find(input, kFitSweepRecord)) {
    pRecord = static_cast<FitSweepRecord*>(pEntry->pResult);
  } else {
    pRecord = pool_array<FitSweepRecord>(pPool, 1);
    pRecord->pModel = input.pModel;
    pRecord->n = n;
    // The dependency matrix is square in the larger of P and p.
    pRecord->nRow = std::max(input.pModel->columnCount, p);
    pRecord->aDependency =
        pool_array<double>(pPool, static_cast<int64_t>(pRecord->nRow) * pRecord->nRow);
    pRecord->aSwept = pool_array<int32_t>(pPool, n);
    pRecord->tolerance = 1e-8;
    append(input, kFitSweepRecord, pRecord);
    bNewRecord = true;
  }

  auto* aTolerance = pool_array<double>(pPool, p + 1);
  for (int i = 0; i < p; ++i) {
    // Each pivot's tolerance is relative to its diagonal before any sweep, capped at 1e-4. For
    // example, a diagonal of 50 gives about 5.55e-8. Option bit 2 raises the tolerance to at least
    // fit.minTolerance.
    aTolerance[i] = std::min(1e-4, S[numeric::zisub(i, i)] * kRelativeTolerance);
    if ((fit.options & 2) != 0) aTolerance[i] = std::max(aTolerance[i], fit.minTolerance);
  }
  auto* aFlag = pool_array<char>(pPool, n + 1, kPlain);
  // All n flags start as the character '0', and the same array is shared by every one of the p
  // sweeps.
  std::memset(aFlag, '0', static_cast<size_t>(n));
  auto* aWork = pool_array<double>(pPool, n + 1);
  for (int i = 0; i < p; ++i) {
    // Only pivots 0 to p-1 are swept, in order, so the response rows are never pivots. The record
    // is passed only when it was created here, so an existing record is never rewritten.
    const int swept = zlevswp(S, i, n, aFlag, aWork, bNewRecord ? pRecord : nullptr, aTolerance[i]);
    if (swept != 0 && bNewRecord) pRecord->aSwept[i] = 1;
  }
  pool_free(pPool, aTolerance);
  pool_free(pPool, aFlag);
  pool_free(pPool, aWork);
  // The temporary copy has served its purpose once the record is filled.
  if (bTemporary) pool_free(pPool, S);
  if (kind == kFitSweepRecord) return pRecord;
  FitCache* pSwept = find(input, kFitSwept);
  // This is the swept entry, including the relabeled crossproducts under option bit 1.
  return pSwept != nullptr ? pSwept->pResult : nullptr;
}

double* compute_beta(LevelizeInput& input) {
  const auto* S = static_cast<const double*>(lookup(input, kFitSwept));
  if (S == nullptr) return nullptr;
  const int p = input.fit.p;
  const int r = input.fit.nResponse;
  auto* aBeta = pool_array<double>(pool_of(input), static_cast<int64_t>(r) * p, kPlain);
  if (aBeta == nullptr) return nullptr;
  // After the sweep, row p + s, columns 0 to p-1, holds the coefficients of response s. Unswept
  // pivots give 0, because zlevswp clears their row and column. For example, with p = 3, response
  // 1 is copied from packed row 4.
  for (int s = 0; s < r; ++s) {
    std::memcpy(aBeta + static_cast<int64_t>(s) * p, S + numeric::zisub(p + s, 0),
                sizeof(double) * static_cast<size_t>(p));
  }
  return aBeta;
}

// The r x r block of the responses of kind 1 (SSE) or kind 0 (SST).
double* compute_response_block(LevelizeInput& input, int source) {
  const auto* A = static_cast<const double*>(lookup(input, source));
  if (A == nullptr) return nullptr;
  const int p = input.fit.p;
  const int r = input.fit.nResponse;
  auto* aOut = pool_array<double>(pool_of(input), packed_size(r), kPlain);
  if (aOut == nullptr) return nullptr;
  // Copies the lower-right r x r block. From kind 1 this gives residual sums of squares and
  // crossproducts; from kind 0 it gives the raw ones.
  for (int s = 0; s < r; ++s) {
    for (int t = 0; t <= s; ++t) aOut[numeric::zisub(s, t)] = A[numeric::zisub(p + s, p + t)];
  }
  return aOut;
}

double* compute_ssr(LevelizeInput& input) {
  const auto* aSst = static_cast<const double*>(lookup(input, kFitSst));
  const auto* aSse = static_cast<const double*>(lookup(input, kFitSse));
  if (aSst == nullptr || aSse == nullptr) return nullptr;
  const int64_t m = packed_size(input.fit.nResponse);
  auto* aOut = pool_array<double>(pool_of(input), m, kPlain);
  if (aOut == nullptr) return nullptr;
  // Both blocks share the same packed r x r layout, so they are subtracted element by element.
  for (int64_t i = 0; i < m; ++i) aOut[i] = aSst[i] - aSse[i];
  return aOut;
}

double* compute_root(LevelizeInput& input) {
  const auto* X = static_cast<const double*>(lookup(input, kFitCrossproducts));
  if (X == nullptr) return nullptr;
  const int n = input.fit.p + input.fit.nResponse;
  // Checked again because the root is a second n x n packed copy.
  if (!size_allowed(input, n)) return nullptr;
  double* R = copy_of(pool_of(input), X, packed_size(n));
  if (R == nullptr) return nullptr;
  // Columns are factored in order on the copy. Each uses a tolerance relative to that column's
  // diagonal in the unfactored crossproducts.
  for (int i = 0; i < n; ++i) numeric::zchol(i, R, X[numeric::zisub(i, i)] * kRelativeTolerance);
  return R;
}

double* compute_root_inverse(LevelizeInput& input) {
  const auto* R = static_cast<const double*>(lookup(input, kFitRoot));
  if (R == nullptr) return nullptr;
  const int n = input.fit.p + input.fit.nResponse;
  double* aInverse = copy_of(pool_of(input), R, packed_size(n));
  if (aInverse == nullptr) return nullptr;
  // Only the leading p x p design block is inverted; rows p and beyond are left as factored.
  invlo(aInverse, input.fit.p, nullptr, kRelativeTolerance);
  return aInverse;
}

void* lookup(LevelizeInput& input, int kind) {
  // A cached kind is returned without being computed again.
  if (FitCache* pEntry = find(input, kind)) return pEntry->pResult;
  void* pResult = nullptr;
  switch (kind) {
    case kFitCrossproducts:
      pResult = compute_xpx(input);
      break;
    case kFitSwept:
    case kFitSweepRecord:
      // Appending here would duplicate the entries compute_sweep has already made.
      return compute_sweep(input, kind);  // the sweep keeps its own entries
    case kFitBeta:
      pResult = compute_beta(input);
      break;
    case kFitRoot:
      pResult = compute_root(input);
      break;
    case kFitRootInverse:
      pResult = compute_root_inverse(input);
      break;
    case kFitSse:
      pResult = compute_response_block(input, kFitSwept);
      break;
    case kFitSst:
      pResult = compute_response_block(input, kFitCrossproducts);
      break;
    case kFitSsr:
      pResult = compute_ssr(input);
      break;
    default:
      return nullptr;
  }
  // An entry is kept only for a result: a kind that could not be computed is tried again.
  if (pResult != nullptr) append(input, kind, pResult);
  return pResult;
}

void release_all(LevelizeInput& input) {
  host::MemoryPool* pPool = pool_of(input);
  FitCache* p = input.fit.pHead;
  while (p != nullptr) {
    // The next link is read before the entry is freed.
    FitCache* pNext = p->pNext;
    release_result(pPool, p->kind, p->pResult);
    pool_free(pPool, p);
    p = pNext;
  }
  // With the head cleared, every later request computes its kind afresh.
  input.fit.pHead = nullptr;
}

}  // namespace

int zlevswp(double* aMatrix, int pivot, int n, char* aFlag, double* aWork, FitSweepRecord* pRecord,
            double tolerance) {
  // nRow is 0 without a record, which turns off every record write below.
  const int64_t nRow = pRecord != nullptr ? pRecord->nRow : 0;
  if (host::zsweep(aMatrix, pivot, n, aFlag, aWork, tolerance) == 1) {
    // Pivots at or beyond nRow are not recorded.
    if (pRecord != nullptr && pivot < nRow) {
      pRecord->aDependency[static_cast<int64_t>(pivot) * nRow + pivot] = 1.0;
    }
    return 1;
  }
  // Not swept: the column depends on the earlier ones. Its coefficients on them go into the
  // record (row j, column i), and the pivot leaves the model.
  for (int j = 0; j < pivot; ++j) {
    const double a = aMatrix[numeric::zisub(pivot, j)];
    // Coefficients at or below the tolerance are not written into the record.
    if (pRecord != nullptr && pivot < nRow && std::fabs(a) > tolerance) {
      pRecord->aDependency[static_cast<int64_t>(j) * nRow + pivot] = a;
    }
  }
  // Clearing the pivot's packed row keeps the dependent column out of later pivots, coefficients
  // and sums of squares.
  for (int j = 0; j < n; ++j) aMatrix[numeric::zisub(pivot, j)] = 0.0;
  return 0;
}

void invlo(double* L, int count, double*, double tolerance) {
  // Element (i, j) of the packed lower triangle.
  auto at = [L](int i, int j) -> double& { return L[numeric::zisub(i, j)]; };
  for (int k = 0; k < count; ++k) {
    const double d = at(k, k);
    // Worked example: the triangle [[2], [4, 8]] with count 2. At k = 0, (0,0) becomes 0.5 and
    // (1,0) becomes 2. At k = 1, (1,0) becomes -0.25 and (1,1) becomes 0.125, which is the inverse
    // [[0.5], [-0.25, 0.125]].
    if (std::fabs(d) > tolerance) {
      for (int j = 0; j < k; ++j) {
        for (int m = k + 1; m < count; ++m) at(m, j) -= at(m, k) * at(k, j) / d;
      }
      for (int j = 0; j < k; ++j) at(k, j) = -at(k, j) / d;
      at(k, k) = 1.0 / d;
      for (int m = k + 1; m < count; ++m) at(m, k) /= d;
    } else {
      // A pivot at or below the tolerance has its column below the diagonal zeroed, while its
      // diagonal and row stay as they were.
      for (int m = k + 1; m < count; ++m) at(m, k) = 0.0;
    }
  }
}

void* GetXpX(LevelizeInput* pInput) {
  return lookup(*pInput, kFitCrossproducts);
}

void* GetR(LevelizeInput* pInput) {
  return lookup(*pInput, kFitRoot);
}

void* GetBeta(LevelizeInput* pInput) {
  return lookup(*pInput, kFitBeta);
}

void* GetSSE(LevelizeInput* pInput) {
  return lookup(*pInput, kFitSse);
}

void* GetSST(LevelizeInput* pInput) {
  return lookup(*pInput, kFitSst);
}

FitTestResult* Test(LevelizeInput* pInput, const FitContrast* pContrast, int iResponse,
                    const char* zOptions) {
  LevelizeInput& input = *pInput;
  // A contrast needs at least one row and its coefficient array.
  if (pContrast == nullptr || pContrast->k < 1 || pContrast->aL == nullptr) return nullptr;
  const auto* S = static_cast<const double*>(lookup(input, kFitSwept));
  if (S == nullptr) return nullptr;
  const auto* aBeta = static_cast<const double*>(lookup(input, kFitBeta));
  if (aBeta == nullptr) return nullptr;
  host::MemoryPool* pPool = pool_of(input);
  const int P = input.pModel->columnCount;
  const int p = input.fit.p;
  const int k = pContrast->k;
  const int r = input.fit.nResponse;
  // A nonnegative index must name an existing response; a negative index tests all r responses.
  if (iResponse >= r) return nullptr;
  const int m = iResponse < 0 ? r : 1;
  const int s0 = iResponse < 0 ? 0 : iResponse;
  const std::string_view options = zOptions != nullptr ? zOptions : "";
  const auto has = [&](char c) { return options.find(c) != std::string_view::npos; };

  // The contrast over the fit's p columns (each row given with the model's P columns).
  auto* aL = pool_array<double>(pPool, static_cast<int64_t>(k) * p + 1);
  // Each row of P values is cut to the fit's p columns. For example, with P = 5 and p = 3, row j
  // copies columns 0 to 2 from offset 5j.
  for (int j = 0; j < k; ++j) {
    for (int c = 0; c < std::min(p, P); ++c) {
      aL[static_cast<int64_t>(j) * p + c] = pContrast->aL[static_cast<int64_t>(j) * P + c];
    }
  }
  // V = L (X'X)^- L', the swept leading block of S being the generalized inverse.
  auto* V = pool_array<double>(pPool, packed_size(k));
  auto* aWork = pool_array<double>(pPool, std::max(p, k) + 1);
  numeric::zqform(S, p, aL, k, V, aWork, 0);

  auto* pResult = pool_array<FitTestResult>(pPool, 1);
  // The copy is taken before V is swept below, so "v" returns L (X'X)^- L' itself.
  if (has('v')) pResult->aCovariance = copy_of(pPool, V, packed_size(k));

  auto* aFlag = pool_array<char>(pPool, k + 1, kPlain);
  std::memset(aFlag, '0', static_cast<size_t>(k));
  int64_t rank = 0;
  for (int j = 0; j < k; ++j) {
    // Each diagonal gets the same relative tolerance as the design sweep.
    const double tolerance = std::min(1e-4, V[numeric::zisub(j, j)] * kRelativeTolerance);
    if (host::zsweep(V, j, k, aFlag, aWork, tolerance) == 1) {
      ++rank;
    } else {
      // An unswept row of V is cleared, so V ends up as a generalized inverse of L (X'X)^- L'
      // whose rank is counted.
      for (int i = 0; i < k; ++i) V[numeric::zisub(j, i)] = 0.0;
    }
  }

  auto* aEstimate = pool_array<double>(pPool, static_cast<int64_t>(m) * k);
  for (int s = 0; s < m; ++s) {
    const double* b = aBeta + static_cast<int64_t>(s0 + s) * p;
    for (int j = 0; j < k; ++j) {
      // Estimate j of response s is row j of L dotted with that response's p coefficients.
      aEstimate[static_cast<int64_t>(s) * k + j] =
          numeric::hzinner(aL + static_cast<int64_t>(j) * p, b, p);
    }
  }
  if (has('d')) pResult->rank = rank;
  if (has('s')) {
    pResult->aHypothesis = pool_array<double>(pPool, packed_size(m));
    // The hypothesis sums of squares and crossproducts are the quadratic form of the estimates
    // with the swept V.
    numeric::zqform(V, k, aEstimate, m, pResult->aHypothesis, aWork, 0);
  }
  if (has('e')) {
    pResult->nEstimate = static_cast<int64_t>(m) * k;
    // The result takes over the estimates; without "e" they are freed.
    pResult->aEstimate = aEstimate;
  } else {
    pool_free(pPool, aEstimate);
  }
  pool_free(pPool, aL);
  pool_free(pPool, V);
  pool_free(pPool, aWork);
  pool_free(pPool, aFlag);
  return pResult;
}

void zlevfx(FitPart* pFit) {
  void* const aRoutine[] = {reinterpret_cast<void*>(&GetXpX),  reinterpret_cast<void*>(&GetR),
                            reinterpret_cast<void*>(&GetBeta), reinterpret_cast<void*>(&GetSSE),
                            reinterpret_cast<void*>(&GetSST),  reinterpret_cast<void*>(&Test)};
  // The handles fill the slots in the order of aRoutine, which matches the order declared in the
  // header.
  for (int i = 0; i < 6; ++i) {
    void* pHandle = nullptr;
    host::vir2g(aRoutine[i], &pHandle, nullptr, nullptr);
    pFit->aOperation[i] = pHandle;
  }
}

void* zlevfit(LevelizeInput* pInput, int kind) {
  switch (kind) {
    case kFitCrossproducts:
    case kFitSwept:
    case kFitRoot:
    case kFitRootInverse:
    case kFitSweepRecord:
      return lookup(*pInput, kind);
    // Frees every entry and its result, after which every kind is computed again on request.
    case kFitRelease:
      release_all(*pInput);
      return nullptr;
    default:
      return nullptr;
  }
}

double* zlevfit(LevelizeInput* pInput, int kind, int iResponse) {
  const int i = std::max(iResponse, 0);
  // Coefficients are looked up before the index is checked, so an out-of-range index still
  // computes and caches them.
  if (i >= pInput->fit.nResponse && kind != kFitBeta) return nullptr;
  switch (kind) {
    case kFitBeta: {
      auto* aBeta = static_cast<double*>(lookup(*pInput, kind));
      if (aBeta == nullptr || i >= pInput->fit.nResponse) return nullptr;
      return aBeta + static_cast<int64_t>(i) * pInput->fit.p;
    }
    case kFitSse:
    case kFitSst:
    case kFitSsr: {
      auto* aBlock = static_cast<double*>(lookup(*pInput, kind));
      // The returned pointer is the address of diagonal (i, i) inside the cached packed block.
      return aBlock != nullptr ? aBlock + numeric::zisub(i, i) : nullptr;
    }
    default:
      return nullptr;
  }
}

FitTestResult* zlevfit(LevelizeInput* pInput, int kind, const FitContrast* pContrast, int iResponse,
                       const char* zOptions) {
  if (kind != kFitTest) return nullptr;
  return Test(pInput, pContrast, iResponse, zOptions);
}

void* zlevfit(LevelizeInput* pInput, int kind, int target, void* pResult) {
  if (kind != kFitReplace) return nullptr;
  LevelizeInput& input = *pInput;
  if (FitCache* pEntry = find(input, target)) {
    // Replacing a result with the same pointer does not free it. The new result is released later
    // through the pool, like any computed one.
    if (pEntry->pResult != pResult) release_result(pool_of(input), target, pEntry->pResult);
    pEntry->pResult = pResult;
    return pResult;
  }
  // With no entry of the kind, the result is appended and later lookups return it.
  append(input, target, pResult);
  return pResult;
}

}  // namespace levelize
