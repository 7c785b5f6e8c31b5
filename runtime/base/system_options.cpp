// The checks of the system options' values (runtime/base/system_options.h).

#include "runtime/base/system_options.h"

#include <charconv>
#include <climits>

#include "host/text.h"

namespace rt {

// Leading and trailing spaces are trimmed first, then from_chars reads the digits, and whatever
// follows is the unit; for example " 2kb " becomes "2kb", which gives 2 and "KB", then "K", shift
// 10, and 2048.
std::optional<int64_t> parse_memory_size(std::string_view z) {
  while (!z.empty() && z.front() == ' ') z.remove_prefix(1);
  while (!z.empty() && z.back() == ' ') z.remove_suffix(1);
  int64_t value = 0;
  auto [p, ec] = std::from_chars(z.data(), z.data() + z.size(), value);
  // A leading minus gets past from_chars but fails value < 1. A number too large for int64 sets
  // ec, so both are rejected here.
  if (ec != std::errc() || value < 1) return std::nullopt;
  std::string zUnit = host::upper(std::string(p, z.data() + z.size()));
  // Only a B after a unit letter is dropped; a lone "B" stays and is refused below.
  if (zUnit.size() == 2 && zUnit[1] == 'B') zUnit.pop_back();
  int shift = 0;
  if (zUnit == "K") {
    shift = 10;
  } else if (zUnit == "M") {
    shift = 20;
  } else if (zUnit == "G") {
    shift = 30;
  } else if (!zUnit.empty()) {
    return std::nullopt;
  }
  // The check is done before shifting so the shift cannot overflow: at shift 30, any value above
  // INT64_MAX >> 30 is refused.
  if (value > (INT64_MAX >> shift)) return std::nullopt;
  return value << shift;
}

bool known_option(const std::string& zName) {
  const std::string zUpper = host::upper(zName);
  return zUpper == "SORTSIZE" || zUpper == "THREADS" || zUpper == "CPUCOUNT" || zUpper == "DEBUG" ||
         zUpper == "STRICT";
}

std::string option_value_fault(const std::string& zName, const std::string& zValue) {
  const std::string zUpper = host::upper(zName);
  const auto whole = [](const std::string& z, long nLow, long nHigh) {
    // At most nine digits, so std::stol cannot overflow. Signs, spaces and the empty string fail
    // here.
    if (z.empty() || z.size() > 9 || z.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    const long n = std::stol(z);
    return n >= nLow && n <= nHigh;
  };
  if (zUpper == "SORTSIZE") {
    if (!parse_memory_size(zValue)) {
      return "SORTSIZE=" + zValue +
             " is not a memory size (a whole number of bytes, or with K, M "
             "or G)";
    }
  } else if (zUpper == "THREADS" || zUpper == "STRICT") {
    // Only the exact texts "0" and "1" pass; "01" and " 1" fail.
    if (zValue != "0" && zValue != "1") return zUpper + "=" + zValue + " must be 0 or 1";
  } else if (zUpper == "CPUCOUNT") {
    if (!whole(zValue, 1, 1024))
      return "CPUCOUNT=" + zValue + " must be a whole number from 1 to 1024";
  } else if (zUpper == "DEBUG") {
    std::string zWord;
    // The loop runs one step past the end and reads a space there, so the last word is checked
    // too. Runs of spaces and commas give empty words, which are skipped; "syn,,SEM" passes.
    for (size_t i = 0; i <= zValue.size(); ++i) {
      const char c = i < zValue.size() ? zValue[i] : ' ';
      if (c != ' ' && c != ',') {
        zWord += c;
        continue;
      }
      if (!zWord.empty() && host::upper(zWord) != "SYN" && host::upper(zWord) != "SEM") {
        return "DEBUG: the word " + zWord + " is not known (SYN, SEM)";
      }
      zWord.clear();
    }
  }
  // The empty result also covers names not matched above, so unknown options are never faulted
  // here.
  return std::string();
}

}  // namespace rt
