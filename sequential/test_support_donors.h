#pragma once
// The reference of the donor search's tests: the scan of every donor in file order (the rule of
// donor_search.h), as the model ran it before the ordered search.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/values.h"
#include "sequential/donor_search.h"

namespace sequential {

// The K nearest donors of mu among aPredicted, their values (aValue) in aY and distances in aD,
// nearest first; ties keep file order.
inline void scan_donors(int32_t K, const std::vector<double>& aPredicted,
                        const std::vector<double>& aValue, double mu, double* aY, double* aD) {
  std::fill_n(aY, K, host::kMissing);
  std::fill_n(aD, K, kDonorEmpty);
  for (size_t iDonor = 0; iDonor < aPredicted.size(); ++iDonor) {
    const double d = std::fabs(mu - aPredicted[iDonor]);
    if (!(d < aD[K - 1] * kDonorFactor)) continue;
    int32_t j = 0;
    while (j < K && aD[j] < kDonorFactor * d) ++j;
    for (int32_t i = K - 1; i > j; --i) {
      aD[i] = aD[i - 1];
      aY[i] = aY[i - 1];
    }
    aD[j] = d;
    aY[j] = aValue[iDonor];
  }
}

}  // namespace sequential
