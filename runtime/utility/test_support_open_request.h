#pragma once
// The xcopen request of the utility tests and the sort benchmark, built as the set-up builds it.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "host/utility.h"

namespace vutest {

// The request for member zName (up to 8 characters kept; an empty name asks for a scratch member)
// of library zLibrary with member type zType, both blank-padded to 8 characters.
inline host::UtilityOpenRequest utility_open_request(std::string_view zName,
                                                     std::string_view zLibrary = "WORK",
                                                     std::string_view zType = "UTILITY") {
  host::UtilityOpenRequest r{};
  std::memset(r.aLibrary, ' ', sizeof r.aLibrary);
  std::memcpy(r.aLibrary, zLibrary.data(), std::min(zLibrary.size(), sizeof r.aLibrary));
  std::memset(r.aMemberName, ' ', sizeof r.aMemberName);
  std::memcpy(r.aMemberName, zName.data(), std::min(zName.size(), sizeof r.aMemberName));
  r.nMemberName = static_cast<int16_t>(zName.empty() ? 0 : 8);
  std::memset(r.aMemberType, ' ', sizeof r.aMemberType);
  std::memcpy(r.aMemberType, zType.data(), std::min(zType.size(), sizeof r.aMemberType));
  r.options = zName.empty() ? 0x84000008u : 0x80000008u;
  r.options2 = zName.empty() ? 1 : 0;
  return r;
}

}  // namespace vutest
