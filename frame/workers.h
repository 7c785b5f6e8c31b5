#pragma once
// The FCS and MONOTONE imputations of a BY group, on worker threads where they may run there:
// under STREAMS, with THREADS on and CPUCOUNT above 1, for a group whose models run on held
// records alone (sequential/fcs_workers.h). Up to min(CPUCOUNT, imputations) workers each take
// the next imputation with a share of the step's memory account (fewer when the account cannot
// grant them all), and the driver commits the imputations in order: their messages, OUTITER=
// rows and plot series, estimates and OUT= rows, as the one-thread run writes them. An imputation
// whose hold or share is refused, and every one after it, runs on the driver.

#include <cstdint>
#include <functional>
#include <vector>

#include "frame/steps.h"
#include "record/run_state.h"

namespace frame {

// The workers the options allow: 1 under THREADS=0, else CPUCOUNT (at most 64).
int worker_threads_allowed();

// Runs imputations aM[iFirst...] of the group on up to nWorker workers, each with a share of
// nShare bytes. Returns 1 when the group is abandoned; else 0 with *pResume the index in aM of
// the first imputation not committed (aM.size() when all were), which the caller runs on the
// driver.
int fcs_on_workers(record::RunState& rs, const RunSwitches& sw, const std::vector<int32_t>& aM,
                   size_t iFirst, int nWorker, int64_t nShare, size_t* pResume);

}  // namespace frame
