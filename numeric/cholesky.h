#pragma once
// Cholesky factors (A = L L') in packed storage, one row per call, and the two triangular solves.
// A pivot that does not exceed the caller's tolerance becomes 0, and every element that would
// divide by a zero pivot becomes 0 too: a semi-definite matrix gets a factor with zero columns
// where its dependent variables are. Nothing here reports an error; the caller inspects the
// residual that zchol returns.

#include <cstdint>

namespace numeric {

// Computes row k of the factor in place: rows 0..k-1 of `l` hold the factor, row k holds row k of
// A on entry and of L on return; later rows are neither read nor written. Returns the residual
// d = A(k,k) - sum over j < k of L(k,j)^2; L(k,k) = sqrt(d) when d > tol (a NaN d also takes this
// branch), else 0. Does nothing and returns 0 for k < 0.
double zchol(int32_t k, double* l, double tol);
// Solves L y = b by forward substitution, y over b; b_i = 0 where L(i,i) = 0. Nothing for n < 1.
void zchol2(int32_t n, const double* l, double* b);
// Solves L' x = b by back substitution, x over b; b_i = 0 where L(i,i) = 0. Nothing for n < 1.
void zbaksub(int32_t n, const double* l, double* b);

}  // namespace numeric
