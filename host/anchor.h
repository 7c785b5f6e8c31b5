#pragma once
// Records shared by the module and its host: the anchor the host passes to `mcn_main`, the task
// block and procedure context reached from it, and the memory-pool object. These are read on both
// sides of the module boundary, so every offset is pinned.

#include <cstddef>
#include <cstdint>

namespace host {

struct MemoryPool;
using PoolAllocateFn = void* (*)(MemoryPool* pPool, int64_t nBytes, uint64_t flags);
using PoolReleaseFn = void (*)(MemoryPool* pPool, void* p, int64_t nSize, uint64_t flags);

// A host memory pool: allocate and release entries in its first two words. Flag bit 0x2 asks for
// zero-filled memory; a release passes the size allocated, or -1 with flags 4.
struct MemoryPool {
  PoolAllocateFn allocate;
  PoolReleaseFn release;
};
inline constexpr uint64_t kPoolZeroFill = 0x2;

// The procedure context: where the host keeps the running procedure's instance and run state.
struct ProcContext {
  uint8_t reserved0[0x20];
  void* pRunState;  // 0x20: the RunState, from set-up on
  uint8_t reserved1[0xA0 - 0x28];
  void* pProcInstance;  // 0xA0: the ProcInstance made by xinit
  uint8_t reserved2[0x100 - 0xA8];
};
static_assert(offsetof(ProcContext, pRunState) == 0x20);
static_assert(offsetof(ProcContext, pProcInstance) == 0xA0);

struct TaskRecord {
  uint8_t reserved0[0x50];
  ProcContext* pContext;  // 0x50
};
static_assert(offsetof(TaskRecord, pContext) == 0x50);

// The task block of the running step.
struct TaskBlock {
  uint8_t reserved0[0x48];
  TaskRecord* pRecord;  // 0x48
  uint8_t reserved1[0x110 - 0x50];
  void* pHostContext;  // 0x110: the host context handed to print-file services
};
static_assert(offsetof(TaskBlock, pRecord) == 0x48);
static_assert(offsetof(TaskBlock, pHostContext) == 0x110);

// The character-set record; a byte above 0 at 0x48 of its inner record means double-byte.
struct CharsetInfo {
  uint8_t reserved0[0x48];
  uint8_t bDoubleByte;  // 0x48
};
struct CharsetRecord {
  uint8_t reserved0[0x18];
  CharsetInfo* pInfo;  // 0x18
};
static_assert(offsetof(CharsetInfo, bDoubleByte) == 0x48);
static_assert(offsetof(CharsetRecord, pInfo) == 0x18);

// The host's five translation tables (256 bytes each, indexed by byte value): 0 and 1 code-page
// conversions, 2 upper case, 3 lower case, 4 spare.
struct TranslationRecord {
  uint8_t reserved0[0x10];
  const uint8_t* aTable[5];  // 0x10 + 8 k
};
static_assert(offsetof(TranslationRecord, aTable) == 0x10);

inline constexpr int kVectorCount = 512;
inline constexpr int kSlotCount = 128;
using ServiceRoutine = void (*)();

// The record `v_global_gcb_anchor` points to.
struct HostAnchor {
  ServiceRoutine** aVector;  // 0x000: vector V is word V; slot S of a vector at word S
  uint8_t* aVectorByte;      // 0x008: cleared for vector V before each call of one of its services
  uint8_t reserved0[0x10];
  TaskBlock* pTask;           // 0x020
  MemoryPool* pGeneralPool;   // 0x028
  const uint8_t* aCollating;  // 0x030: 256 bytes indexed by byte value
  MemoryPool* pScratchPool;   // 0x038
  uint8_t reserved1[0x68 - 0x40];
  CharsetRecord* pCharset;  // 0x068
  uint8_t reserved2[0xD8 - 0x70];
  TranslationRecord* pTranslation;  // 0x0D8
  uint8_t reserved3[0x290 - 0xE0];
  void* pKernel;  // 0x290: the host kernel handle
  uint8_t reserved4[0x2F8 - 0x298];
  uint64_t mustBeZero;  // 0x2F8
};
static_assert(offsetof(HostAnchor, aVector) == 0x000);
static_assert(offsetof(HostAnchor, aVectorByte) == 0x008);
static_assert(offsetof(HostAnchor, pTask) == 0x020);
static_assert(offsetof(HostAnchor, pGeneralPool) == 0x028);
static_assert(offsetof(HostAnchor, aCollating) == 0x030);
static_assert(offsetof(HostAnchor, pScratchPool) == 0x038);
static_assert(offsetof(HostAnchor, pCharset) == 0x068);
static_assert(offsetof(HostAnchor, pTranslation) == 0x0D8);
static_assert(offsetof(HostAnchor, pKernel) == 0x290);
static_assert(offsetof(HostAnchor, mustBeZero) == 0x2F8);

}  // namespace host
