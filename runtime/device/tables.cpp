// The fixed tables of device graphics: named colours, line-type dash patterns and symbol names.

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <tuple>

#include "host/text.h"
#include "runtime/device/device.h"

namespace rt::device {

namespace {

// One entry of kNamed: the name in upper case without spaces, the form colour_of leaves a name in
// before the lookup, and the colour packed as 0xRRGGBB.
struct NamedColour {
  const char* zName;
  uint32_t rgb;
};

// The web's named colours (upper case).
constexpr NamedColour kNamed[] = {
    {"ALICEBLUE", 0xF0F8FF},
    {"ANTIQUEWHITE", 0xFAEBD7},
    {"AQUA", 0x00FFFF},
    {"AQUAMARINE", 0x7FFFD4},
    {"AZURE", 0xF0FFFF},
    {"BEIGE", 0xF5F5DC},
    {"BISQUE", 0xFFE4C4},
    {"BLACK", 0x000000},
    {"BLANCHEDALMOND", 0xFFEBCD},
    {"BLUE", 0x0000FF},
    {"BLUEVIOLET", 0x8A2BE2},
    {"BROWN", 0xA52A2A},
    {"BURLYWOOD", 0xDEB887},
    {"CADETBLUE", 0x5F9EA0},
    {"CHARTREUSE", 0x7FFF00},
    {"CHOCOLATE", 0xD2691E},
    {"CORAL", 0xFF7F50},
    {"CORNFLOWERBLUE", 0x6495ED},
    {"CORNSILK", 0xFFF8DC},
    {"CRIMSON", 0xDC143C},
    {"CYAN", 0x00FFFF},
    {"DARKBLUE", 0x00008B},
    {"DARKCYAN", 0x008B8B},
    {"DARKGOLDENROD", 0xB8860B},
    {"DARKGRAY", 0xA9A9A9},
    {"DARKGREEN", 0x006400},
    {"DARKGREY", 0xA9A9A9},
    {"DARKKHAKI", 0xBDB76B},
    {"DARKMAGENTA", 0x8B008B},
    {"DARKOLIVEGREEN", 0x556B2F},
    {"DARKORANGE", 0xFF8C00},
    {"DARKORCHID", 0x9932CC},
    {"DARKRED", 0x8B0000},
    {"DARKSALMON", 0xE9967A},
    {"DARKSEAGREEN", 0x8FBC8F},
    {"DARKSLATEBLUE", 0x483D8B},
    {"DARKSLATEGRAY", 0x2F4F4F},
    {"DARKSLATEGREY", 0x2F4F4F},
    {"DARKTURQUOISE", 0x00CED1},
    {"DARKVIOLET", 0x9400D3},
    {"DEEPPINK", 0xFF1493},
    {"DEEPSKYBLUE", 0x00BFFF},
    {"DIMGRAY", 0x696969},
    {"DIMGREY", 0x696969},
    {"DODGERBLUE", 0x1E90FF},
    {"FIREBRICK", 0xB22222},
    {"FLORALWHITE", 0xFFFAF0},
    {"FORESTGREEN", 0x228B22},
    {"FUCHSIA", 0xFF00FF},
    {"GAINSBORO", 0xDCDCDC},
    {"GHOSTWHITE", 0xF8F8FF},
    {"GOLD", 0xFFD700},
    {"GOLDENROD", 0xDAA520},
    {"GRAY", 0x808080},
    {"GREEN", 0x008000},
    {"GREENYELLOW", 0xADFF2F},
    {"GREY", 0x808080},
    {"HONEYDEW", 0xF0FFF0},
    {"HOTPINK", 0xFF69B4},
    {"INDIANRED", 0xCD5C5C},
    {"INDIGO", 0x4B0082},
    {"IVORY", 0xFFFFF0},
    {"KHAKI", 0xF0E68C},
    {"LAVENDER", 0xE6E6FA},
    {"LAVENDERBLUSH", 0xFFF0F5},
    {"LAWNGREEN", 0x7CFC00},
    {"LEMONCHIFFON", 0xFFFACD},
    {"LIGHTBLUE", 0xADD8E6},
    {"LIGHTCORAL", 0xF08080},
    {"LIGHTCYAN", 0xE0FFFF},
    {"LIGHTGOLDENRODYELLOW", 0xFAFAD2},
    {"LIGHTGRAY", 0xD3D3D3},
    {"LIGHTGREEN", 0x90EE90},
    {"LIGHTGREY", 0xD3D3D3},
    {"LIGHTPINK", 0xFFB6C1},
    {"LIGHTSALMON", 0xFFA07A},
    {"LIGHTSEAGREEN", 0x20B2AA},
    {"LIGHTSKYBLUE", 0x87CEFA},
    {"LIGHTSLATEGRAY", 0x778899},
    {"LIGHTSLATEGREY", 0x778899},
    {"LIGHTSTEELBLUE", 0xB0C4DE},
    {"LIGHTYELLOW", 0xFFFFE0},
    {"LIME", 0x00FF00},
    {"LIMEGREEN", 0x32CD32},
    {"LINEN", 0xFAF0E6},
    {"MAGENTA", 0xFF00FF},
    {"MAROON", 0x800000},
    {"MEDIUMAQUAMARINE", 0x66CDAA},
    {"MEDIUMBLUE", 0x0000CD},
    {"MEDIUMORCHID", 0xBA55D3},
    {"MEDIUMPURPLE", 0x9370DB},
    {"MEDIUMSEAGREEN", 0x3CB371},
    {"MEDIUMSLATEBLUE", 0x7B68EE},
    {"MEDIUMSPRINGGREEN", 0x00FA9A},
    {"MEDIUMTURQUOISE", 0x48D1CC},
    {"MEDIUMVIOLETRED", 0xC71585},
    {"MIDNIGHTBLUE", 0x191970},
    {"MINTCREAM", 0xF5FFFA},
    {"MISTYROSE", 0xFFE4E1},
    {"MOCCASIN", 0xFFE4B5},
    {"NAVAJOWHITE", 0xFFDEAD},
    {"NAVY", 0x000080},
    {"OLDLACE", 0xFDF5E6},
    {"OLIVE", 0x808000},
    {"OLIVEDRAB", 0x6B8E23},
    {"ORANGE", 0xFFA500},
    {"ORANGERED", 0xFF4500},
    {"ORCHID", 0xDA70D6},
    {"PALEGOLDENROD", 0xEEE8AA},
    {"PALEGREEN", 0x98FB98},
    {"PALETURQUOISE", 0xAFEEEE},
    {"PALEVIOLETRED", 0xDB7093},
    {"PAPAYAWHIP", 0xFFEFD5},
    {"PEACHPUFF", 0xFFDAB9},
    {"PERU", 0xCD853F},
    {"PINK", 0xFFC0CB},
    {"PLUM", 0xDDA0DD},
    {"POWDERBLUE", 0xB0E0E6},
    {"PURPLE", 0x800080},
    {"REBECCAPURPLE", 0x663399},
    {"RED", 0xFF0000},
    {"ROSYBROWN", 0xBC8F8F},
    {"ROYALBLUE", 0x4169E1},
    {"SADDLEBROWN", 0x8B4513},
    {"SALMON", 0xFA8072},
    {"SANDYBROWN", 0xF4A460},
    {"SEAGREEN", 0x2E8B57},
    {"SEASHELL", 0xFFF5EE},
    {"SIENNA", 0xA0522D},
    {"SILVER", 0xC0C0C0},
    {"SKYBLUE", 0x87CEEB},
    {"SLATEBLUE", 0x6A5ACD},
    {"SLATEGRAY", 0x708090},
    {"SLATEGREY", 0x708090},
    {"SNOW", 0xFFFAFA},
    {"SPRINGGREEN", 0x00FF7F},
    {"STEELBLUE", 0x4682B4},
    {"TAN", 0xD2B48C},
    {"TEAL", 0x008080},
    {"THISTLE", 0xD8BFD8},
    {"TOMATO", 0xFF6347},
    {"TURQUOISE", 0x40E0D0},
    {"VIOLET", 0xEE82EE},
    {"WHEAT", 0xF5DEB3},
    {"WHITE", 0xFFFFFF},
    {"WHITESMOKE", 0xF5F5F5},
    {"YELLOW", 0xFFFF00},
    {"YELLOWGREEN", 0x9ACD32},
};

// Reads exactly six hex digits as 0xRRGGBB, for example "FF8000" as 0xFF8000. Any other length or
// character gives no value. Only upper-case A to F pass, which is enough because colour_of
// upper-cases the whole name first.
std::optional<uint32_t> hex_of(std::string_view z) {
  if (z.size() != 6) return std::nullopt;
  uint32_t value = 0;
  for (char c : z) {
    const int d = host::is_ascii_digit(c) ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<uint32_t>(d);
  }
  return value;
}

}  // namespace

namespace {

// Scans kNamed in order for an exact match, so the name must already be upper case and without
// spaces.
std::optional<uint32_t> named(std::string_view z) {
  for (const NamedColour& colour : kNamed) {
    if (z == colour.zName) return colour.rgb;
  }
  return std::nullopt;
}

// A channel moved towards white (lighter) or black (darker) by half its distance, as the light
// and dark colours of the named sets stand to their base colour.
uint32_t shade(uint32_t rgb, bool bLighter) {
  uint32_t out = 0;
  // Each channel is reworked on its own and put back at its shift. Lighter adds half the way to
  // 255, rounding down: RED's 0 channels become 127, giving LIGHTRED 0xFF7F7F, and BROWN 0xA52A2A
  // becomes 0xD29494. Darker scales by 139/255, so YELLOW 0xFFFF00 becomes 0x8B8B00.
  for (int shift : {16, 8, 0}) {
    const uint32_t c = (rgb >> shift) & 0xFF;
    const uint32_t v = bLighter ? c + (255 - c) / 2 : c * 139 / 255;
    out |= v << shift;
  }
  return out;
}

// A name of the named sets: the name itself, GREY spelt GRAY, a GRAY0..GRAY100 percentage, and
// LT/LIGHT and DK/DARK before a base colour (derived from the base when the set has no such name).
std::optional<uint32_t> named_colour(std::string z) {
  // Both spellings are folded to GRAY before any lookup, so DARKSLATEGREY and LTGREY are found
  // through their GRAY entries. Each search restarts at the replaced text, which no longer
  // matches.
  for (size_t at = z.find("GREY"); at != std::string::npos; at = z.find("GREY", at)) {
    z.replace(at, 4, "GRAY");
  }
  if (auto value = named(z)) return value;
  // GRAY followed by one to three digits is a percentage of white, rounded: GRAY50 gives
  // (50*255+50)/100 = 128, which is 0x808080. GRAY100 gives 255 and GRAY101 is refused. Plain GRAY
  // never gets here, because named finds it above.
  if (z.size() > 4 && z.size() <= 7 && z.compare(0, 4, "GRAY") == 0 &&
      z.find_first_not_of("0123456789", 4) == std::string::npos) {
    const int percent = std::stoi(z.substr(4));
    if (percent > 100) return std::nullopt;
    const auto v = static_cast<uint32_t>((percent * 255 + 50) / 100);
    return v << 16 | v << 8 | v;
  }
  // The set's own LIGHT or DARK name wins over a derived shade: DKGRAY reads DARKGRAY, 0xA9A9A9,
  // not GRAY darkened. LIGHTRED has no entry, so it shades RED. A bare prefix such as LT gives no
  // value, and so does an unknown base.
  for (const auto& [zShort, zLong, bLighter] :
       {std::tuple{"LT", "LIGHT", true}, std::tuple{"DK", "DARK", false}}) {
    std::string_view zBase;
    if (z.compare(0, std::strlen(zLong), zLong) == 0) {
      zBase = std::string_view(z).substr(std::strlen(zLong));
    } else if (z.compare(0, 2, zShort) == 0) {
      zBase = std::string_view(z).substr(2);
    } else {
      continue;
    }
    if (zBase.empty()) return std::nullopt;
    if (auto value = named(std::string(zLong) + std::string(zBase))) return value;
    if (auto value = named(zBase)) return shade(*value, bLighter);
  }
  return std::nullopt;
}

}  // namespace

// Upper-cases the name, drops every space and stops at the first NUL, so "Light Grey" becomes
// LIGHTGREY. Eight characters starting CX, or seven starting #, are read only as hex codes, with
// no fallback to names. "CX12345" has seven characters, so it goes to the names and fails there.
// An empty name has no colour.
std::optional<Rgb> colour_of(std::string_view zName) {
  std::string z;
  for (char c : zName) {
    if (c == '\0') break;
    if (c != ' ') z += host::ascii_upper(c);
  }
  std::optional<uint32_t> value;
  if (z.size() == 8 && z.compare(0, 2, "CX") == 0) {
    value = hex_of(std::string_view(z).substr(2));
  } else if (z.size() == 7 && z[0] == '#') {
    value = hex_of(std::string_view(z).substr(1));
  } else if (!z.empty()) {
    value = named_colour(z);
  }
  if (!value) return std::nullopt;
  return Rgb{static_cast<uint8_t>(*value >> 16), static_cast<uint8_t>(*value >> 8),
             static_cast<uint8_t>(*value)};
}

// Types 1 and below, and above 46, give an empty pattern, and 2 and 34 are dotted. Otherwise the
// dash follows the type mod 9 and the gap its ninths. Type 10 gives on 2 + 1*1.5 = 3.5 and off 2 +
// 1 = 3, and being a multiple of five it adds a dot: {3.5, 3, 1, 3}. Type 7 gives {12.5, 2}.
std::vector<double> dash_pattern(int lineType) {
  if (lineType <= 1 || lineType > 46) return {};
  if (lineType == 2 || lineType == 34) return {1, 3};  // dotted
  // Dashes that lengthen with the type; every fifth type has a dot between its dashes.
  const double on = 2 + (lineType % 9) * 1.5;
  const int offSteps = lineType / 9;  // one step longer every nine types
  const double off = 2 + offSteps;
  if (lineType % 5 == 0) return {on, off, 1, off};
  return {on, off};
}

namespace {

// A symbol's number is its position here plus one, so PLUS is 1 and DASH is 13.
constexpr std::array<const char*, 13> kSymbolName = {
    "PLUS", "X", "STAR",   "SQUARE", "DIAMOND", "TRIANGLE", "HASH",
    "Y",    "Z", "CIRCLE", "DOT",    "POINT",   "DASH"};

}  // namespace

// Upper-cases the name only up to its first space or NUL, unlike colour_of, which skips spaces, so
// "STAR X" reads as STAR. The result is 1 to 13 from kSymbolName, 7 for "=", and 0 for an unknown
// or empty name.
int symbol_number(std::string_view zName) {
  std::string z;
  for (char c : zName) {
    if (c == '\0' || c == ' ') break;
    z += host::ascii_upper(c);
  }
  if (z == "=") return 7;  // an old spelling of the hash symbol
  for (size_t i = 0; i < kSymbolName.size(); ++i) {
    if (z == kSymbolName[i]) return static_cast<int>(i) + 1;
  }
  return 0;
}

}  // namespace rt::device
