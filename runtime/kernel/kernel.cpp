// The runtime's host kernel: the record behind `Exported_HJHandle` (host/kernel_handle.h), on the
// C++ standard library. Defines what runtime/kernel/kernel.h declares.
#include "runtime/kernel/kernel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "host/data.h"
#include "runtime/base/memory_limit.h"
#include "runtime/data/format.h"

// Events and waits share one mutex and one condition variable: a post or a stop request wakes
// every waiter, which rechecks its own events. The levelization runs a handful of workers, so
// one lock costs nothing and makes waits on several events simple and race-free.

struct host::KernelEvent {
  // Both fields are read and written only under gEventMutex; post_event sets them, reset_event
  // clears them, and status carries whatever the poster passed (for a thread's ended event, the
  // entry's result).
  bool bSet = false;
  int32_t status = 0;
};

// One record per thread started by create_thread, or one adopted by current_thread for a thread
// the kernel did not start; tCurrent points at it from inside that thread.
struct host::KernelThread {
  std::thread thread;
  // Written under gEventMutex in stop_request, so a waiter in hj_wait that checks it under the
  // same lock either sees it before sleeping or is woken by the notify that follows.
  std::atomic<bool> bStop{false};
  // Given a code at creation when the injection countdown reaches this thread; fault_point takes
  // it with an exchange, so it fires once.
  std::atomic<int32_t> injectedCode{0};
  bool bNoMemory = false;  // test hook: every pool allocation made on this thread fails
  // Guards pHandler, pHandlerArg and handlerToken together.
  std::mutex handlerMutex;
  host::KernelFaultHandler pHandler = nullptr;
  void* pHandlerArg = nullptr;
  // Counts installs on this thread; install_handler returns the new count as its token and
  // remove_handler clears only on a match, so removing with an older token leaves a newer handler
  // in place.
  uint64_t handlerToken = 0;
  host::KernelThreadEntry pEntry = nullptr;
  void* pArg = nullptr;
  // Posted by thread_main once the entry is done, with its result or with kWorkerFault after an
  // exception.
  host::KernelEvent* pEnded = nullptr;
  bool bAdopted = false;  // a thread the kernel did not start (the calling thread)
};

// Every block still allocated from the pool is on a doubly linked list headed by pFirst, so
// pool_free can unlink in constant time and delete_pool can free whatever is left.
struct host::KernelPool {
  struct Block {
    Block* pPrev;
    Block* pNext;
  };
  std::mutex mutex;
  std::string zName;
  Block* pFirst = nullptr;
};

namespace rt::kernel {
namespace {

using host::KernelEvent;
using host::KernelPool;
using host::KernelThread;

std::mutex gEventMutex;
std::condition_variable gEventChanged;
// Kernel objects alive now: each create of an event, pool, started thread, tree, table, format
// context, format or converter adds one and its destroy or release takes one off; adopted threads
// are not counted.
std::atomic<int64_t> gLive{0};
std::mutex gInjectMutex;
// The injection state, guarded by gInjectMutex: each countdown is how many more create_thread
// calls until the one that gets the fault or the failing pools; 0 means none is armed.
int32_t gInjectCountdown = 0;
int32_t gInjectCode = 0;
int32_t gNoMemoryCountdown = 0;

// tAdopted owns an adopted record for the life of its thread, while tCurrent only points at the
// record of whichever kind.
thread_local KernelThread* tCurrent = nullptr;
thread_local std::unique_ptr<KernelThread> tAdopted;

// ----- events and waits -----

KernelEvent* create_event() {
  // A new event starts unset with status 0.
  ++gLive;
  return new KernelEvent;
}

void reset_event(KernelEvent* pEvent) {
  std::lock_guard lock(gEventMutex);
  pEvent->bSet = false;
  pEvent->status = 0;
}

void post_event(KernelEvent* pEvent, int32_t status) {
  {
    std::lock_guard lock(gEventMutex);
    pEvent->bSet = true;
    pEvent->status = status;
  }
  // Notified after the lock is released; every waiter wakes and rechecks its own events.
  gEventChanged.notify_all();
}

int32_t test_event(KernelEvent* pEvent, int32_t* pStatus) {
  std::lock_guard lock(gEventMutex);
  // The status is written even when the event is not set, in which case it is 0 after creation or
  // a reset.
  if (pStatus != nullptr) *pStatus = pEvent->status;
  return pEvent->bSet ? 1 : 0;
}

void destroy_event(KernelEvent* pEvent) {
  if (pEvent == nullptr) return;
  --gLive;
  delete pEvent;
}

KernelThread* current_thread();

// Returns 0 with *pIndex set to the first set event in array order, or to nEvent when a stop was
// requested; waiting resets no event, and a null pThread means the calling thread, adopted if need
// be.
int32_t hj_wait(KernelThread* pThread, int32_t nEvent, KernelEvent* const* aEvent, int32_t* pIndex,
                void*, void*) {
  if (nEvent < 1 || aEvent == nullptr || pIndex == nullptr) return host::kKernelBadArgument;
  if (pThread == nullptr) pThread = current_thread();
  std::unique_lock lock(gEventMutex);
  // The loop absorbs spurious wakeups and wakeups meant for other events.
  for (;;) {
    for (int32_t iEvent = 0; iEvent < nEvent; ++iEvent) {
      if (aEvent[iEvent]->bSet) {
        *pIndex = iEvent;
        return 0;
      }
    }
    // Events are checked before the stop flag, so a set event is still reported while a stop is
    // pending.
    if (pThread->bStop.load()) {
      *pIndex = nEvent;
      return 0;
    }
    gEventChanged.wait(lock);
  }
}

// ----- pools -----

constexpr size_t kBlockHeader = 32;  // keeps every block 16-byte aligned
static_assert(sizeof(KernelPool::Block) <= kBlockHeader);

KernelPool* create_pool(const char* zName) {
  ++gLive;
  auto* pPool = new KernelPool;
  if (zName != nullptr) pPool->zName = zName;
  return pPool;
}

void* pool_allocate(KernelPool* pPool, int64_t nBytes, uint32_t flags) {
  // The bound keeps kBlockHeader + nBytes from wrapping round size_t; a negative size or a null
  // pool gives null.
  if (pPool == nullptr || nBytes < 0 ||
      static_cast<uint64_t>(nBytes) > SIZE_MAX / 2 - kBlockHeader) {
    return nullptr;
  }
  // The no-memory test hook applies only to threads that have a kernel record, and fails before
  // anything is allocated.
  if (tCurrent != nullptr && tCurrent->bNoMemory) return nullptr;
  const size_t nTotal = kBlockHeader + static_cast<size_t>(nBytes);
  // calloc zeroes the header too; the links are written over it below.
  void* pRaw = (flags & host::kKernelZeroFill) != 0 ? std::calloc(1, nTotal) : std::malloc(nTotal);
  if (pRaw == nullptr) return nullptr;
  auto* pBlock = static_cast<KernelPool::Block*>(pRaw);
  // Only the linking is locked; the allocation itself runs outside the pool's mutex.
  std::lock_guard lock(pPool->mutex);
  pBlock->pPrev = nullptr;
  // New blocks go to the front of the list.
  pBlock->pNext = pPool->pFirst;
  if (pPool->pFirst != nullptr) pPool->pFirst->pPrev = pBlock;
  pPool->pFirst = pBlock;
  return static_cast<char*>(pRaw) + kBlockHeader;
}

void pool_free(KernelPool* pPool, void* p) {
  if (pPool == nullptr || p == nullptr) return;
  // The header sits kBlockHeader bytes before the pointer pool_allocate handed out, so p must come
  // from this same pool.
  auto* pBlock = reinterpret_cast<KernelPool::Block*>(static_cast<char*>(p) - kBlockHeader);
  {
    std::lock_guard lock(pPool->mutex);
    // A block with no predecessor is the head, so the pool's head moves to its successor.
    if (pBlock->pPrev != nullptr)
      pBlock->pPrev->pNext = pBlock->pNext;
    else
      pPool->pFirst = pBlock->pNext;
    if (pBlock->pNext != nullptr) pBlock->pNext->pPrev = pBlock->pPrev;
  }
  std::free(pBlock);
}

void delete_pool(KernelPool* pPool) {
  if (pPool == nullptr) return;
  // Frees every block still linked, taking no lock, so no other thread may use the pool meanwhile;
  // every pointer it handed out becomes invalid.
  for (KernelPool::Block* pBlock = pPool->pFirst; pBlock != nullptr;) {
    KernelPool::Block* pNext = pBlock->pNext;
    std::free(pBlock);
    pBlock = pNext;
  }
  --gLive;
  delete pPool;
}

// ----- threads and faults -----

KernelThread* current_thread() {
  // The first call on a thread without a record adopts it; the record is marked so release_thread
  // leaves it alone and is freed with tAdopted when the thread ends.
  if (tCurrent != nullptr) return tCurrent;
  tAdopted = std::make_unique<KernelThread>();
  tAdopted->bAdopted = true;
  tCurrent = tAdopted.get();
  return tCurrent;
}

// The handler is copied under the lock and called outside it, so a handler may install or remove
// handlers on the same thread without blocking on handlerMutex.
void call_handler(KernelThread* pThread, int32_t code) {
  host::KernelFaultHandler pHandler = nullptr;
  void* pArg = nullptr;
  {
    std::lock_guard lock(pThread->handlerMutex);
    pHandler = pThread->pHandler;
    pArg = pThread->pHandlerArg;
  }
  if (pHandler != nullptr) pHandler(pThread, pArg, code);
}

// tCurrent is set before the entry runs, so current_thread, fault_point and the pool hook find
// this record from inside the thread.
void thread_main(KernelThread* pThread) {
  tCurrent = pThread;
  int32_t result = 0;
  try {
    result = pThread->pEntry(pThread->pArg);
  } catch (...) {
    call_handler(pThread, host::kFaultUnhandledException);
    result = host::kWorkerFault;
  }
  if (pThread->pEnded != nullptr) post_event(pThread->pEnded, result);
}

KernelThread* create_thread(host::KernelThreadEntry pEntry, void* pArg, KernelEvent* pEnded,
                            uint32_t) {
  // A refused thread returns null and counts nothing live.
  if (pEntry == nullptr) return nullptr;
  // Under a memory limit a thread is made only while the run has room for it; the caller then
  // works with the threads it has (runtime/base/memory_limit.h).
  if (!room_for_thread()) return nullptr;
  auto pThread = std::make_unique<KernelThread>();
  pThread->pEntry = pEntry;
  pThread->pArg = pArg;
  pThread->pEnded = pEnded;
  {
    std::lock_guard lock(gInjectMutex);
    // Counting starts at the arming: after inject_worker_fault(2, c) the next create leaves 1 and
    // the one after reaches 0 and gets c; the code is then cleared so it is given only once.
    if (gInjectCountdown > 0 && --gInjectCountdown == 0) {
      pThread->injectedCode.store(gInjectCode);
      gInjectCode = 0;
    }
    if (gNoMemoryCountdown > 0 && --gNoMemoryCountdown == 0) pThread->bNoMemory = true;
  }
  // If the thread cannot be started, std::thread throws and the unique_ptr frees the record.
  try {
    pThread->thread = std::thread(thread_main, pThread.get());
  } catch (const std::system_error&) {
    return nullptr;
  }
  // Counted only once the thread is running; the caller owns the record and gives it back with
  // release_thread.
  ++gLive;
  return pThread.release();
}

// The two trailing arguments are ignored; the flag is set under gEventMutex and then every waiter
// is woken, so a thread waiting in hj_wait returns with *pIndex equal to nEvent.
void stop_request(KernelThread* pThread, int32_t, int32_t) {
  if (pThread == nullptr) return;
  {
    std::lock_guard lock(gEventMutex);
    pThread->bStop.store(true);
  }
  gEventChanged.notify_all();
}

int32_t stop_requested(KernelThread* pThread) {
  return pThread != nullptr && pThread->bStop.load() ? 1 : 0;
}

// Joins first, so this blocks until the entry has returned; adopted records are never deleted
// here.
void release_thread(KernelThread* pThread) {
  if (pThread == nullptr || pThread->bAdopted) return;
  if (pThread->thread.joinable()) pThread->thread.join();
  --gLive;
  delete pThread;
}

void* install_handler(KernelThread* pThread, host::KernelFaultHandler pHandler, void* pArg) {
  if (pThread == nullptr) return nullptr;
  std::lock_guard lock(pThread->handlerMutex);
  pThread->pHandler = pHandler;
  pThread->pHandlerArg = pArg;
  // The first install returns 1, so a token is never null.
  ++pThread->handlerToken;
  return reinterpret_cast<void*>(static_cast<uintptr_t>(pThread->handlerToken));
}

void remove_handler(KernelThread* pThread, void* pToken) {
  if (pThread == nullptr) return;
  std::lock_guard lock(pThread->handlerMutex);
  // A token from an earlier install no longer matches and is ignored.
  if (reinterpret_cast<uintptr_t>(pToken) != pThread->handlerToken) return;
  pThread->pHandler = nullptr;
  pThread->pHandlerArg = nullptr;
}

// Returns 0 when no fault was injected; otherwise the code is taken once, passed to the handler
// and returned.
int32_t fault_point(KernelThread* pThread) {
  if (pThread == nullptr) pThread = current_thread();
  const int32_t code = pThread->injectedCode.exchange(0);
  if (code == 0) return 0;
  call_handler(pThread, code);
  return code;
}

// ----- AVL extension -----

struct KeyOrder {
  int32_t keyLength;
  int32_t keyOffset;
  host::KernelKeyKind kind;

  // Negative, 0 or positive as key a sorts before, equal to or after key b.
  int compare_keys(const unsigned char* pA, const unsigned char* pB) const {
    switch (kind) {
      // Numbers compare by value, so -0.0 and 0.0 are one key; a NaN sorts before every number,
      // and two NaNs are ordered by their bytes, so NaNs with different bits are different keys.
      case host::KernelKeyKind::kDouble: {
        double a = 0;
        double b = 0;
        std::memcpy(&a, pA, 8);
        std::memcpy(&b, pB, 8);
        const bool bNanA = std::isnan(a);
        const bool bNanB = std::isnan(b);
        if (!bNanA && !bNanB) return a < b ? -1 : (b < a ? 1 : 0);
        if (bNanA != bNanB) return bNanA ? -1 : 1;
        return std::memcmp(pA, pB, 8);
      }
      case host::KernelKeyKind::kInt32:
        // Keys are compared as signed 4-byte words from the first, and the first differing word
        // decides: a word of -1 sorts before a word of 0.
        for (int32_t iAt = 0; iAt < keyLength; iAt += 4) {
          int32_t a = 0;
          int32_t b = 0;
          std::memcpy(&a, pA + iAt, 4);
          std::memcpy(&b, pB + iAt, 4);
          if (a != b) return a < b ? -1 : 1;
        }
        return 0;
      case host::KernelKeyKind::kBytes:
        // Byte keys fall through to memcmp, which orders them as unsigned bytes.
        break;
    }
    return std::memcmp(pA, pB, static_cast<size_t>(keyLength));
  }
  // Tree elements are the key addresses inside the caller's nodes.
  bool operator()(const unsigned char* pA, const unsigned char* pB) const {
    return compare_keys(pA, pB) < 0;
  }
};

}  // namespace
}  // namespace rt::kernel

// The set holds key addresses inside the caller's nodes, not copies, so a node must stay put and
// its key unchanged while it is in the tree.
struct host::KernelTree {
  explicit KernelTree(rt::kernel::KeyOrder order) : keys(order) {}
  std::set<const unsigned char*, rt::kernel::KeyOrder> keys;
};

// Keys are copied as exactly keyWidth bytes, so embedded zero bytes are part of the key;
// std::less<> lets table_get search with a string_view without building a string.
struct host::KernelTable {
  int32_t keyWidth = 0;
  std::map<std::string, int64_t, std::less<>> values;
};

struct host::KernelConverter {
  bool bToWide = false;  // input converter: session encoding to 4-byte text
};

struct host::KernelFormatContext {
  void* pTextHandle = nullptr;
};

// A variable's format: the runtime's one formatter with the variable's format (BESTw. / $w.
// without one), numbers giving 4-byte output.
struct host::KernelFormat {
  rt::data::Format format;
  bool bCharacter = false;
};

namespace rt::kernel {
namespace {

using host::KernelTree;

// Double keys must be exactly 8 bytes and 4-byte integer keys a multiple of 4; any other kind is
// refused, and a refusal counts nothing live.
host::KernelTree* create_tree(int32_t keyLength, int32_t keyOffset, host::KernelKeyKind kind) {
  if (keyLength < 1 || keyOffset < 0) return nullptr;
  if (kind == host::KernelKeyKind::kDouble && keyLength != 8) return nullptr;
  if (kind == host::KernelKeyKind::kInt32 && keyLength % 4 != 0) return nullptr;
  if (kind != host::KernelKeyKind::kBytes && kind != host::KernelKeyKind::kDouble &&
      kind != host::KernelKeyKind::kInt32) {
    return nullptr;
  }
  ++gLive;
  return new KernelTree(KeyOrder{keyLength, keyOffset, kind});
}

// key_of and node_of convert between a node's address and its key's address by the key offset.
const unsigned char* key_of(const KernelTree* pTree, const void* pNode) {
  return static_cast<const unsigned char*>(pNode) + pTree->keys.key_comp().keyOffset;
}

void* node_of(const KernelTree* pTree, const unsigned char* pKey) {
  return const_cast<unsigned char*>(pKey - pTree->keys.key_comp().keyOffset);
}

void* tree_insert(KernelTree* pTree, void* pNode) {
  // When an equal key is already present the tree is left unchanged and the node already holding
  // it is returned, so a caller detects a duplicate by comparing the result with pNode.
  const auto [it, bNew] = pTree->keys.insert(key_of(pTree, pNode));
  return bNew ? pNode : node_of(pTree, *it);
}

void* tree_find(KernelTree* pTree, const void* pKey) {
  // pKey is a key laid out as inside a node, not a node; null when no node holds an equal key.
  const auto it = pTree->keys.find(static_cast<const unsigned char*>(pKey));
  return it == pTree->keys.end() ? nullptr : node_of(pTree, *it);
}

void* tree_first(KernelTree* pTree) {
  return pTree->keys.empty() ? nullptr : node_of(pTree, *pTree->keys.begin());
}

void* tree_next(KernelTree* pTree, const void* pNode) {
  // Finds the first key greater than the given node's, so the walk from tree_first visits nodes in
  // key order and ends with null.
  const auto it = pTree->keys.upper_bound(key_of(pTree, pNode));
  return it == pTree->keys.end() ? nullptr : node_of(pTree, *it);
}

int64_t tree_count(KernelTree* pTree) {
  return static_cast<int64_t>(pTree->keys.size());
}

void destroy_tree(KernelTree* pTree) {
  if (pTree == nullptr) return;
  --gLive;
  delete pTree;
}

const host::KernelAvlExtension kAvl = {create_tree, tree_insert, tree_find,   tree_first,
                                       tree_next,   tree_count,  destroy_tree};

// ----- associative-array extension -----

host::KernelTable* create_table(int32_t keyWidth) {
  if (keyWidth < 1) return nullptr;
  ++gLive;
  auto* pTable = new host::KernelTable;
  pTable->keyWidth = keyWidth;
  return pTable;
}

// Reads exactly keyWidth bytes from pKey; returns 1 for a new key and 0 when an existing value was
// replaced.
int32_t table_put(host::KernelTable* pTable, const char* pKey, int64_t value) {
  auto [it, bNew] =
      pTable->values.try_emplace(std::string(pKey, static_cast<size_t>(pTable->keyWidth)), value);
  if (!bNew) it->second = value;
  return bNew ? 1 : 0;
}

// Returns 0 and leaves *pValue untouched when the key is absent; a null pValue only tests
// presence.
int32_t table_get(host::KernelTable* pTable, const char* pKey, int64_t* pValue) {
  const auto it =
      pTable->values.find(std::string_view(pKey, static_cast<size_t>(pTable->keyWidth)));
  if (it == pTable->values.end()) return 0;
  if (pValue != nullptr) *pValue = it->second;
  return 1;
}

int64_t table_count(host::KernelTable* pTable) {
  return static_cast<int64_t>(pTable->values.size());
}

void destroy_table(host::KernelTable* pTable) {
  if (pTable == nullptr) return;
  --gLive;
  delete pTable;
}

const host::KernelTableExtension kTable = {create_table, table_put, table_get, table_count,
                                           destroy_table};

// ----- formatting extension -----

host::KernelFormatContext* create_format_context(void* pTextHandle) {
  ++gLive;
  auto* pContext = new host::KernelFormatContext;
  pContext->pTextHandle = pTextHandle;
  return pContext;
}

void release_format_context(host::KernelFormatContext* pContext) {
  if (pContext == nullptr) return;
  --gLive;
  delete pContext;
}

// Without a format name the default Format is kept; a name that format_from_parts cannot parse
// with the variable's width and decimals gives null and counts nothing live.
host::KernelFormat* make_format(host::KernelFormatContext* pContext,
                                const host::HostVariableRecord* pVar) {
  if (pContext == nullptr || pVar == nullptr) return nullptr;
  rt::data::Format format;
  if (pVar->formatNameLength > 0) {
    // A null name with a positive length is taken as empty.
    const std::string_view zName(pVar->zFormatName != nullptr ? pVar->zFormatName : "",
                                 pVar->zFormatName != nullptr ? pVar->formatNameLength : 0);
    const std::optional<rt::data::Format> parsed =
        rt::data::format_from_parts(zName, pVar->formatWidth, pVar->formatDecimals);
    if (!parsed) return nullptr;
    format = *parsed;
  }
  ++gLive;
  auto* pFormat = new host::KernelFormat;
  pFormat->format = format;
  pFormat->bCharacter = pVar->type != host::kTypeNumeric;
  return pFormat;
}

// 1 only for numeric formats, whose output is 4-byte characters.
int32_t converts_output(const host::KernelFormat* pFormat) {
  return pFormat != nullptr && !pFormat->bCharacter ? 1 : 0;
}

int64_t format_value(host::KernelFormat* pFormat, int32_t width, int32_t decimals, const void* pIn,
                     int64_t nIn, void* pOut, int64_t nCapacity) {
  if (pFormat == nullptr || width < 1 || pIn == nullptr || pOut == nullptr || nIn < 0) return 0;
  rt::data::Format format = pFormat->format;
  // The width always comes from the call, the decimals only for fixed and exponent kinds; every
  // other kind keeps the decimals it was made with.
  if (format.kind == rt::data::FormatKind::kFixed ||
      format.kind == rt::data::FormatKind::kExponent) {
    format.decimals = decimals;
  }
  // Character output is the formatter's bytes as they are; 0 when they exceed nCapacity.
  if (pFormat->bCharacter) {
    const std::string zText = rt::data::format_character(
        std::string_view(static_cast<const char*>(pIn), static_cast<size_t>(nIn)), format, width);
    if (static_cast<int64_t>(zText.size()) > nCapacity) return 0;
    std::memcpy(pOut, zText.data(), zText.size());
    return static_cast<int64_t>(zText.size());
  }
  // A number must arrive as exactly 8 bytes, the bytes of one double.
  if (nIn != 8) return 0;
  double value = 0;
  std::memcpy(&value, pIn, 8);
  const std::string zText = rt::data::format_number(value, format, width);
  // The formatter's number texts are ASCII: one 4-byte character per byte.
  if (4 * static_cast<int64_t>(zText.size()) > nCapacity) return 0;
  auto* aOut = static_cast<unsigned char*>(pOut);
  for (size_t i = 0; i < zText.size(); ++i) {
    const auto c = static_cast<char32_t>(static_cast<unsigned char>(zText[i]));
    // Each character is stored as a char32_t in the machine's byte order.
    std::memcpy(aOut + 4 * i, &c, 4);
  }
  return static_cast<int64_t>(zText.size());
}

void release_format(host::KernelFormat* pFormat) {
  if (pFormat == nullptr) return;
  --gLive;
  delete pFormat;
}

const host::KernelFormatExtension kFormat = {create_format_context, release_format_context,
                                             make_format,           converts_output,
                                             format_value,          release_format};

// ----- extensions and options -----

std::u32string_view name_view(const char32_t* zName, int32_t nName) {
  if (zName == nullptr || nName < 0) return {};
  return {zName, static_cast<size_t>(nName)};
}

// The extension tables are static, which is why unload_extension has nothing to do; an unknown
// name gives null.
const void* load_extension(const char32_t* zName, int32_t nName) {
  const std::u32string_view name = name_view(zName, nName);
  if (name == U"hjeavl") return &kAvl;
  if (name == U"hjeaa") return &kTable;
  if (name == U"hjefmt") return &kFormat;
  return nullptr;
}

void unload_extension(const void*) {}

// The session encoding's 8-byte value.
constexpr char kSessionEncoding[8] = {'U', 'T', 'F', '-', '8', 0, 0, 0};

int32_t read_option(const char32_t* zName, int32_t nName, void* pArea, int32_t nArea) {
  if (name_view(zName, nName) == U"host.cpucount") {
    // The processors this process may run on, as a 32-bit count.
    if (pArea == nullptr || nArea < 4) return host::kKernelAreaTooSmall;
    // hardware_concurrency may report 0 when it cannot tell, so the count is at least 1.
    const auto nCpu = static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
    std::memcpy(pArea, &nCpu, 4);
    return 0;
  }
  // Any other name gives kKernelNoOption; the area size is checked before anything is written.
  if (name_view(zName, nName) != U"HJNLS.HBN_SESSION_CEI") return host::kKernelNoOption;
  if (pArea == nullptr || nArea < 8) return host::kKernelAreaTooSmall;
  std::memcpy(pArea, kSessionEncoding, 8);
  return 0;
}

// ----- converters -----

bool is_utf8(const char* aEncoding) {
  if (aEncoding == nullptr) return false;
  std::string name(aEncoding, strnlen(aEncoding, 8));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; });
  return name == "UTF-8" || name == "UTF8";
}

// Only UTF-8 is converted; any other encoding gives null.
host::KernelConverter* make_converter(const char* aEncoding, bool bToWide) {
  if (!is_utf8(aEncoding)) return nullptr;
  ++gLive;
  auto* pConverter = new host::KernelConverter;
  pConverter->bToWide = bToWide;
  return pConverter;
}

host::KernelConverter* make_input_converter(const char* aEncoding, int32_t) {
  return make_converter(aEncoding, true);
}

host::KernelConverter* make_output_converter(const char* aEncoding, int32_t) {
  return make_converter(aEncoding, false);
}

// One UTF-8 character at p (n bytes left): its code point and length, or length 0 when malformed
// (overlong forms, surrogates and values above U+10FFFF are malformed).
char32_t decode_utf8(const unsigned char* p, int64_t n, int* pLength) {
  *pLength = 0;
  const unsigned char c = p[0];
  int length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (c < 0x80) {
    *pLength = 1;
    return c;
  }
  // A lead byte 110xxxxx starts 2 bytes, 1110xxxx 3 and 11110xxx 4; a stray continuation byte
  // 10xxxxxx or a lead 11111xxx is malformed.
  if ((c & 0xE0) == 0xC0) {
    length = 2;
    value = c & 0x1F;
    minimum = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3;
    value = c & 0x0F;
    minimum = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4;
    value = c & 0x07;
    minimum = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input is malformed.
  if (n < length) return 0;
  for (int iByte = 1; iByte < length; ++iByte) {
    if ((p[iByte] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (p[iByte] & 0x3F);
  }
  // C0 80 decodes to 0, below the 2-byte minimum 0x80, so it is overlong; ED A0 80 gives the
  // surrogate 0xD800 and F4 90 80 80 gives 0x110000, both refused.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *pLength = length;
  return value;
}

// The UTF-8 bytes of one code point into aOut; their count, 0 when it is not a character.
int encode_utf8(char32_t value, unsigned char* aOut) {
  if (value < 0x80) {
    aOut[0] = static_cast<unsigned char>(value);
    return 1;
  }
  if (value < 0x800) {
    aOut[0] = static_cast<unsigned char>(0xC0 | (value >> 6));
    aOut[1] = static_cast<unsigned char>(0x80 | (value & 0x3F));
    return 2;
  }
  // Every surrogate is at least 0x800, so the check only needs to come before the 3-byte form.
  if (value >= 0xD800 && value <= 0xDFFF) return 0;
  if (value < 0x10000) {
    aOut[0] = static_cast<unsigned char>(0xE0 | (value >> 12));
    aOut[1] = static_cast<unsigned char>(0x80 | ((value >> 6) & 0x3F));
    aOut[2] = static_cast<unsigned char>(0x80 | (value & 0x3F));
    return 3;
  }
  if (value > 0x10FFFF) return 0;
  aOut[0] = static_cast<unsigned char>(0xF0 | (value >> 18));
  aOut[1] = static_cast<unsigned char>(0x80 | ((value >> 12) & 0x3F));
  aOut[2] = static_cast<unsigned char>(0x80 | ((value >> 6) & 0x3F));
  aOut[3] = static_cast<unsigned char>(0x80 | (value & 0x3F));
  return 4;
}

// Stops at the first malformed character or the first one that does not fit; either way *pnOut
// holds the bytes written before it and the status says which, while 0 means all input was
// converted.
int32_t convert(host::KernelConverter* pConverter, const void* pIn, int64_t nIn, void* pOut,
                int64_t nCapacity, int64_t* pnOut) {
  // Cleared first so every early return reports no output.
  if (pnOut != nullptr) *pnOut = 0;
  if (pConverter == nullptr || nIn < 0 || nCapacity < 0 || (nIn > 0 && pIn == nullptr) ||
      (nCapacity > 0 && pOut == nullptr)) {
    return host::kKernelBadArgument;
  }
  const auto* aIn = static_cast<const unsigned char*>(pIn);
  auto* aOut = static_cast<unsigned char*>(pOut);
  int64_t iIn = 0;
  int64_t nOut = 0;
  int32_t status = 0;
  if (pConverter->bToWide) {
    while (iIn < nIn) {
      int length = 0;
      const char32_t value = decode_utf8(aIn + iIn, nIn - iIn, &length);
      if (length == 0) {
        status = host::kConvertInvalid;
        break;
      }
      // A character needs all 4 bytes: with nCapacity 10 two characters fit, and the third ends
      // the call as truncated with 8 bytes out.
      if (nCapacity - nOut < 4) {
        status = host::kConvertTruncated;
        break;
      }
      std::memcpy(aOut + nOut, &value, 4);
      nOut += 4;
      iIn += length;
    }
  } else {
    // Wide input must be whole 4-byte units, refused before anything is written.
    if (nIn % 4 != 0) return host::kConvertInvalid;
    for (; iIn < nIn; iIn += 4) {
      char32_t value = 0;
      std::memcpy(&value, aIn + iIn, 4);
      unsigned char aBytes[4];
      const int length = encode_utf8(value, aBytes);
      if (length == 0) {
        status = host::kConvertInvalid;
        break;
      }
      // A character whose bytes do not all fit is not split; the output stops before it.
      if (nCapacity - nOut < length) {
        status = host::kConvertTruncated;
        break;
      }
      std::memcpy(aOut + nOut, aBytes, static_cast<size_t>(length));
      nOut += length;
    }
  }
  if (pnOut != nullptr) *pnOut = nOut;
  return status;
}

void release_converter(host::KernelConverter* pConverter) {
  if (pConverter == nullptr) return;
  --gLive;
  delete pConverter;
}

const host::KernelTextServices kText = {make_input_converter, make_output_converter, convert,
                                        release_converter};

// Aggregate initialisation is positional, so this order must follow the members of host::Kernel.
const host::Kernel kKernel = {
    create_event,   reset_event,    post_event,   test_event,     destroy_event,  hj_wait,
    create_pool,    pool_allocate,  pool_free,    delete_pool,    load_extension, unload_extension,
    create_thread,  current_thread, stop_request, stop_requested, release_thread, install_handler,
    remove_handler, fault_point,    read_option,  &kText};

}  // namespace

// The address of one static table, the same on every call.
const host::Kernel* record() {
  return &kKernel;
}

// A call replaces any earlier arming, and a count of 0 or less disarms it; counting starts from
// the next create_thread.
void inject_worker_fault(int32_t nthThread, int32_t code) {
  std::lock_guard lock(gInjectMutex);
  gInjectCountdown = nthThread > 0 ? nthThread : 0;
  gInjectCode = nthThread > 0 ? code : 0;
}

// Same countdown rule as inject_worker_fault; the chosen thread's pool allocations all fail.
void inject_worker_no_memory(int32_t nthThread) {
  std::lock_guard lock(gInjectMutex);
  gNoMemoryCountdown = nthThread > 0 ? nthThread : 0;
}

// 0 when every counted object created so far has been destroyed or released.
int64_t live_objects() {
  return gLive.load();
}

}  // namespace rt::kernel
