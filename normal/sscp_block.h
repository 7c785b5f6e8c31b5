#pragma once
// The sums of cross-products of records in blocks of rows (SscpBlock), inline for the inner loops
// of the normal-model steps (EM, MCMC).

#include <cmath>
#include <cstdint>
#include <vector>

#include "numeric/blas_kernels.h"

namespace normal {

// Sums w y y' over records by blocks of rows: each record's sqrt(w) y is buffered, and each full
// block of kRows rows goes to the cross-products kernel (numeric::hzsyrk, the BLAS from order 8)
// at once (the same sums as adding w y y' record by record, up to the order of the
// additions). Weights are not negative.
class SscpBlock {
 public:
  static constexpr int32_t kRows = 256;
  explicit SscpBlock(int32_t n)
      : n_(n), aRows_(static_cast<size_t>(kRows) * n), aSquare_(static_cast<size_t>(n) * n, 0.0) {}

  void add(const double* y, double w) {
    double* aRow = row();
    for (int32_t i = 0; i < n_; ++i) aRow[i] = y[i];
    commit(w);
  }
  // The next row, for a caller that makes y there rather than copying it in (then commit(w)).
  double* row() { return aRows_.data() + static_cast<size_t>(nRows_) * n_; }
  // Adds the row made at row() with weight w, as add(row(), w) would.
  void commit(double w) {
    double* aRow = row();
    if (w != 1.0) {
      const double s = std::sqrt(w);
      for (int32_t i = 0; i < n_; ++i) aRow[i] = s * aRow[i];
    }
    if (++nRows_ == kRows) flush();
  }

  // Adds the sums so far to the packed accumulator aSscp (order n) and starts again from 0.
  void add_to(double* aSscp) {
    flush();
    double* aOut = aSscp;
    for (int32_t i = 0; i < n_; ++i) {
      double* aRow = aSquare_.data() + static_cast<size_t>(i) * n_;
      for (int32_t j = 0; j <= i; ++j) {
        aOut[j] += aRow[j];
        aRow[j] = 0.0;
      }
      aOut += i + 1;
    }
  }

 private:
  void flush() {
    numeric::hzsyrk(aSquare_.data(), aRows_.data(), nRows_, n_);
    nRows_ = 0;
  }
  int32_t n_;
  int32_t nRows_ = 0;
  std::vector<double> aRows_;    // the buffered rows, kRows x n row-major
  std::vector<double> aSquare_;  // the sums, lower triangle of n x n row-major
};

}  // namespace normal
