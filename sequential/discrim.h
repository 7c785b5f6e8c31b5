#pragma once
// The arithmetic of the discriminant function model (DISCRIM): group means and the pooled
// within-group covariance of the fit observations, the Bayesian draws of one imputation (group
// priors, covariance, group means) and the posterior group probabilities of an observation.
// `vupdisc` (discrim.cpp) streams the records through these; the tests call them directly.
// Matrices are packed symmetric (numeric/packed.h), e covariates, k groups, group g's means at
// g e. Random variates come from the run's stream in the documented order.
//
// `vupdisc` fits over the records whose response is known and whose covariates are all present
// (MONOTONE at imputation 1, FCS at every call), makes the draws of one call and imputes from the
// posterior group probabilities (`GroupMoments`, `draw_priors`, `draw_covariance` by the Bartlett
// factor, `draw_means`, `invert`, `posterior`, `pick_group`, in discrim_math.cpp). A level no fit
// observation has gets probability 0 (its mean is undefined). Reference values of the tests:
// testdata/discrim_lda.R (MASS::lda) and testdata/discrim_draws.py (an independent reimplementation
// of the stream and the draws).

#include <cstdint>
#include <span>
#include <vector>

#include "numeric/random.h"

namespace sequential::discrim {

// Prior codes ("PRIOR=") and covariance codes ("PCOV=") of the method specification.
inline constexpr int32_t kPriorEqual = 11;
inline constexpr int32_t kPriorProportional = 12;
inline constexpr int32_t kPriorJeffreys = 13;
inline constexpr int32_t kPriorRidge = 14;
inline constexpr int32_t kCovFixed = 11;
inline constexpr int32_t kCovPosterior = 12;

// Weighted group moments in two passes over the fit observations: means first, then the
// within-group cross products about them.
class GroupMoments {
 public:
  GroupMoments(int32_t k, int32_t e);
  // First pass: adds w x to group g's sums and w to its weight (g outside 0..k-1 is ignored).
  void add_to_means(int32_t g, const double* x, double w);
  // Divides the sums by the weights. A group without weight keeps means of 0.
  void finish_means();
  // Second pass: adds w (x - mean_g)(x - mean_g)'.
  void add_to_cross(int32_t g, const double* x, double w);
  // N - k: the degrees of freedom of the pooled covariance.
  double df() const;
  // The pooled covariance S = cross products / (N - k); call only when df() > 0.
  std::vector<double> pooled_covariance() const;

  std::span<const double> weights() const { return aWeight_; }
  std::span<const double> means() const { return aMean_; }
  std::span<const double> cross() const { return aCross_; }

 private:
  int32_t k_, e_;
  std::vector<double> aWeight_, aMean_, aCross_, aCentred_;
};

// Step 7: the prior probabilities q (k values) by the prior code; JEFFREYS and RIDGE draw one
// gamma variate per group in order (a Dirichlet draw). A group without weight gets probability
// 0 under PROPORTIONAL and RIDGE and draws no variate under RIDGE.
void draw_priors(int32_t code, double value, std::span<const double> aWeight,
                 numeric::RandomStream* pStream, std::span<double> q);

// Step 8: an inverse-Wishart draw with nu degrees of freedom and scale nu S, by the Bartlett
// factor: S is replaced by Sigma*. `work` holds e e doubles. Rows of the Bartlett factor at or
// beyond nu stay 0; pivots of B B' the sweep cannot take become zero rows and columns.
void draw_covariance(std::span<double> S, int32_t e, double nu, numeric::RandomStream* pStream,
                     std::span<double> work);

// Step 9: mu*_g = mean_g + L* z / sqrt(w_g) with L* the Cholesky factor of Sigma* (tolerance
// 1e-8) and z e standard normal variates per group, groups in order. A group without weight
// draws its variates and keeps its (zero) means.
void draw_means(std::span<const double> sigma, std::span<const double> aMean,
                std::span<const double> aWeight, int32_t e, numeric::RandomStream* pStream,
                std::span<double> aMeanDrawn);

// Step 10: the inverse of Sigma* by sweeping every pivot (tolerance 1e-8) of a copy; an unswept
// pivot's row and column become 0, so a singular direction adds nothing to the distances.
// `flags` holds e characters, `work` e doubles.
void invert(std::span<const double> sigma, int32_t e, std::span<double> inverse,
            std::span<char> flags, std::span<double> work);

// Step 12: the posterior probabilities of observation x: p_g proportional to
// q_g exp(-Q_g / 2), Q_g = (x - mu_g)' Sigma^-1 (x - mu_g), computed against the smallest Q_g.
// Groups without weight get 0. Returns false (and p = q) when the sum before scaling is at most
// 1.110223024625157e-12. `diff` holds e doubles.
bool posterior(const double* x, std::span<const double> aMeanDrawn, std::span<const double> inverse,
               std::span<const double> q, std::span<const double> aWeight, int32_t e,
               std::span<double> p, std::span<double> diff);

// Step 13: the first group whose running sum of p reaches u, else the last.
int32_t pick_group(std::span<const double> p, double u);

}  // namespace sequential::discrim
