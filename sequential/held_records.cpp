// The BY group's records held in memory by the FCS passes (held_records.h): loading them from
// VUPSORT and VUPFCS within the SORTSIZE budget, and giving the run its record buffer back.

#include "sequential/held_records.h"

#include <cctype>
#include <cstdlib>
#include <new>

#include "host/services.h"
#include "host/utility.h"

namespace sequential {

namespace {

constexpr int64_t kDefaultBudget = int64_t{256} << 20;

// A memory size: a positive whole number, optionally followed by K, M or G (powers of 1024,
// either case, an optional B after them); 0 for anything else.
int64_t memory_size(const char* z) {
  char* pEnd = nullptr;
  const long long n = std::strtoll(z, &pEnd, 10);
  if (pEnd == z || n <= 0) return 0;
  int shift = 0;
  switch (std::toupper(static_cast<unsigned char>(*pEnd))) {
    case 'K':
      shift = 10;
      ++pEnd;
      break;
    case 'M':
      shift = 20;
      ++pEnd;
      break;
    case 'G':
      shift = 30;
      ++pEnd;
      break;
    default:
      break;
  }
  if (shift > 0 && std::toupper(static_cast<unsigned char>(*pEnd)) == 'B') ++pEnd;
  while (*pEnd == ' ') ++pEnd;
  if (*pEnd != '\0' || n > (int64_t{1} << (62 - shift))) return 0;
  return static_cast<int64_t>(n) << shift;
}

// Reads n records of nLength bytes from the start of hFile into pTo; false on a short file.
bool read_all(host::Handle hFile, char* pTo, int64_t n, int64_t nLength) {
  host::xcpoint(hFile, host::kUtilityRewind);
  for (int64_t i = 0; i < n; ++i) {
    if (host::xcread(hFile, pTo + i * nLength, static_cast<int>(nLength)) != host::kUtilityOk) {
      return false;
    }
  }
  return true;
}

}  // namespace

int64_t held_budget() {
  char zValue[64] = {};
  if (host::xyrcgef("SORTSIZE", 8, zValue, static_cast<int>(sizeof zValue) - 1) != 0) {
    return kDefaultBudget;
  }
  const int64_t n = memory_size(zValue);
  return n > 0 ? n : kDefaultBudget;
}

bool hold_records(frame::RunState& rs) {
  release_records(rs);
  const int64_t n = rs.stats.keptCount;
  const int64_t nLength = rs.rec.recordLength;
  const int64_t nFlag = rs.methods.useFcs ? rs.rec.fcsFlagLength : 0;
  if (n <= 0 || nLength <= 0 || nLength % 8 != 0) return false;
  if (n > held_budget() / (nLength + nFlag)) return false;
  if (!rs.methods.heldRecords) rs.methods.heldRecords = std::make_shared<HeldRecords>();
  HeldRecords& held = *rs.methods.heldRecords;
  try {
    held.aStore.resize(static_cast<size_t>(n * nLength / 8));
    held.aFlags.resize(static_cast<size_t>(n * nFlag));
  } catch (const std::bad_alloc&) {
    release_records(rs);
    return false;
  }
  held.nRecord = n;
  held.nLength = nLength;
  held.nFlagLength = nFlag;
  if (!read_all(rs.files.fileSort, held.record(0), n, nLength) ||
      (nFlag > 0 && !read_all(rs.files.fileFcs, held.aFlags.data(), n, nFlag))) {
    release_records(rs);
    return false;
  }
  held.ownBuffer = rs.rec.recordBuffer;
  held.bActive = true;
  return true;
}

void release_records(frame::RunState& rs) {
  HeldRecords* pHeld = rs.methods.heldRecords.get();
  if (pHeld == nullptr) return;
  restore_record_buffer(rs);
  pHeld->bActive = false;
  pHeld->aStore = {};
  pHeld->aFlags = {};
  pHeld->nRecord = 0;
}

HeldRecords* held_records(frame::RunState& rs) {
  HeldRecords* pHeld = rs.methods.heldRecords.get();
  return pHeld != nullptr && pHeld->bActive ? pHeld : nullptr;
}

void restore_record_buffer(frame::RunState& rs) {
  HeldRecords* pHeld = rs.methods.heldRecords.get();
  if (pHeld != nullptr && pHeld->bActive) rs.rec.recordBuffer = pHeld->ownBuffer;
}

}  // namespace sequential
