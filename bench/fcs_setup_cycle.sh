#!/usr/bin/env bash
# The instructions of the FCS REG set-up and of one cycle of a whole `vu` run (run by hand, never
# in CI):
#   bench/fcs_setup_cycle.sh BUILD FOLDER ROWS COLS NBITER0 NBITER1 [table]
# writes FOLDER/cyc.csv (ROWS x COLS normal values, every pair correlated 0.5; in x2 to xCOLS each
# cell missing with probability 0.15, independently; x1 complete; seed 60) unless it is there
# with the same shape; with `table`, the speed table's design instead (bench/speed_table.R:
# standard normal values, each column 0.5 times the one before plus sqrt(0.75) times its own
# deviate; each cell of x2 to xCOLS missing with probability 0.1 where x1 < 0, else 0.3). Then runs `proc vu data=cyc nimpute=1 seed=1 noprint; var x1-xCOLS; fcs
# nbiter=N reg; run;` at N = NBITER0 and NBITER1 under valgrind --tool=callgrind (one process
# each, THREADS=0, the whole process counted) and prints the instructions of each run, of one
# cycle (the difference over NBITER1 - NBITER0 cycles) and of the set-up (the run at NBITER0 less
# its NBITER0 + 1 cycles: reading, sorting, levelizing, the filled-in start and the output).
# With METHOD=regpmm (or another FCS method) in the environment the runs take it instead of reg.
# With PROFILE=DIR in the environment the two runs' callgrind files are kept in DIR
# (DIR/cg.NBITER), for callgrind_annotate (the difference of their self costs is a cycle's).
set -eu
build=$1 folder=$2 rows=$3 cols=$4 nb0=$5 nb1=$6 design=${7:-flat}
mkdir -p "$folder"
[[ -f $folder/cyc.shape && $(<"$folder/cyc.shape") == "$rows $cols $design" ]] || {
  python3 - "$rows" "$cols" "$folder/cyc.csv" "$design" <<'PY'
import math, random, sys
n, p, path, design = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
rng = random.Random(60)
with open(path, "w") as f:
    f.write(",".join(f"x{j + 1}" for j in range(p)) + "\n")
    for _ in range(n):
        if design == "table":
            x = [rng.gauss(0, 1)]
            for j in range(1, p):
                x.append(0.5 * x[-1] + math.sqrt(0.75) * rng.gauss(0, 1))
            rate = 0.1 if x[0] < 0 else 0.3
            f.write(",".join("" if j > 0 and rng.random() < rate else f"{x[j]:.6f}"
                             for j in range(p)) + "\n")
            continue
        common = rng.gauss(0, 1)
        row = []
        for j in range(p):
            x = (common + rng.gauss(0, 1)) / math.sqrt(2)
            row.append("" if j > 0 and rng.random() < 0.15 else f"{50 + 10 * x:.4f}")
        f.write(",".join(row) + "\n")
PY
  echo "$rows $cols $design" >"$folder/cyc.shape"
}
declare -A instr=()
for nb in "$nb0" "$nb1"; do
  work=$(mktemp -d)
  echo "proc vu data=cyc nimpute=1 seed=1 noprint; var x1-x$cols; fcs nbiter=$nb ${METHOD:-reg}; run;" \
    >"$work/p.vu"
  out=/dev/null
  [[ -n ${PROFILE:-} ]] && mkdir -p "$PROFILE" && out=$(realpath "$PROFILE")/cg.$nb
  valgrind --tool=callgrind --callgrind-out-file="$out" --log-file="$work/cg" \
    "$build/bin/vu" "$work/p.vu" --user "$folder" --work "$work" --log "$work/log" \
    --listing "$work/lst" --option THREADS=0
  instr[$nb]=$(sed -n 's/.*refs: *//p' "$work/cg" | tr -d ,)
  echo "$rows x $cols nbiter $nb: $((instr[$nb] / 1000000))M instructions"
  rm -rf "$work"
done
cycle=$(((instr[$nb1] - instr[$nb0]) / (nb1 - nb0)))
echo "$rows x $cols per cycle: $((cycle / 100000))e5 instructions;" \
  "set-up: $(((instr[$nb0] - (nb0 + 1) * cycle) / 1000000))M instructions"
