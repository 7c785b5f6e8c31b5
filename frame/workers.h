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

// The workers that repay their set-up for nLeft imputations whose processor time is estimated at
// tImputation each, when each worker's set-up (starting it, copying the run state, first touching
// its hold and the arrays its first imputation makes) is estimated at tWorker: the most, up to
// nAllowed and nLeft, for which the wall time the workers save, (nLeft - ceil(nLeft / W)) x
// tImputation, is at least the processor time their set-ups take, W x tWorker; 1 when not even
// two repay them. Depends on the data's size and models alone (never on the machine's load), so
// that a run's outputs stay the same bytes, workers or not.
int workers_repaid(int nAllowed, int64_t nLeft, double tImputation, double tWorker);

// A worker's set-up in nanoseconds, estimated from the share of the step's memory account it
// holds: 200 us (its thread and its copy of the run state) and 1 ns a byte (the copy and the first
// touch of its pages, as measured with eight workers at once).
double worker_cost_ns(int64_t nShare);

// Whether the environment asks for workers whatever the imputations' size (VU_WORKERS_ANY_SIZE=1:
// the tests of the worker path on small data sets).
bool workers_at_any_size();

// Runs imputations aM[iFirst...] of the group on up to nWorker workers, each with a share of
// nShare bytes, or fewer where they do not repay their set-up (workers_repaid). Returns 1 when the
// group is abandoned; else 0 with *pResume the index in aM of the first imputation not committed
// (aM.size() when all were), which the caller runs on the driver.
int fcs_on_workers(record::RunState& rs, const RunSwitches& sw, const std::vector<int32_t>& aM,
                   size_t iFirst, int nWorker, int64_t nShare, size_t* pResume);

}  // namespace frame
