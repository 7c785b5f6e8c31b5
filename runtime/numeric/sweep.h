#pragma once
// The host's sweep operator on a packed symmetric matrix (the service zsweep of vector 11), used
// by EM, the MCMC steps, the output writers and the regression fits of the module.
//
// Sign convention: after the pivots of a leading block are swept, the block holds the inverse of
// the block as it was (positive sign), each element (k, j) with k swept and j not holds the
// regression coefficient of j on k, and the unswept block holds the residual covariance given
// the swept pivots. Sweeping a swept pivot again undoes its sweep (a reverse sweep), so sweeps
// commute and any set of pivots can be swept in and out in any order. One call sweeps one pivot:
// forward, unless the pivot's flag is already '1', then a reverse sweep.

#include <cstdint>

namespace rt {

// Results of sweep_pivot.
inline constexpr int kSweepSkipped = 0;   // diagonal at or below the tolerance, or 0: unchanged
inline constexpr int kSweptForward = 1;   // pivot swept, flag now '1'
inline constexpr int kSweptReverse = 2;   // swept pivot undone, flag now '0'
inline constexpr int kSweepBadArgs = -1;  // null matrix or flags, order < 1, pivot out of range

// Sweeps pivot k of the leading order x order block of the packed symmetric matrix `a`. A pivot
// whose flag is '1' is swept back (reverse sweep) whenever its diagonal is not 0; any other
// flag is swept forward unless its current diagonal is at most `tolerance` (or is 0). The flag
// becomes '1' after a forward and '0' after a reverse sweep; flags hold one character per pivot
// (not NUL-terminated). `work` holds `order` doubles (may be null: then a buffer of our own).
// Elements outside the leading block are neither read nor written.
int sweep_pivot(double* a, int k, int order, char* flags, double* work, double tolerance);

}  // namespace rt
