#pragma once
// Work split into blocks that the caller fixes (never by the number of workers), each block's
// results kept apart and combined by the caller in block order, so that a result is the same at
// any THREADS or CPUCOUNT and with threads off.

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
