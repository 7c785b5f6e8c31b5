// Effect-tuple threads: ThreadInit turns the thread control the level pass kept (its kernel
// pool, extensions, worker records, buffers and the first worker's raw-value caches) into workers
// that collect, per effect with class variables, the distinct tuples of class levels of the
// records they are handed (ThProcessEffectsBuffer, TreeEffects). The calling thread's side is the
// effect-tuple pass (tuples.cpp); CleanupEThreads ends the workers and releases everything.

#include <algorithm>
#include <cstring>

#include "host/services.h"
#include "levelize/level_threads.h"
#include "levelize/support.h"
#include "record/bridge.h"

namespace levelize {

namespace {

// Tuple keys are allocated per worker and effect in blocks of this many nodes.
constexpr int kTupleBlock = 50;

// Rounds up to a multiple of 8: 12 gives 16, 16 stays 16.
int32_t round8(int64_t n) {
  return static_cast<int32_t>((n + 7) / 8 * 8);
}

// At least one element is requested, so n = 0 for int32_t still asks for 4 bytes.
template <typename T>
T* kernel_array(host::KernelPool* pPool, int64_t n) {
  // NOLINTNEXTLINE(bugprone-sizeof-expression): T may be a pointer; its size is the one wanted
  return static_cast<T*>(kernel_bytes(pPool, std::max<int64_t>(n, 1) * int64_t{sizeof(T)}));
}

// Collects the tuples of one buffer: per record and effect with class variables, the key of the
// effect's nested levels then its crossed levels (skipped in 0x40 mode when a level is negative)
// into the worker's tree of the effect. 0, or 1 when a node block cannot be had.
int TreeEffects(LevWorker& worker) {
  LevThreadCtl& ctl = *worker.pCtl;
  const LevBuffer& buffer = *worker.pBuffer;
  const LevModel& model = *buffer.pModel;
  const bool bOwnValues = (model.flags2 & effects::kLevOwnAvailableValues) != 0;
  for (int64_t iRecord = 0; iRecord < buffer.nCount; ++iRecord) {
    // Each buffered record is recordLength bytes, and its first nClass int32 values are the class
    // levels.
    std::memcpy(worker.aLevelScratch, buffer.pRecords + iRecord * buffer.recordLength,
                sizeof(int32_t) * static_cast<size_t>(ctl.nClass));
    for (int iTuple = 0; iTuple < ctl.nEffect; ++iTuple) {
      const GlmEffect& effect = model.glmEffects[ctl.aEffect[iTuple]];
      const int32_t size = ctl.aTupleNodeSize[iTuple];
      char*& pBlock = worker.aTupleBlock[iTuple];
      int32_t& fill = worker.aTupleFill[iTuple];
      // A new block is taken when there is none or the current one is full. Earlier blocks stay in
      // the pool because tree nodes point into them.
      if (pBlock == nullptr || fill >= kTupleBlock) {
        pBlock = static_cast<char*>(
            kernel_bytes(worker.aTuplePool[iTuple], int64_t{kTupleBlock} * size));
        if (pBlock == nullptr) return 1;
        fill = 0;
      }
      // The key is written in place at the block's next free slot. It consumes the slot (fill
      // grows) only when the tree inserts it as new; otherwise the next key overwrites it.
      auto* aKey = reinterpret_cast<int32_t*>(pBlock + static_cast<int64_t>(fill) * size);
      bool bNegative = false;
      for (int i = 0; i < effect.nestCount; ++i) {
        aKey[i] = worker.aLevelScratch[effect.nestList[i]];
        bNegative = bNegative || aKey[i] < 0;
      }
      for (int i = 0; i < effect.crossCount; ++i) {
        aKey[effect.nestCount + i] = worker.aLevelScratch[effect.crossList[i]];
        bNegative = bNegative || aKey[effect.nestCount + i] < 0;
      }
      if (bOwnValues && bNegative) continue;
      if (ctl.pAvl->insert(worker.aTupleTree[iTuple], aKey) == aKey) ++fill;
    }
  }
  return 0;
}

// The thread's entry runs the worker loop with TreeEffects as the buffer handler.
int32_t ThProcessEffectsBuffer(void* pArg) {
  return run_worker_loop(*static_cast<LevWorker*>(pArg), &TreeEffects);
}

}  // namespace

// Returns 1 only when the workers are started. 0 means either a precondition failed, or an
// allocation failed and CleanupEThreads released what had been made.
int ThreadInit(LevelizeInput* pInput) {
  LevelizeInput& input = *pInput;
  LevThreadCtl* pCtl = input.pThreadCtl;
  LevModel& model = *input.pModel;
  if (pCtl == nullptr || input.threaded == 0 || model.classVarCount < 1) return 0;
  LevThreadCtl& ctl = *pCtl;
  if (ctl.nWorker < 1 || ctl.bReady == 0 || ctl.bRawCachesKept == 0 || ctl.pPool == nullptr) {
    return 0;
  }
  // Only effects with class variables get a tuple slot. Effects with class counts {0,2,1} give
  // nEffect 2, aEffect {1,2}, and node sizes round8(8) and round8(4), both 8.
  int nEffect = 0;
  for (int e = 0; e < model.glmEffectCount; ++e) {
    if (model.glmEffects[e].classCount > 0) ++nEffect;
  }
  if (nEffect == 0) return 0;

  const host::Kernel& k = kernel();
  host::KernelPool* pPool = ctl.pPool;
  const int nWorker = ctl.nWorker;
  const int nClass = model.classVarCount;
  ctl.bThreadsStarted = 0;
  ctl.bRunning = 0;
  ctl.nEffect = nEffect;
  ctl.aEffect = kernel_array<int32_t>(pPool, nEffect);
  ctl.aTupleNodeSize = kernel_array<int32_t>(pPool, nEffect);
  if (ctl.aEffect == nullptr || ctl.aTupleNodeSize == nullptr) {
    CleanupEThreads(pInput);
    return 0;
  }
  for (int e = 0, iTuple = 0; e < model.glmEffectCount; ++e) {
    const GlmEffect& effect = model.glmEffects[e];
    if (effect.classCount == 0) continue;
    ctl.aEffect[iTuple] = e;
    ctl.aTupleNodeSize[iTuple++] = round8(4 * int64_t{effect.classCount});
  }
  for (int w = 0; w < nWorker; ++w) {
    LevWorker& worker = ctl.aWorker[w];
    worker.aTuplePool = kernel_array<host::KernelPool*>(pPool, nEffect);
    worker.aTupleTree = kernel_array<host::KernelTree*>(pPool, nEffect);
    worker.aTupleBlock = kernel_array<char*>(pPool, nEffect);
    worker.aTupleFill = kernel_array<int32_t>(pPool, nEffect);
    worker.aLevelScratch = kernel_array<int32_t>(pPool, nClass);
    if (worker.aTuplePool == nullptr || worker.aTupleTree == nullptr ||
        worker.aTupleBlock == nullptr || worker.aTupleFill == nullptr ||
        worker.aLevelScratch == nullptr) {
      CleanupEThreads(pInput);
      return 0;
    }
    for (int iTuple = 0; iTuple < nEffect; ++iTuple) {
      const GlmEffect& effect = model.glmEffects[ctl.aEffect[iTuple]];
      // Each worker has its own pool and tree per effect. The tree's key is classCount int32
      // values, 4 bytes each.
      worker.aTuplePool[iTuple] = k.createPool(nullptr);
      worker.aTupleTree[iTuple] =
          ctl.pAvl->createTree(4 * effect.classCount, 0, host::KernelKeyKind::kInt32);
      if (worker.aTuplePool[iTuple] == nullptr || worker.aTupleTree[iTuple] == nullptr) {
        CleanupEThreads(pInput);
        return 0;
      }
    }
    worker.pWork = k.createEvent();
    worker.pStatus = k.createEvent();
    worker.pEnded = k.createEvent();
    worker.pQuit = k.createEvent();
    worker.statusCode = 0;
    if (worker.pWork == nullptr || worker.pStatus == nullptr || worker.pEnded == nullptr ||
        worker.pQuit == nullptr) {
      CleanupEThreads(pInput);
      return 0;
    }
  }

  // Both caches are sized by nClass, but text entries are packed for the character variables only,
  // each with a buffer of its descriptor's length.
  ctl.aRawNumeric = kernel_array<double>(pPool, nClass);
  ctl.aRawText = kernel_array<LevRawText>(pPool, nClass);
  if (ctl.aRawNumeric == nullptr || ctl.aRawText == nullptr) {
    CleanupEThreads(pInput);
    return 0;
  }
  for (int k2 = 0, iChar = 0; k2 < nClass; ++k2) {
    const LevVariable& var = model.classVars[k2];
    if (is_numeric(var)) continue;
    LevRawText& raw = ctl.aRawText[iChar++];
    raw.nLength = var.descriptor->length;
    raw.pText = kernel_array<char>(pPool, raw.nLength);
    if (raw.pText == nullptr) {
      CleanupEThreads(pInput);
      return 0;
    }
  }
  // Every class variable starts flagged, so it is mapped unless the level-index callback clears
  // its flag.
  for (int k2 = 0; k2 < nClass; ++k2) ctl.aFlag[k2] = 1;

  // Buffered records hold nClass levels rounded up to 8 bytes: 3 classes give 12 bytes, rounded to
  // 16.
  ctl.recordLength = round8(4 * int64_t{nClass});
  int64_t allowance = 0;
  host::wmrlmem(&allowance);
  // With an allowance of 1000, the limit is 102000. Four workers at 16 bytes need 64 bytes per
  // record slot, so nPerBuffer 5000 (320000 bytes) drops to 1593. It never drops below 1.
  const double limit = static_cast<double>(allowance) * 102;
  const double nAll = static_cast<double>(nWorker) * ctl.recordLength;
  if (nAll * static_cast<double>(ctl.nPerBuffer) > limit) {
    ctl.nPerBuffer = std::max<int64_t>(static_cast<int64_t>(limit / nAll), 1);
  }
  for (int w = 0; w < nWorker; ++w) {
    LevBuffer& buffer = ctl.aBuffer[w];
    buffer.nCapacity = ctl.nPerBuffer;
    buffer.recordLength = ctl.recordLength;
    buffer.aTake = nullptr;
    buffer.pModel = &model;
    buffer.pState = nullptr;
    buffer.pRecords = kernel_array<char>(pPool, ctl.nPerBuffer * ctl.recordLength);
    if (buffer.pRecords == nullptr) {
      CleanupEThreads(pInput);
      return 0;
    }
  }
  // Buffers are reset before any thread starts.
  empty_buffers(ctl);
  // Threads start only after every array, event and buffer they use exists, each with its own
  // worker record as argument.
  for (int w = 0; w < nWorker; ++w) {
    LevWorker& worker = ctl.aWorker[w];
    worker.pThread =
        k.createThread(&ThProcessEffectsBuffer, &worker, worker.pEnded, host::kKernelThreadFlags);
    if (worker.pThread == nullptr) {
      CleanupEThreads(pInput);
      return 0;
    }
  }
  // These flags mark the effect-tuple workers as running for the tuple pass and for
  // CleanupEThreads.
  ctl.bThreadsStarted = 1;
  ctl.bEffectThreads = 1;
  return 1;
}

}  // namespace levelize
