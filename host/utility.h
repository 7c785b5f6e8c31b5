#pragma once
// Utility members: the open request the module hands to `xcopen` and the statuses of the
// utility-file services (vector 48). The request is read by the host, so its offsets are pinned.

#include <cstddef>
#include <cstdint>

namespace host {

// The request of `xcopen`: a zero-filled block of 288 bytes of which the caller sets the library,
// the member name and its length, the member type and the option words. A member-name length of 0
// asks for an unnamed scratch member.
struct UtilityOpenRequest {
  char aLibrary[8];  // 0: "WORK" blank-padded, or blanks (also the WORK library)
  uint8_t reserved0[40];
  int16_t nMemberName;  // 48: length of the member name, 0 to 8
  char aMemberName[8];  // 50: the member name, blank-padded
  uint8_t reserved1[24];
  char aMemberType[8];  // 82: "UTILITY" blank-padded, or blanks
  uint8_t reserved2[30];
  uint32_t options;   // 120: 0x80000008 (named) or 0x84000008 (scratch); not interpreted
  uint32_t options2;  // 124: 0 or 1; not interpreted
  uint8_t reserved3[288 - 128];
};
static_assert(sizeof(UtilityOpenRequest) == 288);
static_assert(offsetof(UtilityOpenRequest, aLibrary) == 0);
static_assert(offsetof(UtilityOpenRequest, nMemberName) == 48);
static_assert(offsetof(UtilityOpenRequest, aMemberName) == 50);
static_assert(offsetof(UtilityOpenRequest, aMemberType) == 82);
static_assert(offsetof(UtilityOpenRequest, options) == 120);
static_assert(offsetof(UtilityOpenRequest, options2) == 124);

// `xcpoint` positions: 0 rewinds for reading, -2 truncates for writing; a positive value is a byte
// position at which the next read or write takes place.
inline constexpr int64_t kUtilityRewind = 0;
inline constexpr int64_t kUtilityTruncate = -2;

// `xcclose` dispositions: keep the member's file until the step ends, or delete it now.
inline constexpr int kUtilityKeep = 0;
inline constexpr int kUtilityDelete = 1;

// Results of the utility-file services: 0 success; `xcread` gives kUtilityEnd when no byte of the
// member is left; every failure is negative (its text goes to the log when the service finds it).
inline constexpr int kUtilityOk = 0;
inline constexpr int kUtilityEnd = 1;
// `xcview`: the member's bytes are in its file, not in memory.
inline constexpr int kUtilityOnFile = 2;
inline constexpr int kUtilityBadHandle = static_cast<int>(0x80048001);    // unknown or closed
inline constexpr int kUtilityBadRequest = static_cast<int>(0x80048002);   // name, type, argument
inline constexpr int kUtilityIoFailed = static_cast<int>(0x80048003);     // the file system refused
inline constexpr int kUtilityShortRecord = static_cast<int>(0x80048004);  // fewer bytes than asked

}  // namespace host
