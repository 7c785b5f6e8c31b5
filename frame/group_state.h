#pragma once
// A BY group's own run state: a copy of the driver's in which every array, record view, pool,
// levelization request and model, utility member, table declaration and output put descriptor
// the group's steps write is the group's own, reading a view of the group's rows, so that the
// group runs apart from the driver's state. What the steps make once per run state and keep for
// the groups after (the reading pass's work areas, a filled-in model built at the first group
// that models its variable) the group makes anew in its own. What a group leaves for the groups
// after it (the return code, the random stream, the once-per-run notes) goes back to the driver
// at its commit.

#include <optional>

#include "host/anchor.h"
#include "host/types.h"
#include "record/bridge.h"
#include "record/run_arrays.h"
#include "record/run_state.h"
#include "sequential/levelization_copy.h"

namespace frame {

class GroupState {
 public:
  explicit GroupState(record::RunState& rs) : rs_(rs) {}
  ~GroupState();
  GroupState(const GroupState&) = delete;
  GroupState& operator=(const GroupState&) = delete;

  // Makes the copy for the BY group xbynext made current in DATA=, reading a view of its rows
  // (host::xbyview) through a read descriptor of its own, its utility members in namespace
  // `memberSpace` (record::MemberSpace; the thread stays in it until the object ends). False
  // when the view, a pool or a twin put descriptor cannot be had; what was made is then undone
  // by the destructor, and the driver's state is untouched.
  bool start(int memberSpace);
  record::RunState& state() { return c_; }
  // What the driver keeps of the group: its return code, where its random stream stands and the
  // notes and warnings given once per run.
  void commit();

 private:
  record::RunState& rs_;
  record::RunState c_{};
  host::Handle hView_ = 0;
  sequential::LevelizationCopy levelization_;
  std::optional<record::MemberSpace> members_;
  bool bArrays_ = false;
};

// Under VU_CHECK_GROUP_STATE=1 in the environment: a snapshot of the driver's arrays and fields
// before a group runs in its copy, and after it an abort naming every one the group changed. A
// check for the tests that a copy shares nothing the group writes; off otherwise.
class GroupStateCheck {
 public:
  explicit GroupStateCheck(const record::RunState& rs);
  void verify() const;

 private:
  const record::RunState& rs_;
  std::optional<record::RunArraysSnapshot> snapshot_;
};

}  // namespace frame
