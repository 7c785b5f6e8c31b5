#!/usr/bin/env bash
# Peak resident memory of whole `vu` runs against the rows (run by hand, never in CI):
#   bench/bench_memory.sh BUILD FOLDER ROWS [SORTSIZE [METHOD...]]
# writes FOLDER/big.csv (ROWS x 10 correlated normal variables, a monotone pattern: 60 % of the
# rows complete, 10 % each missing their last 1, 2, 3 or 4 variables) unless it is there with
# ROWS rows, then runs EM (alone, and with OUT= and OUTITER=), MCMC (OUT=; with OUTITER= too; one
# chain per imputation), MONOTONE REG and FCS REG on it (or the METHODs named) through the `vu`
# command of BUILD (the release build folder), one process each under /usr/bin/time, and prints
# "method rows SORTSIZE wall user system peakMiB". SORTSIZE empty or "default": not set. The
# listing and log go to files, as a user's would.
set -eu
build=$1 folder=$2 rows=$3 sortsize=${4:-}
[[ $sortsize == default ]] && sortsize=
methods=("${@:5}")
((${#methods[@]})) || methods=(em emout mcmc mcmciter mcmcchains monreg fcsreg)
mkdir -p "$folder"
[[ -f $folder/big.csv && $(($(wc -l <"$folder/big.csv") - 1)) == "$rows" ]] ||
  python3 - "$rows" "$folder/big.csv" <<'PY'
import random, sys
n, path, p = int(sys.argv[1]), sys.argv[2], 10
rng = random.Random(29)
with open(path, "w") as f:
    f.write(",".join(f"x{j + 1}" for j in range(p)) + "\n")
    for i in range(n):
        row, prev = [], 0.0
        for j in range(p):
            prev = 0.5 * prev + rng.gauss(0, 1)
            row.append(f"{50 + 10 * prev:.4f}")
        u = rng.random()
        k = 0 if u < 0.6 else 1 + int((u - 0.6) / 0.1)
        for j in range(p - k, p):
            row[j] = ""
        f.write(",".join(row) + "\n")
PY
vars="x1 x2 x3 x4 x5 x6 x7 x8 x9 x10"
declare -A program=(
  [em]="proc vu data=big nimpute=0 seed=1; var $vars; em maxiter=200; run;"
  [emout]="proc vu data=big nimpute=0 seed=1; var $vars; em maxiter=200 out=o outiter=oi; run;"
  [mcmc]="proc vu data=big nimpute=2 seed=1 out=o; var $vars; mcmc nbiter=20 niter=5; run;"
  [mcmciter]="proc vu data=big nimpute=2 seed=1 out=o; var $vars;
    mcmc nbiter=20 niter=5 outiter(mean std cov lr)=oi outest=oe; run;"
  [mcmcchains]="proc vu data=big nimpute=2 seed=1 out=o; var $vars;
    mcmc chain=multiple nbiter=20; run;"
  [monreg]="proc vu data=big nimpute=2 seed=1 out=o; var $vars; monotone reg; run;"
  [fcsreg]="proc vu data=big nimpute=2 seed=1 out=o; var $vars; fcs nbiter=5 reg; run;")
option=()
[[ -n $sortsize ]] && option=(--option "SORTSIZE=$sortsize")
for method in "${methods[@]}"; do
  work=$(mktemp -d)
  echo "${program[$method]}" >"$work/p.vu"
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$build/bin/vu" "$work/p.vu" --user "$folder" \
    --work "$work" --log "$work/log" --listing "$work/lst" "${option[@]}"
  read -r wall user system kib <"$work/time"
  echo "$method $rows ${sortsize:-default} $wall $user $system $((kib / 1024))"
  rm -rf "$work" "$folder"/o.* "$folder"/oi.* "$folder"/oe.*
done
