#pragma once
// The lifetime of the worker team behind run_blocks (numeric/block_team.h): the procedure's step
// holds a BlockTeamStep while it runs, so that the team the step makes (on its first run of more
// than one block) is ended with the step, however the step ends.

namespace numeric {

// Marks the constructing thread as the step's thread (the only one whose runs go to workers)
// and forgets what an earlier step decided; the destructor ends the team, joining its threads.
// The system options THREADS and CPUCOUNT are read when the step's first team is needed.
class BlockTeamStep {
 public:
  BlockTeamStep();
  ~BlockTeamStep();
  BlockTeamStep(const BlockTeamStep&) = delete;
  BlockTeamStep& operator=(const BlockTeamStep&) = delete;
};

// Ends the team now (its threads joined) and forgets the decision taken from the options; the
// next run of the step's thread reads them again. Waits for a run in progress on another thread.
void end_block_team();

// Threads of the current team besides the step's thread: 0 before a team is made, and under
// THREADS=0 or CPUCOUNT=1. For tests and benchmarks.
int block_team_workers();

}  // namespace numeric
