#pragma once
// The MNAR records of a BY group run in a run state of its own (frame/group_state.h): a copy of
// every record the group's steps write (the specifications with their adjustments, selections,
// display texts and per-imputation shifts and scales, and the run-long switches with the group's
// table widths), and a snapshot of their bytes that tells whether a group wrote the driver's.

#include <string>
#include <vector>

#include "host/anchor.h"
#include "record/run_state.h"

namespace sequential {

// Whether a run's MNAR records can be a BY group's own: true without MNAR, or when no ADJUST item
// reads a PARMS= data set. A PARMS= data set is read per group through its own cursor (by BY
// group, kept in step with DATA= by host::xbysync, or rewound and read whole), one cursor the
// driver's and every group's copy would share.
bool mnar_copies_apart(const record::RunState& rs);

// Gives c, a copy of a run state whose MNAR pointers are still the original's, MNAR records of its
// own in pPool, with the bytes the original's hold: the run-long record (`methods.mnarRun`), one
// specification per position (`methods.mnarSpecs`) with its adjustments (every entry of their
// capacity), the values of their selections, their per-imputation shifts and scales, and the
// PARMS= sources in use. Nothing without MNAR. False when the pool refuses the bytes (c's records
// then partly its own, partly the original's: c must not run).
bool own_group_mnar(record::RunState& c, host::MemoryPool* pPool);

// The bytes of a run state's MNAR records (those own_group_mnar copies), to tell later which of
// them changed.
class MnarSnapshot {
 public:
  explicit MnarSnapshot(const record::RunState& rs);
  // The names of the records whose bytes differ from the snapshot's ("methods.mnarSpecs[3]
  // .modelObs.aText", "methods.mnarRun").
  std::vector<std::string> changed(const record::RunState& rs) const;

 private:
  std::vector<std::vector<char>> aBytes_;
};

}  // namespace sequential
