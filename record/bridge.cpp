// Thin bridge from the module to host services every subsystem uses: pool thunks, numbered
// messages, the ending for memory that cannot be had and the exits. Defines what record/bridge.h
// declares.
#include "record/bridge.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "host/data.h"
#include "host/message_names.h"
#include "host/services.h"
#include "host/text.h"
#include "record/run_state.h"

namespace record {

void* vmalcp_handler(host::MemoryPool* pPool, int64_t nBytes, uint64_t flags) {
  return pPool->allocate(pPool, nBytes, flags);
}

void* vmalloc_handler(host::MemoryPool* pPool, int64_t nBytes, uint64_t flags) {
  return pPool->allocate(pPool, nBytes, flags);
}

void vmfree_handler(host::MemoryPool* pPool, void* p, int64_t nSize, uint64_t flags) {
  pPool->release(pPool, p, nSize, flags);
}

namespace {

// Per thread: a worker's messages reach only its own capture, never that of the step's thread or
// of another worker; only capture_messages sets it.
thread_local MessageCapture* tCapture = nullptr;
// The calling thread's host log lines go to a capture (host::xpmsink).
thread_local bool tHostSink = false;

// Keeps a log line the host wrote on a capturing thread among its captured messages, or the mark
// of what the thread's output hold kept for a host service (a device graph's catalog entry).
void keep_host_line(void* pContext, const char* pLine, int nLen, host::LogLineKind kind) {
  // Output marks are dropped unless the capture marks output, and they are not counted in
  // nHostLines; only text lines raise the count. A negative nLen keeps an empty line.
  auto* pCapture = static_cast<MessageCapture*>(pContext);
  if (kind == host::LogLineKind::kOutputMark) {
    if (!pCapture->bOutputMarks) return;
    CapturedMessage mark;
    mark.bOutputMark = true;
    pCapture->aMessage.push_back(std::move(mark));
    return;
  }
  CapturedMessage line;
  line.bHostLine = true;
  line.zHostLine.assign(pLine, static_cast<size_t>(std::max(nLen, 0)));
  line.hostKind = kind;
  pCapture->aMessage.push_back(std::move(line));
  ++pCapture->nHostLines;
}

}  // namespace

void log_message(int set, int number, std::initializer_list<host::MsgArg> args) {
  // Without a capture the message goes to the host at once. With one, the texts are copied,
  // because an argument may point at a caller's temporary, such as the byte-count string in
  // report_out_of_memory. Names are copied by nLen, texts up to their terminator.
  MessageCapture* pCapture = tCapture;
  if (pCapture == nullptr) {
    host::xpmlog(set, number, args.begin(), static_cast<int>(args.size()));
    return;
  }
  CapturedMessage message;
  message.set = set;
  message.number = number;
  for (const host::MsgArg& arg : args) {
    message.aArg.push_back(arg);
    std::string zText;
    if (arg.zText != nullptr && arg.kind == host::MsgArg::Kind::kName) {
      zText.assign(arg.zText, static_cast<size_t>(std::max<int16_t>(arg.nLen, 0)));
    } else if (arg.zText != nullptr && arg.kind == host::MsgArg::Kind::kText) {
      zText = arg.zText;
    }
    message.aText.push_back(std::move(zText));
  }
  // Takes the pending switch and resets it to -1, so a once_message call applies only to the next
  // message. onceIndex is left as it was and counts only when onceKind is not -1.
  message.onceKind = std::exchange(pCapture->pendingOnceKind, -1);
  message.onceIndex = pCapture->pendingOnceIndex;
  pCapture->aMessage.push_back(std::move(message));
}

void capture_messages(MessageCapture* pCapture) {
  tCapture = pCapture;
  // The host sink is installed only for a capture that keeps host lines. tHostSink records whether
  // one is in place, so a later call removes it, and a thread that never installed one makes no
  // host call.
  const bool bHostLines = pCapture != nullptr && pCapture->bHostLines;
  if (bHostLines) {
    host::xpmsink(&keep_host_line, pCapture);
  } else if (tHostSink) {
    host::xpmsink(nullptr, nullptr);
  }
  tHostSink = bHostLines;
}

MessageCapture* current_capture() {
  return tCapture;
}

void once_message(int kind, int32_t index) {
  // Without a capture the switch is dropped, and the next message is written as usual.
  if (tCapture == nullptr) return;
  tCapture->pendingOnceKind = kind;
  tCapture->pendingOnceIndex = index;
}

void mark_output() {
  if (tCapture == nullptr || !tCapture->bOutputMarks) return;
  CapturedMessage mark;
  mark.bOutputMark = true;
  tCapture->aMessage.push_back(std::move(mark));
}

void mark_rows(host::Handle hSet, host::Handle hPut) {
  // An hSet of 0 means there is no output data set. bRowsApart chooses whether the put descriptor
  // or the set is asked. Any nonzero answer means the rows are not held, so no mark is kept.
  if (tCapture == nullptr || !tCapture->bOutputMarks || hSet == 0) return;
  CapturedMessage mark;
  mark.hRows = hSet;
  if (tCapture->bRowsApart) {
    if (hPut == 0 || host::xyvphld(hPut, 2) != 0) return;
    mark.hRowsPut = hPut;
  } else if (host::xyvhold(hSet, 2) != 0) {
    return;
  }
  tCapture->aMessage.push_back(std::move(mark));
}

void report_rows_failed(host::Handle hSet, int status) {
  // A zeroed append request that names only the data set, so the failure reads like the writers'
  // own failed appends.
  host::DataRequest request{};
  request.dataSet = hSet;
  request.code = host::kRequestAppend;
  host::xofprc(&request, status, 4);
}

int release_captured(const MessageCapture& capture, void* pHold,
                     const std::function<void(const CapturedMessage&)>& write, bool* pRowsFailed,
                     const std::function<void(int status)>& notMade) {
  // Releasing 0 items begins the hold's BY group. Each failing release then overwrites status, so
  // the result is the last failure, and notMade hears each one at once, in message order.
  int status = host::rpxhrel(pHold, 0);
  const auto release = [&](int nItems) {
    const int one = host::rpxhrel(pHold, nItems);
    if (one == 0) return;
    status = one;
    if (notMade) notMade(one);
  };
  for (const CapturedMessage& message : capture.aMessage) {
    // Asks the descriptor or set to write the rows held up to this mark. On failure it returns at
    // once, leaving the later messages and held output unreleased.
    if (message.hRows != 0) {
      const int rows = message.hRowsPut != 0 ? host::xyvphld(message.hRowsPut, 3)
                                             : host::xyvhold(message.hRows, 3);
      if (rows == 0) continue;
      report_rows_failed(message.hRows, rows);
      if (pRowsFailed != nullptr) *pRowsFailed = true;
      return status;
    }
    if (!message.bOutputMark) {
      write(message);
      continue;
    }
    release(1);
  }
  // -1 releases whatever the hold still keeps after the last mark.
  release(-1);
  return status;
}

void write_message(const CapturedMessage& message) {
  if (message.bHostLine) {
    host::xpline(host::xpmsgl(0), message.zHostLine.data(),
                 static_cast<int>(message.zHostLine.size()));
    return;
  }
  // Works on a copy: the stored text pointers came from the original caller and may be gone. Each
  // name or text argument is pointed at its copy in aText, and a null pointer stays null.
  std::vector<host::MsgArg> aArg = message.aArg;
  for (size_t i = 0; i < aArg.size(); ++i) {
    if (aArg[i].kind == host::MsgArg::Kind::kName || aArg[i].kind == host::MsgArg::Kind::kText) {
      aArg[i].zText = aArg[i].zText != nullptr ? message.aText[i].c_str() : nullptr;
    }
  }
  host::xpmlog(message.set, message.number, aArg.data(), static_cast<int>(aArg.size()));
}

MemberSpace::MemberSpace(int space) : status_(host::xmspace(space)) {}

// The thread goes back to namespace 0 only when entering succeeded, so a helper refused because
// the thread was elsewhere leaves that namespace alone.
MemberSpace::~MemberSpace() {
  if (status_ == host::kUtilityOk) host::xmspace(0);
}

int abandon_group(RunState& rs, int number, std::initializer_list<host::MsgArg> args) {
  log_message(msg::impute::kSet, number, args);
  return abandon_group(rs);
}

const char* group_scope(bool bByGroups) {
  return bByGroups ? "the BY group" : "the data set";
}

const char* group_scope(const RunState& rs) {
  return group_scope(rs.vars.nByVars > 0);
}

host::MsgArg count_arg(double n) {
  // Below 9e15 every whole double is exact and fits int64_t: 12.0 becomes integer 12, while 12.5,
  // NaN and infinity stay real.
  const bool bWhole = n == std::floor(n) && std::fabs(n) < 9.0e15;
  return bWhole ? host::MsgArg::integer(static_cast<int64_t>(n)) : host::MsgArg::real(n);
}

int abandon_group(RunState& rs) {
  raise_return_code(rs, host::ReturnCode::kGroupAbandoned);
  return 1;
}

void report_out_of_memory(const std::string& zWhat, int64_t nBytes) {
  const std::string zBytes = host::byte_count_text(nBytes);
  log_message(msg::run::kSet, msg::run::kOutMemorySystemCannot,
              {host::MsgArg::text(zWhat.c_str()), host::MsgArg::text(zBytes.c_str())});
}

void out_of_memory(const std::string& zWhat, int64_t nBytes) {
  report_out_of_memory(zWhat, nBytes);
  exit_run(host::ExitCode::kNoMemory);
}

// If nBytes exceeds the host's largest grantable request, out_of_memory exits the run. false is
// seen only if the host's exit returns.
bool memory_available(const std::string& zWhat, int64_t nBytes) {
  if (nBytes <= host::xmavail()) return true;
  out_of_memory(zWhat, nBytes);
  return false;
}

int64_t size_product(int64_t a, int64_t b) {
  int64_t product = 0;
  // Negative inputs give 0. An overflow gives INT64_MAX, which memory_available then refuses; for
  // example, 2^40 x 2^30 overflows.
  if (a < 0 || b < 0) return 0;
  if (__builtin_mul_overflow(a, b, &product)) return INT64_MAX;
  return product;
}

int64_t size_sum(int64_t a, int64_t b) {
  int64_t sum = 0;
  // Negative terms count as 0, so size_sum(-3, 5) is 5.
  if (__builtin_add_overflow(std::max<int64_t>(a, 0), std::max<int64_t>(b, 0), &sum)) {
    return INT64_MAX;
  }
  return sum;
}

// code_value turns either enum into the host's number; the two overloads differ only in the enum
// they take.
void exit_run(host::ExitCode code) {
  host::xexit(host::code_value(code), 0);
}

void exit_run(host::ReturnCode code) {
  host::xexit(host::code_value(code), 0);
}

}  // namespace record
