#pragma once
// The sweeps of the observed variables of successive pattern groups over one covariance, sharing
// the pivots of their common leading observed variables. Level d holds the whole covariance with
// the first d observed variables of the last group swept, in variable order. An element of a
// swept matrix depends only on its own row and column and the pivots', so what a group reads from
// its levels is, bit for bit, what sweeping its own permuted matrix pivot by pivot gives; groups
// in ascending pattern keys share most of their leading observed variables, and only the pivots
// after the shared ones are swept again. Used for the observed-data log likelihood of EM and for
// the conditional means of the EM statement's OUT=.
//
// One level per swept pivot, 8 MiB of levels at most; beyond them the deepest level is swept in
// place. `PrefixSweeps` gives the log determinants and swept blocks of `vuplglk` and the regression
// coefficients of the EM statement's OUT=.

#include <cstdint>
#include <span>
#include <vector>

namespace normal {

inline constexpr int64_t kPrefixLevelBytes = int64_t{8} << 20;

class PrefixSweeps {
 public:
  // aScale: each variable's scale for the log determinant (empty: 1). The levels kept take at
  // most about nLevelBytes (at least levels 0 and 1): beyond them the deepest level is swept in
  // place, and groups share only the pivots of the levels kept.
  PrefixSweeps(int32_t nVar, std::span<const double> aScale,
               int64_t nLevelBytes = kPrefixLevelBytes);

  // Starts from the covariance aCov (packed, variable order, nVar).
  void set_covariance(const double* aCov);

  // Sweeps the observed variables aVar[0..o-1] (ascending) in order, each unless its diagonal
  // has fallen to kSweepTolerance of its start. Returns the sum, in pivot order, of
  // log(diagonal before the sweep) + 2 log(scale of its variable) over the swept pivots.
  double sweep(const int32_t* aVar, int32_t o);

  // The leading pivots of aVar[0..o-1] that sweep() would take from the levels kept instead of
  // sweeping them again.
  int32_t kept_pivots(const int32_t* aVar, int32_t o) const;

  // After sweep(aVar, o): the swept block of the observed variables (packed, order o), the rows
  // of the pivots left unswept zeroed.
  void observed_block(const int32_t* aVar, int32_t o, double* aBlock) const;

  // After sweep(aVar, o): the regression coefficients of the nMissing variables aVar[o..] on the
  // observed ones, as sweeping the group's matrix (observed variables first, then the missing
  // ones) on its observed pivots leaves them: row t of aCoef (nMissing x o) for aVar[o + t], 0 for
  // a pivot left unswept.
  void coefficients(const int32_t* aVar, int32_t o, int32_t nMissing, double* aCoef);

 private:
  double* level(int32_t i) { return aLevel_.data() + static_cast<size_t>(i) * nPacked_; }
  const double* level(int32_t i) const {
    return aLevel_.data() + static_cast<size_t>(i) * nPacked_;
  }
  char* flags(int32_t i) { return aFlags_.data() + static_cast<size_t>(i) * p_; }
  const char* flags(int32_t i) const { return aFlags_.data() + static_cast<size_t>(i) * p_; }
  double* column(int32_t d) { return aColumn_.data() + static_cast<size_t>(d) * p_; }

  int32_t p_;
  int64_t nPacked_;
  // Levels 0..top_ are kept (all p + 1 of them when they fit a fixed memory, else fewer); level
  // top_ holds every deeper sweep in turn, in place.
  int32_t top_;
  std::span<const double> aScale_;
  std::vector<double> aLevel_;   // the kept levels, packed order p each
  std::vector<char> aFlags_;     // the sweep flags of each kept level
  std::vector<double> aColumn_;  // per depth d: pivot d's column (all p) before its sweep
  std::vector<double> aLogDet_;  // the log determinant of each depth's swept pivots
  std::vector<int32_t> aVar_;    // the variable swept at depth d
  std::vector<double> aTol_;     // each variable's tolerance
  std::vector<double> aWork_;    // the sweep's work; a pivot's column for the coefficients
  int32_t nIntact_ = 0;          // levels 0..nIntact_ hold the last group's sweeps
};

}  // namespace normal
