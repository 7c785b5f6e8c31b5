#!/usr/bin/env bash
# End-to-end: the README's MCMC speed rows name as many iterations as `vu` runs for the options of
# bench/speed_table.R (NBITER=200 NITER=100 and NBITER=20 NITER=10, m = 5), and their
# per-iteration figures divide by the difference. `vu` writes an OUTITER= row for each iteration
# and one more per imputation.
set -u
. "$(dirname "$0")/lib.sh"

iterations() {  # nbiter, niter: the iterations of a run of five imputations, counted by `vu`
  "$VU" --user "$work" -e "proc vu data=ten nimpute=5 seed=1 noprint;
    mcmc nbiter=$1 niter=$2 outiter=it; run;" > /dev/null 2>&1 || return 1
  echo $(($(wc -l < "$work/it.csv") - 1 - 5))
}
cp "$VU_SOURCE_DIR/tests/data/ten.csv" "$work/"
long=$(iterations 200 100)
short=$(iterations 20 10)
check "long run" 0 test "$long" = 600
check "short run" 0 test "$short" = 60
readme="$VU_SOURCE_DIR/README.md"
file_has readmeLong "$readme" "| MCMC 10,000 x 10, m=5, $long iterations (one pair) |"
file_has readmeShort "$readme" "$short iterations took"
file_has readmeApart "$readme" "over $((long - short)) iterations"
file_has scriptRows "$VU_SOURCE_DIR/bench/speed_table.R" "iterations <- function(burn, between) burn + (5 - 1) * between"

finish "bench labels"
