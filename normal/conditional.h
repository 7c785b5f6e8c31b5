#pragma once
// The conditional normal of a pattern group's missing positions given its observed ones, from the
// covariance permuted into pattern order (observed positions first): a Cholesky factor whose
// first o rows factor the observed block, each pivot kept only while its conditional variance
// exceeds a fraction of its own diagonal (a pivot that falls below is left out of the
// conditioning, as an unswept pivot of the sweep operator would be). Used by the E step and the
// imputation step once per pattern group, so the loops are written out for small orders.

#include <cstdint>

namespace normal {

// Cholesky factorisation by outer products (right-looking) of the leading order x order block
// of the packed matrix `a` (pattern order), in place, for the pivots 0..nPivot-1: pivot k is kept
// when its current diagonal (its variance given the pivots before it) exceeds its tolerance,
// kSweepTolerance x its starting diagonal below o and `tolMissing` from o on; a pivot left out
// gets a zero column. Afterwards rows j >= o hold in their first o places v_j (L_oo v_j = S_(o,j)),
// and the block beyond the pivots holds the residual covariance given them. aWork: 2 x order
// doubles (a gathered column, and the tolerances of the observed pivots).
void factor_pattern(double* a, int32_t order, int32_t nPivot, int32_t o, double tolMissing,
                    double* aWork);

// The regression coefficients of the rows o..o+nCoef-1 on the observed positions,
// b_j = L_oo'^-1 v_j, into aCoef (row-major nCoef x o); zero for a pivot left out.
void pattern_coefficients(const double* aFactor, int32_t o, int32_t nCoef, double* aCoef);

}  // namespace normal
