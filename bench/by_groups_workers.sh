#!/usr/bin/env bash
# Many small BY groups under STREAMS (run by hand, never in CI):
#   bench/by_groups_workers.sh BUILD FOLDER [GROUPS] [ROWS] [REPEATS]
# makes FOLDER/groups.csv (GROUPS BY groups, 40 by default, of ROWS rows each, 2,000 by default:
# g and x1-x10, each x a first-order autoregression across the row, missing at random 10 % of the
# time) and runs `proc vu data=groups nimpute=5 seed=1 streams out=o; by g; var x1-x10; fcs reg;
# run;` through BUILD's `vu` at CPUCOUNT=1 and 8, and the same step with NIMPUTE=0 at CPUCOUNT=1
# (what every group costs outside its imputations: reading, the pattern sort, the FCS set-up),
# the three alternating within each round (REPEATS rounds, default 5), one process each under
# /usr/bin/time. Prints per run "label wall cpu load workers" (cpu: user + system seconds; load:
# the one-minute load average as the run started; workers: the largest count the log's NOTEs
# name, 1 without them), then per label the medians of wall and CPU seconds and the wall-time
# speed-up of CPUCOUNT=8 over CPUCOUNT=1, and checks that both wrote the same OUT= bytes.
# With STEP in the environment (say STEP='var x1-x10; mcmc nbiter=50;'), STEP takes the place
# of `var x1-x10; fcs reg;` in both steps; VU_ARGS (words) are further arguments of every `vu`
# run (say VU_ARGS='--graphics device'). Each run's graphs go to a folder of their own, removed
# after it, so that every run writes the same catalog entries.
set -eu
build=$1 folder=$2 groups=${3:-40} rows=${4:-2000} repeats=${5:-5}
step=${STEP:-var x1-x10; fcs reg;}
read -r -a vu_args <<<"${VU_ARGS:-}"
mkdir -p "$folder"
if [[ ! -f $folder/groups.size || $(<"$folder/groups.size") != "$groups $rows" ]]; then
  python3 - "$groups" "$rows" "$folder/groups.csv" <<'EOF'
import random
import sys

groups, rows, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rng = random.Random(41)
with open(path, "w") as f:
    f.write("g," + ",".join(f"x{j + 1}" for j in range(10)) + "\n")
    for g in range(1, groups + 1):
        for _ in range(rows):
            row, prev = [], 0.0
            for _ in range(10):
                prev = 0.5 * prev + rng.gauss(0, 1)
                row.append("" if rng.random() < 0.1 else f"{50 + 10 * prev:.4f}")
            f.write(f"{g}," + ",".join(row) + "\n")
EOF
  echo "$groups $rows" >"$folder/groups.size"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "proc vu data=groups nimpute=5 seed=1 streams out=o; by g; $step run;" >"$work/m5.vu"
echo "proc vu data=groups nimpute=0 seed=1 streams; by g; $step run;" >"$work/m0.vu"
declare -A wall=() cpu=() load=()
labels=(m5_cpu1 m5_cpu8 m0_cpu1)
for ((iRound = 0; iRound < repeats; ++iRound)); do
  for label in "${labels[@]}"; do
    read -r la _ </proc/loadavg
    /usr/bin/time -f "%e %U %S" -o "$work/time" "$build/bin/vu" "$work/${label%%_*}.vu" \
      --user "$folder" --work "$work" --log "$work/log" --listing "$work/lst" \
      --graphs "$work/graphs" --option CPUCOUNT="${label##*cpu}" "${vu_args[@]}"
    rm -rf "$work/graphs"
    read -r w u s < <(tail -1 "$work/time")
    c=$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.2f", u + s }')
    workers=$(sed -n -e 's/.*ran on \([0-9]*\) worker threads.*/\1/p' \
      -e 's/.*side by side on up to \([0-9]*\) worker threads.*/\1/p' "$work/log" | sort -n | tail -1)
    wall[$label]+="$w " cpu[$label]+="$c " load[$label]+="$la "
    echo "$label $w $c $la ${workers:-1}"
    if ((iRound == 0)) && [[ $label == m5_* ]]; then
      if [[ $label == m5_cpu1 ]]; then
        cp "$folder/o.csv" "$work/o.1"
      elif ! cmp -s "$folder/o.csv" "$work/o.1"; then
        echo "OUT= at $label DIFFERS from CPUCOUNT=1"
      fi
    fi
    rm -f "$folder"/o.*
  done
done
median() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
range() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g | awk 'NR == 1 {a = $1} {b = $1} END {print a "-" b}'; }
w1=$(median "${wall[m5_cpu1]}")
for label in "${labels[@]}"; do
  w=$(median "${wall[$label]}")
  echo "$label: wall $w s, CPU $(median "${cpu[$label]}") s, wall speed-up over m5_cpu1" \
    "$(echo "scale=2; $w1 / $w" | bc)x, load $(range "${load[$label]}")"
done
