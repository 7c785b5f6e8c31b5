// The checks of the system options' values (runtime/system_options.h).

#include "runtime/system_options.h"

#include "host/text.h"
#include "runtime/utility/sort_services.h"

namespace rt {

bool known_option(const std::string& zName) {
  const std::string zUpper = host::upper(zName);
  return zUpper == "SORTSIZE" || zUpper == "THREADS" || zUpper == "CPUCOUNT" || zUpper == "DEBUG";
}

std::string option_value_fault(const std::string& zName, const std::string& zValue) {
  const std::string zUpper = host::upper(zName);
  // At most nine digits, so std::stol never overflows a long; signs, blanks and an empty text are
  // refused before it runs, so "+4" and " 4" fail.
  const auto whole = [](const std::string& z, long nLow, long nHigh) {
    if (z.empty() || z.size() > 9 || z.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    const long n = std::stol(z);
    return n >= nLow && n <= nHigh;
  };
  if (zUpper == "SORTSIZE") {
    if (!utility::parse_memory_size(zValue)) {
      return "SORTSIZE=" + zValue +
             " is not a memory size (a whole number of bytes, or with K, M "
             "or G)";
    }
  } else if (zUpper == "THREADS") {
    if (zValue != "0" && zValue != "1") return "THREADS=" + zValue + " must be 0 or 1";
  } else if (zUpper == "CPUCOUNT") {
    // For example "2048" passes the digit test but is above 1024, so it is refused.
    if (!whole(zValue, 1, 1024))
      return "CPUCOUNT=" + zValue + " must be a whole number from 1 to 1024";
  } else if (zUpper == "DEBUG") {
    std::string zWord;
    // Runs one past the end, which reads as a blank, so the last word is checked too. For example
    // "syn,,Sem" yields SYN and Sem, and the empty word between the commas is skipped.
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
  // Empty also for names this function does not check.
  return std::string();
}

}  // namespace rt
