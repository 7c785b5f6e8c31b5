// Helpers over the run record that every subsystem may use: numbered messages with exits,
// variable names as message arguments, run-pool arrays, the group pool and checked counts.
// Defines what record/run_support.h declares.
#include "record/run_support.h"

#include <string>

#include "host/message_names.h"
#include "host/services.h"
#include "record/bridge.h"

namespace record::setup {

// The message goes into the imputation message set before exit_run is called, so it is written
// before the run ends.
void fail(int number, std::initializer_list<host::MsgArg> args, host::ExitCode exitCode) {
  log_message(msg::impute::kSet, number, args);
  exit_run(exitCode);
}

void warn(RunState& rs, int number, std::initializer_list<host::MsgArg> args,
          host::ReturnCode code) {
  log_message(msg::impute::kSet, number, args);
  raise_return_code(rs, code);
}

host::MsgArg var_name(const RunState& rs, int p) {
  // p indexes varNameRefs with no bounds check, so the caller must pass a valid analysis position.
  const VarNameRef& ref = rs.vars.varNameRefs[p];
  return host::MsgArg::name(ref.zName, ref.nLen);
}

void* pool_bytes(host::MemoryPool* pPool, int64_t nElement, int64_t nSize, bool bZero,
                 const char* zWhat) {
  // The byte count is checked before the pool is asked. For example, 2^61 elements of 8 bytes
  // overflow int64_t and end the run with message 207, rather than passing a wrapped size to
  // vmalcp_handler.
  const int64_t nBytes = checked_mul(nElement, nSize, zWhat);
  void* p = vmalcp_handler(pPool, nBytes, bZero ? 0x2002 : 0x2000);
  if (p == nullptr) out_of_memory(zWhat, nBytes);
  return p;
}

// When groupPool is still null on the first call, nothing is deleted. On later calls, deleting the
// old pool invalidates every span that group_array handed out for the previous group.
void reset_group_pool(RunState& rs) {
  if (rs.groupPool != nullptr) host::xmpoold(rs.groupPool);
  rs.groupPool = host::xmpoolc(nullptr, 1024, 0x1002);
  if (rs.groupPool == nullptr) {
    log_message(msg::run::kSet, msg::run::kOutMemoryStepAsked);
    exit_run(host::ExitCode::kNoMemory);
  }
}

namespace {

// `value` unless `bTooLarge`; then message 207 naming `zWhat` and exit code 3000.
int64_t unless_too_large(bool bTooLarge, int64_t value, const char* zWhat) {
  if (bTooLarge) {
    fail(msg::impute::kStorageNeededTooLarge, {host::MsgArg::text(zWhat)},
         host::ExitCode::kInvalidValue);
    // This is reached only if fail returns; the 0 is never used as a count.
    return 0;
  }
  return value;
}

}  // namespace

int64_t checked_mul(int64_t a, int64_t b, const char* zWhat) {
  int64_t result = 0;
  // On overflow the builtin stores the wrapped product and returns true, so result is passed on
  // but then discarded by unless_too_large.
  const bool bOverflow = __builtin_mul_overflow(a, b, &result);
  return unless_too_large(bOverflow, result, zWhat);
}

int64_t checked_add(int64_t a, int64_t b, const char* zWhat) {
  int64_t result = 0;
  const bool bOverflow = __builtin_add_overflow(a, b, &result);
  return unless_too_large(bOverflow, result, zWhat);
}

int64_t limit_count(int64_t n, const char* zWhat) {
  // Only the upper bound is tested: 2147483647 passes, 2147483648 fails, and a negative n passes
  // unchanged.
  return unless_too_large(n > INT32_MAX, n, zWhat);
}

std::string share_text(std::span<const int32_t> aNumber) {
  std::string z;
  // j runs to the end of each run of consecutive numbers. For [3, 5, 6] the result is "3, 5-6";
  // for a repeated [2, 2] it is "2, 2"; an empty span gives "".
  for (size_t i = 0; i < aNumber.size();) {
    size_t j = i;
    while (j + 1 < aNumber.size() && aNumber[j + 1] == aNumber[j] + 1) ++j;
    if (!z.empty()) z += ", ";
    z += std::to_string(aNumber[i]);
    if (j > i) z += "-" + std::to_string(aNumber[j]);
    i = j + 1;
  }
  return z;
}

void clear_fit_views(RunFit& fit) {
  fit.pRowBuffer = nullptr;
  fit.pDesign = fit.pValue = fit.pResponse = fit.pWeight = nullptr;
  fit.pObsNumber = fit.pScore = fit.pDonorKey = nullptr;
  fit.aEstimate = fit.aCovariance = fit.aLevelTotal = fit.aWork = nullptr;
  fit.aDropFlags = nullptr;
  // The count is zeroed with its array so that a copied run state never pairs a null aDropFlags
  // with a stale length.
  fit.nDropFlags = 0;
}

}  // namespace record::setup
