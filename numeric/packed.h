#pragma once
// Packed symmetric storage and the small vector kernels every matrix routine is built from.
// A symmetric matrix or lower-triangular factor of order n is its lower triangle row by row in
// n(n+1)/2 doubles: element (i, j), j <= i, at i(i+1)/2 + j (0-based). The kernels keep no state,
// allocate nothing, write only into the arrays named by their caller and never report errors.
// Counts of zero or less are empty operations unless a declaration says otherwise.

#include <cstdint>

#include "host/packed.h"

// VU_WIDE_LANES is 1 where a kernel may also be compiled for AVX-512 (target "avx512f") and
// chosen at run time by wide_lanes(): x86-64 builds without ThreadSanitizer, which cannot run
// code chosen before it is set up (see numeric/lane_versions.h).
#if defined(__SANITIZE_THREAD__)
#define VU_WIDE_LANES 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VU_WIDE_LANES 0
#endif
#endif
#ifndef VU_WIDE_LANES
#if defined(__x86_64__)
#define VU_WIDE_LANES 1
#else
#define VU_WIDE_LANES 0
#endif
#endif

namespace numeric {

// True when the processor runs the AVX-512 versions of the kernels (never without VU_WIDE_LANES).
bool wide_lanes();

// Position of element (i, j) of packed storage, either order (host/packed.h).
using host::zisub;

// Dot products. "Row walk": from the address of A(k,0), A(k,0..k) are consecutive, and past the
// diagonal A(j,k) lies j places after A(j-1,k). "Column walk": from the address of L(k,k), L(j,k)
// lies j places after L(j-1,k). Each returns 0 for an empty operation.

// Sum over j < n of A(k,j) x_j; `a` is the address of A(k,0).
double zvdots1(const double* a, int64_t k, const double* x, int64_t n);
// As zvdots1 with x at element stride `incx`.
double zvdotsj(const double* a, int64_t k, const double* x, int64_t incx, int64_t n);
// Sum over j < n of A(i,j) B(k,j), both by the row walk; A and B may be the same matrix.
double zvdotss(const double* a, int64_t i, const double* b, int64_t k, int64_t n);
// Sum over j = k..n-1 of L(j,k) y_j by the column walk from `l` = address of L(k,k); y is indexed
// from its start. Requires k < n (else 0).
double zvdott1(const double* l, int64_t k, const double* y, int64_t n);
// Sum over t < n of x_(t incx) y_t.
double zvdotj1(const double* x, int64_t incx, const double* y, int64_t n);

// z_t = y_t + a x_t for t < n; with a = 0, y is copied into z without touching x.
void zvz111(double* z, const double* y, const double* x, int64_t n, double a);
// x_(t incx) += a y_t for t < n; nothing when a = 0.
void zvxayj1(double* x, int64_t incx, const double* y, int64_t n, double a);
// x_t += a y_(t incy) for t < n; nothing when a = 0.
void zvxay1j(double* x, const double* y, int64_t incy, int64_t n, double a);
// y_t = a x_t for t < n; y may be x (scaling in place).
void zvscl11(double* y, const double* x, int64_t n, double a);
// Sum of x_0..x_(n-1).
double zvsum(const double* x, int64_t n);
// Largest absolute value among x_0..x_(n-1).
double zvamx(const double* x, int64_t n);
// Largest absolute value among the n elements at stride `incx`; always reads x_0 (n <= 1 gives
// |x_0|).
double zvamxj(const double* x, int64_t incx, int64_t n);
// Euclidean norm of the n elements at stride `incx`, scaled by the largest absolute value so
// that it neither overflows nor underflows; terms negligible against that scale add nothing.
double zvenorm(int64_t n, int64_t incx, const double* x);

// Copies the lower triangle of the diagonal block rows/columns first-1 .. last-1 (1-based,
// inclusive) of a row-major square matrix with row stride `stride` into packed storage. Runs
// forward element by element, so `packed` may be the start of `square` itself.
void zmmovrs(const double* square, double* packed, int64_t first, int64_t last, int64_t stride);
// Expands a packed symmetric matrix into a full n x n row-major matrix (distinct arrays).
void zmmovsr(const double* packed, double* square, int64_t n);

// Adds w x x' to the packed n x n matrix S (a crossproducts accumulator), rows with x_i = 0
// skipped. Returns 0 and leaves S unchanged when an x_t, or w, is missing (a NaN) or w = 0; else
// 1 (also for n = 0).
int32_t zscp(const double* x, int32_t n, double* s, double w);
// The same as zscp called for each of nRows rows in order (row r: x = aRows + r n, w =
// aWeight[r]), with the same result bit for bit when no element of S starts as -0: every
// element adds the rows' terms in row order. Tiles of 4 x 4 elements (4 x 8 on a processor with
// AVX-512) are kept in registers across the rows (register blocking). Above kScpRowsWidth
// columns, or when a row holds an infinite value, it calls zscp row by row.
inline constexpr int32_t kScpRowsWidth = 1024;
void zscp_rows(const double* aRows, const double* aWeight, int64_t nRows, int32_t n, double* s);
// zscp_rows's tile pass over rows already laid out as it lays them out: row r of aX holds x_r
// (n values, then zeros up to nPad, a multiple of 4 at least n) and row r of aA holds x_r w_r,
// each row starting at r nPad. The same bits as zscp row by row when every x_rt and w_r is
// finite (a zero weight then adds only zero terms) and no element of S starts as -0; the caller
// checks the rows (rows with anything else go to zscp_rows). For n up to kScpRowsWidth.
void zscp_laid_out_rows(const double* aA, const double* aX, int64_t nRows, int32_t n, int32_t nPad,
                        double* s);
// Adds w_r (t_ri x_rj) to element (offset + i, offset + j), j <= i < n, of the packed matrix S
// for the rows r = 0 .. nRows - 1 in order: row r of aT and of aX starts at r nPad (nPad a
// multiple of 4, at least n; the padding is read, never stored) and w_r is aW[r]. Every element
// adds its terms in row order, each rounded as written, so the result is bit for bit that of the
// loop over rows; tiles of 4 x 4 elements (4 x 8 on a processor with AVX-512) stay in registers
// across the rows.
void zscp_scaled_rows(const double* aT, const double* aX, const double* aW, int64_t nRows,
                      int32_t n, int32_t nPad, int32_t offset, double* s);
// The same with tiles of 4 x 4 elements on every processor (the path of those without AVX-512).
void zscp_scaled_rows_narrow(const double* aT, const double* aX, const double* aW, int64_t nRows,
                             int32_t n, int32_t nPad, int32_t offset, double* s);

// B-spline basis of degree d at x by the de Boor-Cox recursion: fills b_0..b_d with the values of
// the d+1 basis functions living on the knot interval [t_(i-1), t_i), i the caller's interval
// index *piKnot, which the search only advances (while i < nKnot - max(d, 1) and x >= t_i) and
// stores back. Returns 0 inside the knot range, 1 when x lay above it (evaluated at the end knot),
// -1 when x lay below t_(d-1) (evaluated there). dr and dl hold at least d doubles each. An index
// outside d .. nKnot - max(d, 1) is first brought into that range, so the recursion never reads
// outside the knots; with too few knots for any interval (nKnot < d + max(d, 1)) b_0..b_d are 0
// and the result is 0. A negative degree writes nothing (not even the index) and returns 0.
int32_t zmaopb(int32_t d, int32_t nKnot, int32_t* piKnot, const double* t, double* b, double* dr,
               double x, double* dl);

}  // namespace numeric
