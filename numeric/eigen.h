#pragma once
// Eigenvalues of a real symmetric matrix in packed storage, in three stages after the published
// EISPACK schemes: Householder reduction to tridiagonal form (TRED3), Sturm-sequence bisection for
// an index range (TRIDIB), and the implicit QL method for all eigenvalues (IMTQLV) when bisection
// delivers fewer than asked for. The machine precision of those schemes is fixed at 2^-53.
//
// The work array holds 6n doubles shared by the stages:
//   [0, n)    d: diagonal of the tridiagonal matrix (also the row scratch of ztred3)
//   [n, 2n)   e: subdiagonal, e_i coupling rows i-1 and i, e_0 = 0 (also p and q of ztred3)
//   [2n, 3n)  e2: squares of e; a 0 marks a split into independent submatrices
//   [3n, 4n)  room for n 32-bit submatrix tags (scratch)
//   [4n, 5n)  bisection: lower bounds per eigenvalue index; QL: copy of the subdiagonal
//   [5n, 6n)  bisection: upper bounds per eigenvalue index, then the eigenvalues found

#include <cstdint>

namespace numeric {

// Status of zeigval: bad arguments; the QL stage failed to converge.
inline constexpr int32_t kEigenBadArguments = 99;
inline constexpr int32_t kEigenNoConvergence = -30;

// Eigenvalues of the packed symmetric n x n matrix A, which is overwritten (pass a copy). With
// count > 0, eig_0..eig_(count-1) receive the count largest in descending order; with count < 0
// the |count| smallest in ascending order; elements beyond the eigenvalues delivered hold the
// missing value. Returns 0 (also for count = 0, which writes nothing), kEigenBadArguments (n < 1,
// |count| > n, or a null array; nothing written) or kEigenNoConvergence (eig must not be used).
// A NaN or infinite element is not tested for: the call still ends, with kEigenNoConvergence or
// with the NaN among the values delivered.
int32_t zeigval(int32_t n, double* a, double* eig, int32_t count, double* work);

// Householder reduction (TRED3): fills d, e and e2 of the work array from the packed A, leaving
// the Householder vectors in A.
void ztred3(int32_t n, double* a, double* work);

// Sturm-sequence bisection (TRIDIB) over d, e and e2 of the work array for the count largest
// (count > 0) or |count| smallest (count < 0) eigenvalues. Writes them into eig in descending
// (count > 0) or ascending order with their submatrix tags; `bounds` is the work array's element
// 4n (2n doubles). eps1 is an absolute tolerance, 0 or less for the default. An index boundary that
// cannot be separated widens the range instead of failing. Returns the number of eigenvalues
// delivered of the index range it settled on (fewer than |count| only when the range shrank).
int32_t zbisect(int32_t n, int32_t count, double* work, double* eig, int32_t* tags, double* bounds,
                double eps1);

// Implicit QL (IMTQLV) over d, e and e2 of the work array: all n eigenvalues into eig in
// descending order with their submatrix tags; rv1 (n doubles) is the work array's element 4n.
// Returns 0, or -(l+1) when the eigenvalue of 0-based index l does not converge in 50 sweeps.
int32_t zimtqlv(int32_t n, double* work, double* eig, int32_t* tags, double* rv1);

}  // namespace numeric
