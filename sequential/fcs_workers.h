#pragma once
// The FCS imputations of a BY group on worker threads (under STREAMS, where imputation m draws
// from a stream of its own): each worker imputes in a copy of the run state whose fields that an
// imputation writes point at storage of the worker's own (the random stream, the held records,
// the record buffers, the current and completed-data statistics, the response levels and donor
// counts, the warn-once switches, the models' parameter stores, the scratch pool, and the
// levelization requests and models with their work arrays: the current levels and values, the
// formatted CLASS values, the effects' work cells, the callbacks' run state), while it shares
// what it only reads (the variables, the records' layout, the models' levels and design, the
// options). The driver holds a worker's records (it reads VUPSORT and VUPFCS on its own thread)
// and commits each imputation in order (`commit_worker_state`), so that the run's state after
// imputation m is what the one-thread run leaves.
//
// A worker touches no utility file: its handles are 0, and the passes skip the truncations and
// rewinds of files that held records make unused. So only a group whose imputed variables all
// run on held records without reading a file qualifies (`fcs_workers_apply`): REG and REGPMM
// models of continuous variables and LOGISTIC and DISCRIM models of CLASS variables, each read by
// direct design rows, or under MONOTONE a LOGISTIC, DISCRIM or PROPENSITY model read through the
// worker's copy of its levelization (one without constructed effects or a row hook, whose reading
// writes only the copy's work arrays; PROPENSITY sorts its rows in memory, and a worker whose
// share refuses them gives the imputation back to the driver); the models may have CLASS
// covariates (an FCS REGPMM one reads them through the worker's levelization in imputation 1's
// first cycle, its donors' rows kept in memory as a selection's are). A worker's levelization
// makes what it makes while reading (a model's usage mask) in a pool of its own; a LOGISTIC fit
// whose rows its share refuses fails without a file, and the imputation runs again on the driver.
// The MNAR items run on workers: the ADJUST shifts and scales (SIGMA= draws included) are made for
// the group before its imputations and only read, the adjusted draws and the MODELOBS= selections
// read the records through the worker's levelization, and the ordinal adjustment's warning names
// its warn-once switch (kOnceAdjusted). A REGPMM model with a selection keeps its selected donors'
// rows in memory (DonorRows, regression.h) within the worker's share; refused, the imputation
// runs again on the driver, which writes them to the donor file when its account refuses them.

#include <cstdint>
#include <exception>
#include <span>
#include <vector>

#include "effects/lev_model.h"
#include "host/memory_account.h"
#include "levelize/levelize.h"
#include "record/bridge.h"
#include "record/run_state.h"
#include "sequential/levelization_copy.h"

namespace sequential {

struct HeldRecords;
struct HoldSource;

// A model's parameter store copied for a worker (ParameterStore: its vectors of NIMPUTE + 1
// slots, one per response level under DISCRIM, packed matrix, drop flags and group weights).
struct WorkerStore {
  std::vector<double> aVector, aMatrix, aWeight;
  std::vector<int32_t> aDrop;
};

struct FcsWorker {
  record::RunState rs{};
  // The worker's share of the step's memory account (its hold and its models' reservations).
  host::AccountShare share;
  host::MemoryReservation funding;
  record::MessageCapture messages;
  // Storage the copy's spans point at.
  std::vector<double> aCurrentMean, aCurrentCov, aEstMean, aEstVar, aRowValues;
  std::vector<int32_t> aLevels;
  std::vector<int64_t> aDonorCount;
  std::vector<std::vector<int32_t>> aWarn;  // the six warn-once switches of RunFit
  std::vector<char> aRecordBuffer, aRecordBuffer2, aFlagRecord;
  std::vector<WorkerStore> aFull, aFill;  // per position
  std::vector<double*> apVector, apMatrix, apFillVector, apFillMatrix, apWeight, apFillWeight;
  std::vector<int32_t*> apDrop, apFillDrop;
  std::vector<double> aDf, aFillDf, aDivisor;
  // The levelization requests and models of both sets, whose callbacks read the worker's run
  // state, with a pool of the worker's own for what the levelization makes while it reads (a
  // model's usage mask).
  LevelizationCopy levelization;
  host::MemoryPool* pLevelPool = nullptr;
  // The imputation being run and its outcome: the pass status (0 done, 1 the group abandoned),
  // an exception that left it (an exit of the run), and per tracked iteration (OUTITER=, plots)
  // the current means and variances of the continuous variables (nContinuous each).
  int32_t m = 0;
  // OUT= is written: at the end of an FCS imputation the worker orders its held records by
  // observation number where they lie (order_for_out), so that the driver's commit reads them one
  // after another.
  bool bOut = false;
  // Where the worker copies its hold from on its own thread at the start of imputation m (null:
  // its hold is made already): under FCS the members' bytes, under MONOTONE the driver's held
  // records. Only read while the worker section runs.
  const HoldSource* pHoldSource = nullptr;
  const HeldRecords* pMonotoneSource = nullptr;
  int status = 0;
  std::exception_ptr pException;
  std::vector<double> aIterMean, aIterVar;
};

// Whether the BY group's FCS imputations may run on workers: STREAMS, and every imputed variable
// a REG or REGPMM model of a continuous variable or a LOGISTIC or DISCRIM model of a CLASS
// variable whose filled-in and full models read direct design rows (those with an MNAR MODELOBS=
// selection read their fit rows through the worker's levelization).
bool fcs_workers_apply(record::RunState& rs);

// The warn-once switches a captured message may name (record::once_message): RunFit's
// warnDropped, warnZeroVariance, warnNoFit, warnAdjusted, noteLevelOrder and warnPosterior;
// `warn_switches` gives a kind's switches.
inline constexpr int kOnceDropped = 0;
inline constexpr int kOnceZeroVariance = 1;
inline constexpr int kOnceNoFit = 2;
inline constexpr int kOnceAdjusted = 3;
inline constexpr int kOnceLevelOrder = 4;
inline constexpr int kOncePosterior = 5;
std::span<int32_t> warn_switches(record::RunFit& fit, int kind);

// The bytes of the step's memory account one FCS imputation of the group holds at most, by an
// estimate with a margin: its held records with their flags and lists, the REGPMM predictions,
// donor room and kept donor searches (with a MODELOBS= selection, or CLASS covariates read in
// imputation 1's first cycle, the donors' rows), and the fit rows of one REGPMM model and of one
// LOGISTIC or DISCRIM model. A worker's share; an imputation that needs more is refused within it
// and runs again on the driver.
int64_t fcs_share_bytes(record::RunState& rs);

// The processor time one imputation of the group takes, estimated in nanoseconds from its size
// and models (measured on the release build, a little below what the models take): per record,
// per pass (FCS: the filled-in pass and NBITER + 1 cycles; MONOTONE: one) and per imputed
// variable whose model has c design columns, 2 + c / 4 for REG (its draws and the moves of its
// kept crossproducts), 20 + c / 4 for REGPMM (its donor search) and 20 + c for the others (the
// iterations of a logistic, discriminant or propensity fit), and per pass and imputed variable 5 us
// + 50 c^2 ns (its fit's and draw's set-up). The driver weighs it against what a worker costs
// (frame/workers.h).
double imputation_cost_ns(record::RunState& rs);

// Makes worker w's copy of the run state (before any worker runs; its scratch pool is made here
// and freed by `free_worker`).
void make_worker(record::RunState& rs, FcsWorker& w);
void free_worker(FcsWorker& w);

// Sets worker w up for imputation m on the driver thread: its stream and its warn-once switches
// as the run state has them. With pSource (view_hold_source), the worker copies its held records
// from it on its own thread when the imputation starts (a refusal then sets w.share.bRefused);
// else they are read here from VUPSORT and VUPFCS within its share. False when that hold is
// refused (then the imputation runs on the driver).
bool prepare_worker(record::RunState& rs, FcsWorker& w, int32_t m, const HoldSource* pSource);

// Imputation w.m's passes on the calling thread (a worker): the filled-in pass and NBITER + 1
// cycles (roundFlag: bounds in the filled-in pass and the last cycle), the statistics of each
// tracked iteration (bTrack) and the completed-data statistics. Messages are captured in
// w.messages; sets w.status and w.pException.
void impute_on_worker(FcsWorker& w, int roundFlag, bool bTrack);

// MONOTONE: whether the group's imputations after the first may run on workers (as
// fcs_workers_apply for the full models as those imputations read them, REGPMM with CLASS
// covariates too, LOGISTIC, DISCRIM and PROPENSITY through the levelization, a REG model with a
// MODELOBS= selection judged without the usage mask its first imputation makes, with the group's
// records held, none excluded so that OUT= reads the held records), and the worker's hold: a copy
// of the run's held records with their lists of missing values and CLASS values, made within its
// share at its first imputation on the worker's own thread (each imputation starts from the
// records as read; a refusal sets w.share.bRefused). False when the run holds none.
bool monotone_workers_apply(record::RunState& rs);
bool prepare_monotone_worker(record::RunState& rs, FcsWorker& w, int32_t m);
// Imputation w.m's MONOTONE pass on the calling thread (a worker), as impute_on_worker.
void impute_monotone_on_worker(FcsWorker& w, int roundFlag);
// Runs `write` (OUT= of worker w's imputation) with the run state reading the worker's held
// records; the run's own are back on return. The result of `write`.
int with_worker_hold(record::RunState& rs, FcsWorker& w, int (*write)(record::RunState&));

// Writes worker w's completed records to VUPSOUT for OUT= and ends its hold, keeping its memory
// for the worker's next imputation (set_aside_records): 0, or 1 when a write failed (the group is
// abandoned).
int write_worker_records(record::RunState& rs, FcsWorker& w);
// OUT= of FCS worker w's imputation on the driver thread through `write` (the worker idle): its
// held records read in place, as the one-thread run reads its own (keep_for_out), when its share
// has the room of their order by observation number; else written to VUPSOUT first
// (write_worker_records). The hold is set aside after. The result of `write`, or 1 when a write
// to VUPSOUT failed.
int write_worker_out(record::RunState& rs, FcsWorker& w, int (*write)(record::RunState&));

// Commits the state imputation w.m leaves in the run state (the driver thread, in imputation
// order): its parameter vectors and last fits, response levels, donor counts, warn-once
// switches, current and completed-data statistics, the return code and the counters.
void commit_worker_state(record::RunState& rs, FcsWorker& w);

}  // namespace sequential
