#pragma once
// Test support of the driver's step table: a table whose every step records its name and then
// calls the subsystems' routine (or fails, when a test asks), for the tests that check which
// steps a run calls and in what order.

#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "frame/steps.h"
#include "record/run_state.h"

namespace stepstest {

// The steps called, in order, and what a test asked of them.
struct Trace {
  std::vector<std::string> aCall;
  std::string zFailStep;  // this step returns 1 instead of running
  // Called after each step that takes the run state, with the step's name.
  std::function<void(const char* zStep, record::RunState& rs)> after;
};

// Where the recording steps write; a test points it at its trace while the table is in use.
inline Trace* pTrace = nullptr;

// The recording double of the step at kMember of the table (of any subsystem's table the driver's
// is composed of), named kName.
template <auto kMember, const char* kName>
struct Recorded;
template <typename Table, typename R, typename... A, R (*Table::*kMember)(A...), const char* kName>
struct Recorded<kMember, kName> {
  static R call(A... a) {
    pTrace->aCall.emplace_back(kName);
    if constexpr (!std::is_void_v<R>) {
      if (pTrace->zFailStep == kName) return 1;
      R result = (frame::default_driver_steps().*kMember)(a...);
      if constexpr (sizeof...(A) > 0) {
        if (pTrace->after) pTrace->after(kName, std::get<0>(std::tie(a...)));
      }
      return result;
    } else {
      (frame::default_driver_steps().*kMember)(a...);
    }
  }
};

// Every step of the table, recorded into *pTrace. Install it with frame::ScopedDriverSteps (the
// table must outlive the scope).
frame::DriverSteps recording_steps();

}  // namespace stepstest
