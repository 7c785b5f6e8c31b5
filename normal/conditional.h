#pragma once
// The conditional normal of a pattern group's missing positions given its observed ones, for the
// E step and the imputation step, once per pattern group. Two routes give the same result:
// - the pattern's own factorisation: the covariance permuted into pattern order (observed
//   positions first) and factored by a Cholesky factor whose first o rows factor the observed
//   block, each pivot kept only while its conditional variance exceeds a fraction of its own
//   diagonal (a pivot that falls below is left out of the conditioning, as an unswept pivot of
//   the sweep operator would be); O(o p^2) per pattern;
// - the shared inverse: the covariance is inverted once per step (Theta = Sigma^-1), and the
//   conditional of the missing set m given the observed set o is read from the m x m block:
//   covariance Theta_mm^-1, coefficients -Theta_mm^-1 Theta_mo; O(m^3 + m^2 o) per pattern.
// The shared route is taken only where it cannot differ from the pattern's own factorisation by
// more than rounding: every variable keeps well above the sweep tolerance of its variance given
// all the others (so no observed pivot of any pattern is left out), and every pivot of the
// residual factor stays well above the caller's tolerance; otherwise the pattern's own
// factorisation runs, with today's pivot rules. It is also skipped where it would cost more.
//
// conditional.cpp (`PatternConditioner`): the shared route reads Theta and the factor of each
// pattern's Theta_mm from `SharedInverse` (shared_inverse.h, which also decides by its cost model
// whether the route pays for a group), inverts that factor to form Theta_mm^-1 and its factor, and
// forms each record's conditional mean by Theta_mo and Theta_mm^-1 in turn, with loops compiled
// for each size of missing set up to 8. The imputation step's draws (`condition_draw`, `draw`)
// keep only the factor U U' = Theta_mm and draw each record as U'^-1 (z - U^-1 Theta_mo d): two
// triangular solves, no inverse. "Well above" means: no variable keeps 1e-8 or less of its
// variance given all the others, and no residual pivot comes within 100 times the factor
// tolerance. The pattern's own factorisation is an outer-product Cholesky factor of the observed
// block; its pivot is left out when its conditional variance falls to 1.1e-10 of its diagonal.
// `NormalModel::conditionRoute` forces one route (tests).

#include <cstdint>
#include <vector>

#include "normal/model.h"
#include "normal/pattern_data.h"
#include "normal/shared_inverse.h"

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

// The conditionals of the pattern groups of one step under one covariance: condition() once per
// group, then add_regression() once per record of it.
class PatternConditioner {
 public:
  explicit PatternConditioner(int32_t nVar, ConditionRoute route = ConditionRoute::kAuto);

  // Takes the covariance (packed, variable order, standardised) for the groups that follow:
  // factors and inverts it once, and opens the shared route when it is safe (see above).
  void set_covariance(const double* aCov);
  bool shared_open() const { return bSharedOpen_; }

  // Prepares the conditional of positions o..o+nRows-1 of group g (o = g.nObserved,
  // o + nRows <= nVar) given positions 0..o-1; positions from o + nRows on are not conditioned on
  // (marginalised). residual() is then the packed residual covariance of order nRows, or with
  // bFactor its Cholesky factor (a pivot at most tolMissing gets a zero column). Returns true
  // when the shared inverse serves the group, false when the pattern's own factorisation does.
  bool condition(const PatternView& g, int32_t nRows, bool bFactor, double tolMissing);
  const double* residual() const { return aResidual_.data(); }

  // Prepares draws of positions o..o+nRows-1 of group g, as condition() with bFactor does, for
  // draw() once per record. The shared route then keeps only the factor of Theta_mm and solves
  // with it for each record, instead of inverting it and forming the residual factor. Returns
  // true when the shared inverse serves the group.
  bool condition_draw(const PatternView& g, int32_t nRows, double tolMissing);

  // One record's draw after condition_draw(): for j < nRows, aOut[j] = aMean[j] + the regression
  // part (as add_regression gives it) + (L z)_j, where L is the residual factor and z = aZ /
  // sqrt(w) (aZ: nRows standard normal deviates). On the pattern's own route the same operations in
  // the same order as add_regression and vupdraw.
  void draw(const double* aDev, const double* aMean, const double* aZ, double w, double* aOut);

  // Adds the regression part of the conditional mean of one record of the group: aOut[j] (for
  // j < nRows, holding the mean of position o + j) gains the coefficients of position o + j on
  // the observed positions times aDev (the record's observed values less their means, o values
  // in position order); a pivot left out contributes nothing.
  void add_regression(const double* aDev, double* aOut);

 private:
  // Group g's shape for the cost model (shared_inverse.h).
  GroupShape shape(const PatternView& g, int32_t nRows, bool bFactor) const;
  bool condition_shared(const PatternView& g, int32_t nRows, bool bFactor, double tolMissing);
  bool factor_shared(const PatternView& g, int32_t nRows, double tolMissing);
  void condition_own(const PatternView& g, int32_t nRows, bool bFactor, double tolMissing);

  int32_t nVar_;
  ConditionRoute route_;
  bool bSharedOpen_ = false;
  // The group last conditioned, and whether for draw() (the shared route then holds only the
  // factor of Theta_mm).
  bool bShared_ = false;
  bool bDraw_ = false;
  int32_t nObserved_ = 0, nRows_ = 0;
  std::vector<double> aCov_;  // the covariance, packed, variable order
  // Shared route: Theta, and the factor of the group's Theta_mm (reversed) with Theta_mo.
  SharedInverse shared_;
  // Own route: the permuted matrix, its work, the coefficients (row-major nRows x o).
  std::vector<double> aD_, aWork_, aCoef_;
  // Shared route: the inverse of the factor of Theta_mm, the factor of Theta_mm^-1 and
  // Theta_mm^-1 itself (square row-major m x m); work of m doubles for the conditional means.
  std::vector<double> aInverse_, aLc_, aCondCov_, aProjected_;
  std::vector<double> aResidual_;
};

}  // namespace normal
