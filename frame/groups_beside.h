#pragma once
// BY groups side by side: each group of the run on a thread of its own, in a run state of its own
// (frame/group_state.h), committed in group order on the step's thread, with the bytes of the
// groups run one after another. The driver's steps of one group and its rules of which groups
// run, and how, are frame/driver.cpp's, declared here for them.

#include <cstdint>

#include "frame/steps.h"
#include "record/run_state.h"

namespace frame {

// One BY group (B1 to B19) in run state rs. Returns true when the group reached its last step;
// bAsRead tells that it had nothing to impute.
bool run_group(record::RunState& rs, const RunSwitches& sw, bool& bAsRead);
// Ends the graph record a group's device plots left in run state rs (rs.plot.graphRecord, then
// null; rs.plot.graphRecordLeft stays), for a state of its own that ends with the group: on the
// thread, and in the output hold, where the group drew them, whose device area the record's
// devices live in.
void end_group_graphs(record::RunState& rs);
// Whether this process runs DATA='s current BY group: every group, or under GROUPS= those it
// names.
bool runs_group(const record::RunState& rs);
// Whether the current BY group is read through a view of its own: under STREAMS, with the
// subsystems' own steps, MCMC with BY variables, or FCS or MONOTONE whose every analysis variable
// has a REG, REGPMM, LOGISTIC or DISCRIM model, a PROPENSITY model of MONOTONE or none (MONOTONE's
// first variable), CLASS variables among them or not (an EM statement, MNAR items with their
// PARMS= data sets, plots under either graphics mode, a share of a study and the parameter data
// sets of MCMC may be given). Other groups read DATA= as they always have.
bool reads_group_view(const record::RunState& rs);

// BY group iByGroup of view hView (host::xbyview, positioned at its group) run as made in the
// driver's own run state, for a group whose own copy cannot be made: the view read as DATA= while
// it runs, the group's stream started, and rs.iByGroup as it was after. Returns true when the
// group reached its last step (bAsRead as run_group's); a view that cannot be read abandons the
// group (return code 112).
bool run_view_in_driver_state(record::RunState& rs, const RunSwitches& sw, host::Handle hView,
                              int32_t iByGroup, bool& bAsRead);

// What the run's groups came to: whether one reached its last step, how many ran and how many had
// nothing to impute.
struct GroupCounts {
  bool bCompleted = false;
  int64_t nGroups = 0;
  int64_t nAsRead = 0;
  void add(bool bDone, bool bAsRead) {
    if (bDone) bCompleted = true;
    ++nGroups;
    if (bAsRead) ++nAsRead;
  }
};

// Whether the run's BY groups run side by side: every group read through a view
// (reads_group_view), BY variables, two workers or more allowed, and more BY groups than the
// workers one group's imputations could take (min(workers, NIMPUTE)), which run one after another
// otherwise.
bool groups_beside(const record::RunState& rs);

// Runs the BY groups of DATA= side by side (groups_beside), adding each to `counts`. False when a
// group's view could not be made: the groups before it are committed, and DATA='s current group
// is read and waits to run one after another, as the rest do.
bool run_groups_beside(record::RunState& rs, const RunSwitches& sw, GroupCounts& counts);

// Whether the calling thread runs a BY group beside others (its imputations then run on it).
bool on_group_thread();

}  // namespace frame
