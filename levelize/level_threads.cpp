// The threaded level pass: zlevrinit sets up 2 x CPUCOUNT workers on the host kernel's threads,
// each levelizing the observation buffers it is handed (ThProcessBuffer, LevelizeBuffer) into
// a formatted-value tree and a raw-value cache per class variable of its own; the calling thread
// (zlevadd_threaded) reads and packs the observations, hands buffers over through the workers'
// events, merges their trees into the read state's level trees and ends them (CleanupLThreads).
// A failed worker is reported (174/66, 174/43..56) and the pass is redone on the calling thread.

#include "levelize/level_threads.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "host/anchor.h"
#include "host/codes.h"
#include "host/message_names.h"
#include "host/service.h"
#include "host/services.h"
#include "levelize/format_context.h"
#include "levelize/level_pass.h"
#include "levelize/support.h"
#include "record/bridge.h"
#include "record/host_bridge.h"

namespace levelize {

namespace {

// A worker's level node: its level's frequency, first observation number and smallest raw
// value, then the key (the formatted text blank-padded to the model's largest formatted width)
// and, for a character variable, the raw bytes.
struct WorkerLevelNode {
  int64_t frequency;
  int64_t firstObs;
  double rawValue;
  int32_t nRawLength;
  int32_t reserved;
  char* pRawText;
};
constexpr int32_t kLevelNodeKey = sizeof(WorkerLevelNode);
constexpr int kLevelBlock = 50;
constexpr int kRawBlock = 25;

int32_t round8(int64_t n) {
  return static_cast<int32_t>((n + 7) / 8 * 8);
}

bool frequency_order(int32_t order) {
  return order == 'F' || order == 'X' || order == 'Y' || order == 'Z';
}

bool valid_order(int32_t order) {
  return order == 'M' || order == 'F' || order == 'D' || order == 'X' || order == 'Y' ||
         order == 'Z' || order == 'I';
}

// The next free node of a block store (a new zero-filled block of `capacity` nodes when the
// current one is used up); null when no block can be had. The caller advances `fill` when it
// keeps the node.
char* take_node(char*& pBlock, int32_t& fill, int capacity, int32_t size, host::KernelPool* pPool) {
  if (pBlock == nullptr || fill >= capacity) {
    pBlock = static_cast<char*>(kernel_bytes(pPool, int64_t{capacity} * size));
    if (pBlock == nullptr) return nullptr;
    fill = 0;
  }
  return pBlock + static_cast<int64_t>(fill) * size;
}

bool all_blank(const char* p, int64_t n) {
  return std::all_of(p, p + n, [](char c) { return c == ' '; });
}

// Left-justifies n bytes in place (leading blanks removed, blanks appended).
void left_justify(char* p, int64_t n) {
  int64_t iFirst = 0;
  while (iFirst < n && p[iFirst] == ' ') ++iFirst;
  if (iFirst == 0 || iFirst == n) return;
  std::memmove(p, p + iFirst, static_cast<size_t>(n - iFirst));
  std::memset(p + n - iFirst, ' ', static_cast<size_t>(iFirst));
}

// The frequency a record adds (as the calling-thread pass counts it).
int64_t record_frequency(const LevModel& model, const char* pRecord) {
  if (model.freq == nullptr) return 1;
  double value = 0;
  std::memcpy(&value, pRecord + 8, 8);
  if (std::isnan(value) || !(value >= 1) || !(value < 9.223372036854776e18)) return 0;
  return static_cast<int64_t>(std::trunc(value));
}

// The fault handler of every worker: the worker's status code becomes the fault code + 1; the
// worker's loop turns the fault into its status word at the boundary of its unit of work.
void ZLEVMathError(host::KernelThread*, void* pArg, int32_t code) {
  static_cast<LevWorker*>(pArg)->statusCode = code + 1;
}

// The loop of a worker thread: wait for work or quit; run one unit per buffer; after a success
// reset the work event (idle again: the calling thread may now empty and refill the buffer);
// after a failure post the status word and leave.
}  // namespace

int32_t run_worker_loop(LevWorker& worker, WorkUnit unit) {
  const host::Kernel& k = kernel();
  host::KernelThread* pSelf = k.currentThread();
  void* pToken = k.installHandler(pSelf, &ZLEVMathError, &worker);
  for (;;) {
    host::KernelEvent* const aEvent[2] = {worker.pQuit, worker.pWork};
    int32_t index = -1;
    if (k.hjWait(pSelf, 2, aEvent, &index, nullptr, nullptr) != 0) {
      k.postEvent(worker.pStatus, host::kWorkerFault);
      break;
    }
    if (index != 1) break;  // quit, or a stop request
    worker.statusCode = 0;
    if (k.faultPoint(pSelf) != 0) {
      k.postEvent(worker.pStatus, host::kWorkerFault);
      break;
    }
    const int32_t result = host::run_worker_unit([&] { return unit(worker); });
    if (result != 0) {
      if (result == host::kWorkerFault && worker.statusCode == 0) {
        worker.statusCode = host::kFaultUnhandledException + 1;
      }
      k.postEvent(worker.pStatus, result == 1 ? host::kWorkerNoMemory : host::kWorkerFault);
      break;
    }
    k.resetEvent(worker.pWork);
  }
  k.removeHandler(pSelf, pToken);
  return 0;
}

namespace {

// One class variable's value of a buffer record as the worker levelizes it.
struct RecordValue {
  int64_t obs;       // observation number
  int64_t h;         // frequency the record adds
  double value;      // the raw number (0 for a character variable)
  const char* pRaw;  // the raw bytes in the record
  int32_t nRaw;      // their width
  bool bNumeric;
};

// Whether a missing value is left out of the levels (tolerated, or the model supplies its own
// available values and missing is no level).
bool skipped_missing(const LevVariable& var, const RecordValue& rv, bool bOwnValues) {
  const bool bMissing = rv.bNumeric ? std::isnan(rv.value) : all_blank(rv.pRaw, rv.nRaw);
  return bMissing && (var.missingTolerated != 0 || (bOwnValues && var.missingLevel == 0));
}

// A new raw-value cache node of class variable k keyed by pKey (nKey bytes): null when no node
// block can be had.
char* new_cache_node(LevWorker& worker, const LevThreadCtl& ctl, int k, const void* pKey,
                     int32_t nKey) {
  char* pCache = take_node(worker.aRawBlock[k], worker.aRawFill[k], kRawBlock, ctl.aRawNodeSize[k],
                           worker.aRawPool[k]);
  if (pCache == nullptr) return nullptr;
  ++worker.aRawFill[k];
  std::memcpy(pCache + kRawKeyOffset, pKey, static_cast<size_t>(nKey));
  ctl.pAvl->insert(worker.aRawCache[k], pCache);
  return pCache;
}

// Adds a known level's record: the frequency, the earlier first observation and the smaller raw
// value (a missing number is the smallest).
void add_to_level(WorkerLevelNode& found, const RecordValue& rv) {
  found.frequency += rv.h;
  found.firstObs = std::min(found.firstObs, rv.obs);
  if (rv.bNumeric) {
    if (std::isnan(rv.value) || (!std::isnan(found.rawValue) && rv.value < found.rawValue)) {
      found.rawValue = rv.value;
    }
  } else if (std::memcmp(rv.pRaw, found.pRawText, static_cast<size_t>(rv.nRaw)) < 0) {
    std::memcpy(found.pRawText, rv.pRaw, static_cast<size_t>(rv.nRaw));
  }
}

// Counts the formatted text in the worker's level tree of class variable k: a new level takes the
// record's frequency, observation and raw value; false when no node block can be had.
bool count_level(LevWorker& worker, const LevThreadCtl& ctl, int k, int32_t nWidth,
                 const RecordValue& rv) {
  const FormatArea& area = *worker.pFormat;
  auto* pNode = reinterpret_cast<WorkerLevelNode*>(
      take_node(worker.aLevelBlock[k], worker.aLevelFill[k], kLevelBlock, ctl.aLevelNodeSize[k],
                worker.aLevelPool[k]));
  if (pNode == nullptr) return false;
  char* pNodeKey = reinterpret_cast<char*>(pNode) + kLevelNodeKey;
  std::memset(pNodeKey, ' ', static_cast<size_t>(nWidth));
  std::memcpy(pNodeKey, area.pOutText, static_cast<size_t>(std::min(area.nOutText, nWidth)));
  auto* pFound = static_cast<WorkerLevelNode*>(ctl.pAvl->insert(worker.aLevelTree[k], pNode));
  if (pFound != pNode) {
    add_to_level(*pFound, rv);
    return true;
  }
  ++worker.aLevelFill[k];
  pNode->frequency = rv.h;
  pNode->firstObs = rv.obs;
  pNode->rawValue = rv.value;
  if (!rv.bNumeric) {
    pNode->pRawText = pNodeKey + nWidth;
    pNode->nRawLength = rv.nRaw;
    std::memcpy(pNode->pRawText, rv.pRaw, static_cast<size_t>(rv.nRaw));
  }
  return true;
}

// Levelizes one value: a value seen before costs one cache lookup unless its ORDER letter counts
// frequencies; a new one is cached, formatted (its text kept in the cache when the caches are
// kept) and counted. 0, 1 when a node block cannot be had, 2 when it cannot be formatted.
int levelize_value(LevWorker& worker, const LevThreadCtl& ctl, const LevModel& model, int k,
                   const RecordValue& rv) {
  const LevVariable& var = model.classVars[k];
  const void* pKey = &rv.value;
  if (!rv.bNumeric) {
    std::memset(worker.pCharScratch, ' ', static_cast<size_t>(ctl.maxCharWidth));
    std::memcpy(worker.pCharScratch, rv.pRaw, static_cast<size_t>(rv.nRaw));
    pKey = worker.pCharScratch;
  }
  const int32_t nKey = rv.bNumeric ? 8 : ctl.maxCharWidth;
  const bool bSeen = ctl.pAvl->find(worker.aRawCache[k], pKey) != nullptr;
  if (bSeen && !frequency_order(var.order)) return 0;
  // A value seen before has its text kept already.
  char* pCache = bSeen ? nullptr : new_cache_node(worker, ctl, k, pKey, nKey);
  if (!bSeen && pCache == nullptr) return 1;

  FormatArea& area = *worker.pFormat;
  if (rv.bNumeric) {
    area.rawNumeric = rv.value;
  } else {
    std::memcpy(area.pRawText, rv.pRaw, static_cast<size_t>(rv.nRaw));
    area.nRawText = rv.nRaw;
  }
  if (HJFormatToHBN(&area, k) != 0) return 2;
  if (pCache != nullptr && ctl.bKeepRawCaches != 0) {
    char* pText = pCache + kRawKeyOffset + nKey;
    std::memcpy(pText, area.pOutText, static_cast<size_t>(var.width));
    if (var.keepLeadingBlanks == 0) left_justify(pText, var.width);
  }
  return count_level(worker, ctl, k, model.maxWidth, rv) ? 0 : 1;
}

// Levelizes one buffer into the worker's trees: 0, 1 when a node block cannot be had, 2 when a
// value cannot be formatted.
int LevelizeBuffer(LevWorker& worker) {
  const LevThreadCtl& ctl = *worker.pCtl;
  const LevBuffer& buffer = *worker.pBuffer;
  const LevModel& model = *buffer.pModel;
  const bool bOwnValues = (model.flags2 & effects::kLevOwnAvailableValues) != 0;
  for (int64_t iRecord = 0; iRecord < buffer.nCount; ++iRecord) {
    const char* pRecord = buffer.pRecords + iRecord * buffer.recordLength;
    RecordValue rv{};
    std::memcpy(&rv.obs, pRecord, 8);
    rv.h = record_frequency(model, pRecord);
    for (int k = 0; k < ctl.nClass; ++k) {
      if (buffer.aTake != nullptr && buffer.aTake[iRecord * ctl.nClass + k] == 0) continue;
      const LevVariable& var = model.classVars[k];
      rv.pRaw = pRecord + ctl.aOffset[k];
      rv.nRaw = ctl.aRawWidth[k];
      rv.bNumeric = is_numeric(var);
      rv.value = 0;
      if (rv.bNumeric) std::memcpy(&rv.value, rv.pRaw, 8);
      if (skipped_missing(var, rv, bOwnValues)) continue;
      const int result = levelize_value(worker, ctl, model, k, rv);
      if (result != 0) return result;
    }
  }
  return 0;
}

int32_t ThProcessBuffer(void* pArg) {
  return run_worker_loop(*static_cast<LevWorker*>(pArg), &LevelizeBuffer);
}

// The message of a refined status: the worker's status code c gives 42 + c for 1..9, 52 for
// 11, 53 for 12, 54 for 13, 55 for 10 and 14 or more.
int32_t refined_status(int32_t code) {
  if (code >= 1 && code <= 9) return 42 + code;
  if (code >= 11 && code <= 13) return 41 + code;
  return 55;
}

// Ends every worker that has a thread (a set-up that failed after the threads started included),
// before anything of theirs is released. When a pass was running, a worker whose status event is
// set gives message 174/66 (once) and a status of 43 or more its own message; both raise the
// model's return code to at least 1012 and mark the control's bWorkerFailed, so that the caller
// of the levelization raises the run's to at least 4.
void end_workers(LevThreadCtl& ctl, LevModel* pModel) {
  const host::Kernel& k = kernel();
  bool bReported = false;
  const bool bRunning = ctl.bRunning != 0;
  for (int w = 0; ctl.aWorker != nullptr && w < ctl.nWorker; ++w) {
    LevWorker& worker = ctl.aWorker[w];
    if (worker.pThread != nullptr) {
      k.stopRequest(worker.pThread, 0, 0);
      k.postEvent(worker.pQuit, 0);
      k.releaseThread(worker.pThread);  // waits for the thread's end
      worker.pThread = nullptr;
      if (ctl.status > 1 && worker.statusCode != 0) ctl.status = refined_status(worker.statusCode);
      if (bRunning && k.testEvent(worker.pStatus, nullptr) != 0) {
        if (!bReported)
          record::log_message(msg::effects::kSet, msg::effects::kWorkerThreadLevelizationFailed);
        bReported = true;
        if (pModel != nullptr) raise_model_code(*pModel, host::ExitCode::kHostResource);
        ctl.bWorkerFailed = 1;
      }
    }
    for (host::KernelEvent** ppEvent :
         {&worker.pWork, &worker.pStatus, &worker.pEnded, &worker.pQuit}) {
      k.destroyEvent(*ppEvent);
      *ppEvent = nullptr;
    }
  }
  if (bRunning && ctl.status >= 43) {
    record::log_message(msg::effects::kSet, ctl.status);
    if (pModel != nullptr) raise_model_code(*pModel, host::ExitCode::kHostResource);
    ctl.bWorkerFailed = 1;
  }
  ctl.bRunning = 0;
}

void destroy_tree(LevThreadCtl& ctl, host::KernelTree*& pTree) {
  if (pTree != nullptr && ctl.pAvl != nullptr) ctl.pAvl->destroyTree(pTree);
  pTree = nullptr;
}

void delete_pool(host::KernelPool*& pPool) {
  if (pPool != nullptr) kernel().deletePool(pPool);
  pPool = nullptr;
}

// Destroys the workers' trees and their pools; the first worker's raw-value caches stay when
// `bKeepFirstRaw`.
void destroy_collections(LevThreadCtl& ctl, bool bKeepFirstRaw) {
  for (int w = 0; ctl.aWorker != nullptr && w < ctl.nWorker; ++w) {
    LevWorker& worker = ctl.aWorker[w];
    for (int k = 0; worker.aLevelTree != nullptr && k < ctl.nClass; ++k) {
      destroy_tree(ctl, worker.aLevelTree[k]);
      delete_pool(worker.aLevelPool[k]);
      worker.aLevelBlock[k] = nullptr;
      if (w == 0 && bKeepFirstRaw) continue;
      destroy_tree(ctl, worker.aRawCache[k]);
      delete_pool(worker.aRawPool[k]);
      worker.aRawBlock[k] = nullptr;
    }
    for (int e = 0; worker.aTupleTree != nullptr && e < ctl.nEffect; ++e) {
      destroy_tree(ctl, worker.aTupleTree[e]);
      delete_pool(worker.aTuplePool[e]);
    }
    worker.aTupleTree = nullptr;
  }
}

// Ends the workers and releases every kernel resource of the thread control; the record stays
// with its worker count, status, fresh flag and worker-failure mark.
void release_resources(LevThreadCtl& ctl, LevModel* pModel) {
  end_workers(ctl, pModel);
  destroy_collections(ctl, false);
  zhbnftrm(&ctl.pFormat);
  const host::Kernel& k = kernel();
  if (ctl.pAvl != nullptr) k.unloadExtension(ctl.pAvl);
  if (ctl.pAaa != nullptr) k.unloadExtension(ctl.pAaa);
  if (ctl.pPool != nullptr) k.deletePool(ctl.pPool);
  const int32_t nWorker = ctl.nWorker;
  const int32_t status = ctl.status;
  const int32_t bFresh = ctl.bFresh;
  const uint8_t bWorkerFailed = ctl.bWorkerFailed;
  ctl = LevThreadCtl{};
  ctl.nWorker = nWorker;
  ctl.status = status;
  ctl.bFresh = bFresh;
  ctl.bWorkerFailed = bWorkerFailed;
}

// The pass stays on the calling thread.
int not_threaded(LevelizeInput& input) {
  input.threaded = 0;
  if (LevThreadCtl* pCtl = input.pThreadCtl) {
    pCtl->nWorker = 0;
    pCtl->status = 1;
  }
  return 0;
}

int failed_setup(LevelizeInput& input, LevThreadCtl& ctl, LevModel& model) {
  CleanupLThreads(&ctl, &model, 1);
  return not_threaded(input);
}

template <typename T>
T* kernel_array(host::KernelPool* pPool, int64_t n) {
  // NOLINTNEXTLINE(bugprone-sizeof-expression): T may be a pointer; its size is the one wanted
  return static_cast<T*>(kernel_bytes(pPool, std::max<int64_t>(n, 1) * int64_t{sizeof(T)}));
}

// Index of the worker that polls idle, -1 (and *pFailed) when a polled worker failed. A worker
// is idle when its work event is clear; a failed worker posts its status before it leaves.
int poll_idle(LevThreadCtl& ctl, int32_t* pFailed) {
  const host::Kernel& k = kernel();
  for (;;) {
    for (int w = 0; w < ctl.nWorker; ++w) {
      LevWorker& worker = ctl.aWorker[w];
      if (k.testEvent(worker.pStatus, pFailed) != 0) return -1;
      if (k.testEvent(worker.pWork, nullptr) == 0) return w;
    }
    std::this_thread::yield();
  }
}

void post_work(LevThreadCtl& ctl, int iWorker) {
  ++ctl.aBuffer[iWorker].nHandOver;
  kernel().postEvent(ctl.aWorker[iWorker].pWork, 0);
}

void empty_buffer(LevBuffer& buffer) {
  buffer.nCount = 0;
  buffer.pCursor = buffer.pRecords;
}

// Copies the entries of the other workers' raw-value caches that the first worker's lacks into
// it (the merged cache maps every raw value seen to its text), releasing theirs.
bool merge_raw_caches(LevThreadCtl& ctl) {
  const host::KernelAvlExtension& avl = *ctl.pAvl;
  LevWorker& first = ctl.aWorker[0];
  for (int w = 1; w < ctl.nWorker; ++w) {
    LevWorker& worker = ctl.aWorker[w];
    for (int k = 0; k < ctl.nClass; ++k) {
      const int32_t size = ctl.aRawNodeSize[k];
      for (auto* pNode = static_cast<char*>(avl.first(worker.aRawCache[k])); pNode != nullptr;
           pNode = static_cast<char*>(avl.next(worker.aRawCache[k], pNode))) {
        if (avl.find(first.aRawCache[k], pNode + kRawKeyOffset) != nullptr) continue;
        char* pCopy =
            take_node(first.aRawBlock[k], first.aRawFill[k], kRawBlock, size, first.aRawPool[k]);
        if (pCopy == nullptr) return false;
        ++first.aRawFill[k];
        std::memcpy(pCopy, pNode, static_cast<size_t>(size));
        avl.insert(first.aRawCache[k], pCopy);
      }
      destroy_tree(ctl, worker.aRawCache[k]);
      delete_pool(worker.aRawPool[k]);
    }
  }
  return true;
}

// Merges every worker's levels into the read state's level trees, in worker order and each
// worker's key order: new levels take the worker's raw value, frequency and first observation;
// known ones add the frequency and keep the smaller first observation and raw value.
void merge_levels(LevReadState& state, LevThreadCtl& ctl, const LevModel& model) {
  const host::KernelAvlExtension& avl = *ctl.pAvl;
  LevelNode* pSpare = nullptr;
  for (int k = 0; k < ctl.nClass; ++k) {
    const LevVariable& var = model.classVars[k];
    const bool bNumeric = is_numeric(var);
    state.aLevelCount[k] = 0;
    for (int w = 0; w < ctl.nWorker; ++w) {
      LevWorker& worker = ctl.aWorker[w];
      for (auto* pWorkerNode = static_cast<WorkerLevelNode*>(avl.first(worker.aLevelTree[k]));
           pWorkerNode != nullptr; pWorkerNode = static_cast<WorkerLevelNode*>(
                                       avl.next(worker.aLevelTree[k], pWorkerNode))) {
        if (pSpare == nullptr) {
          pSpare = static_cast<LevelNode*>(pool_bytes(state.pPool, state.nodeSize, kZeroFill));
          if (pSpare == nullptr) return;
        }
        std::memcpy(reinterpret_cast<char*>(pSpare) + state.keyOffset,
                    reinterpret_cast<const char*>(pWorkerNode) + kLevelNodeKey,
                    static_cast<size_t>(var.width));
        auto* pFound = static_cast<LevelNode*>(host::ztrebld(
            reinterpret_cast<void**>(&state.aTree[k]), pSpare, var.width, state.keyOffset));
        if (pFound == pSpare) {
          pSpare = nullptr;
          pFound->frequency = pWorkerNode->frequency;
          pFound->firstSeen = pWorkerNode->firstObs;
          pFound->rawValue = pWorkerNode->rawValue;
          if (!bNumeric) {
            pFound->pRawText = pool_array<char>(state.pPool, pWorkerNode->nRawLength, kPlain);
            if (pFound->pRawText != nullptr) {
              std::memcpy(pFound->pRawText, pWorkerNode->pRawText,
                          static_cast<size_t>(pWorkerNode->nRawLength));
            }
            pFound->nRawLength = pWorkerNode->nRawLength;
          }
          ++state.aLevelCount[k];
          continue;
        }
        pFound->frequency += pWorkerNode->frequency;
        pFound->firstSeen = std::min(pFound->firstSeen, pWorkerNode->firstObs);
        if (bNumeric) {
          const double value = pWorkerNode->rawValue;
          if (std::isnan(value) || (!std::isnan(pFound->rawValue) && value < pFound->rawValue)) {
            pFound->rawValue = value;
          }
        } else if (pFound->pRawText != nullptr &&
                   std::memcmp(pWorkerNode->pRawText, pFound->pRawText,
                               static_cast<size_t>(pFound->nRawLength)) < 0) {
          std::memcpy(pFound->pRawText, pWorkerNode->pRawText,
                      static_cast<size_t>(pFound->nRawLength));
        }
      }
      destroy_tree(ctl, worker.aLevelTree[k]);
      delete_pool(worker.aLevelPool[k]);
      worker.aLevelBlock[k] = nullptr;
    }
  }
}

}  // namespace

const host::Kernel& kernel() {
  return *static_cast<const host::Kernel*>(v_global_gcb_anchor->pKernel);
}

void* kernel_bytes(host::KernelPool* pPool, int64_t nBytes) {
  return kernel().allocate(pPool, nBytes, host::kKernelZeroFill);
}

host::ReturnCode levelization_return_code(const LevelizeInput& input) {
  const bool bFailed = input.pThreadCtl != nullptr && input.pThreadCtl->bWorkerFailed != 0;
  return bFailed ? host::ReturnCode::kWarning : host::ReturnCode::kOk;
}

int64_t buffer_capacity(int64_t nObs, int nWorker, int64_t nAllBuffersRecord, double allowance) {
  int64_t capacity = 1000;
  if (nObs >= 1)
    capacity = nObs < 200000 ? nObs / (2 * int64_t{nWorker}) : nObs / (4 * int64_t{nWorker});
  if (nAllBuffersRecord > 0) {
    const double cap = std::trunc(allowance / (5.0 * static_cast<double>(nAllBuffersRecord)));
    if (cap < static_cast<double>(capacity)) capacity = static_cast<int64_t>(cap);
  }
  return std::max<int64_t>(capacity, 20);
}

int level_pass_workers(const LevThreadCtl* pCtl) {
  return pCtl != nullptr ? pCtl->nWorker : 0;
}

bool hand_over_and_next(LevThreadCtl& ctl, int* piCurrent, int32_t* pFailed) {
  post_work(ctl, *piCurrent);
  const int iIdle = poll_idle(ctl, pFailed);
  if (iIdle < 0) return false;
  empty_buffer(ctl.aBuffer[iIdle]);
  *piCurrent = iIdle;
  return true;
}

bool finish_hand_over(LevThreadCtl& ctl, int iCurrent, int32_t* pFailed) {
  const host::Kernel& k = kernel();
  if (ctl.aBuffer[iCurrent].nCount > 0) post_work(ctl, iCurrent);
  for (int w = 0; w < ctl.nWorker; ++w) {
    LevWorker& worker = ctl.aWorker[w];
    while (k.testEvent(worker.pWork, nullptr) != 0) {
      if (k.testEvent(worker.pStatus, pFailed) != 0) return false;
      std::this_thread::yield();
    }
    if (k.testEvent(worker.pStatus, pFailed) != 0) return false;
  }
  return true;
}

void empty_buffers(LevThreadCtl& ctl) {
  for (int w = 0; w < ctl.nWorker; ++w) {
    empty_buffer(ctl.aBuffer[w]);
    ctl.aBuffer[w].nHandOver = 0;
  }
}

namespace {

// The input's thread control, made from the anchor's scratch pool on the first threaded pass;
// null when the model cannot be levelized on threads (no class variables, one without a
// variable number) or the record cannot be had.
LevThreadCtl* thread_control_of(LevelizeInput& input) {
  const LevModel& model = *input.pModel;
  if (input.threaded == 0 || model.classVarCount < 1) return nullptr;
  for (int k = 0; k < model.classVarCount; ++k) {
    const host::HostVariableRecord* pRecord = model.classVars[k].descriptor;
    if (pRecord == nullptr || pRecord->varNumber < 1) return nullptr;
  }
  if (input.pThreadCtl == nullptr) {
    input.pThreadCtl = static_cast<LevThreadCtl*>(
        record::vmalcp_handler(v_global_gcb_anchor->pScratchPool, sizeof(LevThreadCtl), 0x3006));
    if (input.pThreadCtl == nullptr) return nullptr;
    input.pThreadCtl->bFresh = 1;
  }
  return input.pThreadCtl;
}

// Whether the first worker's raw-value caches are to outlive the pass: only a model that is not
// of full rank has an effect-tuple pass to reuse them for.
bool raw_caches_wanted(const LevModel& model) {
  if ((model.flags & effects::kLevFullRank) != 0) return false;
  for (int e = 0; e < model.glmEffectCount; ++e) {
    if (model.glmEffects[e].classCount > 0) return true;
  }
  return false;
}

// The control's kernel pool and its per-worker and per-class-variable arrays: false when one
// cannot be had.
bool make_control_arrays(LevThreadCtl& ctl, int nClass) {
  ctl.pPool = kernel().createPool("Levelize pool");
  if (ctl.pPool == nullptr) return false;
  host::KernelPool* pPool = ctl.pPool;
  ctl.aWorker = kernel_array<LevWorker>(pPool, ctl.nWorker);
  ctl.aBuffer = kernel_array<LevBuffer>(pPool, ctl.nWorker);
  ctl.aFlag = kernel_array<int32_t>(pPool, nClass);
  ctl.aOffset = kernel_array<int32_t>(pPool, nClass);
  ctl.aRawWidth = kernel_array<int32_t>(pPool, nClass);
  ctl.aLevelNodeSize = kernel_array<int32_t>(pPool, nClass);
  ctl.aRawNodeSize = kernel_array<int32_t>(pPool, nClass);
  return ctl.aWorker != nullptr && ctl.aBuffer != nullptr && ctl.aFlag != nullptr &&
         ctl.aOffset != nullptr && ctl.aRawWidth != nullptr && ctl.aLevelNodeSize != nullptr &&
         ctl.aRawNodeSize != nullptr;
}

// One worker's per-class-variable arrays and pools, its events and its thread: false when any
// cannot be had (what was made is released by the clean-up).
bool start_worker(LevThreadCtl& ctl, LevWorker& worker) {
  const host::Kernel& k = kernel();
  host::KernelPool* pPool = ctl.pPool;
  const int nClass = ctl.nClass;
  worker.pCtl = &ctl;
  worker.aLevelTree = kernel_array<host::KernelTree*>(pPool, nClass);
  worker.aLevelPool = kernel_array<host::KernelPool*>(pPool, nClass);
  worker.aLevelBlock = kernel_array<char*>(pPool, nClass);
  worker.aLevelFill = kernel_array<int32_t>(pPool, nClass);
  worker.aRawCache = kernel_array<host::KernelTree*>(pPool, nClass);
  worker.aRawPool = kernel_array<host::KernelPool*>(pPool, nClass);
  worker.aRawBlock = kernel_array<char*>(pPool, nClass);
  worker.aRawFill = kernel_array<int32_t>(pPool, nClass);
  if (worker.aLevelTree == nullptr || worker.aLevelPool == nullptr ||
      worker.aLevelBlock == nullptr || worker.aLevelFill == nullptr ||
      worker.aRawCache == nullptr || worker.aRawPool == nullptr || worker.aRawBlock == nullptr ||
      worker.aRawFill == nullptr) {
    return false;
  }
  for (int iClass = 0; iClass < nClass; ++iClass) {
    worker.aLevelPool[iClass] = k.createPool(nullptr);
    worker.aRawPool[iClass] = k.createPool(nullptr);
    if (worker.aLevelPool[iClass] == nullptr || worker.aRawPool[iClass] == nullptr) return false;
  }
  worker.pWork = k.createEvent();
  worker.pStatus = k.createEvent();
  worker.pEnded = k.createEvent();
  worker.pQuit = k.createEvent();
  if (worker.pWork == nullptr || worker.pStatus == nullptr || worker.pEnded == nullptr ||
      worker.pQuit == nullptr) {
    return false;
  }
  worker.pThread =
      k.createThread(&ThProcessBuffer, &worker, worker.pEnded, host::kKernelThreadFlags);
  return worker.pThread != nullptr;
}

// The record layout (observation number, the frequency when there is one, then each class
// variable's raw value on an 8-byte boundary) and the node sizes of the level trees and the
// raw-value caches.
void lay_out_records(LevThreadCtl& ctl, const LevModel& model) {
  int32_t offset = model.freq != nullptr ? 16 : 8;
  ctl.maxCharWidth = 0;
  for (int iClass = 0; iClass < ctl.nClass; ++iClass) {
    const LevVariable& var = model.classVars[iClass];
    ctl.aOffset[iClass] = offset;
    ctl.aRawWidth[iClass] = is_numeric(var) ? 8 : var.descriptor->storageLength;
    if (!is_numeric(var)) ctl.maxCharWidth = std::max(ctl.maxCharWidth, ctl.aRawWidth[iClass]);
    offset += round8(ctl.aRawWidth[iClass]);
  }
  ctl.recordLength = offset;
  for (int iClass = 0; iClass < ctl.nClass; ++iClass) {
    const LevVariable& var = model.classVars[iClass];
    const bool bNumeric = is_numeric(var);
    ctl.aLevelNodeSize[iClass] =
        round8(int64_t{kLevelNodeKey} + model.maxWidth + (bNumeric ? 0 : ctl.aRawWidth[iClass]));
    ctl.aRawNodeSize[iClass] =
        round8(int64_t{kRawKeyOffset} + (bNumeric ? 8 : ctl.maxCharWidth) + var.width);
  }
}

// A worker's level tree and raw-value cache per class variable, each with its first node block,
// and its character scratch: false when one cannot be had.
bool make_worker_trees(LevThreadCtl& ctl, LevWorker& worker, const LevModel& model) {
  const host::KernelAvlExtension& avl = *ctl.pAvl;
  for (int iClass = 0; iClass < ctl.nClass; ++iClass) {
    const bool bNumeric = is_numeric(model.classVars[iClass]);
    worker.aLevelTree[iClass] =
        avl.createTree(model.maxWidth, kLevelNodeKey, host::KernelKeyKind::kBytes);
    worker.aRawCache[iClass] =
        bNumeric ? avl.createTree(8, kRawKeyOffset, host::KernelKeyKind::kDouble)
                 : avl.createTree(ctl.maxCharWidth, kRawKeyOffset, host::KernelKeyKind::kBytes);
    if (worker.aLevelTree[iClass] == nullptr || worker.aRawCache[iClass] == nullptr ||
        take_node(worker.aLevelBlock[iClass], worker.aLevelFill[iClass], kLevelBlock,
                  ctl.aLevelNodeSize[iClass], worker.aLevelPool[iClass]) == nullptr ||
        take_node(worker.aRawBlock[iClass], worker.aRawFill[iClass], kRawBlock,
                  ctl.aRawNodeSize[iClass], worker.aRawPool[iClass]) == nullptr) {
      return false;
    }
  }
  if (ctl.maxCharWidth > 0) {
    worker.pCharScratch = kernel_array<char>(ctl.pPool, ctl.maxCharWidth);
    if (worker.pCharScratch == nullptr) return false;
  }
  return true;
}

// The workers' observation buffers, sized by buffer_capacity from the data set's observation
// count and the memory allowance: false when one cannot be had.
bool make_buffers(LevThreadCtl& ctl, LevModel& model, LevReadState* pState, host::Handle dataSet) {
  const int nWorker = ctl.nWorker;
  const int nClass = ctl.nClass;
  int64_t allowance = 0;
  host::wmrlmem(&allowance);
  const bool bTake = pState->levelIndex != nullptr;
  const int64_t nAllBuffersRecord =
      int64_t{ctl.recordLength} * nWorker + (bTake ? int64_t{nClass} * nWorker : 0);
  int64_t nObs = -1;
  if (dataSet == 0 || host::xoinfo(dataSet, host::kInfoObservations, &nObs) != 0) nObs = -1;
  ctl.nPerBuffer =
      buffer_capacity(nObs, nWorker, nAllBuffersRecord, static_cast<double>(allowance) * 256);
  for (int w = 0; w < nWorker; ++w) {
    LevBuffer& buffer = ctl.aBuffer[w];
    buffer.iWorker = w;
    buffer.nCapacity = ctl.nPerBuffer;
    buffer.recordLength = ctl.recordLength;
    buffer.pModel = &model;
    buffer.pState = pState;
    buffer.pRecords = kernel_array<char>(ctl.pPool, ctl.nPerBuffer * ctl.recordLength);
    if (buffer.pRecords == nullptr) return false;
    if (bTake) {
      buffer.aTake = kernel_array<uint8_t>(ctl.pPool, ctl.nPerBuffer * nClass);
      if (buffer.aTake == nullptr) return false;
    }
    empty_buffer(buffer);
    ctl.aWorker[w].pBuffer = &buffer;
  }
  return true;
}

}  // namespace

int zlevrinit(LevelizeInput* pInput, LevReadState* pState) {
  LevelizeInput& input = *pInput;
  LevModel& model = *input.pModel;
  LevThreadCtl* pCtl = thread_control_of(input);
  if (pCtl == nullptr) return not_threaded(input);
  LevThreadCtl& ctl = *pCtl;
  // What an earlier levelization of this input kept for a pass that never came goes now.
  release_resources(ctl, &model);
  ctl.status = 0;
  pState->pThreadCtl = &ctl;

  uint8_t bThreads = 0;
  int32_t nCpu = 0;
  record::zquerythreads(&bThreads, &nCpu);
  if (bThreads == 0 || 2 * int64_t{nCpu} < 1) return not_threaded(input);
  ctl.nWorker = 2 * nCpu;
  ctl.bKeepRawCaches = raw_caches_wanted(model) ? 1 : 0;

  if (!make_control_arrays(ctl, model.classVarCount)) return failed_setup(input, ctl, model);
  ctl.nClass = model.classVarCount;
  for (int iClass = 0; iClass < ctl.nClass; ++iClass) {
    LevVariable& var = model.classVars[iClass];
    if (!valid_order(var.order)) var.order = model.defaultOrder;
  }
  for (int w = 0; w < ctl.nWorker; ++w) {
    if (!start_worker(ctl, ctl.aWorker[w])) return failed_setup(input, ctl, model);
  }
  ctl.bThreadsStarted = 1;

  const host::Kernel& k = kernel();
  ctl.pAvl = static_cast<const host::KernelAvlExtension*>(k.loadExtension(U"hjeavl", 6));
  if (ctl.pAvl == nullptr) return failed_setup(input, ctl, model);
  lay_out_records(ctl, model);
  for (int w = 0; w < ctl.nWorker; ++w) {
    if (!make_worker_trees(ctl, ctl.aWorker[w], model)) return failed_setup(input, ctl, model);
  }
  if (ctl.bKeepRawCaches != 0) {
    ctl.pAaa = static_cast<const host::KernelTableExtension*>(k.loadExtension(U"hjeaa", 5));
    if (ctl.pAaa == nullptr) return failed_setup(input, ctl, model);
  }

  const host::Handle dataSet = input.pSource != nullptr ? input.pSource->dataSet : 0;
  if (!make_buffers(ctl, model, pState, dataSet)) return failed_setup(input, ctl, model);
  int status = 0;
  ctl.pFormat = zhbnfmt(dataSet, model.classVars, ctl.nClass, ctl.nWorker, &status);
  if (ctl.pFormat == nullptr) return failed_setup(input, ctl, model);
  for (int w = 0; w < ctl.nWorker; ++w) ctl.aWorker[w].pFormat = &ctl.pFormat->aArea[w];
  ctl.bReady = 1;
  return 1;
}

void zlevadd_threaded(host::Handle dataSet, LevReadState* pState, LevModel* pModel) {
  LevReadState& state = *pState;
  LevThreadCtl& ctl = *state.pThreadCtl;
  const LevModel& model = *pModel;
  const bool bOwnValues = (model.flags2 & effects::kLevOwnAvailableValues) != 0;

  state.bFormattedWanted = 0;
  ctl.nObservation = 0;
  empty_buffers(ctl);
  int iCurrent = 0;
  ctl.bRunning = 1;
  int32_t failed = 0;
  bool bOk = true;
  state.init(pState, pModel);
  while (bOk && state.next(pState, pModel) != 0) {
    read_values(pState, pModel);
    ++ctl.nObservation;
    if (state.levelIndex != nullptr && state.levelIndex(pState) == 0) continue;
    if (!observation_complete(state, model) && !bOwnValues) continue;

    LevBuffer& buffer = ctl.aBuffer[iCurrent];
    char* pRecord = buffer.pCursor;
    std::memcpy(pRecord, &ctl.nObservation, 8);
    if (model.freq != nullptr) std::memcpy(pRecord + 8, &pModel->freqValue, 8);
    for (int k = 0; k < ctl.nClass; ++k) {
      const int i = state.aKindIndex[k];
      char* pRaw = pRecord + ctl.aOffset[k];
      if (is_numeric(model.classVars[k])) {
        std::memcpy(pRaw, &state.aRawNumeric[i], 8);
      } else {
        const LevRawText& raw = state.aRawText[i];
        const int32_t n = std::min(raw.nLength, ctl.aRawWidth[k]);
        std::memcpy(pRaw, raw.pText, static_cast<size_t>(n));
        std::memset(pRaw + n, ' ', static_cast<size_t>(ctl.aRawWidth[k] - n));
      }
      if (buffer.aTake != nullptr) {
        buffer.aTake[buffer.nCount * ctl.nClass + k] = state.aTake[k] != 0 ? 1 : 0;
      }
    }
    ++buffer.nCount;
    buffer.pCursor += buffer.recordLength;
    update_ranges(state, model);
    if (buffer.nCount == buffer.nCapacity) bOk = hand_over_and_next(ctl, &iCurrent, &failed);
  }
  if (bOk) bOk = finish_hand_over(ctl, iCurrent, &failed);

  if (!bOk) {
    // The other workers may still be levelizing a buffer: nothing they read is written before
    // the clean-up has ended them (it drops the raw-value caches with the rest).
    ctl.status = failed == host::kWorkerNoMemory ? 56 : 55;
    CleanupLThreads(&ctl, pModel, 1);
    ctl.nWorker = 0;
    zlevadd(dataSet, pState, pModel);
    return;
  }
  if (ctl.bKeepRawCaches != 0 && !merge_raw_caches(ctl)) ctl.bKeepRawCaches = 0;
  merge_levels(state, ctl, model);
  CleanupLThreads(&ctl, pModel, 0);
}

void CleanupLThreads(LevThreadCtl* pCtl, LevModel* pModel, int full) {
  if (pCtl == nullptr) return;
  LevThreadCtl& ctl = *pCtl;
  const bool bKeep = full == 0 && ctl.bKeepRawCaches != 0;
  if (!bKeep) {
    release_resources(ctl, pModel);
    return;
  }
  end_workers(ctl, pModel);
  destroy_collections(ctl, true);
  zhbnftrm(&ctl.pFormat);
  ctl.bThreadsStarted = 0;
  ctl.bRawCachesKept = 1;
}

void index_raw_caches(LevReadState* pState, int k, const LevelList* pList) {
  LevThreadCtl* pCtl = pState->pThreadCtl;
  if (pCtl == nullptr || pCtl->bRawCachesKept == 0 || pCtl->pAaa == nullptr || pList == nullptr ||
      pList->nLevel < 1) {
    return;
  }
  LevThreadCtl& ctl = *pCtl;
  const host::KernelTableExtension& aaa = *ctl.pAaa;
  host::KernelTable* pTable = aaa.createTable(pList->nWidth);
  if (pTable == nullptr) return;
  for (int i = 0; i < pList->nLevel; ++i) aaa.put(pTable, pList->aText[i], i);
  const int32_t nKey = is_numeric(pState->pInput->pModel->classVars[k]) ? 8 : ctl.maxCharWidth;
  LevWorker& first = ctl.aWorker[0];
  const host::KernelAvlExtension& avl = *ctl.pAvl;
  for (auto* pNode = static_cast<char*>(avl.first(first.aRawCache[k])); pNode != nullptr;
       pNode = static_cast<char*>(avl.next(first.aRawCache[k], pNode))) {
    int64_t level = -1;
    if (aaa.get(pTable, pNode + kRawKeyOffset + nKey, &level) == 0) level = -1;
    reinterpret_cast<RawCacheNode*>(pNode)->level = static_cast<int32_t>(level);
  }
  aaa.destroyTable(pTable);
}

int32_t cached_level(LevThreadCtl* pCtl, const LevModel& model, int k, const void* pRaw,
                     int32_t nRaw) {
  LevThreadCtl& ctl = *pCtl;
  LevWorker& first = ctl.aWorker[0];
  const void* pKey = pRaw;
  if (!is_numeric(model.classVars[k])) {
    if (nRaw > ctl.maxCharWidth) return -1;
    std::memset(first.pCharScratch, ' ', static_cast<size_t>(ctl.maxCharWidth));
    std::memcpy(first.pCharScratch, pRaw, static_cast<size_t>(nRaw));
    pKey = first.pCharScratch;
  }
  const auto* pNode = static_cast<const RawCacheNode*>(ctl.pAvl->find(first.aRawCache[k], pKey));
  return pNode != nullptr ? pNode->level : -1;
}

void CleanupEThreads(LevelizeInput* pInput) {
  if (pInput->pThreadCtl == nullptr) return;
  release_resources(*pInput->pThreadCtl, pInput->pModel);
}

void release_thread_control(LevelizeInput* pInput) {
  LevThreadCtl* pCtl = pInput->pThreadCtl;
  if (pCtl == nullptr) return;
  release_resources(*pCtl, pInput->pModel);
  if (pCtl->bFresh != 0) record::vmfree_handler(v_global_gcb_anchor->pScratchPool, pCtl, -1, 4);
  pInput->pThreadCtl = nullptr;
}

}  // namespace levelize
