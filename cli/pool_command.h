#pragma once
// `vu pool`: the parts of a study stacked as its one-process run wrote them, with the combination
// tables of the stacked OUT=, or users' own estimates pooled (runtime/pool/pool.h).

namespace cli {

// Runs `vu pool` on argv[1..argc) (argv[0] is "pool"); returns the exit status: 0 done, 2 a part
// or the estimates refused, 64 a usage error.
int run_pool_command(int argc, char** argv);

}  // namespace cli
