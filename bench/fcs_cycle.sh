#!/usr/bin/env bash
# The cost of one FCS cycle of a whole `vu` run against the rows (run by hand, never in CI):
#   bench/fcs_cycle.sh BUILD FOLDER ROWS SORTSIZE METHOD NBITER0 NBITER1 [callgrind | REPEATS]
# runs `proc vu data=big nimpute=2 seed=1 out=o; var x1-x10; fcs nbiter=N METHOD; run;` on
# FOLDER/big.csv of ROWS rows (made by bench/bench_memory.sh, the same data) at NBITER0 and
# NBITER1 with THREADS=0 (SORTSIZE "default" leaves the default), one process each under
# /usr/bin/time, and prints "rows SORTSIZE METHOD nbiter wall user system peakMiB [instructions]"
# per run, then the cost of one cycle of one imputation: the difference of the two runs over
# 2 (NBITER1 - NBITER0) cycles, in CPU seconds (user + system; each NBITER run REPEATS times,
# default 3, alternating, and the median taken) or, with "callgrind", in instructions (valgrind
# --tool=callgrind, the whole process, one run each). With DATA=wide in the environment the runs
# read FOLDER/wide.csv (x1-x20, many patterns, also made by bench/bench_memory.sh) instead.
set -eu
build=$1 folder=$2 rows=$3 sortsize=$4 method=$5 nb0=$6 nb1=$7 tool=${8:-3}
repeats=$tool
[[ $tool == callgrind ]] && repeats=1
data=${DATA:-big} vars=x1-x10
[[ $data == wide ]] && vars=x1-x20
[[ -f $folder/$data.csv ]] || { echo "make $folder/$data.csv first: bench/bench_memory.sh $build $folder $rows - em" >&2; exit 64; }
option=(--option THREADS=0)
[[ $sortsize == default ]] || option+=(--option "SORTSIZE=$sortsize")
declare -A cpu=() instr=()
for ((iRepeat = 0; iRepeat < repeats; ++iRepeat)); do for nb in "$nb0" "$nb1"; do
  work=$(mktemp -d)
  echo "proc vu data=$data nimpute=2 seed=1 out=o; var $vars; fcs nbiter=$nb $method; run;" \
    >"$work/p.vu"
  wrap=()
  [[ $tool == callgrind ]] &&
    wrap=(valgrind --tool=callgrind --callgrind-out-file=/dev/null --log-file="$work/cg")
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "${wrap[@]}" "$build/bin/vu" "$work/p.vu" \
    --user "$folder" --work "$work" --log "$work/log" --listing "$work/lst" "${option[@]}"
  read -r wall user system kib < <(tail -1 "$work/time")
  cpu[$nb]+="$(echo "$user + $system" | bc) "
  instr[$nb]=
  [[ $tool == callgrind ]] && instr[$nb]=$(sed -n 's/.*refs: *//p' "$work/cg" | tr -d ,)
  echo "$rows $sortsize $method $nb $wall $user $system $((kib / 1024)) ${instr[$nb]}"
  rm -rf "$work" "$folder"/o.*
done; done
median() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
cpu[$nb0]=$(median "${cpu[$nb0]}") cpu[$nb1]=$(median "${cpu[$nb1]}")
cycles=$((2 * (nb1 - nb0)))
echo "$rows $sortsize $method per cycle: CPU (medians ${cpu[$nb0]} ${cpu[$nb1]}) $(echo "scale=4; (${cpu[$nb1]} - ${cpu[$nb0]}) / $cycles" | bc) s" \
  "${instr[$nb1]:+instructions $(((instr[$nb1] - instr[$nb0]) / cycles))}"
