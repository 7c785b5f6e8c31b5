#!/usr/bin/env bash
# Peak resident memory of whole `vu` runs against the number of BY groups (run by hand, never in
# CI):
#   bench/bench_group_memory.sh BUILD FOLDER "GROUPS..." [SORTSIZE|default [METHODS...]]
# For each number of groups G, writes FOLDER/groups_G.csv: G groups (BY variable g) of 50 rows of
# 18 correlated normal variables x1-x18 and two three-level variables c1, c2 (codes 1 to 3, from
# x1 and x2), with a monotone pattern in that order (80 % of the rows complete, 5 % each missing
# their last 1, 2, 3 or 4 variables). Then runs each method's program on it through the `vu`
# command of BUILD (the release build folder), one process each under /usr/bin/time, with the
# listing and log in files as a user's would be, and prints "method groups wall cpu peakMiB"
# (cpu = user + system seconds). SORTSIZE (e.g. 4M) is passed as the system option; METHODS
# defaults to every program below.
set -eu
build=$1 folder=$2 counts=$3 sortsize=${4:-default}
shift $(($# < 4 ? $# : 4))
option=()
[[ $sortsize != default ]] && option=(--option "SORTSIZE=$sortsize")
mkdir -p "$folder"
xs="x1 x2 x3 x4 x5 x6 x7 x8 x9 x10 x11 x12 x13 x14 x15 x16 x17 x18"
head="proc vu seed=1 nimpute=2 out=o"
declare -A program=(
  [fcsreg]="$head data=groups; by g; var $xs c1 c2; fcs nbiter=5 reg; run;"
  [fcsclass]="$head data=groups; by g; class c1 c2; var $xs c1 c2;
    fcs nbiter=5 logistic(c1 c2) regpmm($xs); run;"
  [fcsdiscrim]="$head data=groups; by g; class c1 c2; var $xs c1 c2;
    fcs nbiter=5 discrim(c1 c2 / classeffects=include) reg($xs); run;"
  [monreg]="$head data=groups; by g; var $xs c1 c2; monotone reg; run;"
  [monclass]="$head data=groups; by g; class c1 c2; var $xs c1 c2;
    monotone regpmm($xs) logistic(c1) discrim(c2); run;"
  [monprop]="$head data=groups; by g; var $xs c1 c2; monotone method=propensity(ngroups=2); run;"
  [mcmc]="$head data=groups; by g; var $xs c1 c2; mcmc nbiter=20 niter=5; run;"
  [em]="proc vu seed=1 nimpute=0 data=groups; by g; var $xs c1 c2; em maxiter=200; run;")
methods=("$@")
[[ ${#methods[@]} -eq 0 ]] && methods=(fcsreg fcsclass fcsdiscrim monreg monclass monprop mcmc em)
for groups in $counts; do
  data="$folder/groups_$groups.csv"
  [[ -f $data ]] || python3 - "$groups" "$data" <<'PY'
import random, sys
g_count, path = int(sys.argv[1]), sys.argv[2]
rng = random.Random(31)
with open(path, "w") as f:
    f.write("g," + ",".join(f"x{j + 1}" for j in range(18)) + ",c1,c2\n")
    for g in range(1, g_count + 1):
        for i in range(50):
            row, prev = [], 0.0
            for j in range(18):
                prev = 0.5 * prev + rng.gauss(0, 1)
                row.append(f"{50 + 10 * prev:.4f}")
            for base in (float(row[0]), float(row[1])):
                z = (base - 50) / 10 + rng.gauss(0, 1)
                row.append("1" if z < -0.5 else "2" if z < 0.5 else "3")
            u = rng.random()
            k = 0 if u < 0.8 else 1 + int((u - 0.8) / 0.05)
            for j in range(20 - k, 20):
                row[j] = ""
            f.write(f"{g}," + ",".join(row) + "\n")
PY
  for method in "${methods[@]}"; do
    work=$(mktemp -d)
    echo "${program[$method]}" | sed "s/data=groups/data=groups_$groups/" >"$work/p.vu"
    status=0
    /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$build/bin/vu" "$work/p.vu" \
      --user "$folder" --work "$work" --log "$work/log" --listing "$work/lst" "${option[@]}" || status=$?
    read -r wall user system kib < <(tail -n 1 "$work/time")
    cpu=$(python3 -c "print(f'{$user + $system:.2f}')")
    note=""
    [[ $status -ne 0 ]] && note=" (exit $status: $(grep -m1 -E 'ERROR|exit code' "$work/log"))"
    printf '%-10s %6d %8s %8s %8.1f%s\n' "$method" "$groups" "$wall" "$cpu" \
      "$(python3 -c "print($kib / 1024)")" "$note"
    rm -rf "$work" "$folder/o.csv" "$folder/o.meta.json"
  done
done
