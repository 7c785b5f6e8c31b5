#pragma once
// Private to the levelization: the entries of its stages that other parts of the library build
// (worker threads of the level and effect-tuple passes, fit operations). Until they land, each
// entry here answers with the calling-thread path or the empty path the procedure's models take,
// and a path that needs the missing stage says so (message 661/215) instead of pretending.

#include <cstdint>

#include "host/anchor.h"
#include "levelize/levelize.h"

namespace levelize {

struct LevReadState;

// Threaded level pass. zlevrinit: non-zero when worker threads will run the pass (today 0: the
// pass stays on the calling thread). level_pass_workers: the worker count of a thread control.
int zlevrinit(LevelizeInput* pInput, LevReadState* pState);
int level_pass_workers(const LevThreadCtl* pCtl);
// The threaded pass over the observations (reached only when level_pass_workers is positive).
void zlevadd_threaded(host::Handle dataSet, LevReadState* pState, LevModel* pModel);
// The workers' raw-value caches of class variable k get the final level indexes of its list
// (nothing without a thread control that keeps them).
void index_raw_caches(LevReadState* pState, int k, const LevelList* pList);
// Effect-level workers of the effect-tuple pass: non-zero when they are ready (today 0).
int ThreadInit(LevelizeInput* pInput);
void CleanupEThreads(LevelizeInput* pInput);
// Ends the workers and frees the thread control of an input (nothing without one).
void release_thread_control(LevelizeInput* pInput);

}  // namespace levelize
