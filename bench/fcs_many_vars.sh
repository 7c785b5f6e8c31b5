#!/usr/bin/env bash
# FCS at many variables, two builds side by side (run by hand, never in CI):
#   bench/fcs_many_vars.sh OLD_BUILD NEW_BUILD FOLDER [ROUNDS [ROWS [COLS]]]
# writes FOLDER/w.csv unless it is there with the same shape: ROWS (default 5,000) rows of COLS
# (default 200) normal values x1-xCOLS, every pair correlated 0.5, each cell missing with
# probability 0.05, and a CLASS variable g of three levels (a, b, c by the values' common part,
# missing in 10 % of the rows); seed 61. Then runs through bench/run_pair.sh (alternated whole
# runs, THREADS=0, ROUNDS rounds, default 3):
#   reg:    proc vu data=w nimpute=1 seed=1 noprint out=o; var x1-xCOLS; fcs nbiter=3 reg; run;
#   glogit: proc vu data=w nimpute=1 seed=1 noprint out=o; class g; var x1-xCOLS g;
#           fcs nbiter=1 reg logistic(g / link=glogit); run;
set -eu
old=$1 new=$2 folder=$3 rounds=${4:-3} rows=${5:-5000} cols=${6:-200}
mkdir -p "$folder"
[[ -f $folder/w.shape && $(<"$folder/w.shape") == "$rows $cols" ]] || {
  python3 - "$rows" "$cols" "$folder/w.csv" <<'PY'
import math, random, sys
n, p, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rng = random.Random(61)
with open(path, "w") as f:
    f.write(",".join(f"x{j + 1}" for j in range(p)) + ",g\n")
    for _ in range(n):
        c = rng.gauss(0, 1)
        row = []
        for j in range(p):
            x = (c + rng.gauss(0, 1)) / math.sqrt(2)
            row.append("" if rng.random() < 0.05 else f"{x:.4f}")
        g = "" if rng.random() < 0.1 else ("a" if c < -0.5 else ("b" if c < 0.5 else "c"))
        f.write(",".join(row + [g]) + "\n")
PY
  echo "$rows $cols" >"$folder/w.shape"
}
here=$(dirname "$0")
echo "proc vu data=w nimpute=1 seed=1 noprint out=o; var x1-x$cols; fcs nbiter=3 reg; run;" \
  >"$folder/reg.vu"
echo "proc vu data=w nimpute=1 seed=1 noprint out=o; class g; var x1-x$cols g;" \
  "fcs nbiter=1 reg logistic(g / link=glogit); run;" >"$folder/glogit.vu"
for program in reg glogit; do
  echo "== $program, $rows x $cols"
  "$here/run_pair.sh" "$old" "$new" "$folder" "$folder/$program.vu" "$rounds"
done
