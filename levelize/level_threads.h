#pragma once
// Private to the levelization: the worker threads of the level pass and of the effect-tuple pass
// (the thread control kept in a LevelizeInput, its workers and their observation buffers) on the
// host kernel's threads, events, pools and trees. The calling thread reads the observations,
// packs them into buffers, hands a full buffer to an idle worker through its work event and
// merges the workers' collections once all are idle; events are the only synchronisation.
//
// The workers run on the host kernel of `Exported_HJHandle`; the input's `threaded` flag, set by
// the driver from `ztestthread("zlev")`, turns them on when THREADS is on and CPUCOUNT at least 1.
// level_threads.cpp: `zlevrinit` makes the thread control `LevThreadCtl` (kept in the input between
// passes, from the anchor's scratch pool; 2 x CPUCOUNT workers; record layout; buffer capacity from
// the observation count, `xoinfo` 3, and the allowance `wmrlmem`); the worker loop
// (`ThProcessBuffer`, `LevelizeBuffer`: per class variable a raw-value cache and a tree of
// formatted values); `zlevadd_threaded` (the calling thread reads, packs, hands over, merges);
// `CleanupLThreads`; `index_raw_caches`. A worker failure gives 174/66 and 174/43..56 and model
// return code 1012, sets the control's `bWorkerFailed` mark, and the pass is redone on the calling
// thread. `levelization_return_code` reads the mark after `zlevrgi`: the run record is the
// caller's, so the levelization raises no run code itself, and the sequential methods raise the
// run's return code to what it answers (4 after a worker failure). tuple_threads.cpp: `ThreadInit`,
// the effect-tuple worker loop (`TreeEffects`), `CleanupEThreads`; the calling thread's side is in
// tuples.cpp. A failed effect-tuple worker makes `zlevrgi` answer 7 (661/680; the caller abandons
// the BY group, return code 112).
//
// Invariants: only the calling thread empties a buffer, and only while its worker is idle; every
// started worker is ended before anything of it is released; the first worker's raw-value caches
// outlive the level pass only for a model that is not of full rank (the effect-tuple pass maps raw
// values to levels through them), and everything is released after that pass.

#include <cstdint>

#include "host/kernel_handle.h"
#include "levelize/levelize.h"

namespace levelize {

struct LevReadState;
struct FormatCtx;
struct FormatArea;

// The observations handed to one worker. Only the calling thread empties a buffer, and only
// while its worker is idle (its work event clear).
struct LevBuffer {
  int64_t nCount;     // records in the area
  int64_t nCapacity;  // records the area holds
  int64_t nHandOver;  // times handed to the worker
  int32_t iWorker;
  int32_t recordLength;  // bytes, a multiple of 8
  char* pRecords;        // nCapacity x recordLength bytes (thread control's kernel pool)
  char* pCursor;         // where the next record goes
  uint8_t* aTake;  // level pass with a level-index routine: per record and class variable, 1 take
  LevModel* pModel;
  LevReadState* pState;
};

// One worker: its buffer, its collections (per class variable in the level pass, per effect with
// class variables in the effect-tuple pass), its events and its thread.
struct LevWorker {
  LevThreadCtl* pCtl;
  LevBuffer* pBuffer;
  FormatArea* pFormat;  // level pass: its slot of the format contexts
  // Level pass, per class variable: the formatted-value tree with its level nodes (blocks of 50
  // from the level-node pool), the raw-value cache with its nodes (blocks of 25).
  host::KernelTree** aLevelTree;
  host::KernelPool** aLevelPool;
  char** aLevelBlock;
  int32_t* aLevelFill;
  host::KernelTree** aRawCache;
  host::KernelPool** aRawPool;
  char** aRawBlock;
  int32_t* aRawFill;
  char* pCharScratch;  // a character raw value blank-padded to the largest character width
  // Effect-tuple pass, per effect with class variables: a pool, the tuple tree, node blocks.
  host::KernelPool** aTuplePool;
  host::KernelTree** aTupleTree;
  char** aTupleBlock;
  int32_t* aTupleFill;
  int32_t* aLevelScratch;      // the record's class levels
  host::KernelEvent* pWork;    // posted by the calling thread: the buffer is the worker's
  host::KernelEvent* pStatus;  // posted by the worker when it fails (kWorkerNoMemory, kWorkerFault)
  host::KernelEvent* pEnded;   // posted by the kernel when the thread ends
  host::KernelEvent* pQuit;    // posted by the calling thread to end the worker
  host::KernelThread* pThread;
  int32_t statusCode;  // the fault code + 1 the handler (ZLEVMathError) stored; 0 none
};

// The thread control of a LevelizeInput: made on the first threaded pass from the host anchor's
// scratch pool and kept between passes; everything else comes from its kernel pool "Levelize
// pool", made per pass and released when no later pass of the levelization needs it.
struct LevThreadCtl {
  int64_t nObservation;     // observations read in the current threaded pass
  uint8_t bRunning;         // the workers of a pass are to be ended
  uint8_t bKeepRawCaches;   // the first worker's raw-value caches outlive the level pass
  uint8_t bReady;           // the level pass's set-up completed
  uint8_t bEffectThreads;   // the effect-tuple workers are made
  uint8_t bThreadsStarted;  // workers exist
  uint8_t bRawCachesKept;   // the first worker's raw-value caches survived a normal end
  // A worker failed during a pass of the current levelization (174/66 written): the caller is
  // asked to raise the run's return code to 4 (levelization_return_code). zlevrgi clears it.
  uint8_t bWorkerFailed;
  int32_t recordLength;
  // 0 at set-up, 1 after a failed set-up; during a failed pass the message number (55, 56, then
  // refined from the workers' status codes).
  int32_t status;
  int32_t nClass;        // class variables in the records
  int32_t nWorker;       // 2 x CPUCOUNT; 0: no workers
  int32_t maxCharWidth;  // largest raw length of a character class variable
  int32_t bFresh;        // 1 once made
  int64_t nPerBuffer;    // records per buffer
  int32_t* aOffset;      // per class variable: its raw value's offset in a record
  int32_t* aRawWidth;    // per class variable: its raw width (8, or its storage length)
  int32_t* aLevelNodeSize;
  int32_t* aRawNodeSize;
  int32_t* aFlag;  // effect-tuple pass: the level-index callback's per-class-variable flags
  host::KernelPool* pPool;
  const host::KernelAvlExtension* pAvl;    // "hjeavl"
  const host::KernelTableExtension* pAaa;  // "hjeaa", with the raw-value caches kept
  LevBuffer* aBuffer;                      // per worker
  LevWorker* aWorker;
  FormatCtx* pFormat;
  // Effect-tuple pass: the effects with class variables (model indexes), their tuple-node
  // sizes, and the "u" and "b" out-areas of the calling thread.
  int32_t nEffect;
  int32_t* aEffect;
  int32_t* aTupleNodeSize;
  double* aRawNumeric;
  LevRawText* aRawText;
};

// A raw-value cache node: the level index (filled for the first worker's kept caches), then the
// key (the raw double, or the raw text blank-padded to the largest character width), then the
// formatted text (kept only when the caches are kept: left-justified unless the variable keeps
// leading blanks).
struct RawCacheNode {
  int32_t level;
  int32_t reserved;
};
inline constexpr int32_t kRawKeyOffset = sizeof(RawCacheNode);

// One unit of a worker's work (a buffer): 0 done, 1 no node memory, another value a fault.
using WorkUnit = int (*)(LevWorker& worker);
// The loop of a worker thread (both passes): waits for its work or quit event; runs `unit` on
// its buffer, after which it resets the work event (idle again; only the calling thread empties
// the buffer); a fault (the handler stores the fault code + 1 as its status code, an escaping
// exception counts as one) or a unit's failure posts the status word (kWorkerFault,
// kWorkerNoMemory) on its status event and ends the loop.
int32_t run_worker_loop(LevWorker& worker, WorkUnit unit);

// Sets the level pass's workers up: 1 ready, 0 the pass stays on the calling thread (then the
// input's threaded flag is cleared and an existing thread control has 0 workers, status 1).
int zlevrinit(LevelizeInput* pInput, LevReadState* pState);
// The worker count of a thread control (0: the pass runs on the calling thread).
int level_pass_workers(const LevThreadCtl* pCtl);
// The calling thread's side of the threaded level pass: read, pack, hand over, merge; after a
// worker failure (messages 174/66 and 174/43..56) the pass is redone on the calling thread.
void zlevadd_threaded(host::Handle dataSet, LevReadState* pState, LevModel* pModel);
// Ends the level pass's workers and releases their resources; `full` 1 releases everything,
// 0 (the normal end of a pass) keeps the first worker's raw-value caches when they are kept.
void CleanupLThreads(LevThreadCtl* pCtl, LevModel* pModel, int full);
// The first worker's raw-value caches of class variable k get the final level indexes of its
// list (nothing without kept caches).
void index_raw_caches(LevReadState* pState, int k, const LevelList* pList);
// The level index of a raw value in the first worker's kept cache of class variable k, -1 when
// it is not there. pRaw: the double, or the raw text of nRaw bytes.
int32_t cached_level(LevThreadCtl* pCtl, const LevModel& model, int k, const void* pRaw,
                     int32_t nRaw);
// Turns the thread control into effect-tuple workers: 1 ready, 0 otherwise (the pass then runs
// on the calling thread).
int ThreadInit(LevelizeInput* pInput);
// Ends the effect-tuple workers and releases the whole thread control's kernel resources.
void CleanupEThreads(LevelizeInput* pInput);
// Ends any workers, releases everything and frees the thread control record (zlevtrm 0x40).
void release_thread_control(LevelizeInput* pInput);

// The calling thread's polling: posts the current buffer's work event, then waits for an idle
// worker and makes its emptied buffer current. False when a polled worker failed: then
// *pFailed is its status word (kWorkerNoMemory or kWorkerFault).
bool hand_over_and_next(LevThreadCtl& ctl, int* piCurrent, int32_t* pFailed);
// After the last record: hands the current buffer over and waits until every worker is idle.
bool finish_hand_over(LevThreadCtl& ctl, int iCurrent, int32_t* pFailed);
// Empties every buffer (count 0, cursor at its start, no hand-over yet).
void empty_buffers(LevThreadCtl& ctl);
// The kernel handle and a zero-filled array from a kernel pool (null when refused).
const host::Kernel& kernel();
void* kernel_bytes(host::KernelPool* pPool, int64_t nBytes);
// Records per buffer: 1000 when the observation count N is unknown (below 1), N / (2 workers)
// below 200000, else N / (4 workers); at most M / (5 B) for the allowance M (bytes) and the bytes
// B of one record in every buffer; at least 20.
int64_t buffer_capacity(int64_t nObs, int nWorker, int64_t nAllBuffersRecord, double allowance);

}  // namespace levelize
