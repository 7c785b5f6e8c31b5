#pragma once
// Orthogonalisation of the columns of a tall matrix (modified Gram-Schmidt QR) and quadratic
// forms with a packed symmetric matrix. Called by the levelization (design columns), the EM
// log-likelihood and the sequential-imputation models.

#include <cstdint>

namespace numeric {

// QR decomposition of the row-major m x n matrix X by modified Gram-Schmidt, in two passes over
// the columns. Q (m x n) receives orthonormal columns, a dependent column (relative norm after
// orthogonalisation at most about 1000 x 2^-53, or first-pass norm at most 1.49e-154) becoming 0.
// R is held as the packed lower triangle of its transpose: packed element (j, i), i <= j, is the
// coefficient of q_i in column j of X; R is zeroed first. X is only read before Q is written, so
// Q may be X. Returns the number of dependent columns.
int32_t zgsorth(int32_t m, int32_t n, const double* x, double* q, double* r);

// Quadratic forms with the packed symmetric n x n A. With k = 1, out_0 receives x'Ax for the n
// values of x. With k > 1, X holds k row vectors of n values (row-major k x n) and out receives
// the packed k x k matrix X A X' (element (i, l) = x_l' A x_i); work holds n doubles. With add != 0
// each result is added to what out holds. k < 1 does nothing; n < 1 gives results 0.
void zqform(const double* a, int32_t n, const double* x, int32_t k, double* out, double* work,
            int32_t add);

}  // namespace numeric
