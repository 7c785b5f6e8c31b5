#!/usr/bin/env bash
#SBATCH --job-name=vu-pool
#SBATCH --output=pool.log
# After every share: the study's OUT= stacked as one run wrote it, and its combination tables.
set -euo pipefail
parts=()
for ((k = 1; k <= TASKS; k++)); do parts+=("parts.out_$k"); done
"$VU" pool --user "$SHARED" --lib parts="$SHARED/parts" --listing "$SHARED/pooled.lst" \
  --json "$SHARED/pooled.json" --out completed "${parts[@]}"
