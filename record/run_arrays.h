#pragma once
// Every array of the run state in one place: its spans and the pointers into them. A BY group
// run in a copy of the run state (frame/group_state.h) takes copies of them all, so that nothing
// it writes is the driver's; a snapshot tells which arrays of a run state changed.

#include <cstdint>
#include <string>
#include <vector>

#include "host/anchor.h"
#include "record/run_state.h"

namespace record {

// Copies every array `from` holds into storage of pPool (one allocation per run of overlapping
// arrays, so that arrays laid out as parts of one keep their places) and moves the spans of `c`,
// a copy of `from`, and the pointers into them (the record views, the CLASS text slots, pointers
// into `from` itself) to the copies. The plot requests are copied too, linked in their order, with
// the series, autocorrelations and band each points at (written per BY group); a copied request
// has no graph record. The names of the variables, the CLASS flags of the models, the levelization
// requests and the plot requests' description texts stay shared: set-up writes them and no BY
// group does. False when the pool refuses the bytes (c is then unchanged).
bool own_run_arrays(const RunState& from, RunState& c, host::MemoryPool* pPool);

// The bytes of every array of a run state, of its plot requests and what they point at, and of
// its fields, to tell later which of them changed.
class RunArraysSnapshot {
 public:
  explicit RunArraysSnapshot(const RunState& rs);
  // The names of the arrays, plot requests and sub-records of rs whose bytes differ from the
  // snapshot's ("stats.ccMin", "plot.acfPlots series", "the fields of the run state").
  std::vector<std::string> changed(const RunState& rs) const;

 private:
  std::vector<std::vector<char>> aBytes_;
};

}  // namespace record
