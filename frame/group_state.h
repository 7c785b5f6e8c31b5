#pragma once
// A BY group's own run state: a copy of the driver's in which every array, record view, pool,
// levelization request and model, MNAR record, plot request with its series, utility member,
// table declaration, plot object and output put descriptor the group's steps write is the group's
// own, reading a view of the group's rows, so that the group runs apart from the driver's state.
// What the steps make once per run state and keep for the groups after (the reading pass's work
// areas, a filled-in model built at the first group that models its variable) the group makes
// anew in its own. What a group leaves for the groups after it (the return code, the random
// stream, the once-per-run notes) goes back to the driver at its commit.

#include <cstdint>
#include <optional>
#include <vector>

#include "host/anchor.h"
#include "host/types.h"
#include "normal/data_input.h"
#include "record/bridge.h"
#include "record/run_arrays.h"
#include "record/run_state.h"
#include "sequential/levelization_copy.h"
#include "sequential/mnar.h"
#include "sequential/mnar_copy.h"

namespace frame {

class GroupState {
 public:
  explicit GroupState(record::RunState& rs) : rs_(rs) {}
  ~GroupState();
  GroupState(const GroupState&) = delete;
  GroupState& operator=(const GroupState&) = delete;

  // On the step's thread: makes the copy for BY group iByGroup read through a view of its rows,
  // with a read descriptor of its own: hView, a view the caller keeps (host::xbyview), positioned
  // at the start of its group (xbynext the first time, xbyrwnd for a group run again); 0 for a
  // view of the group xbynext made current in DATA=, made here and ended with the object. The
  // copy's stream starts at the group's (SEED=, iByGroup) under STREAMS. False when the view, a
  // pool, the MNAR records or a twin put descriptor cannot be had, or the models cannot be
  // levelized apart; what was made is then undone by the destructor, and the driver's state is
  // untouched. The group's rows of the parameter data sets (normal::read_group_parameter_rows)
  // and of the MNAR PARMS= data sets (sequential::read_group_parms_rows) are read here, in group
  // order.
  bool start(host::Handle hView, int32_t iByGroup);
  // On the thread that runs the group: puts it in namespace `memberSpace` of utility members
  // (record::MemberSpace) and opens the group's members there, and declares the group's tables;
  // leave() ends the namespace (closing and removing the members), on the same thread.
  void enter(int memberSpace);
  void leave() { members_.reset(); }
  record::RunState& state() { return c_; }
  // The rows of the group's output data sets held apart by its put descriptors (host::xyvphld):
  // hold_rows() starts holding them (step's thread, before the hand-over), rows_refused() tells
  // whether the account refused any, release_rows() gives the rest to the outputs after the
  // commit's marks (0, or the status of an output whose rows could not be written, whose data set
  // handle goes to *phSet), forget_rows() drops them.
  bool hold_rows();
  bool rows_refused() const;
  int release_rows(host::Handle* phSet);
  void forget_rows();
  // What the driver keeps of the group: its return code (raised), where its random stream stands,
  // the notes and warnings given once per run, its number of imputations and, when it read an
  // INEST= data set once for every group, the parameter sets (take_inest_read).
  void commit();

 private:
  // The INEST= sets the group read once for every group, given to the driver as the first group
  // that reads them one after another leaves them: the list, the number of imputations taken as
  // given, and the estimates' arrays as wide as the group's.
  void take_inest_read();

  record::RunState& rs_;
  record::RunState c_{};
  host::Handle hView_ = 0;
  bool bOwnView_ = false;
  sequential::LevelizationCopy levelization_;
  normal::GroupParameterRows parameterRows_;  // what its parameter data sets give it
  sequential::MnarGroupRows mnarRows_;        // what its PARMS= data sets give it
  std::optional<record::MemberSpace> members_;
  bool bArrays_ = false;
};

// The notes and warnings a run gives once per run or per variable, not cleared as a BY group
// starts: the switches that say they were given, taken from a run state. A group copies them back
// to the driver at its commit, a group voided and run again starts from those it found, and a
// group run ahead of others depends on them (GroupTies).
class OnceSwitches {
 public:
  explicit OnceSwitches(const record::RunState& rs);
  // Sets rs's switches to these.
  void put_in(record::RunState& rs) const;
  bool operator==(const OnceSwitches&) const = default;

 private:
  int32_t optionNotes_ = 0;
  int32_t manyImputations_ = 0;
  std::vector<int32_t> aFit_;  // warnNoFit, warnAdjusted and noteLevelOrder, one after another
};

// What a BY group's run depends on besides its data: the driver's state that the groups before
// it may change (the return code reaching 112, which stops FCS, the notes and warnings given
// once per run, and an INEST= data set read once for every group, with its warnings, by the first
// group that reaches it). A group run ahead of the groups before it is committed only when the
// driver's is still the one it started from; else it runs again.
class GroupTies {
 public:
  explicit GroupTies(const record::RunState& rs);
  bool operator==(const GroupTies&) const = default;

 private:
  bool bStopped_ = false;
  OnceSwitches once_;
  int32_t inestRead_ = 0;
};

// Under VU_CHECK_GROUP_STATE=1 in the environment: a snapshot of the driver's arrays, fields and
// MNAR records (and of the INEST= sets it read once for every group) before a group runs in its
// copy, and after it an abort naming every one the group changed. A check for the tests that a
// copy shares nothing the group writes; off otherwise.
class GroupStateCheck {
 public:
  explicit GroupStateCheck(const record::RunState& rs);
  bool enabled() const { return snapshot_.has_value(); }
  void verify() const;

 private:
  const record::RunState& rs_;
  std::optional<record::RunArraysSnapshot> snapshot_;
  std::optional<sequential::MnarSnapshot> mnar_;
  std::optional<sequential::LevelizationSnapshot> levelization_;
  std::vector<double> aInest_;  // the values of the driver's INEST= sets
};

}  // namespace frame
