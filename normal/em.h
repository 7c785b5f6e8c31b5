#pragma once
// EM for the multivariate normal model over pattern groups: one E and M step (with the posterior
// adjustment of the prior and the record counts of a bootstrap resample), the observed-data
// -2 log likelihood and -2 log posterior, the convergence test and one EM run (maximum
// likelihood or posterior mode). Called by the EM driver of a BY group (normal/steps.cpp) and by
// the bootstrap start.
//
// em.cpp: `vupstep` also makes the posterior-mode update under JEFFREYS, RIDGE or INPUT and takes
// the bootstrap counts. Its E step runs over blocks of whole pattern groups of about 2,048 records,
// fixed by the data, 16 blocks at a time: each round gives each of them its next slice of at most
// 256 KiB of values, read by the calling thread (the records where they lie when the stream holds
// them in memory, `RecordStream::view`, else copied, `RecordStream::copy`; the storage reused by
// the steps of one run, `EStepStorage`), and runs the slices on the worker team of
// numeric/block_team.h when the round holds at least 2^17 values (records times variables), else on
// the calling thread. A block's slices are added in order by one accumulator and the blocks' sums
// in block order, so that the result is the same at any THREADS or CPUCOUNT, a group of one block
// gives the bytes of a single pass, and the records held at once do not grow with the group.
// `vuplglk` forms the log determinants on the data scale, each group's by the sweeps of its
// observed pivots (`PrefixSweeps`) or, where the covariance is far enough from singular and that
// costs less (many variables, groups sharing few leading observed variables), through the inverse
// of the whole covariance formed once (`SharedInverse`, normal/shared_inverse.h, the same inverse
// and cost model as the conditionals of the E and imputation steps: O(m^3) per group and O(o p)
// per record); the two differ by rounding only. `vupem` writes notes 661/388 to 392.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "normal/model.h"
#include "normal/pattern_data.h"

namespace normal {

// A pivot is swept only while its diagonal exceeds this fraction of its starting value.
inline constexpr double kSweepTolerance = 1.110223024625157e-10;

// Sweeps pivot k of the leading order x order block through the host's sweep service.
int sweep_pivot(double* aMatrix, int32_t k, int32_t order, char* aFlags, double* aWork,
                double tolerance);

// What the E steps of one EM run reuse from step to step (the groups' views and the records of a
// round of blocks), so that a step after the first takes no fresh memory.
class EStepStorage {
 public:
  EStepStorage();
  ~EStepStorage();
  EStepStorage(const EStepStorage&) = delete;
  EStepStorage& operator=(const EStepStorage&) = delete;
  struct Parts;
  Parts& parts() { return *pParts_; }

 private:
  std::unique_ptr<Parts> pParts_;
};

// One E and M step: replaces aMean/aCov (nVar, packed) by the next estimate. The E step fills
// each incomplete record's missing values with their conditional means and adds the residual
// covariance of the missing given the observed; the M step divides by `totalWeight`. With
// `bPosterior` the covariance (and with an INPUT prior the mean) becomes the posterior mode's
// update. `aCount` (empty, or one count per record in file order) takes each record that often.
// A nearly singular estimate writes note 661/386 once per BY group. `pStorage` (may be null) is
// storage that successive steps share. Returns 0, or 1 when a record cannot be read.
int vupstep(const NormalModel& model, RecordStream& data, double* aMean, double* aCov,
            bool bPosterior, std::span<const int64_t> aCount, double totalWeight,
            EStepStorage* pStorage = nullptr);

// -2 log L (without the 2 pi term, the log determinants on the data scale) and, with
// `bPosterior`, -2 log posterior of the prior in `model` (else 0).
// `sharedGroups`: the pattern groups whose terms came through the inverse of the whole covariance
// instead of their own sweeps (see em.cpp).
struct LogLikelihood {
  double logL = 0;
  double logPost = 0;
  int32_t sharedGroups = 0;
};
LogLikelihood vuplglk(const NormalModel& model, RecordStream& data, const double* aMean,
                      const double* aCov, bool bPosterior);

// Converged when every mean and packed covariance element moved by at most `criterion` (elements
// with |old| <= 0.01) or `criterion` |old| (the others).
bool vupchek(int32_t nVar, const double* aOldMean, const double* aOldCov, const double* aNewMean,
             const double* aNewCov, double criterion);

// One EM run's settings. `onIteration` (may be empty) is called with the iteration number (0 for
// the start) and the estimate after it; a non-zero result ends the run with result 1.
struct EmRunSettings {
  int32_t mode = 0;  // 0 maximum likelihood, 1 posterior mode
  int32_t maxIter = 200;
  double converge = 1e-4;
  std::function<int(int32_t iIter, const double* aMean, const double* aCov)> onIteration;
  // Called (may be empty) after the last iteration, before the convergence note.
  std::function<void()> onEnd;
};

// The estimates of an EM run: `estimate` (emModeMean/emModeCov) the start, then the newest
// estimate; `work` (chainStartMean/chainStartCov) the pair the step updates; the worst-linear-
// function weights on the data scale (filled when a posterior-mode run converges, zero
// otherwise); the iterations made.
struct EmEstimates {
  NormalParameters estimate;
  NormalParameters work;
  std::vector<double> aWlfMean, aWlfCov;
  int32_t iterations = 0;
  bool converged = false;
};

// One EM run from estimates.estimate (vupem): steps until converged or maxIter steps were made;
// then note 661/391 (mode 0) or 661/392 (mode 1) with the iterations, or warning 661/388 or
// 661/389 with the limit (return code at least 4). Returns 0, or 1 when a record cannot be read
// or onIteration fails.
int vupem(const NormalModel& model, RecordStream& data, EmEstimates& estimates,
          const EmRunSettings& settings);

}  // namespace normal
