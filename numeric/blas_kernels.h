#pragma once
// The kernels that carry the large vector and matrix arithmetic. Each hands its operands to the
// BLAS (reference interface) above its size threshold and computes the same quantity with its
// own loops below it; callers cannot tell the paths apart except in the last bits of a sum. All
// matrices are row-major, all vectors contiguous. None reports an error in its operands. The
// BLAS itself is loaded by the first call that reaches it; when it cannot be loaded that call
// throws std::runtime_error with the loader's reason, or std::bad_alloc when the system refused
// the memory to map it (the host notes the bytes; a later call tries again).
//
// `hzmmult`, `hzvaxpy`, `hzinner`, `hzvxay11`, `hzsyrk` (the cross-products of a block of rows)
// call OpenBLAS through its reference interface (`dgemm_`, `daxpy_`, `ddot_`, `dsyrk_`, found in
// the .cpp only) above the thresholds 10 (every dimension), 250 (in place only), 500, 1000 and 8
// (the order), and run portable loops below. The BLAS is loaded by dlopen under the name the build
// found (`VU_BLAS_LIBRARY`), so that the runs that never reach a threshold do not pay for loading
// it; the exception of a failed load ends the step. Before each BLAS call the kernels keep
// OpenBLAS on one thread (through its thread control, when the library has it), because its
// threaded products and dot products round differently for different thread counts. Under an
// address-space or data limit (ulimit -v, ulimit -d) the products that reach the BLAS (hzmmult,
// hzsyrk) go in no more at once than the work buffers made for them, a buffer more made only
// with room for it; with no room for the first they throw std::bad_alloc.

#include <cstdint>

namespace numeric {

// Size thresholds at which the BLAS takes over.
inline constexpr int32_t kMmultBlasMin = 10;     // every dimension of hzmmult
inline constexpr int32_t kVaxpyBlasMin = 250;    // hzvaxpy, when z is y
inline constexpr int32_t kInnerBlasMin = 500;    // hzinner
inline constexpr int64_t kVxay11BlasMin = 1000;  // hzvxay11
inline constexpr int32_t kSyrkBlasMin = 8;       // the order n of hzsyrk

// C (m x n) = A (m x k) B (k x n); C is overwritten, never accumulated; nothing at all (C left as
// it was) when m, k or n is below 1. C must not overlap A or B.
void hzmmult(double* c, const double* a, const double* b, int32_t m, int32_t k, int32_t n);
// z_t = y_t + a x_t for t < n; z may be y (in place). Nothing when n < 1.
void hzvaxpy(double* z, const double* y, const double* x, int32_t n, double a);
// Sum over t < n of x_t y_t; 0 when n < 1 (neither vector read).
double hzinner(const double* x, const double* y, int32_t n);
// x_t = x_t + a y_t for t < n; y may be x. Nothing when n < 1 or a = 0 (a NaN a is not 0).
void hzvxay11(double* x, const double* y, int64_t n, double a);

// C += A' A over the lower triangle of C (n x n, row-major; the strict upper triangle is not
// touched), A (k x n, row-major): the cross-products of k rows of n values. Nothing when k or n
// is below 1. C must not overlap A.
void hzsyrk(double* c, const double* a, int32_t k, int32_t n);

}  // namespace numeric
