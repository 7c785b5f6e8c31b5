// The run services of the host: exit, pools, messages, print lines, system options, macro
// variables, the clock, the debug log and the double-byte string services.

#include <charconv>
#include <cstring>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "host/check.h"
#include "host/message_names.h"
#include "host/rpx_protocol.h"
#include "host/text.h"
#include "runtime/base/memory_limit.h"
#include "runtime/base/number_text.h"
#include "runtime/base/run_exit.h"
#include "runtime/base/services.h"
#include "runtime/base/status_messages.h"
#include "runtime/base/text_format.h"
#include "runtime/host_image.h"
#include "runtime/memory_account.h"
#include "runtime/output/manager.h"
#include "runtime/session.h"
#include "runtime/step.h"

namespace rt::svc {

namespace {

// The handles that xpprnl, xplogl and xpmsgl give out. xpline sends text on kPrintLine to the
// listing, and text on any other handle to the log.
enum LineHandle : host::Handle { kPrintLine = 1, kLogLine = 2, kMessageLine = 3 };

// Copies z into zOut as a NUL-terminated text of at most nOut - 1 bytes; returns the length
// copied.
int copy_out(const std::string& z, char* zOut, int nOut) {
  // A null buffer, or a size of zero or less, takes nothing (not even the terminator), and zero
  // bytes are reported as copied.
  if (zOut == nullptr || nOut <= 0) return 0;
  // One byte is kept for the terminator, so "hello" into a 3-byte buffer copies 2 bytes, "he", and
  // returns 2.
  const int n = std::min(static_cast<int>(z.size()), nOut - 1);
  std::memcpy(zOut, z.data(), static_cast<size_t>(n));
  zOut[n] = '\0';
  return n;
}

// A null argument array or a negative count gives an empty span, so the formatters never index
// through a null pointer.
std::span<const host::MsgArg> arg_span(const host::MsgArg* aArg, int nArg) {
  return {aArg, static_cast<size_t>(aArg == nullptr || nArg < 0 ? 0 : nArg)};
}

// Parses a whole value as a double, letting leading and trailing blanks pass: " 6 " gives 6, while
// "6x", "" or all blanks give no value.
std::optional<double> parse_number(const std::string& z) {
  const size_t iStart = z.find_first_not_of(' ');
  if (iStart == std::string::npos) return std::nullopt;
  const size_t iEnd = z.find_last_not_of(' ') + 1;
  double value = 0;
  auto [p, ec] = std::from_chars(z.data() + iStart, z.data() + iEnd, value);
  // Anything left between the number and the trailing blanks makes the text count as not numeric.
  if (ec != std::errc() || p != z.data() + iEnd) return std::nullopt;
  return value;
}

// Returns the running step of the current session; the pool services below work on the step's own
// pool set, so they are only meant to be called while a step runs.
StepContext& step() {
  StepContext* pStep = current_session().step();
  VU_CHECK(pStep != nullptr, "a host service needs a running step");
  return *pStep;
}

}  // namespace

// Hands the routine pointer back as its own handle. Only a null handle slot fails, with 1; the
// last two arguments are not used.
int vir2g(void* pRoutine, void** pHandle, void*, void*) {
  if (pHandle == nullptr) return 1;
  *pHandle = pRoutine;
  return 0;
}

// On success the text points into the catalogue's own store rather than a copy. On a miss, both
// outputs get an empty text and a length of zero, and the call returns 1.
int wkread(int set, int number, const char** pzText, int* pnLen) {
  const CatalogueEntry* pEntry = current_session().catalogue().find(set, number);
  if (pEntry == nullptr) {
    if (pzText) *pzText = "";
    if (pnLen) *pnLen = 0;
    return 1;
  }
  if (pzText) *pzText = pEntry->zText.data();  // NUL-terminated in the catalogue's store
  if (pnLen) *pnLen = static_cast<int>(pEntry->zText.size());
  return 0;
}

// The session clock, which by default counts seconds from 1 January 1960 with fractions kept.
double wzdttme() {
  return current_session().now();
}

// Ends the run by throwing RunExit, which the step loop turns into the run's code, so code after a
// call here is not reached; the second parameter is not used.
void xexit(int code, int) {
  // A destructor that calls it while the step is already leaving (its exception on the way to the
  // step loop) returns: that exit's code stands, and a second exception would abort the process.
  if (std::uncaught_exceptions() > 0) return;
  throw RunExit{code};
}

// Goes through the session's log_line, so a log sink set for this thread receives the message
// instead of the session log.
int xpmlog(int set, int number, const host::MsgArg* aArg, int nArg) {
  current_session().log_message(set, number, arg_span(aArg, nArg));
  return 0;
}

// Returns the bytes actually written, after the cut to nBuf - 1, not the full length of the
// formatted message.
int xpmstr(int set, int number, char* zBuf, int nBuf, const host::MsgArg* aArg, int nArg) {
  return copy_out(current_session().catalogue().format(set, number, arg_span(aArg, nArg)), zBuf,
                  nBuf);
}

// The sink applies to the calling thread only; a null sink sends that thread's later lines back to
// the session log.
int xpmsink(host::LogSink pSink, void* pContext) {
  Session::set_thread_log_sink(pSink, pContext);
  return 0;
}

// Tries three forms in order: an output-delivery failure with its reason and code, the status's
// own catalogue message with no arguments, and lastly the bare hex code. The first parameter is
// not used.
int xprrlog(int, int status) {
  // The status is taken as unsigned, so 0x80001234 prints as "80001234" with eight upper-case
  // digits and no sign.
  const std::string zCode = fmt::format("{:08X}", static_cast<uint32_t>(status));
  if (const auto zWhy = output::failure_text(status)) {
    // A status the host tolerates gets the host-status message; any other delivery failure gets
    // the failed message.
    current_session().log_message(
        msg::command::kSet,
        host::rpx_tolerated(status) ? msg::command::kOutputDeliveryHostStatus
                                    : msg::command::kOutputDeliveryFailedHost,
        {host::MsgArg::text(zWhy->c_str()), host::MsgArg::text(zCode.c_str())});
    return 0;
  }
  // A status the user can meet is logged as the message that says what happened.
  if (const auto message = status_message(status)) {
    current_session().log_message(message->set, message->number, {});
    return 0;
  }
  current_session().log_message(msg::command::kSet, msg::command::kHostStatusX,
                                {host::MsgArg::text(zCode.c_str())});
  return 0;
}

int xpsstr(char* zBuf, int nBuf, const char* zFormat, const host::MsgArg* aArg, int nArg) {
  return copy_out(format_typed(zFormat, arg_span(aArg, nArg)), zBuf, nBuf);
}

// The pool belongs to the current step's pool set and is named "pool" when no name is given; the
// size and flag arguments are not used.
host::MemoryPool* xmpoolc(const char* zName, int64_t, uint64_t) {
  return step().pools().create(zName == nullptr ? "pool" : zName)->object();
}

void xmpoold(host::MemoryPool* pPool) {
  if (pPool != nullptr) step().pools().destroy(pPool);
}

// Only the new size and the flags reach the pool; the old size is not used.
void* xmrealc(host::MemoryPool* pPool, void* p, int64_t, int64_t nNew, uint64_t flags) {
  return Pool::from_object(pPool)->reallocate(p, nNew, flags);
}

int64_t xmavail() {
  return memory_ceiling();
}

// Returns 1 only when the load failed for memory. The refused size is noted only when it can be
// read from the error text and is above zero.
int xmdlref(const char* zWhat, int nErrno, const char* zError) {
  if (!load_refused_memory(nErrno, zError)) return 0;
  if (const int64_t nBytes = refused_load_bytes(zError); nBytes > 0) {
    note_refusal(zWhat != nullptr ? zWhat : "a shared library", nBytes);
  }
  return 1;
}

// Returns 0 when the step's account grants the reservation, and 1 when there is no account or it
// refuses.
int xmresv(int64_t nBytes) {
  MemoryAccount* pAccount = step_memory();
  return pAccount != nullptr && pAccount->reserve(nBytes) ? 0 : 1;
}

// Without a step memory account the release is dropped.
void xmrels(int64_t nBytes) {
  if (MemoryAccount* pAccount = step_memory()) pAccount->give_back(nBytes);
}

// The callback is registered with the step's memory account; without an account it is dropped.
void xmkeep(void (*pKeep)(size_t nKeep)) {
  if (MemoryAccount* pAccount = step_memory()) pAccount->add_store(pKeep);
}

// The open, output and select services report success and do nothing; all line output goes through
// xpline.
int xpopen(void*) {
  return 0;
}
int xpoutl(void*, void*) {
  return 0;
}
// Each line service hands out its fixed handle, whatever its argument.
host::Handle xpprnl(int) {
  return kPrintLine;
}
host::Handle xplogl(int) {
  return kLogLine;
}
host::Handle xpmsgl(int) {
  return kMessageLine;
}
int xpselec(int, int) {
  return 0;
}

// Print lines are followed by a check of the listing stream, so a failed listing is logged at
// once. Log and message lines share the session log.
int xpline(host::Handle line, const char* pText, int nLen) {
  Session& session = current_session();
  // A null text becomes empty, and a negative length counts as zero.
  const std::string zText(pText == nullptr ? "" : std::string(pText, std::max(0, nLen)));
  if (line == kPrintLine) {
    session.listing() << zText << '\n';
    session.check_listing();
  } else {
    session.log_line(zText);
  }
  return 0;
}

// The session upper-cases option names, so "debug" finds DEBUG. Returns 1 when the option is
// unset; otherwise the value is copied, cut to the buffer.
int xoptcgt(const char* zName, char* zOut, int nOut) {
  const auto value = current_session().option(zName == nullptr ? "" : zName);
  if (!value) return 1;
  copy_out(*value, zOut, nOut);
  return 0;
}

// With no MEMSIZE the default is 2 << 30 = 2147483648 bytes, which gives an allowance of 8388608,
// the byte count divided by 256.
int wmrlmem(int64_t* pAllowance) {
  constexpr int64_t kDefaultBytes = int64_t{2} << 30;
  int64_t nBytes = kDefaultBytes;
  if (const auto value = current_session().option("MEMSIZE")) {
    const auto number = parse_number(*value);
    // Rejects a non-numeric value, a negative one, NaN (which fails >= 0) and anything above 9e18,
    // which keeps the cast inside int64_t. On rejection the allowance is left untouched.
    if (!number || !(*number >= 0) || *number > 9.0e18) return 1;
    nBytes = static_cast<int64_t>(*number);
  }
  if (pAllowance != nullptr) *pAllowance = nBytes / 256;
  return 0;
}

// Returns 0 with the number, 1 when the option is unset, and 2 when its value is not numeric; in
// the last two cases *pValue is left unchanged.
int xyrngef(const char* pName, int nName, double* pValue) {
  const auto value = current_session().option(std::string(pName, std::max(0, nName)));
  if (!value) return 1;
  const auto number = parse_number(*value);
  if (!number) return 2;
  *pValue = *number;
  return 0;
}

int xyrcgef(const char* pName, int nName, char* zOut, int nOut) {
  const auto value = current_session().option(std::string(pName, std::max(0, nName)));
  if (!value) return 1;
  copy_out(*value, zOut, nOut);
  return 0;
}

// Returns the full length of the value even when the buffer cut it, or -1 when the variable is
// undefined, so a caller can tell a cut from a fit.
int xjsymgn(const char* pName, int nName, char* zOut, int nOut) {
  const auto value = current_session().macro(std::string(pName, std::max(0, nName)));
  if (!value) return -1;
  copy_out(*value, zOut, nOut);
  return static_cast<int>(value->size());
}

// The session upper-cases macro names, so "SYSRANDOM" and "sysrandom" are one variable; a null
// value stores an empty text.
int xjsympn(const char* pName, int nName, const char* pValue, int nValue) {
  current_session().set_macro(std::string(pName, std::max(0, nName)),
                              std::string(pValue == nullptr ? "" : pValue, std::max(0, nValue)));
  return 0;
}

// Returns 1 when the variable is undefined. A non-numeric value stores the missing value and
// returns 2. The third argument is not used.
int xjsymgd(const char* pName, int nName, int, double* pValue) {
  const auto value = current_session().macro(std::string(pName, std::max(0, nName)));
  if (!value) return 1;
  const auto number = parse_number(*value);
  if (!number) {
    *pValue = missing_value();
    return 2;
  }
  *pValue = *number;
  return 0;
}

// A null text logs just the "DEBUG: " prefix.
void xebug(const char* zText) {
  current_session().log_line(std::string("DEBUG: ") + (zText == nullptr ? "" : zText));
}

// The runtime's character set is single-byte (UTF-8 bytes compare as bytes), so the double-byte
// services answer bytewise.
int wzsxcmn(const char* pA, int nA, const char* pB, int nB) {
  // Compares as if the shorter text were padded with blanks, so "ab" equals "ab  ". The sign gives
  // the order and the size gives the 1-based position of the first difference: "abc" against "abd"
  // gives -3.
  const int n = std::max(nA, nB);
  for (int i = 0; i < n; ++i) {
    const auto a = static_cast<uint8_t>(i < nA ? pA[i] : ' ');
    const auto b = static_cast<uint8_t>(i < nB ? pB[i] : ' ');
    if (a != b) return a < b ? -(i + 1) : i + 1;
  }
  return 0;
}

// Copies min(nIn, nOut) bytes unchanged; memmove lets the buffers overlap. The rest of pOut is not
// written, and the mode is not used.
int wzsxcch(const char* pIn, int nIn, char* pOut, int nOut, int) {
  const int n = std::min(nIn, nOut);
  if (n > 0) std::memmove(pOut, pIn, static_cast<size_t>(n));
  return 0;
}

// The reverse conversion is the same bytewise copy.
int wzsxrch(const char* pIn, int nIn, char* pOut, int nOut, int mode) {
  return wzsxcch(pIn, nIn, pOut, nOut, mode);
}

// Exactly n bytes are written, and no terminator is added.
void wzstrup(const char* pIn, char* pOut, int n) {
  for (int i = 0; i < n; ++i) {
    pOut[i] = host::ascii_upper(pIn[i]);
  }
}

void wzstrlo(const char* pIn, char* pOut, int n) {
  for (int i = 0; i < n; ++i) {
    pOut[i] = host::ascii_lower(pIn[i]);
  }
}

}  // namespace rt::svc
