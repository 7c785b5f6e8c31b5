#pragma once
// Private to the levelization: pool allocation of typed arrays, the missing value and small
// helpers on variables shared by the level pass, the readers and the design.

#include <cmath>
#include <cstdint>

#include "host/anchor.h"
#include "host/codes.h"
#include "host/values.h"
#include "levelize/levelize.h"
#include "record/bridge.h"

namespace levelize {

// Pool flags of the levelization's allocations: zero-filled, and plain.
inline constexpr uint64_t kZeroFill = 0x3006;
inline constexpr uint64_t kPlain = 0x3004;

// n bytes from the pool; on refusal message 39/2 and exit code 1016 (null returned when the
// host's exit service returns). n <= 0 gives null without a call.
void* pool_bytes(host::MemoryPool* pPool, int64_t nBytes, uint64_t flags);
// Returns a block to its pool; null is ignored.
void pool_free(host::MemoryPool* pPool, void* p);

template <typename T>
T* pool_array(host::MemoryPool* pPool, int64_t n, uint64_t flags = kZeroFill) {
  // NOLINTNEXTLINE(bugprone-sizeof-expression): T may be a pointer; its size is the one wanted
  constexpr auto nSize = static_cast<int64_t>(sizeof(T));
  return static_cast<T*>(pool_bytes(pPool, record::size_product(n, nSize), flags));
}

// Releases *pp to the pool and clears it.
template <typename T>
void pool_release(host::MemoryPool* pPool, T*& p) {
  pool_free(pPool, const_cast<void*>(static_cast<const void*>(p)));
  p = nullptr;
}

using host::is_missing;

// True for a numeric variable (a variable without host descriptor counts as numeric).
bool is_numeric(const LevVariable& var);
// The variable's own formatted width: its format width when it has a format, else its length.
int own_format_width(const LevVariable& var);
// The width a class variable is levelized in, one rule for the calling-thread pass and the
// workers' format contexts: its formatted width; 0 means 16; -1 its format width when it has a
// format, else a character variable's length and 16 for a number.
int settled_width(const LevVariable& var);
// The variable's name and its length (empty without descriptor).
const char* variable_name(const LevVariable& var, int* pnLength);

// True when item i of a mask string is skipped (the mask exists, is active and marks it '0').
bool masked_out(const UsageMask* pMask, const char* aItem, int i);

// Tree order of level tuples: the keyLength / 4 int32 words at the offset compared in turn as
// signed integers.
int Compare(const void* pA, const void* pB, int64_t keyLength, int64_t keyOffset);

// Raises the model's return code to at least `code`: a step's return code, or the exit code the
// model's caller ends the run with.
void raise_model_code(LevModel& model, host::ReturnCode code);
void raise_model_code(LevModel& model, host::ExitCode code);

}  // namespace levelize
