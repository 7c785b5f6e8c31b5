#pragma once
// What the parse engine's driver, its semantic actions and the list services share: the limits,
// the messages of set 40 and the step's pool. Private to runtime/parse/.

#include <cstdint>
#include <string>
#include <string_view>

#include "host/parse.h"
#include "host/types.h"
#include "runtime/base/pool.h"

namespace rt::parse {

inline constexpr int kMaxListValues = 100000;
inline constexpr int kNameBlockBytes = 512;
inline constexpr int kValueTextMax = 16;
inline constexpr int kMessageSet = 40;

// Messages of the parse engine (set 40).
enum Message {
  kSyntaxError = 1,
  kBadText = 2,
  kBelowRange = 3,
  kOutsideRange = 4,
  kUnknownVariable = 5,
  kNoSuchDataSet = 6,
  kTooLong = 7,
  kBadDataSetName = 8,
  kBadDataSetOption = 9,
  kNoMatch = 11,
  kBadRange = 12,
  kTooManyValues = 13,
  kZeroIncrement = 14,
  kNoDataSet = 15,
  kVuNotFirst = 16,
  kDottedName = 17,
};

// A number token: integer, number, date, time or date-time.
bool is_number_class(int c);
// The general pool of the running step.
Pool& step_pool();
// Zero-filled bytes of the step's pool; without memory, message 39/2 and exit code 1016.
void* allocate_zeroed(int64_t nBytes);
// The name of a token as a variable or data set name: a name literal's inner text, else the
// text as written.
std::string_view name_of(const host::Token* pToken);
// A message argument of a text, cut to the longest text.
host::MsgArg text_arg(const std::string& z);

}  // namespace rt::parse
