// The blocks of run_blocks, on the calling thread.

#include "numeric/block_team.h"

namespace numeric {

void run_blocks(int64_t nBlock, BlockBody pBody, void* pContext) {
  for (int64_t iBlock = 0; iBlock < nBlock; ++iBlock) pBody(pContext, iBlock);
}

}  // namespace numeric
