// The table of the steps the driver calls, composed of the subsystems' tables; tests install their
// own doubles through ScopedDriverSteps.
#include "frame/steps.h"

namespace frame {

namespace {

// Null while the subsystems' own routines are in use.
const DriverSteps* pInUse = nullptr;

}  // namespace

const DriverSteps& driver_steps() {
  return pInUse != nullptr ? *pInUse : default_driver_steps();
}

// Composed on first use, so that no other file's start-up code meets it unbuilt.
const DriverSteps& default_driver_steps() {
  static const DriverSteps kDefault{normal::kSteps, sequential::kSteps, output::kSteps,
                                    plots::kSteps};
  return kDefault;
}

ScopedDriverSteps::ScopedDriverSteps(const DriverSteps& steps) : pSaved_(pInUse) {
  pInUse = &steps;
}

ScopedDriverSteps::~ScopedDriverSteps() {
  pInUse = pSaved_;
}

}  // namespace frame
