#pragma once
// The shared inverse of a step's covariance: Theta = Sigma^-1 formed once, then for each pattern
// group the factor of its missing block Theta_mm, through which the group's conditional of the
// missing given the observed (conditional.h: E step and imputation step) and its term of the
// observed-data log likelihood (em.cpp, vuplglk) are read instead of factoring or sweeping the
// group's own block; and the one cost model that decides, group by group, whether that pays.
//
// Theta comes through Sigma's Cholesky factor L (Theta = L'^-1 L^-1, log det Sigma = 2 sum log
// L_jj). The route opens only where it cannot differ from a group's own factorisation or sweeps
// by more than rounding: every pivot of L is positive and every variable keeps more than
// kSharedRouteMinShare of its variance given all the others (1 / (Theta_kk Sigma_kk), a lower
// bound of the share left given any subset of them), so that no observed pivot of any group is
// left out. A group's factor is that of Theta_mm in reverse order, J Theta_mm J = K K' (J
// reverses the order): with U = J K J upper triangular, Theta_mm = U U', so C = Theta_mm^-1 has
// the lower Cholesky factor Lc = U'^-1, which the draws solve with directly; a pivot of K not
// above kSharedRouteMinShare of its diagonal sends the group to its own route. Loops are compiled
// for each size of missing set up to kFixedMissingMax.
//
// The cost model (`route_cost`, `takes_shared`) counts multiply-adds of each route for the
// group: the shared route factors Theta_mm (and for the conditional inverts and squares it) and
// applies Theta_mo and the factor to each record; the own route gathers and factors the group's
// block (conditional), or sweeps its pivots over the packed covariance (likelihood: a group whose
// sweeps cost less than kSharedLikelihoodLeast keeps them whatever, so that small data keep the
// sweeps' bits).

#include <cstdint>
#include <vector>

#include "normal/model.h"

namespace normal {

// A variable whose variance given all the others falls below this share of its variance closes
// the shared route for the whole step (about 100 times the sweep tolerance's share).
inline constexpr double kSharedRouteMinShare = 1e-8;
// A residual pivot of the shared route at most this multiple of the caller's tolerance sends the
// pattern to its own factorisation.
inline constexpr double kSharedRouteMargin = 100.0;
// Missing sets up to this size get code compiled for their size (the loops unrolled, no
// mispredicted loop ends between one pattern and the next); larger ones the general loops.
inline constexpr int32_t kFixedMissingMax = 8;
// A group's likelihood sweeps worth less than this many multiply-adds stay on the sweeps whatever
// the shared route would cost: there the saving is nothing worth having.
inline constexpr double kSharedLikelihoodLeast = 65536.0;

// What a pattern group asks of the shared route.
enum class SharedUse : int32_t {
  kConditional,  // condition(): the residual covariance (or its factor) and the coefficients
  kDraws,        // condition_draw(): the factor of Theta_mm, two triangular solves a record
  kLikelihood,   // vuplglk: log det Sigma_oo and d' Sigma_oo^-1 d a record
};

// The shape of a pattern group for the cost model.
struct GroupShape {
  int32_t nVar = 0;       // p
  int32_t nObserved = 0;  // o
  int64_t nRecords = 0;
  // Conditional and draws: the missing positions conditioned (nRows <= p - o), and whether the
  // own route factors them (kConditional with a factor, and always for draws).
  int32_t nRows = 0;
  bool bFactor = false;
  // Likelihood: the pivots the group's own sweeps would sweep, over a packed covariance of
  // nPacked elements.
  int32_t nSwept = 0;
  int64_t nPacked = 0;
};

// Multiply-adds of a group on the shared route and on its own, and the least cost of its own
// route for the shared one to be considered.
struct RouteCost {
  double shared = 0;
  double own = 0;
  double least = 0;
};

// The cost model of both routes for group g and use `use`.
RouteCost route_cost(SharedUse use, const GroupShape& g);

// Whether a group takes the shared route: never for ConditionRoute::kOwn or while the route is
// closed (bOpen false), always for kShared, and for kAuto where its own route costs at least
// cost.least and more than the shared one.
bool takes_shared(ConditionRoute route, bool bOpen, const RouteCost& cost);

// Theta = Sigma^-1 of one covariance and the factor of one group's Theta_mm at a time (see above).
class SharedInverse {
 public:
  explicit SharedInverse(int32_t nVar);

  // Forms Theta from aCov (packed, variable order, standardised) and opens the route when it is
  // safe (see above).
  void set_covariance(const double* aCov);
  bool open() const { return bOpen_; }
  // log det Sigma (the covariance given, standardised); Theta, square row-major, variable order.
  // Both only while open.
  double log_det() const { return logDet_; }
  const double* theta() const { return aTheta_.data(); }

  // Prepares a group: the factor K of the reversed Theta_mm of the missing variables aMis (m of
  // them) and Theta_mo transposed for the observed variables aObs (o). False when a pivot of K is
  // not above kSharedRouteMinShare of its diagonal (the group then takes its own route).
  // Precondition: open().
  bool factor(const int32_t* aObs, int32_t o, const int32_t* aMis, int32_t m);
  // Of the group prepared: K (square row-major, order m, lower triangle), the reciprocals of its
  // pivots, Theta_mo transposed (row-major o x m) and the order m.
  const double* factor_rows() const { return aFactor_.data(); }
  const double* reciprocals() const { return aRecip_.data(); }
  const double* theta_mo() const { return aTt_.data(); }
  int32_t missing() const { return m_; }
  // K^-1 (square row-major, order m, lower triangle) into aInv, column by column by forward
  // substitution.
  void invert_factor(double* aInv) const;
  // log det Theta_mm = 2 sum log K_jj.
  double log_det_missing() const;
  // d' Sigma_oo^-1 d for the deviations aDev of the observed variables aObs (o of them) of the
  // group prepared: d' Theta_oo d - |K^-1 J u|^2 with u = Theta_mo d. aWork: p + m doubles.
  double quadratic(const double* aDev, const int32_t* aObs, int32_t o, double* aWork) const;

 private:
  int32_t p_;
  bool bOpen_ = false;
  double logDet_ = 0.0;
  int32_t m_ = 0;
  std::vector<double> aTheta_;  // Sigma^-1, square row-major (route open)
  // Sigma's factor and its inverse while Theta is formed; then K, the group's factor.
  std::vector<double> aFactor_, aInverse_;
  std::vector<double> aRecip_;  // the reciprocals of the pivots of the factor last formed
  std::vector<int32_t> aMis_;   // the missing variables of the group prepared
  std::vector<double> aTt_;     // Theta_mo transposed: o x m
};

}  // namespace normal
