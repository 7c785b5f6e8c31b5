// The recording step table of frame/test_support_steps.h: one line per step of the table.
#include "frame/test_support_steps.h"

namespace stepstest {

// Each step gets its own static array for its name, because the address of an object with static
// storage can serve as Recorded's name template argument; the do/while makes each use a single
// statement.
#define RECORD(name)                                               \
  do {                                                             \
    static constexpr char kName[] = #name;                         \
    steps.name = Recorded<&frame::DriverSteps::name, kName>::call; \
  } while (0)

frame::DriverSteps recording_steps() {
  // Starting from the default table means any member not listed below keeps its subsystem routine,
  // unrecorded. Each recorded double also calls the default table's member, so a listed step still
  // does its work unless the trace names it as the failing step.
  frame::DriverSteps steps = frame::default_driver_steps();
  RECORD(vupbini);
  RECORD(vupin);
  RECORD(vupbin2);
  RECORD(vupinpr);
  RECORD(vupines);
  RECORD(vupsort);
  RECORD(vupest1);
  RECORD(vupemem);
  RECORD(vupest0);
  RECORD(vupimpu);
  RECORD(vuppost);
  RECORD(vupxrpx);
  RECORD(vupemit);
  RECORD(vupxem0);
  RECORD(vupxeme);
  RECORD(vupxemw);
  RECORD(vupxpe0);
  RECORD(vupxptn);
  RECORD(vupmod);
  RECORD(vupmmod);
  RECORD(vuppatn);
  RECORD(vupvtrn);
  RECORD(vupunia);
  RECORD(vupcora);
  RECORD(vuppar0);
  RECORD(vuptbmo);
  RECORD(vupvarn);
  RECORD(vupparm);
  RECORD(vupouti);
  RECORD(vupoute);
  RECORD(vupoutd);
  RECORD(write_as_read);
  RECORD(vupoutg);
  RECORD(vuphgrf);
  RECORD(vupgraf);
  RECORD(zggrend);
  RECORD(vupmset);
  RECORD(vupmst1);
  RECORD(vupxobs);
  RECORD(vuptobs);
  RECORD(vupcobs);
  RECORD(vupxadj);
  RECORD(vuptadj);
  RECORD(vupfci0);
  RECORD(vupfci1);
  RECORD(vupfcs0);
  RECORD(vupfcss);
  RECORD(vupfcs1);
  RECORD(vupmoni);
  RECORD(vupmono);
  RECORD(vupmone);
  return steps;
}

#undef RECORD

}  // namespace stepstest
