#pragma once
// Plain records that cross the module boundary as service arguments.

#include <cstdint>
#include <cstring>

namespace host {

// One argument of a numbered message. A name is a 16-bit length and a pointer to its text (not
// NUL-terminated); a text is NUL-terminated.
struct MsgArg {
  enum class Kind : int32_t { kName, kInt, kReal, kText };
  Kind kind;
  int16_t nLen;
  const char* zText;
  int64_t iValue;
  double dValue;

  static MsgArg name(const char* z, int n) {
    return {Kind::kName, static_cast<int16_t>(n), z, 0, 0.0};
  }
  static MsgArg integer(int64_t i) { return {Kind::kInt, 0, nullptr, i, 0.0}; }
  static MsgArg real(double d) { return {Kind::kReal, 0, nullptr, 0, d}; }
  static MsgArg text(const char* z) {
    return {Kind::kText, static_cast<int16_t>(z ? std::strlen(z) : 0), z, 0, 0.0};
  }
};

// The kind of a log line that the host hands to a thread's log sink (xpmsink), told by its
// prefix: "ERROR", "WARNING", or a note (any other line). kOutputMark is no line (empty): the
// place of what the thread's output hold has just kept for a host service (device graphics),
// which the sink marks as it marks the module's tables and graphs.
enum class LogLineKind : int32_t { kNote = 0, kWarning = 1, kError = 2, kOutputMark = 3 };
// A thread's log sink: takes each log line (nLen bytes, without its newline) that the host would
// write on that thread, with its kind, in place of the log.
using LogSink = void (*)(void* pContext, const char* pLine, int nLen, LogLineKind kind);

// Records passed by address to services, defined in host/data.h and host/parse.h.
struct BoundBlock;
struct DataRequest;
struct HostVariableRecord;
struct OptionSlot;

// A handle the host hands out (print lines, data sets, utility files ...). Zero is no handle.
using Handle = uint64_t;

}  // namespace host
