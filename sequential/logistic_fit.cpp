// The logistic regression fitter of the sequential methods. Defines what sequential/logistic_fit.h
// declares.
#include "sequential/logistic_fit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "host/memory_account.h"
#include "host/message_names.h"
#include "host/services.h"
#include "numeric/block_team.h"
#include "numeric/lane_versions.h"
#include "numeric/linalg.h"
#include "numeric/packed.h"
#include "numeric/stats.h"
#include "record/bridge.h"
#include "sequential/fcs_workers.h"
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
// A cumulative-logit pass goes to the worker team only from this many cells (rows times padded
// slope values; about 2.5 ns each): below, waking the workers costs more processor time than it
// saves. The boys growth data stacked ten times (7,200 rows of 16 padded slopes, 0.3 ms a pass)
// gained no wall time on the workers and took 60 % more processor time; at 2^20 cells a pass
// takes about 2.5 ms, against 10 to 20 us of processor time to wake each worker. Fixed by the
// rows alone, so a fit's bytes are the same on either side of it.
constexpr int64_t kWorkerCells = int64_t{1} << 20;

// A level index stored as a double, rounded; -1 for a value that is not a number or far out of
// range.
int32_t level_of(double v) {
  if (!(v > -1e9 && v < 1e9)) return -1;
  return static_cast<int32_t>(std::floor(v + 0.5));
}

host::MsgArg name_of(const record::RunState& rs, int32_t p) {
  const record::VarNameRef& r = rs.vars.varNameRefs[static_cast<size_t>(p)];
  return host::MsgArg::name(r.zName, r.nLen);
}

// Sets a warn-once switch of position p; true when it was clear (the message is due).
bool first_warning(std::span<int32_t> aSwitch, int32_t p) {
  if (static_cast<size_t>(p) >= aSwitch.size()) return true;
  if (aSwitch[static_cast<size_t>(p)] != 0) return false;
  aSwitch[static_cast<size_t>(p)] = 1;
  return true;
}

// The compressed design vector of the design values x: 1, the kept columns 1 .. K - 1 in order,
// then zeros up to K values.
void compress_row(const record::RunFit& fit, const double* x, int32_t K, double* aOut) {
  aOut[0] = 1.0;
  int32_t j = 1;
  for (int32_t c = 1; c < K; ++c) {
    if (fit.aDropFlags[c - 1] == 0) aOut[j++] = x[c];
  }
  for (; j < K; ++j) aOut[j] = 0.0;
}

// Reads the next fit row; false at the end or on a failed read (the host logs the latter).
bool read_row(record::RunFit& fit, host::Handle hFile) {
  return host::xcread(hFile, fit.pRowBuffer, static_cast<int>(fit.rowLength)) == 0;
}

// One fit row: its design values, response and weight.
struct RowView {
  const double* x;
  double y;
  double w;
};

// Fit row iRow: in place among the rows in memory when there are (aRows), else the next row of
// the file read into the row buffer (where the row's parts are found through the buffer's views
// in both cases). False at the end of the file or on a failed read.
bool view_row(record::RunFit& fit, const double* aRows, host::Handle hFile, int64_t iRow,
              RowView& v) {
  const auto* pBuffer = reinterpret_cast<const double*>(fit.pRowBuffer);
  const double* pRow = pBuffer;
  if (aRows == nullptr) {
    if (!read_row(fit, hFile)) return false;
  } else {
    pRow = aRows + iRow * (fit.rowLength / 8);
  }
  v.x = pRow + (fit.pDesign - pBuffer);
  v.y = pRow[fit.pResponse - pBuffer];
  v.w = pRow[fit.pWeight - pBuffer];
  return true;
}

// The weight of fit row v when it takes part in a fit (all K design values present, a positive
// weight), else 0.
double usable_weight(const RowView& v, int32_t K) {
  if (numeric::skMissArray(v.x, K) != 0) return 0.0;
  return v.w > 0.0 && std::isfinite(v.w) ? v.w : 0.0;
}

// Rows added to a packed crossproducts matrix a block at a time (zscp_rows), the block kept by
// the thread; the last rows are added when it goes.
class CrossBlock {
 public:
  static constexpr int64_t kRows = 256;
  CrossBlock(int32_t K, double* aS) : K_(K), aS_(aS) {
    aX_.resize(static_cast<size_t>(kRows * K));
    aW_.resize(static_cast<size_t>(kRows));
  }
  CrossBlock(const CrossBlock&) = delete;
  CrossBlock& operator=(const CrossBlock&) = delete;
  ~CrossBlock() { flush(); }
  // Adds w x x' (K values at x) in its turn.
  void add(const double* x, double w) {
    std::copy(x, x + K_, aX_.data() + n_ * K_);
    aW_[static_cast<size_t>(n_)] = w;
    if (++n_ == kRows) flush();
  }
  void flush() {
    numeric::zscp_rows(aX_.data(), aW_.data(), n_, K_, aS_);
    n_ = 0;
  }

 private:
  int32_t K_;
  double* aS_;
  int64_t n_ = 0;
  std::vector<double>& aX_ = thread_block();
  std::vector<double> aW_;
  static std::vector<double>& thread_block() {
    thread_local std::vector<double> a;
    return a;
  }
};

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
    record::RunFit& fit = pr_->pRun->fit;
    for (RowView v{}; i_ < nRow_ && view_row(fit, pr_->aRows, hFile_, i_, v);) {
      ++i_;
      const double w = usable_weight(v, K_);
      const int32_t y = level_of(v.y);
      if (w == 0.0 || y < 0 || y > km1_) continue;
      compress_row(fit, v.x, K_, fit.aWork);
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

// The Hessian term w (a v_i v_j + b (v_i u_j + u_i v_j) + c u_i u_j) of one row, rounded as
// written, where v is the derivative of the centre (the linear predictor) and u that of the
// half-width in the parameters.
double pair_term(double w, double a, double b, double c, double vi, double ui, double vj,
                 double uj) {
  return w * (a * vi * vj + b * (vi * uj + ui * vj) + c * ui * uj);
}

// The rows of one block: weights, levels, slope values nPad apart, 5 derivatives each.
struct RowBlock {
  const double* w;
  const int32_t* y;
  const double* z;
  double* d;
  int64_t n;
};

// Keeps row r's weight, level and slope values (padded with zeros) at index i of cw.
void keep_row(CumulativeWork& cw, const PassRow& r, int64_t i) {
  cw.aWeight[i] = r.w;
  cw.aLevel[i] = r.y;
  double* z = cw.aSlopes.data() + i * cw.nPad;
  std::copy(r.z + 1, r.z + 1 + cw.nSlope, z);
  std::fill(z + cw.nSlope, z + cw.nPad, 0.0);
}

// The next block of rows: a slice of the rows in memory before iEnd, or the next rows of the
// file.
RowBlock next_block(CumulativeWork& cw, PassRows& rows, int64_t iFirst, int64_t iEnd) {
  int64_t i = 0, nb = 0;
  if (cw.bAllRows) {
    i = iFirst;
    nb = std::min<int64_t>(CumulativeWork::kBlock, iEnd - i);
  } else {
    for (PassRow r{}; nb < CumulativeWork::kBlock && rows.next(r); ++nb) keep_row(cw, r, nb);
  }
  return {cw.aWeight.data() + i, cw.aLevel.data() + i, cw.aSlopes.data() + i * cw.nPad,
          cw.aDeriv.data() + 5 * i, nb};
}

// The negative log likelihood terms of the block's rows and their derivatives in the centre and
// half-width (five per row), added to *pF in row order. False at a row whose probability cannot
// be formed.
bool block_terms(const CumulativeWork& cw, PassPart& part, const double* theta, int32_t km1,
                 const RowBlock& b, double* pF) {
  static const numeric::LogisticHalfWidth kNoHalf{};
  // The rows' sums of slope terms first, four rows side by side (each row adds its own terms in
  // column order, so that their chains of additions overlap).
  const int32_t nPad = cw.nPad;
  const double* beta = theta + km1;
  double* aEta = part.aEta.data();
  int64_t r = 0;
  for (; r + 4 <= b.n; r += 4) {
    const double* z = b.z + r * nPad;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (int32_t j = 0; j < cw.nSlope; ++j) {
      s0 += z[j] * beta[j];
      s1 += z[nPad + j] * beta[j];
      s2 += z[2 * nPad + j] * beta[j];
      s3 += z[3 * nPad + j] * beta[j];
    }
    aEta[r] = s0;
    aEta[r + 1] = s1;
    aEta[r + 2] = s2;
    aEta[r + 3] = s3;
  }
  for (; r < b.n; ++r) {
    const double* z = b.z + r * nPad;
    double s = 0.0;
    for (int32_t j = 0; j < cw.nSlope; ++j) s += z[j] * beta[j];
    aEta[r] = s;
  }
  // The term and derivatives of a row of level y with sum of slope terms s; false where the
  // probability cannot be formed (intercepts not increasing, or an interval that underflows).
  auto row_term = [&](int32_t y, double s, double* pTerm, double* d) {
    if (y == 0 || y == km1) {
      const int code = y == 0 ? numeric::kLogisticLower : numeric::kLogisticUpper;
      numeric::zprbvlg(code, theta[y == 0 ? 0 : km1 - 1] + s, kNoHalf, pTerm, d);
      d[2] = d[3] = d[4] = 0.0;
      return true;
    }
    return numeric::zprbvlg(numeric::kLogisticInterval, s + cw.aCentre[y], cw.aHalf[y], pTerm, d) ==
           0;
  };
  for (r = 0; r < b.n; ++r) {
    const int32_t y = b.y[r];
    const double s = aEta[r];
    double* d = b.d + 5 * r;
    double term = 0.0;
    if (cw.bZeroSlopes && s == 0.0) {
      // The row's term is its level's: formed once per pass. zprbvlg reads the sign of a zero
      // argument nowhere, so +0 stands for the row's sum, +0 or -0.
      LevelTerm& memo = part.aLevelTerm[static_cast<size_t>(y)];
      if (!memo.bMet) {
        memo.bFormed = row_term(y, 0.0, &memo.term, memo.aDeriv);
        memo.bMet = true;
      }
      if (!memo.bFormed) return false;
      term = memo.term;
      std::copy_n(memo.aDeriv, 5, d);
    } else if (!row_term(y, s, &term, d)) {
      return false;
    }
    *pF += b.w[r] * term;
  }
  return true;
}

// Adds the block's rows to the gradient (the intercepts' in g, the slopes' in cw.aGradSlope), to
// the packed Hessian H (the k - 1 intercepts, then
// the slopes) and to G, the intercept-by-slope part of H as k - 1 rows of nPad. A row touches the
// intercepts of its level alone; the slopes' block, w d1 z z' summed over the rows, is a scaled
// crossproduct. Every entry adds the rows' terms in row order with the rounding of the full
// outer-product update w (a v v' + b (v u' + u v') + c u u') (v the derivative of the centre, u
// that of the half-width), less its terms that hold a zero factor: those are zeros, which change
// no sum that starts at +0. The slope columns go a vector of lanes at a time (nPad a multiple of
// the lanes), each lane rounding the scalar expression (the padding columns hold zeros; their
// sums are not read). Always inlined, so that it takes the instruction set of its caller.
template <class Lanes>
__attribute__((always_inline)) inline void add_row_derivatives(const CumulativeWork& cw,
                                                               PassPart& part, int32_t km1,
                                                               const RowBlock& b) {
  constexpr int32_t kLanes = sizeof(Lanes) / sizeof(double);
  const int32_t nPad = cw.nPad;
  double* g = part.aGradient.data();
  double* H = part.aHessian.data();
  double* G = part.aCross.data();
  double* gSlope = part.aGradSlope.data();
  for (int64_t r = 0; r < b.n; ++r) {
    const double w = b.w[r];
    const int32_t y = b.y[r];
    const double* z = b.z + r * nPad;
    const double* d = b.d + 5 * r;
    const double a = d[1];
    double* t = part.aScaled.data() + r * nPad;
    if (y == 0 || y == km1) {
      const int32_t iAlpha = y == 0 ? 0 : km1 - 1;
      const double wd = w * d[0];
      g[iAlpha] += wd * 1.0;
      H[numeric::zisub(iAlpha, iAlpha)] += pair_term(w, a, 0.0, 0.0, 1.0, 0.0, 1.0, 0.0);
      double* pG = G + static_cast<ptrdiff_t>(iAlpha) * nPad;
      for (int32_t j = 0; j < nPad; j += kLanes) {
        Lanes zv, gv, pv;
        std::memcpy(&zv, z + j, sizeof zv);
        std::memcpy(&gv, gSlope + j, sizeof gv);
        std::memcpy(&pv, pG + j, sizeof pv);
        const Lanes tv = a * zv;
        gv = gv + wd * zv;
        pv = pv + w * tv;
        std::memcpy(t + j, &tv, sizeof tv);
        std::memcpy(gSlope + j, &gv, sizeof gv);
        std::memcpy(pG + j, &pv, sizeof pv);
      }
      continue;
    }
    // The centre moves with both intercepts by one half, the half-width by +-1/2.
    const double b1 = d[3];
    const double d0 = d[0];
    g[y] += w * (d0 * 0.5 + d[2] * 0.5);
    g[y - 1] += w * (d0 * 0.5 + d[2] * -0.5);
    H[numeric::zisub(y - 1, y - 1)] += pair_term(w, a, b1, d[4], 0.5, -0.5, 0.5, -0.5);
    H[numeric::zisub(y, y - 1)] += pair_term(w, a, b1, d[4], 0.5, 0.5, 0.5, -0.5);
    H[numeric::zisub(y, y)] += pair_term(w, a, b1, d[4], 0.5, 0.5, 0.5, 0.5);
    double* pLow = G + static_cast<ptrdiff_t>(y - 1) * nPad;
    double* pHigh = G + static_cast<ptrdiff_t>(y) * nPad;
    for (int32_t j = 0; j < nPad; j += kLanes) {
      Lanes zv, gv, lv, hv;
      std::memcpy(&zv, z + j, sizeof zv);
      std::memcpy(&gv, gSlope + j, sizeof gv);
      std::memcpy(&lv, pLow + j, sizeof lv);
      std::memcpy(&hv, pHigh + j, sizeof hv);
      const Lanes tv = a * zv;
      gv = gv + w * (d0 * zv);
      lv = lv + w * (tv * 0.5 + b1 * (zv * -0.5));
      hv = hv + w * (tv * 0.5 + b1 * (zv * 0.5));
      std::memcpy(t + j, &tv, sizeof tv);
      std::memcpy(gSlope + j, &gv, sizeof gv);
      std::memcpy(pLow + j, &lv, sizeof lv);
      std::memcpy(pHigh + j, &hv, sizeof hv);
    }
  }
}

using Lanes4 = double __attribute__((vector_size(32)));
VU_LANE_VERSIONS void add_narrow_row_derivatives(const CumulativeWork& cw, PassPart& part,
                                                 int32_t km1, const RowBlock& b) {
  add_row_derivatives<Lanes4>(cw, part, km1, b);
}

#if VU_WIDE_LANES
using Lanes8 = double __attribute__((vector_size(64)));
__attribute__((target("avx512f"))) void add_wide_row_derivatives(const CumulativeWork& cw,
                                                                 PassPart& part, int32_t km1,
                                                                 const RowBlock& b) {
  add_row_derivatives<Lanes8>(cw, part, km1, b);
}
#endif

// The block's rows added to the part's derivatives (add_row_derivatives), then the slopes' block
// of its Hessian.
void add_block_derivatives(const CumulativeWork& cw, PassPart& part, int32_t km1,
                           const RowBlock& b) {
#if VU_WIDE_LANES
  if (cw.nPad % 8 == 0 && numeric::wide_lanes()) {
    add_wide_row_derivatives(cw, part, km1, b);
  } else {
    add_narrow_row_derivatives(cw, part, km1, b);
  }
#else
  add_narrow_row_derivatives(cw, part, km1, b);
#endif
  numeric::zscp_scaled_rows(part.aScaled.data(), b.z, b.w, b.n, cw.nSlope, cw.nPad, km1,
                            part.aHessian.data());
}

// Sizes cw's arrays of rows for nKeep rows of nSlope slope values each (nPad apart: nSlope
// rounded up to a multiple of the lanes of the slopes' vectors, 8 with AVX-512, else 4). The
// arrays only grow, keeping their rows, so that a fit does not fill with zeros what the fit
// before it gave up.
void size_rows(CumulativeWork& cw, int32_t nSlope, int64_t nKeep) {
  cw.nSlope = nSlope;
  const int32_t nLanes = numeric::wide_lanes() ? 8 : 4;
  cw.nPad = (nSlope + nLanes - 1) / nLanes * nLanes;
  const auto n = static_cast<size_t>(nKeep);
  auto at_least = [](auto& v, size_t nSize) {
    if (v.size() < nSize) v.resize(nSize);
  };
  at_least(cw.aWeight, n);
  at_least(cw.aLevel, n);
  at_least(cw.aSlopes, n * static_cast<size_t>(cw.nPad));
  at_least(cw.aDeriv, 5 * n);
}

// Sizes cw for blocks of rows of the M parameters' passes (k - 1 intercepts), nKeep rows kept.
void size_work(CumulativeWork& cw, int32_t M, int32_t km1, int64_t nKeep) {
  size_rows(cw, M - km1, nKeep);
  const auto nPad = static_cast<size_t>(cw.nPad);
  cw.nRow = nKeep;
  // The parts of a pass: with the rows in memory, one per kPartRows rows, or per more rows
  // when those would make more than kMostParts parts; else one.
  constexpr int64_t kBlock = CumulativeWork::kBlock;
  const int64_t nShare = (nKeep + CumulativeWork::kMostParts - 1) / CumulativeWork::kMostParts;
  cw.nPartRows = std::max(CumulativeWork::kPartRows, (nShare + kBlock - 1) / kBlock * kBlock);
  cw.nPart = cw.bAllRows ? std::max<int64_t>(1, (nKeep + cw.nPartRows - 1) / cw.nPartRows) : 1;
  if (static_cast<int64_t>(cw.aPart.size()) < cw.nPart) {
    cw.aPart.resize(static_cast<size_t>(cw.nPart));
  }
  for (int64_t i = 0; i < cw.nPart; ++i) {
    PassPart& part = cw.aPart[static_cast<size_t>(i)];
    part.aGradient.resize(static_cast<size_t>(std::max(km1, 1)));
    part.aHessian.resize(static_cast<size_t>(numeric::zisub(std::max(M, 1), 0)));
    part.aScaled.resize(static_cast<size_t>(CumulativeWork::kBlock) * nPad);
    part.aCross.resize(static_cast<size_t>(km1) * nPad);
    part.aGradSlope.resize(nPad);
    part.aEta.resize(static_cast<size_t>(CumulativeWork::kBlock));
    part.aLevelTerm.resize(static_cast<size_t>(km1) + 1);
  }
  cw.aCentre.resize(static_cast<size_t>(std::max(km1, 1)));
  cw.aHalf.resize(cw.aCentre.size());
  cw.aAt.resize(static_cast<size_t>(M));
}

// A pass's parameters and what it forms, for its parts.
struct PassSetting {
  const double* theta;
  int32_t km1;
  int mode;          // 1: the derivatives also
  bool bReuse;       // the rows' terms are those of the last pass, kept in cw.aDeriv
  int64_t nHessian;  // the packed Hessian's entries
};

// Part iPart of a pass: the terms of its rows (unless reused) and, in mode 1, their derivatives,
// summed from zero into the part's own PassPart.
void pass_part(CumulativeWork& cw, PassRows& rows, const PassSetting& setting, int64_t iPart) {
  PassPart& part = cw.aPart[static_cast<size_t>(iPart)];
  part.f = 0.0;
  part.bUnusable = false;
  if (setting.mode == 1) {
    std::fill_n(part.aGradient.begin(), setting.km1, 0.0);
    std::fill_n(part.aHessian.begin(), setting.nHessian, 0.0);
    std::fill(part.aCross.begin(), part.aCross.end(), 0.0);
    std::fill(part.aGradSlope.begin(), part.aGradSlope.end(), 0.0);
  }
  if (cw.bZeroSlopes) std::fill(part.aLevelTerm.begin(), part.aLevelTerm.end(), LevelTerm{});
  const int64_t iEnd = std::min(cw.nRow, (iPart + 1) * cw.nPartRows);
  for (int64_t iFirst = iPart * cw.nPartRows;;) {
    const RowBlock b = next_block(cw, rows, iFirst, iEnd);
    if (b.n <= 0) break;
    iFirst += b.n;
    if (!setting.bReuse && !block_terms(cw, part, setting.theta, setting.km1, b, &part.f)) {
      part.bUnusable = true;
      break;
    }
    if (setting.mode == 1) add_block_derivatives(cw, part, setting.km1, b);
  }
}

// Adds the nPart parts of a pass in their order: their objective into *pF (unless the terms were
// reused) and, in mode 1, their derivatives into the problem's gradient and packed Hessian (which
// the caller zero-filled). False at the first part that met a row whose probability cannot be
// formed.
bool add_parts(CumulativeWork& cw, const PassSetting& setting, int64_t nPart,
               LogisticFitProblem* pr, double* pF) {
  const int32_t km1 = setting.km1;
  PassPart& first = cw.aPart[0];
  for (int64_t iPart = 0; iPart < nPart; ++iPart) {
    const PassPart& part = cw.aPart[static_cast<size_t>(iPart)];
    if (part.bUnusable) return false;
    if (!setting.bReuse) *pF += part.f;
    if (setting.mode != 1) continue;
    for (int32_t i = 0; i < km1; ++i) pr->aGradient[i] += part.aGradient[static_cast<size_t>(i)];
    for (int64_t i = 0; i < setting.nHessian; ++i) {
      pr->aHessian[i] += part.aHessian[static_cast<size_t>(i)];
    }
    if (iPart == 0) continue;
    // The intercept-by-slope sums and the slopes' gradient gather in the first part's arrays.
    for (size_t i = 0; i < first.aCross.size(); ++i) first.aCross[i] += part.aCross[i];
    for (size_t i = 0; i < first.aGradSlope.size(); ++i) first.aGradSlope[i] += part.aGradSlope[i];
  }
  if (setting.mode != 1) return true;
  const double* G = first.aCross.data();
  std::copy_n(first.aGradSlope.begin(), cw.nSlope, pr->aGradient + km1);
  for (int32_t j = 0; j < cw.nSlope; ++j) {
    double* pRow = pr->aHessian + numeric::zisub(km1 + j, 0);
    for (int32_t i = 0; i < km1; ++i) pRow[i] = G[static_cast<ptrdiff_t>(i) * cw.nPad + j];
  }
  return true;
}

}  // namespace

int zglilik(LogisticFitProblem* pr, int mode, int32_t K, int32_t km1, int64_t nRow,
            host::Handle hFile) {
  const int32_t M = pr->nFree;
  const double* theta = pr->aParm;
  if (pr->pCumulative == nullptr) {
    // A pass outside a fit: a workspace of its own for the rows read one block at a time.
    CumulativeWork own;
    size_work(own, M, km1, CumulativeWork::kBlock);
    pr->pCumulative = &own;
    const int result = zglilik(pr, mode, K, km1, nRow, hFile);
    pr->pCumulative = nullptr;
    return result;
  }
  CumulativeWork& cw = *pr->pCumulative;
  // Crossed intercepts make the probability of a level between them negative, whether or not a
  // row has that level: such a point has no likelihood. (Without this test a level that no row
  // has would let the intercepts around it cross freely.)
  bool bUnusable = false;
  for (int32_t j = 1; j < km1; ++j) {
    if (!(0.5 * (theta[j] - theta[j - 1]) > kSmallestNormal)) bUnusable = true;
    cw.aCentre[j] = 0.5 * (theta[j] + theta[j - 1]);
    cw.aHalf[j] = numeric::logistic_half_width(0.5 * (theta[j] - theta[j - 1]));
  }
  // At zero slopes (the start values) every row's term is that of its level alone.
  cw.bZeroSlopes = std::all_of(theta + km1, theta + M, [](double v) { return v == 0.0; });
  // The derivative pass at the point of the last evaluation reuses its terms, and the sums of
  // its parts when that pass formed them.
  const bool bReuse =
      mode == 1 && cw.bSaved && std::memcmp(cw.aAt.data(), theta, sizeof(double) * M) == 0;
  if (!bReuse) cw.bSaved = cw.bDerivatives = cw.bPartSums = false;
  if (bReuse && cw.bDerivatives) {
    // They are already in the problem (the minimiser asks again after a step of zero).
    pr->bUnusable = 0;
    pr->objective = cw.savedObjective;
    return 0;
  }
  double f = bReuse ? cw.savedObjective : 0.0;
  if (mode == 1) {
    std::fill(pr->aGradient, pr->aGradient + M, 0.0);
    std::fill(pr->aHessian, pr->aHessian + numeric::zisub(M, 0), 0.0);
  }
  PassRows rows(pr, K, km1, bUnusable || cw.bAllRows ? 0 : nRow, hFile);
  // Each part sums its own rows from zero (with the rows read from the file, the one part takes
  // them all); the parts are then added in their order.
  const PassSetting setting{theta, km1, mode, bReuse, numeric::zisub(M, 0)};
  const int64_t nPart = bUnusable ? 0 : cw.nPart;
  // With the rows in memory an objective pass forms its parts' derivative sums as well (the
  // same sums, in the same order, as the derivative pass would): the derivative pass that the
  // minimiser asks for at an accepted point then only adds the parts, and the rows are visited
  // and the parts handed to the workers once per step instead of twice.
  const bool bFuse = mode == 0 && cw.bAllRows;
  PassSetting partSetting = setting;
  if (bFuse) partSetting.mode = 1;
  if (bReuse && cw.bPartSums) {
    // The parts hold their sums from the objective pass at this point.
  } else if (nPart > 1 && cw.nRow * cw.nPad >= kWorkerCells) {
    numeric::for_each_block(nPart, [&](int64_t iPart) { pass_part(cw, rows, partSetting, iPart); });
  } else {
    for (int64_t iPart = 0; iPart < nPart; ++iPart) pass_part(cw, rows, partSetting, iPart);
  }
  if (nPart > 0 && !add_parts(cw, setting, nPart, pr, &f)) bUnusable = true;
  cw.bPartSums = bFuse && nPart > 0 && !bUnusable;
  if (cw.bAllRows && !bReuse && !bUnusable) {
    std::copy(theta, theta + M, cw.aAt.data());
    cw.savedObjective = f;
    cw.bSaved = true;
  }
  cw.bDerivatives = mode == 1 && cw.bSaved && !bUnusable;
  pr->bUnusable = bUnusable ? 1 : 0;
  pr->objective = bUnusable ? kInfinity : f;
  return pr->bUnusable;
}

namespace {

// Levels of a tile of the gradient's sums.
constexpr int32_t kGradientTile = 4;

// The generalized logit's gradient and Hessian by blocks of rows. Block (c, c2) of the Hessian
// (design columns c and c2, the levels' parameters within) gains w z_c z_c2 (diag(pi) - pi pi') for
// each row: the entry of levels j and j2 adds (w z_c) z_c2 times -pi_j pi_j2, or pi_j - pi_j^2
// where j2 = j. For an unordered level pair {j, j2} and c2 <= c that sum serves two entries, (c j,
// c2 j2) and (c j2, c2 j) (the same factors, multiplied in the same order), so a pass keeps one sum
// per level pair and pair of columns c2 <= c: the level pairs' weighted crossproducts of the
// design. A block of rows keeps each row's w z_c, its design padded to whole vectors and its level
// pairs' factors (pi_j pi_j2 off the diagonal, pi_j^2 - pi_j on it, each subtracted); the sums go a
// vector of columns c2, a few columns c and a tile of level pairs at a time, the tile in registers
// across the block's rows. Every entry adds its rows' terms in row order from +0, each rounded as
// the row-by-row update rounds it, so the Hessian is bit for bit that of the loop over rows at any
// block size. The gradient's entry (c j) subtracts (w z_c) ([y = j] - pi_j) the same way, a vector
// of columns and kGradientTile levels at a time.
struct GlogitWork {
  // Level pairs up to this many go through the blocks. Above it (many levels) the blocks' level
  // factors outgrow the caches, and the row-by-row update, contiguous over the levels, is as fast.
  static constexpr int32_t kMostPairs = 300;
  // And their sums up to this many (8 MB, kept by the thread from one fit to the next): a design
  // of more columns goes row by row too.
  static constexpr int64_t kMostSums = int64_t{1} << 20;
  static constexpr int32_t kMostTile = 12;  // level pairs in registers at once
  int32_t nKept = 0, km1 = 0;
  int32_t nLanes = 4;               // of the vectors: 8 with AVX-512
  int32_t nPad = 0;                 // nKept rounded up to whole vectors
  int32_t nSumRows = 0;             // nKept rounded up to whole tiles of columns c (4)
  int32_t nPair = 0;                // km1 (km1 + 1) / 2
  int32_t nTile = 0;                // level pairs of a tile
  int32_t nPairPad = 0;             // nPair rounded up to whole tiles
  int64_t nBlockRows = 0;           // the rows of a full block
  int32_t nLevelPad = 0;            // km1 rounded up to whole gradient tiles
  int64_t n = 0;                    // the rows in the block
  std::vector<double> aWz, aZ, aQ;  // by row: w z (nPad), z (nPad), the level factors (nPairPad)
  std::vector<double> aT;           // by row: [y = j] - pi_j (nLevelPad)
  std::vector<double> aSum;         // [pair][c of nSumRows][c2 of nPad]
  std::vector<double> aGradient;    // [j of nLevelPad][c of nPad]
};

GlogitWork& thread_glogit_work() {
  thread_local GlogitWork gw;
  return gw;
}

// Sizes gw for a pass of nKept design columns and km1 + 1 levels, its sums at zero.
void size_glogit_work(GlogitWork& gw, int32_t nKept, int32_t km1) {
  gw.nKept = nKept;
  gw.km1 = km1;
  gw.nLanes = numeric::wide_lanes() ? 8 : 4;
  gw.nPad = (nKept + gw.nLanes - 1) / gw.nLanes * gw.nLanes;
  gw.nPair = km1 * (km1 + 1) / 2;
  const int32_t nTiles = (gw.nPair + GlogitWork::kMostTile - 1) / GlogitWork::kMostTile;
  gw.nTile = (gw.nPair + nTiles - 1) / nTiles;
  gw.nPairPad = nTiles * gw.nTile;
  gw.nLevelPad = (km1 + kGradientTile - 1) / kGradientTile * kGradientTile;
  // About 64 KB of rows a block.
  gw.nBlockRows = std::clamp<int64_t>(8192 / (2 * gw.nPad + gw.nPairPad), 16, 256);
  gw.n = 0;
  const auto nRows = static_cast<size_t>(gw.nBlockRows);
  gw.aWz.assign(nRows * static_cast<size_t>(gw.nPad), 0.0);
  gw.aZ.assign(gw.aWz.size(), 0.0);
  gw.aQ.assign(nRows * static_cast<size_t>(gw.nPairPad), 0.0);
  gw.aT.assign(nRows * static_cast<size_t>(gw.nLevelPad), 0.0);
  gw.aGradient.assign(static_cast<size_t>(gw.nLevelPad) * static_cast<size_t>(gw.nPad), 0.0);
  gw.nSumRows = (nKept + 3) / 4 * 4;
  gw.aSum.assign(static_cast<size_t>(gw.nPairPad) * static_cast<size_t>(gw.nSumRows) *
                     static_cast<size_t>(gw.nPad),
                 0.0);
}

// Keeps row (w, y, z) with level probabilities aPi in the block.
void keep_glogit_row(GlogitWork& gw, double w, int32_t y, const double* z, const double* aPi) {
  const auto r = static_cast<size_t>(gw.n++);
  double* pWz = gw.aWz.data() + r * static_cast<size_t>(gw.nPad);
  double* pZ = gw.aZ.data() + r * static_cast<size_t>(gw.nPad);
  for (int32_t c = 0; c < gw.nKept; ++c) {
    pWz[c] = w * z[c];
    pZ[c] = z[c];
  }
  double* pT = gw.aT.data() + r * static_cast<size_t>(gw.nLevelPad);
  for (int32_t j = 0; j < gw.km1; ++j) pT[j] = (y == j ? 1.0 : 0.0) - aPi[j];
  double* pQ = gw.aQ.data() + r * static_cast<size_t>(gw.nPairPad);
  for (int32_t j = 0; j < gw.km1; ++j) {
    const double pj = aPi[j];
    for (int32_t j2 = 0; j2 < j; ++j2) *pQ++ = pj * aPi[j2];
    *pQ++ = -(pj - pj * pj);
  }
}

// The block's rows added to the sums, kTile level pairs and kCols columns c at a time, in vectors
// of type Lanes (of gw.nLanes lanes): the tile's kCols x kTile sums stay in registers across the
// block's rows, each row's vector of columns c2 loaded once for them all. A tile's columns c past
// nKept and its columns c2 past c are summed too (their design values are the padding's zeros,
// and their sums are not read). Always inlined, so that it takes the instruction set of its
// caller.
template <class Lanes, int32_t kTile>
__attribute__((always_inline)) inline void add_glogit_tiles(GlogitWork& gw) {
  constexpr int32_t kLanes = sizeof(Lanes) / sizeof(double);
  // The sums in registers: up to 24 of the 32 wide vectors, 12 of the 16 narrow ones; kCols
  // divides 4, so that a tile of columns ends within nSumRows.
  constexpr int32_t kRegisters = kLanes == 8 ? 24 : 12;
  constexpr int32_t kCols = kRegisters / kTile >= 4 ? 4 : kRegisters / kTile >= 2 ? 2 : 1;
  const int64_t n = gw.n;
  const auto nPad = static_cast<ptrdiff_t>(gw.nPad);
  const auto nPairPad = static_cast<ptrdiff_t>(gw.nPairPad);
  const double* aWz = gw.aWz.data();
  const double* aZ = gw.aZ.data();
  const double* aQ = gw.aQ.data();
  const ptrdiff_t pairStride = static_cast<ptrdiff_t>(gw.nSumRows) * nPad;
  for (int32_t c0 = 0; c0 < gw.nKept; c0 += kCols) {
    for (int32_t c2 = 0; c2 < c0 + kCols; c2 += kLanes) {
      for (int32_t p0 = 0; p0 < gw.nPairPad; p0 += kTile) {
        double* pSum = gw.aSum.data() + p0 * pairStride + c0 * nPad + c2;
        Lanes acc[kCols][kTile];
        for (int32_t i = 0; i < kCols; ++i) {
          for (int32_t t = 0; t < kTile; ++t) {
            std::memcpy(&acc[i][t], pSum + i * nPad + t * pairStride, sizeof(Lanes));
          }
        }
        for (int64_t r = 0; r < n; ++r) {
          Lanes zv;
          std::memcpy(&zv, aZ + r * nPad + c2, sizeof zv);
          const double* pWz = aWz + r * nPad + c0;
          const double* pQ = aQ + r * nPairPad + p0;
          for (int32_t i = 0; i < kCols; ++i) {
            const Lanes xv = pWz[i] * zv;
            for (int32_t t = 0; t < kTile; ++t) acc[i][t] = acc[i][t] - xv * pQ[t];
          }
        }
        for (int32_t i = 0; i < kCols; ++i) {
          for (int32_t t = 0; t < kTile; ++t) {
            std::memcpy(pSum + i * nPad + t * pairStride, &acc[i][t], sizeof(Lanes));
          }
        }
      }
    }
  }
}

// The block's rows added to the gradient's sums, (w z_c) ([y = j] - pi_j) subtracted, a vector of
// columns c and kGradientTile levels at a time.
template <class Lanes>
__attribute__((always_inline)) inline void add_glogit_gradient(GlogitWork& gw) {
  constexpr int32_t kLanes = sizeof(Lanes) / sizeof(double);
  const int64_t n = gw.n;
  const auto nPad = static_cast<ptrdiff_t>(gw.nPad);
  const auto nLevelPad = static_cast<ptrdiff_t>(gw.nLevelPad);
  for (int32_t c = 0; c < gw.nPad; c += kLanes) {
    for (int32_t j0 = 0; j0 < gw.nLevelPad; j0 += kGradientTile) {
      double* pSum = gw.aGradient.data() + j0 * nPad + c;
      Lanes acc[kGradientTile];
      for (int32_t t = 0; t < kGradientTile; ++t) {
        std::memcpy(&acc[t], pSum + t * nPad, sizeof(Lanes));
      }
      for (int64_t r = 0; r < n; ++r) {
        Lanes wz;
        std::memcpy(&wz, gw.aWz.data() + r * nPad + c, sizeof wz);
        const double* pT = gw.aT.data() + r * nLevelPad + j0;
        for (int32_t t = 0; t < kGradientTile; ++t) acc[t] = acc[t] - wz * pT[t];
      }
      for (int32_t t = 0; t < kGradientTile; ++t) {
        std::memcpy(pSum + t * nPad, &acc[t], sizeof(Lanes));
      }
    }
  }
}

// add_glogit_tiles with the tile of gw.nTile level pairs, one of kTiles + 1.
template <class Lanes, int32_t... kTiles>
__attribute__((always_inline)) inline void add_glogit_block_tiles(
    GlogitWork& gw, std::integer_sequence<int32_t, kTiles...> /*tiles*/) {
  ((gw.nTile == kTiles + 1 ? add_glogit_tiles<Lanes, kTiles + 1>(gw) : void()), ...);
  add_glogit_gradient<Lanes>(gw);
}

constexpr auto kGlogitTiles = std::make_integer_sequence<int32_t, GlogitWork::kMostTile>{};

VU_LANE_VERSIONS void add_narrow_glogit_block(GlogitWork& gw) {
  add_glogit_block_tiles<Lanes4>(gw, kGlogitTiles);
}

#if VU_WIDE_LANES
__attribute__((target("avx512f"))) void add_wide_glogit_block(GlogitWork& gw) {
  add_glogit_block_tiles<Lanes8>(gw, kGlogitTiles);
}
#endif

// Adds the block's rows to the sums and empties the block.
void add_glogit_block(GlogitWork& gw) {
#if VU_WIDE_LANES
  if (gw.nLanes == 8) {
    add_wide_glogit_block(gw);
  } else {
    add_narrow_glogit_block(gw);
  }
#else
  add_narrow_glogit_block(gw);
#endif
  gw.n = 0;
}

// The sums into the gradient g and the packed Hessian H (every entry of order nKept km1
// assigned).
void store_glogit_sums(const GlogitWork& gw, double* g, double* H) {
  const int32_t km1 = gw.km1;
  const auto nPad = static_cast<ptrdiff_t>(gw.nPad);
  for (int32_t c = 0; c < gw.nKept; ++c) {
    for (int32_t j = 0; j < km1; ++j) g[j + km1 * c] = gw.aGradient[j * nPad + c];
  }
  const ptrdiff_t pairStride = static_cast<ptrdiff_t>(gw.nSumRows) * nPad;
  for (int32_t c = 0; c < gw.nKept; ++c) {
    for (int32_t c2 = 0; c2 <= c; ++c2) {
      const double* pSum = gw.aSum.data() + c * nPad + c2;
      int32_t pair = 0;
      for (int32_t j = 0; j < km1; ++j) {
        for (int32_t j2 = 0; j2 <= j; ++j2, ++pair) {
          const double s = pSum[pair * pairStride];
          H[numeric::zisub(j + km1 * c, j2 + km1 * c2)] = s;
          if (c2 < c) H[numeric::zisub(j2 + km1 * c, j + km1 * c2)] = s;
        }
      }
    }
  }
}

}  // namespace

namespace {

// The generalized logit's linear predictors of one row, aEta[j] = sum over c in order of
// theta[j + km1 c] z[c]: the levels side by side, each summed over the columns in order.
void level_sums(const double* __restrict theta, const double* __restrict z, int32_t nKept,
                int32_t km1, double* __restrict aEta) {
  std::fill_n(aEta, km1, 0.0);
  for (int32_t c = 0; c < nKept; ++c) {
    const double zc = z[c];
    const double* t = theta + static_cast<ptrdiff_t>(km1) * c;
    for (int32_t j = 0; j < km1; ++j) aEta[j] += t[j] * zc;
  }
}

// Adds row (w, y, z) of level probabilities aPi to the problem's gradient and packed Hessian.
// Block (c, c2) of the Hessian gains w z[c] z[c2] (diag(pi) - pi pi'). Row a of the packed lower
// triangle holds block c2's columns contiguously: each is one plain loop, with the diagonal entry
// apart, so that the loops vectorise (this is where a fit with many levels spends its time).
void add_glogit_row(LogisticFitProblem* pr, int32_t nKept, int32_t km1, double w, int32_t y,
                    const double* z, const double* aPi) {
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

}  // namespace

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
  // With few levels and columns the Hessian goes by blocks of rows; with many, row by row.
  GlogitWork* pBlocks = nullptr;
  const int64_t nPair = int64_t{km1} * (km1 + 1) / 2;
  if (mode == 1 && nKept > 0 && nPair <= GlogitWork::kMostPairs &&
      nPair * nKept * (nKept + 7) <= GlogitWork::kMostSums) {
    pBlocks = &thread_glogit_work();
    size_glogit_work(*pBlocks, nKept, km1);
  }
  double f = 0.0;
  PassRows rows(pr, K, km1, nRow, hFile);
  for (PassRow r{}; rows.next(r);) {
    const double w = r.w;
    const int32_t y = r.y;
    const double* z = r.z;
    level_sums(theta, z, nKept, km1, aPi);
    double top = 0.0;
    for (int32_t j = 0; j < km1; ++j) top = std::max(top, aPi[j]);
    double sum = std::exp(-top);
    aPi[km1] = sum;
    for (int32_t j = 0; j < km1; ++j) {
      aPi[j] = std::exp(aPi[j] - top);
      sum += aPi[j];
    }
    for (int32_t j = 0; j <= km1; ++j) aPi[j] /= sum;
    f -= w * (aPi[y] > kSmallestNormal ? std::log(aPi[y]) : kLogFloor);
    if (mode != 1) continue;
    if (pBlocks != nullptr) {
      keep_glogit_row(*pBlocks, w, y, z, aPi);
      if (pBlocks->n == pBlocks->nBlockRows) add_glogit_block(*pBlocks);
    } else {
      add_glogit_row(pr, nKept, km1, w, y, z, aPi);
    }
  }
  if (pBlocks != nullptr) {
    if (pBlocks->n > 0) add_glogit_block(*pBlocks);
    store_glogit_sums(*pBlocks, pr->aGradient, pr->aHessian);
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

// The cumulative logit's workspace of this thread, kept from one fit to the next.
CumulativeWork& thread_cumulative_work() {
  thread_local CumulativeWork cw;
  return cw;
}

// The indexes of a fit's usable rows, kept by the thread from one fit to the next as the
// cumulative logit's workspace is.
FitArray<int64_t>& thread_kept_rows() {
  thread_local FitArray<int64_t> a;
  return a;
}

// One fit of vuplreg, phase by phase, over the rows of hFile or over the rows in *pRows when the
// caller gives them (hFile is then not used).
class LogisticFit {
 public:
  LogisticFit(record::RunState& rs, int32_t K, int32_t p, host::Handle hFile, FitRowVector* pRows)
      : rs_(rs),
        fit_(rs.fit),
        scratch_(rs.scratchPool),
        K_(K),
        p_(p),
        ip_(static_cast<size_t>(p)),
        k_(rs.methods.nLevels[ip_]),
        km1_(k_ - 1),
        bGlogit_(rs.methods.glogitCopy[ip_] != 0),
        P_(static_cast<int32_t>(logistic_parm_count(K, k_, bGlogit_))),
        bResponseFit_(model_is(rs.methods.methodInEffect[ip_], &ImputationModel::bClassResponse)),
        bFill_(rs.fit.fillPass != 0),
        hFile_(hFile),
        pRows_(pRows) {}
  LogisticFit(const LogisticFit&) = delete;
  LogisticFit& operator=(const LogisticFit&) = delete;
  ~LogisticFit() {
    fit_.aLevelTotal = fit_.aWork = nullptr;
    cumulative_.bSaved = cumulative_.bDerivatives = cumulative_.bPartSums = false;
    give_back_if_large(cumulative_.aSlopes);
    give_back_if_large(cumulative_.aDeriv);
    give_back_if_large(cumulative_.aWeight);
    give_back_if_large(cumulative_.aLevel);
    give_back_if_large(aKept_);
  }

  int run(int64_t n) {
    aKept_.clear();
    // When the first work area, the dropped-column flags, cannot be had, nothing else is touched
    // and the caller abandons the BY group; any later one ends the run.
    if (!reset_drop_flags()) {
      record::report_out_of_memory(model_part(rs_, p_, kFitPart), drop_flag_count() * 4);
      return record::abandon_group(rs_);
    }
    if (!take_scratch()) return no_memory();
    first_pass(n);
    nRow_ = n;
    if (bAugment_ && aWeightSum_[1] - 1.0 > 0.0) add_pseudo_rows(n);
    drop_collinear();
    if (!free_layout()) return no_memory();
    start_values();
    if (!set_up_problem()) return no_memory();
    if (minimise() != 0) return 1;
    // The estimates in the full layout; dropped parameters 0.
    std::fill(fit_.aEstimate, fit_.aEstimate + P_ + 1, 0.0);
    for (int32_t i = 0; i < M_; ++i) fit_.aEstimate[aFull_[i]] = pr_->aParm[i];
    if (bResponseFit_ && fit_.aCovariance != nullptr && M_ > 0 && km1_ > 0) store_covariance();
    return 0;
  }

 private:
  static constexpr const char* kFitPart = "the logistic fit";

  // A work area of the fit that the pool refused: the run ends (out of memory).
  int no_memory() { return model_out_of_memory(rs_, p_, kFitPart, scratch_.refused_bytes()); }

  int64_t drop_flag_count() const { return std::max<int64_t>(int64_t{K_} - 1, 1); }

  // Allocates the dropped-column flags first: when they cannot be had, nothing else is touched.
  bool reset_drop_flags() {
    if (fit_.aDropFlags != nullptr) {
      record::vmfree_handler(rs_.scratchPool, fit_.aDropFlags, fit_.nDropFlags * 4, 0);
      fit_.aDropFlags = nullptr;
      fit_.nDropFlags = 0;
    }
    const int64_t nFlag = drop_flag_count();
    fit_.aDropFlags =
        static_cast<int32_t*>(record::vmalcp_handler(rs_.scratchPool, nFlag * 4, 0x2002));
    if (fit_.aDropFlags == nullptr) return false;
    fit_.nDropFlags = nFlag;
    return true;
  }

  // The scratch of the first passes, zero-filled.
  bool take_scratch() {
    aTotal_ = scratch_.get<double>(std::max(k_, 1));
    double* aWork = scratch_.get<double>(P_ + 1 + K_);
    aSweepWork_ = scratch_.get<double>(std::max(P_, K_) + 2);
    aSum_ = scratch_.get<double>(K_);
    aSumSq_ = scratch_.get<double>(K_);
    aWeightSum_ = scratch_.get<double>(K_);
    aLow_ = scratch_.get<double>(K_);
    aHigh_ = scratch_.get<double>(K_);
    aXwx_ = scratch_.get<double>(numeric::zisub(K_, 0));
    aFlag_ = scratch_.get<char>(std::max(K_, P_) + 2);
    if (scratch_.failed()) return false;
    fit_.aLevelTotal = aTotal_;
    fit_.aWork = aWork;
    return true;
  }

  // Level totals, X'WX and the column sums of the augmentation over the n rows. Rows read from
  // the file are kept in memory for the Newton passes when they fit the budget of the held
  // records, pseudo-rows included.
  void first_pass(int64_t n) {
    const int32_t augmentCode = rs_.methods.augmentCode[ip_];
    bAugment_ = augmentCode != 0 && K_ > 1 && k_ > 0;
    const int64_t nStride = fit_.rowLength / 8;
    const int64_t nPseudoMost = bAugment_ ? 2 * static_cast<int64_t>(K_ - 1) * k_ : 0;
    // The rows read from the file are loaded when the step's memory account grants them.
    bLoad_ = pRows_ == nullptr && fit_.rowLength % 8 == 0 && n + nPseudoMost >= 0 &&
             n + nPseudoMost < (int64_t{1} << 40) / std::max<int64_t>(fit_.rowLength, 1) &&
             memory_.reserve((n + nPseudoMost) * fit_.rowLength);
    if (bLoad_) {
      try {
        aLoaded_.reserve(static_cast<size_t>((n + nPseudoMost) * nStride));
      } catch (const std::bad_alloc&) {
        bLoad_ = false;
      }
    }
    if (bLoad_) pRows_ = &aLoaded_;
    // With the rows in memory the likelihood passes keep what they take of each row (the list of
    // usable rows, the cumulative logit's workspace, the generalized logit's compressed rows)
    // when the step's memory account grants it; else they take the rows in blocks.
    bRowWork_ = pRows_ != nullptr && memory_.reserve((n + nPseudoMost) * row_work_bytes());
    // With the rows in memory the cumulative logit's passes take the usable rows from its
    // workspace: kept there as they are met, for a fit that drops no column (its design is its
    // own compressed form).
    const bool bKeepRows = !bGlogit_ && bRowWork_ && K_ > 0;
    if (bKeepRows) size_rows(cumulative_, K_ - 1, n + nPseudoMost);
    nKeptRows_ = 0;
    const double* aFrom = bLoad_ ? nullptr : pRows_ != nullptr ? pRows_->data() : nullptr;
    if (aFrom == nullptr) host::xcpoint(hFile_, host::kUtilityRewind);
    // X'WX over the rows with a level, by blocks of rows (zscp_rows: the sums of zscp row by
    // row, which takes every such row: its weight is positive and no design value missing).
    CrossBlock block(K_, aXwx_);
    RowView v{};
    for (int64_t iRow = 0; iRow < n && view_row(fit_, aFrom, hFile_, iRow, v); ++iRow) {
      if (bLoad_) {
        const auto* pRow = reinterpret_cast<const double*>(fit_.pRowBuffer);
        append_values(aLoaded_, pRow, static_cast<size_t>(nStride));
      }
      const double w = usable_weight(v, K_);
      if (w == 0.0) continue;
      const double* x = v.x;
      if (bAugment_) {
        for (int32_t c = 1; c < K_; ++c) {
          aSum_[c] += w * x[c];
          aSumSq_[c] += w * x[c] * x[c];
          aWeightSum_[c] += w;
        }
      }
      const int32_t y = level_of(v.y);
      if (y < 0 || y >= k_) continue;
      block.add(x, w);
      aTotal_[y] += w;
      if (bKeepRows) keep_row(cumulative_, {w, y, x}, nKeptRows_++);
      // Only the passes over rows in memory read the list: over the file it would grow with the
      // rows, past the budget that sent them to the file.
      if (bRowWork_) aKept_.push_back(iRow);
    }
  }

  // Augmentation: two pseudo-rows per level and column at the column's mean -/+ one standard
  // deviation. Every usable row adds its weight to every column's weight sum, so the sums are
  // equal: with a weight sum of 1 or less no column has a standard deviation and the caller adds
  // nothing.
  void add_pseudo_rows(int64_t n) {
    const auto ip = ip_;
    const double mult = rs_.methods.augmentMult[ip];
    const int32_t augmentCode = rs_.methods.augmentCode[ip];
    double total = 0.0;
    if (augmentCode == kAugmentPerParameter) {
      total = P_ * mult;
    } else if (augmentCode == kAugmentGivenWeight) {
      total = rs_.methods.augmentWeight[ip];
    }
    const int64_t nPseudo = 2 * static_cast<int64_t>(K_ - 1) * k_;
    const double wPseudo = total / static_cast<double>(nPseudo);
    for (int32_t c = 1; c < K_; ++c) {
      const double mean = aSum_[c] / aWeightSum_[c];
      const double var = (aSumSq_[c] - aWeightSum_[c] * mean * mean) / (aWeightSum_[c] - 1.0);
      const double sd = std::sqrt(std::max(var, 0.0));
      aLow_[c] = mean - sd;
      aHigh_[c] = mean + sd;
      aSum_[c] = mean;
    }
    const int64_t nStride = fit_.rowLength / 8;
    const bool bFile = pRows_ == nullptr || bLoad_;
    if (bLoad_) pRows_->resize(static_cast<size_t>(n * nStride));
    if (bFile && n > 0) host::xcpoint(hFile_, n * fit_.rowLength);
    std::memset(fit_.pRowBuffer, 0, static_cast<size_t>(fit_.rowLength));
    double* x = fit_.pDesign;
    for (int32_t i = 0; i < k_; ++i) {
      for (int32_t c = 1; c < K_; ++c) {
        for (int side = 0; side < 2; ++side) {
          x[0] = 1.0;
          for (int32_t j = 1; j < K_; ++j) x[j] = aSum_[j];
          x[c] = side == 0 ? aLow_[c] : aHigh_[c];
          *fit_.pResponse = i;
          *fit_.pWeight = wPseudo;
          if (bFile) host::xcwrite(hFile_, fit_.pRowBuffer, static_cast<int>(fit_.rowLength));
          if (pRows_ != nullptr) {
            const auto* pRow = reinterpret_cast<const double*>(fit_.pRowBuffer);
            append_values(*pRows_, pRow, static_cast<size_t>(nStride));
          }
          if (numeric::zscp(x, K_, aXwx_, wPseudo) != 0) aTotal_[i] += wPseudo;
        }
      }
    }
    nRow_ = n + nPseudo;
    if (!bRowWork_) return;
    const double* aRows = pRows_->data();
    for (int64_t iRow = n; iRow < nRow_; ++iRow) {
      RowView v{};
      view_row(fit_, aRows, hFile_, iRow, v);
      if (usable_weight(v, K_) != 0.0 && level_of(v.y) >= 0 && level_of(v.y) < k_) {
        aKept_.push_back(iRow);
      }
    }
  }

  // Collinear columns: the pivots of X'WX that do not sweep are dropped (never the intercept).
  void drop_collinear() {
    std::memset(aFlag_, '0', static_cast<size_t>(K_));
    for (int32_t c = 0; c < K_; ++c) {
      host::zsweep(aXwx_, c, K_, aFlag_, aSweepWork_, kSweepTolerance);
    }
    const auto& methods = rs_.methods;
    int32_t* aStoreFlags =
        bFill_ ? methods.fillDropFlags.empty() ? nullptr : methods.fillDropFlags[ip_]
        : methods.dropFlags.empty() ? nullptr
                                    : methods.dropFlags[ip_];
    if (aStoreFlags != nullptr) std::fill(aStoreFlags, aStoreFlags + K_, 0);
    nDropped_ = 0;
    std::vector<int32_t> aDropped;
    for (int32_t c = 1; c < K_; ++c) {
      if (aFlag_[c] == '1') continue;
      ++nDropped_;
      aDropped.push_back(c);
      fit_.aDropFlags[c - 1] = 1;
      if (aStoreFlags != nullptr) aStoreFlags[c - 1] = 1;
      record::raise_return_code(rs_, host::ReturnCode::kWarning);
    }
    if (!aDropped.empty() && first_warning(fit_.warnDropped, p_)) {
      record::once_message(kOnceDropped, p_);
      const std::string zColumns = design_column_names(rs_, p_, aDropped);
      record::log_message(msg::impute::kSet,
                          bFill_ ? msg::impute::kCollinearDesignColumnsDroppedFilledIn
                                 : msg::impute::kCollinearDesignColumnsDropped,
                          {name_of(rs_, p_), host::MsgArg::text(zColumns.c_str())});
    }
    fit_.nDropped = nDropped_;
  }

  // The free parameters, and the full-layout position of each.
  bool free_layout() {
    M_ = bGlogit_ ? (K_ - nDropped_) * km1_ : P_ - nDropped_;
    fit_.nFree = M_;
    aFull_ = scratch_.get<int32_t>(M_);
    if (aFull_ == nullptr) return false;
    int32_t i = 0;
    for (int32_t j = 0; j < km1_; ++j) aFull_[i++] = j;
    for (int32_t c = 1; c < K_; ++c) {
      if (fit_.aDropFlags[c - 1] != 0) continue;
      if (bGlogit_) {
        for (int32_t j = 0; j < km1_; ++j) aFull_[i++] = j + km1_ * c;
      } else {
        aFull_[i++] = km1_ - 1 + c;
      }
    }
    return true;
  }

  // Level shares and the start values of the intercepts.
  void start_values() {
    double totalWeight = 0.0;
    for (int32_t j = 0; j < k_; ++j) totalWeight += aTotal_[j];
    bool bZeroShare = false;
    for (int32_t j = 0; j < k_; ++j) {
      aTotal_[j] = totalWeight > 0.0 ? aTotal_[j] / totalWeight : 0.0;
      if (!(aTotal_[j] > 0.0)) bZeroShare = true;
    }
    double* aEstimate = fit_.aEstimate;
    std::fill(aEstimate, aEstimate + P_ + 1, 0.0);
    auto guard_shares = [&] {
      for (int32_t j = 0; j < k_; ++j) {
        aTotal_[j] = (aTotal_[j] + kZeroShareGuard) / (1.0 + k_ * kZeroShareGuard);
      }
    };
    if (!bGlogit_) {
      if (bZeroShare || !cumulative_start(aTotal_, k_, aEstimate)) {
        guard_shares();
        cumulative_start(aTotal_, k_, aEstimate);
      }
    } else if (k_ > 0 && aTotal_[km1_] > 0.0) {
      if (bZeroShare) guard_shares();
      for (int32_t j = 0; j < km1_; ++j) aEstimate[j] = std::log(aTotal_[j] / aTotal_[km1_]);
    }
  }

  // The minimiser's problem record and work, with the usable rows in memory when the fit rows
  // are: their compressed designs, once for all the passes.
  bool set_up_problem() {
    const int32_t M = M_;
    const int32_t nA = std::max(P_ + 1, M + 1);
    pr_ = scratch_.get<LogisticFitProblem>(1);
    numeric::NewtonWork* pWork = scratch_.get<numeric::NewtonWork>(1);
    if (pr_ == nullptr || pWork == nullptr) return false;
    pr_->pWork = pWork;
    pr_->aHessian = scratch_.get<double>(numeric::zisub(nA, 0));
    pr_->aGradient = scratch_.get<double>(nA);
    pr_->aParm = scratch_.get<double>(3 * (int64_t{M} + 1));
    pr_->aLevelWork = scratch_.get<double>(2 * int64_t{std::max(k_, 1)});
    const int64_t nScratchBytes =
        std::max(newton_work_bytes(M),
                 static_cast<int64_t>(numeric::newton_scratch_bytes(M, 0, false, true)));
    pWork->scratch = scratch_.get<double>((nScratchBytes + 7) / 8);
    if (scratch_.failed()) return false;
    pr_->nColumn = K_;
    pr_->nLevelM1 = km1_;
    pr_->glogit = bGlogit_ ? 1 : 0;
    pr_->nFree = M;
    pr_->nRow = nRow_;
    pr_->tolerance = 1e-6;
    pr_->pRun = &rs_;
    pr_->hFile = hFile_;
    const int64_t nStride = fit_.rowLength / 8;
    pr_->aRows = pRows_ != nullptr && static_cast<int64_t>(pRows_->size()) >= nRow_ * nStride
                     ? pRows_->data()
                     : nullptr;
    if (!bGlogit_) {
      size_cumulative_work();
    } else if (pr_->aRows != nullptr && bRowWork_) {
      PassRows all(pr_, K_, km1_, nRow_, hFile_);
      for (PassRow r{}; all.next(r);) {
        aUsable_.push_back(r.w);
        aUsable_.push_back(r.y);
        append_values(aUsable_, r.z, static_cast<size_t>(K_));
      }
      pr_->aUsable = aUsable_.data();
      pr_->nUsable = static_cast<int64_t>(aUsable_.size()) / (K_ + 2);
    }
    pr_->pCumulative = &cumulative_;
    double* x = pr_->aParm;
    std::copy(fit_.aEstimate, fit_.aEstimate + M, x);
    pWork->hessian = pr_->aHessian;
    pWork->gradient = pr_->aGradient;
    pWork->x = x;
    pWork->savedX = x + M + 1;
    pWork->projGradient = x + 2 * (std::ptrdiff_t{M} + 1);
    return true;
  }

  // Sizes the cumulative logit's workspace; with the fit rows in memory, keeps the usable ones
  // there once for all the passes.
  void size_cumulative_work() {
    CumulativeWork& cw = cumulative_;
    cw.bAllRows = pr_->aRows != nullptr && bRowWork_;
    // With the rows in memory, room for every row, then cut to the rows kept.
    size_work(cw, M_, km1_, cw.bAllRows ? nRow_ : CumulativeWork::kBlock);
    if (cw.bAllRows) {
      // The rows the likelihood passes take, as the first pass found them (as PassRows would):
      // with no column dropped, the design is its own compressed form, and the rows the first
      // pass kept already stand.
      int64_t i = nDropped_ == 0 && cw.nSlope == K_ - 1 ? nKeptRows_ : 0;
      for (const int64_t iRow : std::span(aKept_).subspan(static_cast<size_t>(i))) {
        RowView v{};
        view_row(fit_, pr_->aRows, hFile_, iRow, v);
        const double* z = v.x;
        if (nDropped_ != 0) {
          compress_row(fit_, v.x, K_, fit_.aWork);
          z = fit_.aWork;
        }
        keep_row(cw, {v.w, level_of(v.y), z}, i++);
      }
      size_work(cw, M_, km1_, i);
    }
  }

  // Newton-Raphson from the start values. Returns 1 after ending the run (a level without
  // probability at the final parameters), else 0.
  int minimise() {
    const int32_t M = M_;
    if (M <= 0 || km1_ <= 0) return 0;
    numeric::NewtonWork* pWork = pr_->pWork;
    numeric::NewtonControl control{};
    control.nParm = M;
    control.maxIter = 40;
    control.noExpansion = 1;
    control.criterion = 1e-10;
    control.ridgeLimit = 4096.0;
    control.firstRidge = 0.0625;
    control.ridgeFactor = 16.0;
    double ridge = 0.0;
    const int result = numeric::znewrap(pr_, pWork, &control, &ridge, fentry, gentry, centry);
    if (pr_->bUnusable != 0) {
      // The minimiser can stop at a trial point it did not accept; the start of its last
      // iteration was an accepted point.
      std::copy(pWork->savedX, pWork->savedX + M, pr_->aParm);
      gentry(pr_);
    }
    if (pr_->bUnusable != 0) {
      record::log_message(msg::impute::kSet,
                          rs_.methods.useFcs ? msg::impute::kCumulativeLogitModelVariableFcs
                                             : msg::impute::kCumulativeLogitModelVariable,
                          {name_of(rs_, p_)});
      record::exit_run(host::ExitCode::kStatementOrData);
      record::raise_return_code(rs_, host::ReturnCode::kGroupAbandoned);
      return 1;
    }
    if (result != numeric::kNewtonConverged && !bFill_ && bResponseFit_) warn_no_fit();
    return 0;
  }

  // Without LIKELIHOOD=AUGMENT the warning names it: the augmented data keep the estimates
  // finite where covariates separate the levels, the usual reason a fit does not converge.
  void warn_no_fit() {
    if (first_warning(fit_.warnNoFit, p_)) {
      const bool bAugmented = !rs_.methods.augmentCode.empty() && rs_.methods.augmentCode[ip_] != 0;
      const bool bFcs = rs_.methods.useFcs != 0;
      int number = bFcs ? msg::impute::kLogisticRegressionVariableFcsDidNotConvergeAugment
                        : msg::impute::kLogisticRegressionVariableDidNotConvergeAugment;
      if (bAugmented) {
        number = bFcs ? msg::impute::kLogisticRegressionVariableFcs
                      : msg::impute::kLogisticRegressionVariableDid;
      }
      record::once_message(kOnceNoFit, p_);
      record::log_message(msg::impute::kSet, number, {name_of(rs_, p_)});
    }
    record::raise_return_code(rs_, host::ReturnCode::kWarning);
  }

  // The covariance of the estimates: the inverse of the Hessian at the returned parameters.
  void store_covariance() {
    const int32_t M = M_;
    double* H = pr_->aHessian;
    std::memset(aFlag_, '0', static_cast<size_t>(M) + 1);
    bool bUnswept = false;
    for (int32_t i = 0; i < M; ++i) {
      host::zsweep(H, i, M + 1, aFlag_, aSweepWork_, kSweepTolerance);
      if (aFlag_[i] != '1') bUnswept = true;
    }
    if (bUnswept && !bFill_) warn_no_fit();
    double* aCov = fit_.aCovariance;
    if (nDropped_ == 0) {
      std::copy(H, H + numeric::zisub(M + 1, 0), aCov);
    } else {
      for (int32_t i = 0; i < M; ++i) {
        for (int32_t j = 0; j <= i; ++j)
          aCov[numeric::zisub(aFull_[i], aFull_[j])] = H[numeric::zisub(i, j)];
      }
    }
  }

  record::RunState& rs_;
  record::RunFit& fit_;
  PoolScratch scratch_;
  const int32_t K_, p_;
  const size_t ip_;
  const int32_t k_, km1_;
  const bool bGlogit_;
  const int32_t P_;
  // The fit is of the imputed CLASS variable's levels (its model's covariance is kept and a
  // failed fit is noted), not of a propensity of missingness.
  const bool bResponseFit_, bFill_;
  const host::Handle hFile_;
  // The bytes a row in memory takes in the passes' work: its index in the list of usable rows,
  // and its compressed row (generalized logit) or its weight, level, slopes and derivatives in
  // the cumulative logit's workspace (size_rows, slopes padded to 8 lanes at most).
  int64_t row_work_bytes() const {
    const int64_t nRow = bGlogit_ ? 8 * (int64_t{K_} + 2) : 8 + 4 + 8 * ((K_ + 7) / 8 * 8) + 40;
    return 8 + nRow;
  }

  FitRowVector* pRows_;
  // The bytes of the rows loaded and of the passes' work on rows in memory, from the step's
  // memory account for the fit's time.
  host::MemoryReservation memory_;
  bool bRowWork_ = false;
  FitRowVector aLoaded_, aUsable_;
  // The usable rows (a positive weight, no design value missing, a level of the model) by index.
  FitArray<int64_t>& aKept_ = thread_kept_rows();
  bool bAugment_ = false, bLoad_ = false;
  int64_t nRow_ = 0;
  int32_t nDropped_ = 0, M_ = 0;
  int64_t nKeptRows_ = 0;  // the usable rows the first pass kept in the cumulative workspace
  double *aTotal_ = nullptr, *aSweepWork_ = nullptr, *aSum_ = nullptr, *aSumSq_ = nullptr;
  double *aWeightSum_ = nullptr, *aLow_ = nullptr, *aHigh_ = nullptr, *aXwx_ = nullptr;
  char* aFlag_ = nullptr;
  int32_t* aFull_ = nullptr;
  LogisticFitProblem* pr_ = nullptr;
  CumulativeWork& cumulative_ = thread_cumulative_work();
};

}  // namespace

int vuplreg(record::RunState& rs, int32_t K, int32_t p, int64_t n, host::Handle hFile) {
  return LogisticFit(rs, K, p, hFile, nullptr).run(n);
}

int vuplreg(record::RunState& rs, int32_t K, int32_t p, int64_t n, FitRowVector& aRows) {
  return LogisticFit(rs, K, p, host::Handle{}, &aRows).run(n);
}

}  // namespace sequential
