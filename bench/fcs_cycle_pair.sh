#!/usr/bin/env bash
# The cost of one FCS cycle of two builds side by side (run by hand, never in CI):
#   bench/fcs_cycle_pair.sh OLD_BUILD NEW_BUILD FOLDER SORTSIZE METHOD NBITER0 NBITER1 [REPEATS]
# runs `proc vu data=big nimpute=2 seed=1 out=o; var x1-x10; fcs nbiter=N METHOD; run;` on
# FOLDER/big.csv (made by bench/bench_memory.sh) with THREADS=0 at NBITER0 and NBITER1 through
# each build's `vu`, the two builds alternating within each round (REPEATS rounds, default 5),
# one process each under /usr/bin/time, and prints per run "build nbiter wall cpu user load peakMiB"
# (cpu: user + system seconds; load: the one-minute load average as the run started). Then, per build,
# the cost of one cycle of one imputation from the medians: (median at NBITER1 - median at
# NBITER0) / (2 (NBITER1 - NBITER0)), in wall, CPU and user seconds (the system seconds of a
# held run vary with the kernel's zeroing of its fresh pages), with the loads' range; and checks
# that the two builds wrote the same OUT= bytes at NBITER1. SORTSIZE "OLD,NEW" runs each build at
# its own SORTSIZE (the same build twice compares two budgets). With DATA=wide in the environment
# the runs read FOLDER/wide.csv (x1-x20, many patterns, also made by bench/bench_memory.sh).
set -eu
old=$1 new=$2 folder=$3 sortsize=$4 method=$5 nb0=$6 nb1=$7 repeats=${8:-5}
data=${DATA:-big} vars=x1-x10
[[ $data == wide ]] && vars=x1-x20
[[ -f $folder/$data.csv ]] || { echo "make $folder/$data.csv first: bench/bench_memory.sh" >&2; exit 64; }
declare -A option=()
for side in old new; do
  size=${sortsize%,*}
  [[ $side == new ]] && size=${sortsize#*,}
  option[$side]="--option THREADS=0"
  [[ $size == default ]] || option[$side]+=" --option SORTSIZE=$size"
done
declare -A wall=() cpu=() user=() load=()
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for ((iRound = 0; iRound < repeats; ++iRound)); do
  for nb in "$nb0" "$nb1"; do for side in old new; do
    build=$old
    [[ $side == new ]] && build=$new
    echo "proc vu data=$data nimpute=2 seed=1 out=o; var $vars; fcs nbiter=$nb $method; run;" \
      >"$work/p.vu"
    read -r la _ </proc/loadavg
    /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$build/bin/vu" "$work/p.vu" --user "$folder" \
      --work "$work" --log "$work/log" --listing "$work/lst" ${option[$side]}
    read -r w u s kib < <(tail -1 "$work/time")
    c=$(echo "$u + $s" | bc)
    wall[$side$nb]+="$w " cpu[$side$nb]+="$c " user[$side$nb]+="$u " load[$side]+="$la "
    echo "$side $nb $w $c $u $la $((kib / 1024))"
    if ((iRound == 0 && nb == nb1)); then cp "$folder/o.csv" "$work/o.$side"; fi
    rm -f "$folder"/o.*
  done; done
done
median() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
range() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g | awk 'NR == 1 {a = $1} {b = $1} END {print a "-" b}'; }
cycles=$((2 * (nb1 - nb0)))
for side in old new; do
  w0=$(median "${wall[$side$nb0]}") w1=$(median "${wall[$side$nb1]}")
  c0=$(median "${cpu[$side$nb0]}") c1=$(median "${cpu[$side$nb1]}")
  u0=$(median "${user[$side$nb0]}") u1=$(median "${user[$side$nb1]}")
  echo "$side per cycle: wall $(echo "scale=4; ($w1 - $w0) / $cycles" | bc) s (medians $w0 $w1)," \
    "CPU $(echo "scale=4; ($c1 - $c0) / $cycles" | bc) s (medians $c0 $c1)," \
    "user $(echo "scale=4; ($u1 - $u0) / $cycles" | bc) s (medians $u0 $u1), load $(range "${load[$side]}")"
done
cmp -s "$work/o.old" "$work/o.new" && echo "OUT= the same bytes" || echo "OUT= DIFFERS"
