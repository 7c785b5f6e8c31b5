#!/usr/bin/env bash
# A whole `vu` run of two builds side by side (run by hand, never in CI):
#   bench/run_pair.sh OLD_BUILD NEW_BUILD FOLDER PROGRAM [ROUNDS [OPTION...]]
# runs the program file PROGRAM (its data sets in FOLDER, the user library) through each build's
# `vu` with THREADS=0 and any further --option OPTION, the two builds alternating within each
# round (old first in odd rounds, new first in even ones; ROUNDS default 5), one process each
# under /usr/bin/time, and prints per run "build wall cpu user system load" (cpu: user + system
# seconds; load: the one-minute load average as the run started). Then per build the medians of
# wall, CPU, user and system seconds with the loads' range, the ratios old / new of the medians,
# and whether the two builds wrote the same bytes into FOLDER/o.csv (OUT=o) in their first
# rounds.
set -eu
old=$1 new=$2 folder=$3 program=$4 rounds=${5:-5}
shift $(($# < 5 ? $# : 5))
option=(--option THREADS=0)
for o in "$@"; do option+=(--option "$o"); done
declare -A wall=() cpu=() user=() sys=() load=()
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for ((iRound = 0; iRound < rounds; ++iRound)); do
  order=(old new)
  ((iRound % 2)) && order=(new old)
  for side in "${order[@]}"; do
    build=$old
    [[ $side == new ]] && build=$new
    read -r la _ </proc/loadavg
    rm -f "$folder"/o.csv
    /usr/bin/time -f "%e %U %S" -o "$work/time" "$build/bin/vu" "$program" --user "$folder" \
      --work "$work" --log "$work/log" --listing "$work/lst" "${option[@]}"
    read -r w u s < <(tail -1 "$work/time")
    c=$(echo "$u + $s" | bc)
    wall[$side]+="$w " cpu[$side]+="$c " user[$side]+="$u " sys[$side]+="$s " load[$side]+="$la "
    echo "$side $w $c $u $s $la"
    if ((iRound == 0)) && [[ -f $folder/o.csv ]]; then cp "$folder/o.csv" "$work/o.$side"; fi
  done
done
rm -f "$folder"/o.csv
median() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
range() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g | awk 'NR == 1 {a = $1} {b = $1} END {print a "-" b}'; }
for side in old new; do
  echo "$side medians: wall $(median "${wall[$side]}") s, CPU $(median "${cpu[$side]}") s" \
    "(user $(median "${user[$side]}"), system $(median "${sys[$side]}")), load $(range "${load[$side]}")"
done
echo "old / new: wall $(echo "scale=2; $(median "${wall[old]}") / $(median "${wall[new]}")" | bc)," \
  "CPU $(echo "scale=2; $(median "${cpu[old]}") / $(median "${cpu[new]}")" | bc)"
if [[ -f $work/o.old && -f $work/o.new ]]; then
  if cmp -s "$work/o.old" "$work/o.new"; then
    echo "OUT= the same bytes"
  else
    python3 - "$work/o.old" "$work/o.new" <<'PY'
import csv, sys
a, b = (list(csv.reader(open(f))) for f in sys.argv[1:3])
worst, cells = 0.0, 0
for r, s in zip(a, b):
    for x, y in zip(r, s):
        if x == y:
            continue
        cells += 1
        try:
            worst = max(worst, abs(float(x) - float(y)) / max(abs(float(x)), 1e-300))
        except ValueError:
            worst = float("inf")
print(f"OUT= differs in {cells} cells ({len(a)} and {len(b)} lines), largest relative difference {worst:.2g}")
PY
  fi
fi
