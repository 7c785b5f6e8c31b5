#pragma once
// The sweeps of the observed variables of successive pattern groups over one covariance, sharing
// the pivots of their common leading observed variables. Level d holds the whole covariance with
// the first d observed variables of the last group swept, in variable order. An element of a
// swept matrix depends only on its own row and column and the pivots', so what a group reads from
// its levels is, bit for bit, what sweeping its own permuted matrix pivot by pivot gives; groups
// in ascending pattern keys share most of their leading observed variables, and only the pivots
// after the shared ones are swept again. Used for the observed-data log likelihood of EM and for
// the conditional means of the EM statement's OUT=.

#include <cstdint>
#include <span>
#include <vector>

namespace normal {

class PrefixSweeps {
 public:
  // aScale: each variable's scale for the log determinant (empty: 1).
  PrefixSweeps(int32_t nVar, std::span<const double> aScale);

  // Starts from the covariance aCov (packed, variable order, nVar).
  void set_covariance(const double* aCov);

  // Sweeps the observed variables aVar[0..o-1] (ascending) in order, each unless its diagonal
  // has fallen to kSweepTolerance of its start. Returns the sum, in pivot order, of
  // log(diagonal before the sweep) + 2 log(scale of its variable) over the swept pivots.
  double sweep(const int32_t* aVar, int32_t o);

  // After sweep(aVar, o): the swept block of the observed variables (packed, order o), the rows
  // of the pivots left unswept zeroed.
  void observed_block(const int32_t* aVar, int32_t o, double* aBlock) const;

  // After sweep(aVar, o): the regression coefficients of the nMissing variables aVar[o..] on the
  // observed ones, as sweeping the group's matrix (observed variables first, then the missing
  // ones) on its observed pivots leaves them: row t of aCoef (nMissing x o) for aVar[o + t], 0 for
  // a pivot left unswept.
  void coefficients(const int32_t* aVar, int32_t o, int32_t nMissing, double* aCoef);

 private:
  double* level(int32_t d) { return aLevel_.data() + static_cast<size_t>(d) * nPacked_; }
  const double* level(int32_t d) const {
    return aLevel_.data() + static_cast<size_t>(d) * nPacked_;
  }
  char* flags(int32_t d) { return aFlags_.data() + static_cast<size_t>(d) * p_; }
  const char* flags(int32_t d) const { return aFlags_.data() + static_cast<size_t>(d) * p_; }

  int32_t p_;
  int64_t nPacked_;
  std::span<const double> aScale_;
  std::vector<double> aLevel_;   // levels 0..p, packed order p each
  std::vector<char> aFlags_;     // the sweep flags of each level
  std::vector<double> aLogDet_;  // the log determinant of each level's swept pivots
  std::vector<int32_t> aVar_;    // the variable swept into level d + 1
  std::vector<double> aTol_;     // each variable's tolerance
  std::vector<double> aWork_;    // the sweep's work; a pivot's column for the coefficients
  int32_t nLevels_ = 0;          // levels 1..nLevels_ hold the last group's sweeps
};

}  // namespace normal
