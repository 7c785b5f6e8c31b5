// The host's missing values and the BESTw. text of a number, shared by the message catalogue
// (message arguments) and the data library's formatter.
#include "runtime/base/number_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "host/values.h"

namespace rt {

namespace {

constexpr double kPowerOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// Drops trailing zeros of a fixed-point text (and the point when nothing follows it).
std::string trim_fraction(std::string z) {
  if (z.find('.') == std::string::npos) return z;
  while (!z.empty() && z.back() == '0') z.pop_back();
  if (!z.empty() && z.back() == '.') z.pop_back();
  if (z == "-0") z = "0";
  return z;
}

// Significant digits shown by a fixed or exponent text.
int significant_digits(const std::string& z) {
  int n = 0;
  bool bStarted = false;
  for (char c : z) {
    if (c == 'E' || c == 'e') break;
    if (c >= '1' && c <= '9') bStarted = true;
    if (bStarted && c >= '0' && c <= '9') ++n;
  }
  return n;
}

// BEST's exponent form: the most mantissa digits that fit, exponent without padding.
std::string best_exponent(double value, int width) {
  for (int nDecimals = std::max(0, width - 3); nDecimals >= 0; --nDecimals) {
    const std::string z = fmt::format("{:.{}E}", value, nDecimals);
    const size_t iE = z.find('E');
    std::string zOut =
        trim_fraction(z.substr(0, iE)) + "E" + std::to_string(std::stoi(z.substr(iE + 1)));
    if (static_cast<int>(zOut.size()) <= width) return zOut;
  }
  return std::string(std::max(width, 1), '*');
}

}  // namespace

double missing_value() {
  return host::kMissing;
}

double special_missing(char code) {
  if (code == '.' || code == 0) return missing_value();
  // The code byte sits in byte 5 of the double, negated: '.A' is 3, ..., '.Z' 28, '._' 1.
  const int iCode = code == '_' ? 1 : (code - 'A') + 3;
  uint64_t bits = host::kMissingBits;
  bits &= ~(0xFFULL << 40);
  bits |= static_cast<uint64_t>(static_cast<uint8_t>(-iCode)) << 40;
  return std::bit_cast<double>(bits);
}

char missing_letter(double value) {
  if (!std::isnan(value)) return 0;
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  const int iCode = -static_cast<int>(static_cast<int8_t>((bits >> 40) & 0xFF));
  if (iCode == 1) return '_';
  if (iCode >= 3 && iCode <= 28) return static_cast<char>('A' + iCode - 3);
  return '.';
}

std::string missing_text(double value) {
  const char letter = missing_letter(value);
  return letter == '.' ? std::string(".") : std::string(".") + letter;
}

// A tie is exact in binary, so the long text of the value shows it: "5" and then only zeros.
std::string fixed_round(double value, int decimals) {
  // A tie puts the scaled value's fraction at exactly one half; far from it (judged where the
  // scaled value is small enough for its rounding error to be negligible) the long text is not
  // needed.
  if (decimals >= 0 && decimals <= 15) {
    const double scaled = std::abs(value) * kPowerOfTen[decimals];
    if (scaled < 1e9) {
      const double fraction = scaled - std::floor(scaled);
      if (std::abs(fraction - 0.5) > 1e-5) return fmt::format("{:.{}f}", value, decimals);
    }
  }
  const std::string zLong = fmt::format("{:.{}f}", value, decimals + 25);
  const size_t iTail = zLong.find('.') + 1 + static_cast<size_t>(decimals);
  if (iTail < zLong.size() && zLong[iTail] == '5' &&
      zLong.find_first_not_of('0', iTail + 1) == std::string::npos) {
    value = std::nextafter(value, value > 0 ? HUGE_VAL : -HUGE_VAL);
  }
  return fmt::format("{:.{}f}", value, decimals);
}

std::string best_text(double value, int width) {
  if (width < 1) width = 1;
  if (std::isnan(value)) return missing_text(value);
  if (std::isinf(value)) return std::string(static_cast<size_t>(width), '*');
  if (value == 0) return "0";
  const double magnitude = std::abs(value);
  const int nSign = value < 0 ? 1 : 0;
  const int nIntDigits =
      magnitude < 1 ? 1 : static_cast<int>(std::floor(std::log10(magnitude))) + 1;
  std::string zFixed;
  if (nIntDigits + nSign <= width) {
    const int nDecimals = std::max(0, width - nIntDigits - nSign - 1);
    zFixed = trim_fraction(fixed_round(value, nDecimals));
    if (static_cast<int>(zFixed.size()) > width) {
      // Rounding carried into a new integer digit.
      zFixed = trim_fraction(fixed_round(value, std::max(0, nDecimals - 1)));
    }
    if (static_cast<int>(zFixed.size()) > width) zFixed.clear();
  }
  if (zFixed.empty() || zFixed == "0" || zFixed == "-0") return best_exponent(value, width);
  // The exponent form wins only for a small value whose fixed text keeps under 3 digits.
  if (magnitude < 1 && significant_digits(zFixed) < 3) {
    std::string zExp = best_exponent(value, width);
    if (significant_digits(zFixed) < significant_digits(zExp)) return zExp;
  }
  return zFixed;
}

namespace {

// "00" to "99", two digits at a time.
constexpr char kTwoDigits[] =
    "0001020304050607080910111213141516171819202122232425262728293031323334353637383940414243444546"
    "4748495051525354555657585960616263646566676869707172737475767778798081828384858687888990919293"
    "949596979899";

// The number of decimal digits of n > 0: the estimate from its bit width (log10 2 as
// 1233 / 4096), one too many below the power of ten it names.
int digit_count(uint64_t n) {
  static constexpr uint64_t kPower[] = {1ULL,
                                        10ULL,
                                        100ULL,
                                        1000ULL,
                                        10000ULL,
                                        100000ULL,
                                        1000000ULL,
                                        10000000ULL,
                                        100000000ULL,
                                        1000000000ULL,
                                        10000000000ULL,
                                        100000000000ULL,
                                        1000000000000ULL,
                                        10000000000000ULL,
                                        100000000000000ULL,
                                        1000000000000000ULL,
                                        10000000000000000ULL,
                                        100000000000000000ULL,
                                        1000000000000000000ULL,
                                        10000000000000000000ULL};
  const int estimate = (std::bit_width(n) * 1233) >> 12;
  return estimate + 1 - (n < kPower[estimate] ? 1 : 0);
}

// Writes "00" to "99" for n < 100 at p.
void put_two(char* p, uint32_t n) {
  std::memcpy(p, kTwoDigits + size_t{2} * n, 2);
}

// Writes the 8 digits of n < 10^8 at p, leading zeros included: two halves of 4 digits, each two
// pairs, in 32-bit arithmetic whose divisions by constants are multiplications.
void put_eight(char* p, uint32_t n) {
  const uint32_t high = n / 10000;
  const uint32_t low = n % 10000;
  put_two(p, high / 100);
  put_two(p + 2, high % 100);
  put_two(p + 4, low / 100);
  put_two(p + 6, low % 100);
}

// Writes the nDigit digits of n (at most 17) at p, followed by up to 16 bytes of no meaning
// within the 17 written: the digits made 8 at a time, leading zeros included, in a scratch
// buffer, of which one copy of fixed size takes the wanted ones, so that no step depends on the
// count of digits.
void put_digits(char* p, uint64_t n, int nDigit) {
  constexpr uint64_t kEight = 100000000;
  constexpr uint64_t kSixteen = kEight * kEight;
  char aScratch[32] = {};
  if (nDigit <= 8) {
    put_eight(aScratch, static_cast<uint32_t>(n));
    std::memcpy(p, aScratch + 8 - nDigit, 8);
    return;
  }
  aScratch[0] = static_cast<char>('0' + n / kSixteen);
  n %= kSixteen;
  put_eight(aScratch + 1, static_cast<uint32_t>(n / kEight));
  put_eight(aScratch + 9, static_cast<uint32_t>(n % kEight));
  std::memcpy(p, aScratch + 17 - nDigit, 17);
}

}  // namespace

char* shortest_text(char* p, double value) {
  // Above 2^53 the fixed text of a whole number shows its exact digits, not the shortest ones.
  constexpr double kExactWhole = 9007199254740992.0;
  // The sign without a branch: random signs would be mispredicted half the time.
  *p = '-';
  p += std::signbit(value) ? 1 : 0;
  value = std::abs(value);
  if (value == 0) {
    *p++ = '0';
    return p;
  }
  // A whole number below 10^15 that does not end in 0 is its own shortest digits, written fixed
  // (its scientific text is longer); no search for digits is needed.
  if (value < 1e15) {
    const auto whole = static_cast<uint64_t>(value);
    if (static_cast<double>(whole) == value && whole % 10 != 0) {
      const int n = digit_count(whole);
      put_digits(p, whole, n);
      return p + n;
    }
  }
  const auto decimal = fmt::detail::dragonbox::to_decimal(value);
  uint64_t significand = decimal.significand;
  int exponent = decimal.exponent;
  while (significand % 10 == 0) {
    significand /= 10;
    ++exponent;
  }
  const int n = digit_count(significand);
  const int power = exponent + n - 1;  // of the first digit
  const int nScientific = n + (n > 1 ? 1 : 0) + 2 + (std::abs(power) >= 100 ? 3 : 2);
  int nFixed = 2 - power + n - 1;  // "0." then zeros then the digits
  if (exponent >= 0) {
    nFixed = n + exponent;
  } else if (power >= 0) {
    nFixed = n + 1;
  }
  if (nFixed <= nScientific) {
    if (exponent >= 0) {
      if (value >= kExactWhole) return std::to_chars(p, p + 32, value).ptr;
      put_digits(p, significand, n);
      std::memset(p + n, '0', static_cast<size_t>(exponent));
      return p + n + exponent;
    }
    if (power >= 0) {
      // The digits one place to the right, then the whole part moved back over the point's place.
      const int nWhole = power + 1;  // digits before the point
      put_digits(p + 1, significand, n);
      for (int i = 0; i < nWhole; ++i) p[i] = p[i + 1];
      p[nWhole] = '.';
      return p + n + 1;
    }
    const int nZero = -power - 1;  // zeros between the point and the first digit
    *p++ = '0';
    *p++ = '.';
    std::memset(p, '0', static_cast<size_t>(nZero));
    p += nZero;
    put_digits(p, significand, n);
    return p + n;
  }
  put_digits(p + 1, significand, n);
  p[0] = p[1];
  if (n > 1) {
    p[1] = '.';
    p += n + 1;
  } else {
    p += 1;
  }
  *p++ = 'e';
  *p++ = power < 0 ? '-' : '+';
  int magnitude = std::abs(power);
  if (magnitude >= 100) {
    *p++ = static_cast<char>('0' + magnitude / 100);
    magnitude %= 100;
  }
  *p++ = static_cast<char>('0' + magnitude / 10);
  *p++ = static_cast<char>('0' + magnitude % 10);
  return p;
}

}  // namespace rt
