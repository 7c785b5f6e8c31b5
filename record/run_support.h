#pragma once
// Helpers over the run record that every subsystem may use: the host's missing value, numbered
// messages that end the run or raise its return code, message arguments naming a variable,
// run-pool and group-pool arrays and counts checked for overflow.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "host/codes.h"
#include "host/types.h"
#include "host/values.h"
#include "record/run_state.h"

namespace record::setup {

// The host's standard missing value (host/values.h).
inline double missing_value() {
  return host::kMissing;
}
using host::is_missing;

// Writes message (661, number) and ends the run with `exitCode`.
void fail(int number, std::initializer_list<host::MsgArg> args, host::ExitCode exitCode);
// Writes message (661, number) and raises the return code to at least `code`.
void warn(RunState& rs, int number, std::initializer_list<host::MsgArg> args,
          host::ReturnCode code);

// The name of analysis position p as a message argument.
host::MsgArg var_name(const RunState& rs, int p);

// n elements of T from a pool (flags 0x2002 zero-filled, 0x2000 plain). A refusal ends the run
// (message 39/2 naming `zWhat` and the bytes, exit code 1016). n is checked for overflow of the
// byte count (message 661/207 naming `zWhat`, exit code 3000).
void* pool_bytes(host::MemoryPool* pPool, int64_t nElement, int64_t nSize, bool bZero,
                 const char* zWhat);
template <typename T>
std::span<T> run_array(RunState& rs, int64_t n, bool bZero = true,
                       const char* zWhat = "the run's arrays") {
  if (n <= 0) return {};
  auto* p = static_cast<T*>(pool_bytes(rs.runPool, n, sizeof(T), bZero, zWhat));
  return {p, static_cast<size_t>(n)};
}
template <typename T>
std::span<T> run_array_filled(RunState& rs, int64_t n, T value) {
  std::span<T> a = run_array<T>(rs, n, false);
  for (T& x : a) x = value;
  return a;
}

// The same from the BY group's pool (rs.groupPool): valid until the next group's reset.
template <typename T>
std::span<T> group_array(RunState& rs, int64_t n, bool bZero = true,
                         const char* zWhat = "an array") {
  if (n <= 0) return {};
  auto* p = static_cast<T*>(pool_bytes(rs.groupPool, n, sizeof(T), bZero, zWhat));
  return {p, static_cast<size_t>(n)};
}

// A worker's own copy of a run-state array: `like`'s elements copied into v, and the span over
// the copy, to be stored in the worker's copy of the run state in place of `like`.
template <typename T>
std::span<T> own_copy(std::vector<T>& v, std::span<T> like) {
  v.assign(like.begin(), like.end());
  return {v.data(), v.size()};
}

// Clears the logistic fitter's views and outputs (valid only during one fit, made by the caller
// and the fitter): a copy of the run state starts without them, which would point into another's.
void clear_fit_views(RunFit& fit);

// Frees everything the last BY group took from the group pool by making the pool anew (the
// first call makes it). A refusal ends the run (message 39/1, exit code 1016).
void reset_group_pool(RunState& rs);

// Products and sums of counts that must fit their 64-bit fields: message 661/207 naming `zWhat`
// and exit code 3000 on overflow.
int64_t checked_mul(int64_t a, int64_t b, const char* zWhat);
int64_t checked_add(int64_t a, int64_t b, const char* zWhat);
// A count of array elements that the other subsystems index with 32-bit integers: message
// 661/207 naming `zWhat` and exit code 3000 above 2^31 - 1.
int64_t limit_count(int64_t n, const char* zWhat);

// Ascending numbers as ranges, "1-4, 7" (a share of IMPUTATIONS= or GROUPS=).
std::string share_text(std::span<const int32_t> aNumber);

}  // namespace record::setup
