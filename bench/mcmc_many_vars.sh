#!/usr/bin/env bash
# MCMC and EM at many variables, an old build against a new one in one sitting (run by hand,
# never in CI):
#   bench/mcmc_many_vars.sh OLD NEW FOLDER [PAIRS [ROWS [COLS ...]]]
# OLD and NEW are release build folders (for the old one, a `git worktree` of the commit to
# compare with, built with the release preset). Writes FOLDER/mv<COLS>_<ROWS>.csv (ROWS x COLS
# normal values, every pair correlated 0.5, each cell missing with probability 0.15 on its own,
# so that nearly every row is its own missing-data pattern; seed 61) unless it is there, then per
# COLS (default 50 100 200, ROWS default 10,000) runs, PAIRS times (default 3) in alternated
# order (old first in odd pairs, new first in even ones), one process each under /usr/bin/time:
#   mcmc: proc vu data=... nimpute=1 seed=1 noprint out=o; var x1-xCOLS; mcmc nbiter=2 niter=2;
#   em:   proc vu data=... nimpute=0 noprint; var x1-xCOLS; em out=o;
# and prints per program and size the medians of wall and CPU (user + system) seconds of each
# build, their ratio (new / old), the load average (1 minute) before the pairs and after, and
# whether the two builds wrote the same OUT= bytes. With CALLGRIND=ROWSxCOLS in the environment
# it first counts the instructions of the mcmc program of each build at that size under
# valgrind --tool=callgrind (the whole process).
set -eu
old=$1 new=$2 folder=$3 pairs=${4:-3} rows=${5:-10000}
shift $(($# < 5 ? $# : 5))
cols=("$@")
((${#cols[@]})) || cols=(50 100 200)
mkdir -p "$folder"

make_data() { # rows cols -> the data set's name
  local name=mv$2_$1
  [[ -f $folder/$name.csv ]] || python3 - "$1" "$2" "$folder/$name.csv" <<'PY'
import math, random, sys
n, p, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rng = random.Random(61)
with open(path, "w") as f:
    f.write(",".join(f"x{j + 1}" for j in range(p)) + "\n")
    for _ in range(n):
        common = rng.gauss(0, 1)
        row = []
        for j in range(p):
            x = (common + rng.gauss(0, 1)) / math.sqrt(2)
            row.append("" if rng.random() < 0.15 else f"{50 + 10 * x:.4f}")
        f.write(",".join(row) + "\n")
PY
  echo "$name"
}

program() { # kind name cols
  case $1 in
    mcmc) echo "proc vu data=$2 nimpute=1 seed=1 noprint out=o; var x1-x$3; mcmc nbiter=2 niter=2; run;" ;;
    em) echo "proc vu data=$2 nimpute=0 noprint; var x1-x$3; em out=o; run;" ;;
  esac
}

# One run: build kind name cols outfile -> "wall cpu" on stdout; OUT= copied to outfile.
run_one() {
  local work
  work=$(mktemp -d)
  program "$2" "$3" "$4" >"$work/p.vu"
  /usr/bin/time -f "%e %U %S" -o "$work/time" "$1/bin/vu" "$work/p.vu" --user "$folder" \
    --work "$work" --log "$work/log" --listing "$work/lst" --option THREADS=0
  cp "$folder/o.csv" "$5"
  awk '{ printf "%s %.2f\n", $1, $2 + $3 }' "$work/time"
  rm -rf "$work"
}

median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
load() { cut -d' ' -f1 /proc/loadavg; }

if [[ -n ${CALLGRIND:-} ]]; then
  cg_rows=${CALLGRIND%x*} cg_cols=${CALLGRIND#*x}
  name=$(make_data "$cg_rows" "$cg_cols")
  for build in "$old" "$new"; do
    work=$(mktemp -d)
    program mcmc "$name" "$cg_cols" >"$work/p.vu"
    valgrind --tool=callgrind --callgrind-out-file=/dev/null --log-file="$work/cg" \
      "$build/bin/vu" "$work/p.vu" --user "$folder" --work "$work" --log "$work/log" \
      --listing "$work/lst" --option THREADS=0
    echo "callgrind mcmc $cg_rows x $cg_cols $([[ $build == "$old" ]] && echo old || echo new):" \
      "$(($(sed -n 's/.*refs: *//p' "$work/cg" | tr -d ,) / 1000000))M instructions"
    rm -rf "$work"
  done
fi

printf '%-5s %6s %5s %9s %9s %9s %9s %7s %7s %6s %6s %s\n' program rows cols \
  wallOld wallNew cpuOld cpuNew wall/ cpu/ load0 load1 sameOut
for kind in mcmc em; do
  for p in "${cols[@]}"; do
    name=$(make_data "$rows" "$p")
    load0=$(load)
    : >"$folder/t.old" && : >"$folder/t.new"
    same=yes
    for ((i = 1; i <= pairs; ++i)); do
      order=(old new)
      ((i % 2)) || order=(new old)
      for which in "${order[@]}"; do
        build=$old
        [[ $which == new ]] && build=$new
        run_one "$build" "$kind" "$name" "$p" "$folder/o.$which" >>"$folder/t.$which"
      done
      cmp -s "$folder/o.old" "$folder/o.new" || same=no
    done
    wo=$(cut -d' ' -f1 "$folder/t.old" | median) wn=$(cut -d' ' -f1 "$folder/t.new" | median)
    co=$(cut -d' ' -f2 "$folder/t.old" | median) cn=$(cut -d' ' -f2 "$folder/t.new" | median)
    printf '%-5s %6s %5s %9.2f %9.2f %9.2f %9.2f %7.3f %7.3f %6s %6s %s\n' "$kind" "$rows" "$p" \
      "$wo" "$wn" "$co" "$cn" "$(echo "$wn / $wo" | bc -l)" "$(echo "$cn / $co" | bc -l)" \
      "$load0" "$(load)" "$same"
  done
done
