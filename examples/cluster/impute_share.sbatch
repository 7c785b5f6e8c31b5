#!/usr/bin/env bash
#SBATCH --job-name=vu-share
#SBATCH --output=share-%a.log
# Task k of the array runs imputations first to last: the study's NIMPUTE split into TASKS shares
# as even as whole numbers allow.
set -euo pipefail
k=$SLURM_ARRAY_TASK_ID
first=$(((k - 1) * NIMPUTE / TASKS + 1))
last=$((k * NIMPUTE / TASKS))
"$VU" --user "$SHARED" --lib parts="$SHARED/parts" --set k="$k" --set first="$first" \
  --set last="$last" --set nimpute="$NIMPUTE" --set seed="$SEED" "$SHARED/study.vu"
