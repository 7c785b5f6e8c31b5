#pragma once
// The BY group's records held in memory by the FCS passes of one imputation, so that the models
// read and rewrite them in place instead of moving them through VUPMON1 and VUPMON2. The records
// are held when they and their VUPFCS flags fit the memory budget of the SORTSIZE system option;
// above it the passes stream through the utility files as before, so that memory stays flat in
// the observations. `vupfcs0` holds them, the callbacks and the models read them, `vupfcss` reads
// the completed records from them.

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "frame/run_state.h"
#include "host/types.h"

namespace sequential {

struct HeldRecords {
  // keptCount ObservationRecords of nLength bytes each, back to back (8-byte aligned), in the
  // order of VUPSORT; the completed values of the current imputation as the models draw them.
  std::vector<double> aStore;
  // keptCount VUPFCS records of nFlagLength bytes (empty without them).
  std::vector<char> aFlags;
  int64_t nRecord = 0;
  int64_t nLength = 0;
  int64_t nFlagLength = 0;
  bool bActive = false;
  // The output handle of the model running: its record writes rewrite the record in place.
  host::Handle hOut{};
  // The run's own record buffer, given back after each pass.
  std::span<char> ownBuffer;

  char* record(int64_t i) { return reinterpret_cast<char*>(aStore.data()) + i * nLength; }
  // Record i's VUPFCS flag of position p: whether p's value is redrawn by the cycles.
  bool flag(int64_t i, int32_t p) const {
    int32_t value = 0;
    std::memcpy(&value, aFlags.data() + i * nFlagLength + 4 * static_cast<int64_t>(p), 4);
    return value != 0;
  }
};

// The memory budget of the held records in bytes: the SORTSIZE system option (bytes, or with K,
// M or G), 256M when it is not set or not a memory size.
int64_t held_budget();

// Holds the BY group's records of VUPSORT (and the VUPFCS flags) in memory when they fit the
// budget; otherwise, or when the memory or a read is refused, leaves the passes on the files.
// Returns whether the records are held.
bool hold_records(frame::RunState& rs);
// Ends the holding (the passes go back to the files) and frees the memory.
void release_records(frame::RunState& rs);
// The held records when they are active, else null.
HeldRecords* held_records(frame::RunState& rs);
// Gives the run back its own record buffer after a pass over held records.
void restore_record_buffer(frame::RunState& rs);

}  // namespace sequential
