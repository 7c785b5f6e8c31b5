#pragma once
// The sort control block shared by the module's sort driver `zsort` and the host sort `zsortap`
// (vector 481): the caller's I/O record, the key descriptors, the init, termination and record
// routines with the host-callable handles `zsort` makes of them. Read on both sides of the module
// boundary, so every offset is pinned.
//
// How the host sort runs a block: it calls the init routine (the handle at 16, or the routine at 0
// when no handle was made) with the address of word 32 and the block; then it takes each record
// routine from its handle (248 + 8 k) or, when that is null, the routine itself (184 + 8 k); it
// reads every input record with the get routine, sorts, writes every record in order with the put
// routine, calls the return routine with the status, and last the termination routine (handle at
// 24, else routine at 8) when one is given. Each routine receives the address of word 32 first.

#include <cstddef>
#include <cstdint>

#include "host/anchor.h"
#include "host/types.h"

namespace host {

// One key: an 8-byte double at a byte offset of the record. Type code 1 is a double and order code
// 1 ascending (missing values first, in the order of their codes: ._ . .A ... .Z, then numbers);
// the host sort accepts nothing else.
struct SortKey {
  int64_t offset;     // 0: byte offset of the key in the record
  int16_t length;     // 8: 8
  int16_t typeCode;   // 10: 1
  int16_t orderCode;  // 12: 1
  int16_t reserved;   // 14
};
static_assert(sizeof(SortKey) == 16);
static_assert(offsetof(SortKey, length) == 8);
static_assert(offsetof(SortKey, typeCode) == 10);
static_assert(offsetof(SortKey, orderCode) == 12);

inline constexpr int16_t kSortKeyDouble = 1;
inline constexpr int16_t kSortAscending = 1;

// The caller's I/O record of the utility-member routines (`zsorxci`, `zxcget`, `zxcput`,
// `zxcrtn`, `zsorxct`); word 32 of the block points to it. The caller sets the first four words;
// the init routine sets the host's words.
struct SortIo {
  Handle hInput;          // 0: input utility member, positioned at its first record
  int64_t nRecordLength;  // 8: bytes per record, the same in input and output
  void* pRecordBuffer;    // 16: the caller's record buffer (at least one record; not used)
  int64_t nRecord;        // 24: records to read; negative reads to the end of the member
  int64_t nDelivered;     // 32: host: input records handed to the sort so far
  int64_t nWritten;       // 40: host: records written to the output member
  uint8_t reserved[16];   // 48: host
};
static_assert(sizeof(SortIo) == 64);
static_assert(offsetof(SortIo, nRecordLength) == 8);
static_assert(offsetof(SortIo, pRecordBuffer) == 16);
static_assert(offsetof(SortIo, nRecord) == 24);
static_assert(offsetof(SortIo, nDelivered) == 32);

// The routines of a block. pIoWord is the address of the block's word 32 (so *pIoWord is the
// SortIo and pIoWord + 8 the output member). Results: 0 success, negative failure; the get routine
// gives 1 when the input has no more records.
using SortInitFn = int (*)(void* pIoWord, void* pArg);
using SortTermFn = int (*)(void* pIoWord, int status);
using SortGetFn = int (*)(void* pIoWord, void* pRecord);
using SortPutFn = int (*)(void* pIoWord, const void* pRecord);
using SortReturnFn = int (*)(void* pIoWord, int status);

// Record routine slots of a block.
inline constexpr int kSortGet = 0;
inline constexpr int kSortPut = 1;
inline constexpr int kSortReturn = 2;
inline constexpr int kSortRoutineCount = 8;

// The sort control block (1048 bytes, zero-filled by the caller).
struct SortBlock {
  SortInitFn init;        // 0: the init routine (callers give `zsorxci`)
  SortTermFn term;        // 8: the termination routine, optional (callers give `zsorxct`)
  SortInitFn initHandle;  // 16: host-callable handle of the module's init wrapper (`zsort`)
  SortTermFn termHandle;  // 24: handle of the termination routine (`zsort`)
  SortIo* pIo;            // 32: the caller's I/O record, argument of the init routine
  Handle hOutput;         // 40: output utility member
  uint8_t reserved0[8];
  int32_t nKey;  // 56: number of keys, the most significant first
  uint8_t reserved1[4];
  SortKey* aKey;  // 64: nKey descriptors (callers add a zero terminator)
  uint8_t reserved2[184 - 72];
  ServiceRoutine aRoutine[kSortRoutineCount];  // 184: get, put, return (callers give zxcget,
                                               // zxcput, zxcrtn), the rest null
  // 248: their host-callable handles, made by the init wrapper; while the sort starts, word 248
  // holds the caller's init routine.
  ServiceRoutine aRoutineHandle[kSortRoutineCount];
  uint8_t reserved3[1048 - 312];
};
static_assert(sizeof(SortBlock) == 1048);
static_assert(offsetof(SortBlock, init) == 0);
static_assert(offsetof(SortBlock, term) == 8);
static_assert(offsetof(SortBlock, initHandle) == 16);
static_assert(offsetof(SortBlock, termHandle) == 24);
static_assert(offsetof(SortBlock, pIo) == 32);
static_assert(offsetof(SortBlock, hOutput) == 40);
static_assert(offsetof(SortBlock, nKey) == 56);
static_assert(offsetof(SortBlock, aKey) == 64);
static_assert(offsetof(SortBlock, aRoutine) == 184);
static_assert(offsetof(SortBlock, aRoutineHandle) == 248);

// Statuses of `zsortap` (0 success; every failure negative, its reason written to the log).
inline constexpr int kSortBadBlock = static_cast<int>(0x80481001);      // block, keys or routines
inline constexpr int kSortNoMemory = static_cast<int>(0x80481002);      // the sort's buffers
inline constexpr int kSortInputFailed = static_cast<int>(0x80481003);   // reading the input
inline constexpr int kSortOutputFailed = static_cast<int>(0x80481004);  // writing the output
inline constexpr int kSortWorkFailed = static_cast<int>(0x80481005);    // its temporary run files

}  // namespace host
