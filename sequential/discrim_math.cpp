// The arithmetic of the discriminant function model: group moments, the draws of one imputation
// and the posterior group probabilities (declared in discrim.h).
#include <algorithm>
#include <cmath>
#include <limits>

#include "host/services.h"
#include "numeric/cholesky.h"
#include "numeric/packed.h"
#include "numeric/products.h"
#include "sequential/discrim.h"

namespace sequential::discrim {

namespace {

constexpr double kCholeskyTolerance = 1e-8;
constexpr double kSweepTolerance = 1e-8;
constexpr double kBartlettRelative = 1.110223024625157e-10;
constexpr double kPosteriorFloor = 1.110223024625157e-12;

// Elements of a packed symmetric e by e matrix, its lower triangle: e = 3 gives 6.
int64_t packed_size(int32_t e) {
  return static_cast<int64_t>(e) * (e + 1) / 2;
}

// Factors a packed matrix in place, row by row.
void cholesky(std::span<double> a, int32_t e) {
  for (int32_t i = 0; i < e; ++i) numeric::zchol(i, a.data(), kCholeskyTolerance);
}

// Sets row and column i of a packed matrix to 0.
void zero_pivot(std::span<double> a, int32_t e, int32_t i) {
  // j runs over every index, so both row i and column i of the symmetric store are cleared.
  for (int32_t j = 0; j < e; ++j) a[static_cast<size_t>(numeric::zisub(i, j))] = 0.0;
}

}  // namespace

GroupMoments::GroupMoments(int32_t k, int32_t e)
    : k_(k),
      e_(e),
      aWeight_(static_cast<size_t>(k), 0.0),
      aMean_(static_cast<size_t>(k) * e, 0.0),
      aCross_(static_cast<size_t>(packed_size(e)), 0.0),
      aCentred_(static_cast<size_t>(e), 0.0) {}

void GroupMoments::add_to_means(int32_t g, const double* x, double w) {
  // A group index outside 0..k-1 adds neither sums nor weight, so the observation leaves the fit.
  if (g < 0 || g >= k_) return;
  double* aSum = aMean_.data() + static_cast<size_t>(g) * e_;
  for (int32_t i = 0; i < e_; ++i) aSum[i] += w * x[i];
  aWeight_[static_cast<size_t>(g)] += w;
}

void GroupMoments::finish_means() {
  for (int32_t g = 0; g < k_; ++g) {
    const double w = aWeight_[static_cast<size_t>(g)];
    double* aSum = aMean_.data() + static_cast<size_t>(g) * e_;
    // Sums (4, 6) over weight 2 give means (2, 3); a group whose weight is not positive keeps
    // means 0.
    for (int32_t i = 0; i < e_; ++i) aSum[i] = w > 0 ? aSum[i] / w : 0.0;
  }
}

void GroupMoments::add_to_cross(int32_t g, const double* x, double w) {
  if (g < 0 || g >= k_) return;
  const double* aMean = aMean_.data() + static_cast<size_t>(g) * e_;
  // The centring reads the finished means, so finish_means must run between the two passes.
  for (int32_t i = 0; i < e_; ++i) aCentred_[static_cast<size_t>(i)] = x[i] - aMean[i];
  for (int32_t i = 0; i < e_; ++i) {
    // Only j <= i is filled, since the packed store holds just the lower triangle of the symmetric
    // cross products.
    for (int32_t j = 0; j <= i; ++j) {
      aCross_[static_cast<size_t>(numeric::zisub(i, j))] += w * aCentred_[i] * aCentred_[j];
    }
  }
}

double GroupMoments::df() const {
  double n = 0.0;
  for (double w : aWeight_) n += w;
  // Groups without weight still count in k: weights 10, 5 and 0 give 15 - 3 = 12.
  return n - k_;
}

std::vector<double> GroupMoments::pooled_covariance() const {
  const double nu = df();
  std::vector<double> s(aCross_);
  for (double& x : s) x /= nu;
  return s;
}

void draw_priors(int32_t code, double value, std::span<const double> aWeight,
                 numeric::RandomStream* pStream, std::span<double> q) {
  const size_t k = aWeight.size();
  double n = 0.0;
  for (double w : aWeight) n += w;
  if (code == kPriorEqual) {
    // EQUAL ignores the weights: k = 4 gives 0.25 each, groups without weight included.
    std::fill(q.begin(), q.end(), 1.0 / static_cast<double>(k));
    return;
  }
  if (code == kPriorProportional) {
    // PROPORTIONAL: weights 6 and 2 give 0.75 and 0.25, and a group without weight gets 0.
    for (size_t g = 0; g < k; ++g) q[g] = aWeight[g] / n;
    return;
  }
  numeric::GammaState state{};
  double sum = 0.0;
  for (size_t g = 0; g < k; ++g) {
    double shape = 0.0;
    if (code == kPriorRidge) {
      // RIDGE below 1 scales the weight (4 with value 0.25 gives 5), else adds value/n of it (n
      // 10, value 2: 4.8); JEFFREYS adds value (4.5).
      shape = value < 1 ? aWeight[g] * (1 + value) : aWeight[g] * (1 + value / n);
    } else {
      shape = aWeight[g] + value;
    }
    // A shape of 0 or less draws no variate and keeps probability 0; normalising the gamma
    // variates below gives the Dirichlet draw.
    q[g] = shape > 0 ? numeric::zrangam(pStream, &state, shape) : 0.0;
    sum += q[g];
  }
  for (size_t g = 0; g < k; ++g) q[g] /= sum;
}

void draw_covariance(std::span<double> S, int32_t e, double nu, numeric::RandomStream* pStream,
                     std::span<double> work) {
  const int64_t nPacked = packed_size(e);
  // A = nu S, factored: A = L L'.
  std::vector<double> L(S.begin(), S.begin() + nPacked);
  // With S the pooled covariance cross/nu, nu S is the within-group cross-product matrix again.
  for (double& x : L) x *= nu;
  cholesky(L, e);
  // Bartlett factor: B B' is Wishart with nu degrees of freedom and identity scale.
  std::vector<double> W(static_cast<size_t>(nPacked), 0.0);
  numeric::GammaState state{};
  // Rows at or beyond nu stay 0: nu 2.5 and e 4 fill rows 0 to 2. Each row draws its off-diagonal
  // normals, then sqrt(2 Gamma((nu - i)/2)), a chi variate with nu - i degrees of freedom.
  for (int32_t i = 0; i < e && i < nu; ++i) {
    for (int32_t j = 0; j < i; ++j) {
      W[static_cast<size_t>(numeric::zisub(i, j))] = numeric::zrannor(pStream);
    }
    W[static_cast<size_t>(numeric::zisub(i, i))] =
        std::sqrt(2.0 * numeric::zrangam(pStream, &state, (nu - i) / 2.0));
  }
  numeric::zmxllt(W.data(), e);
  // Its inverse by sweeping; a pivot left unswept becomes a zero row and column.
  std::vector<double> diagonal(static_cast<size_t>(e));
  // The diagonal is kept before any sweep changes it, so each pivot's tolerance is relative to its
  // value in B B'.
  for (int32_t i = 0; i < e; ++i) diagonal[i] = W[static_cast<size_t>(numeric::zisub(i, i))];
  std::vector<char> flags(static_cast<size_t>(e), '0');
  for (int32_t i = 0; i < e; ++i) {
    host::zsweep(W.data(), i, e, flags.data(), work.data(), diagonal[i] * kBartlettRelative);
    // A pivot whose flag is not '1' was not swept; its row and column become 0.
    if (flags[static_cast<size_t>(i)] != '1') zero_pivot(W, e, i);
  }
  // Sigma* = L (B B')^-1 L': inverse Wishart with nu degrees of freedom and scale A.
  numeric::zmxlsu(L.data(), W.data(), e, work.data());
  std::copy(W.begin(), W.end(), S.begin());
}

void draw_means(std::span<const double> sigma, std::span<const double> aMean,
                std::span<const double> aWeight, int32_t e, numeric::RandomStream* pStream,
                std::span<double> aMeanDrawn) {
  std::vector<double> L(sigma.begin(), sigma.begin() + packed_size(e));
  cholesky(L, e);
  std::vector<double> z(static_cast<size_t>(e));
  for (size_t g = 0; g < aWeight.size(); ++g) {
    for (int32_t i = 0; i < e; ++i) z[static_cast<size_t>(i)] = numeric::zrannor(pStream);
    const double w = aWeight[g];
    // Weight 4 gives factor 0.5; weight 0 gives 0 and keeps the mean, yet its variates are still
    // drawn, holding the stream order.
    const double factor = w > 0 ? 1.0 / std::sqrt(w) : 0.0;
    for (int32_t i = 0; i < e; ++i) {
      double sum = 0.0;
      for (int32_t j = 0; j <= i; ++j) sum += L[static_cast<size_t>(numeric::zisub(i, j))] * z[j];
      const size_t at = g * static_cast<size_t>(e) + static_cast<size_t>(i);
      aMeanDrawn[at] = aMean[at] + sum * factor;
    }
  }
}

void invert(std::span<const double> sigma, int32_t e, std::span<double> inverse,
            std::span<char> flags, std::span<double> work) {
  std::copy(sigma.begin(), sigma.begin() + packed_size(e), inverse.begin());
  std::fill(flags.begin(), flags.begin() + e, '0');
  for (int32_t i = 0; i < e; ++i) {
    host::zsweep(inverse.data(), i, e, flags.data(), work.data(), kSweepTolerance);
  }
  for (int32_t i = 0; i < e; ++i) {
    // Zeroing waits until every pivot was tried, so a cleared row cannot change the later sweeps.
    if (flags[static_cast<size_t>(i)] != '1') zero_pivot(inverse, e, i);
  }
}

bool posterior(const double* x, std::span<const double> aMeanDrawn, std::span<const double> inverse,
               std::span<const double> q, std::span<const double> aWeight, int32_t e,
               std::span<double> p, std::span<double> diff) {
  const size_t k = q.size();
  double qMin = std::numeric_limits<double>::max();
  for (size_t g = 0; g < k; ++g) {
    if (!(aWeight[g] > 0)) continue;
    for (int32_t i = 0; i < e; ++i) {
      diff[static_cast<size_t>(i)] = x[i] - aMeanDrawn[g * static_cast<size_t>(e) + i];
    }
    double Q = 0.0;
    for (int32_t i = 0; i < e; ++i) {
      for (int32_t j = 0; j < e; ++j) {
        Q += diff[static_cast<size_t>(i)] * inverse[static_cast<size_t>(numeric::zisub(i, j))] *
             diff[static_cast<size_t>(j)];
      }
    }
    p[g] = Q;
    qMin = std::min(qMin, Q);
  }
  double total = 0.0;
  for (size_t g = 0; g < k; ++g) {
    // Subtracting the smallest Q puts the closest group at exp(0) = 1 and keeps exp from
    // underflowing: Q 2 and 10 give factors 1 and exp(-4), about 0.018.
    p[g] = aWeight[g] > 0 ? q[g] * std::exp(-(p[g] - qMin) / 2.0) : 0.0;
    total += p[g];
  }
  // Written as !(total > floor) so a NaN total also falls back to the priors.
  if (!(total > kPosteriorFloor)) {
    // The prior probabilities, without the groups no fit observation has.
    double sum = 0.0;
    for (size_t g = 0; g < k; ++g) sum += p[g] = aWeight[g] > 0 ? q[g] : 0.0;
    for (size_t g = 0; g < k && sum > 0; ++g) p[g] /= sum;
    return false;
  }
  for (size_t g = 0; g < k; ++g) p[g] /= total;
  return true;
}

int32_t pick_group(std::span<const double> p, double u) {
  double sum = 0.0;
  for (size_t g = 0; g < p.size(); ++g) {
    sum += p[g];
    // With p (0.2, 0.5, 0.3) and u 0.6 the sums are 0.2, then 0.7, so group 1.
    if (sum >= u) return static_cast<int32_t>(g);
  }
  // Reached when rounding leaves the running sum below u.
  return static_cast<int32_t>(p.size()) - 1;
}

}  // namespace sequential::discrim
