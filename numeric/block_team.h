#pragma once
// Work split into blocks that the caller fixes (never by the number of workers), each block's
// results kept apart and combined by the caller in block order, so that a result is the same at
// any THREADS or CPUCOUNT and with threads off.
//
// `run_blocks` and `for_each_block` run the caller's blocks on a team of the host kernel's threads
// (host/kernel_handle.h) with the calling thread working too: at most min(CPUCOUNT, blocks)
// threads, the caller alone under THREADS=0 (both read through the host's option service `xyrngef`
// when the step's first team is needed), on a call from within a body and on a thread that is not
// the step's. The team lives from the step's first run of two blocks or more to the step's end
// (block_team_step.h: `BlockTeamStep`, held by the driver's `run_procedure`) or the module's
// unloading. Each worker has a ticket word of its own, woken one by one (`std::atomic`
// wait/notify_one); a worker sleeps as soon as a run is over; blocks are claimed through an atomic
// counter, and the caller closes a run as soon as no worker is inside it (a worker not yet started
// never holds it up). An exception escaping a body reaches the caller after the run.
// bench/bench_block_team.cpp times the hand-over.

#include <cstdint>
#include <memory>
#include <type_traits>

namespace numeric {

// A block's work: pBody(pContext, iBlock).
using BlockBody = void (*)(void* pContext, int64_t iBlock);

// Calls pBody(pContext, i) once for each i in [0, nBlock), in any order and on any of the step's
// threads, and returns when every call has returned. A body neither throws nor long-jumps; blocks
// may not wait on each other. Called from within a body, the blocks run on the calling thread.
void run_blocks(int64_t nBlock, BlockBody pBody, void* pContext);

// run_blocks with a callable taking the block's index.
template <typename F>
void for_each_block(int64_t nBlock, F&& body) {
  using Body = std::remove_reference_t<F>;
  run_blocks(
      nBlock, [](void* pContext, int64_t iBlock) { (*static_cast<Body*>(pContext))(iBlock); },
      const_cast<void*>(static_cast<const void*>(std::addressof(body))));
}

}  // namespace numeric
