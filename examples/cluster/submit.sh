#!/usr/bin/env bash
# Submits a study of NIMPUTE imputations (default 8) as a Slurm array job of TASKS tasks (default
# 4, at most NIMPUTE), each running its share of study.vu, and a pooling job that waits for them:
#   submit.sh SHARED [TASKS]
# SHARED is a folder every node sees; it holds study.vu, its data, and gets parts/, the stacked
# completed.csv, pooled.lst and pooled.json. One seed serves every share (each imputation draws
# from its own stream of it): SEED, else one chosen here and kept in SHARED/seed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
shared=$(cd "$1" && pwd)
nimpute=${NIMPUTE:-8}
tasks=$((${2:-4} < nimpute ? ${2:-4} : nimpute))
# A seed of the range SEED= takes, 1 to 2147483646: outside it every task would refuse to run.
seed=${SEED:-$(($(od -An -N4 -tu4 /dev/urandom) % 2147483646 + 1))}
if ! [[ $seed =~ ^[0-9]+$ ]] || ((seed < 1 || seed > 2147483646)); then
  echo "submit.sh: SEED=$seed is not a whole number from 1 to 2147483646" >&2
  exit 64
fi
echo "$seed" >"$shared/seed"
mkdir -p "$shared/parts"
export SHARED=$shared TASKS=$tasks NIMPUTE=$nimpute SEED=$seed VU=${VU:-vu}
array=$(sbatch --parsable --chdir="$shared" --array="1-$tasks" --export=ALL \
  "$here/impute_share.sbatch")
sbatch --parsable --chdir="$shared" --dependency="afterok:${array%%;*}" --export=ALL \
  "$here/pool.sbatch"
