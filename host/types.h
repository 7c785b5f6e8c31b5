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

// Records passed by address to services, defined in host/data.h and host/parse.h.
struct BoundBlock;
struct DataRequest;
struct HostVariableRecord;
struct OptionSlot;

// A handle the host hands out (print lines, data sets, utility files ...). Zero is no handle.
using Handle = uint64_t;

}  // namespace host
