#!/usr/bin/env bash
# FCS imputations on worker threads (run by hand, never in CI):
#   bench/workers.sh BUILD FOLDER [ROWS] [REPEATS]
# makes FOLDER/wide.csv (ROWS x 20 correlated normal variables, each missing at random 10 % of the
# time; 100,000 rows by default, the data of bench/bench_memory.sh's wide.csv) and runs
# `proc vu data=wide nimpute=8 seed=1 streams out=o; var x1-x20; fcs reg; run;` through BUILD's
# `vu` at CPUCOUNT=1, 2, 4 and 8 (SORTSIZE=1G, so that the budget grants eight workers' shares),
# the four alternating within each round (REPEATS rounds, default 3), one process each under
# /usr/bin/time. Prints per run "cpucount wall cpu load peakMiB workers" (cpu: user + system
# seconds; load: the one-minute load average as the run started; workers: as the log's NOTE
# says, 1 without it), then per CPUCOUNT the medians and the speed-up of the wall time over
# CPUCOUNT=1, and checks that every run wrote the bytes of CPUCOUNT=1's OUT=.
# With BEFORE=BUILD0 in the environment (an earlier build), each run of BUILD is paired with the
# same run of BUILD0 just before it, so that both meet the same load: the lines and medians of
# BUILD0 are labelled "before", those of BUILD "after", and every OUT= is checked against BUILD's
# at CPUCOUNT=1.
set -eu
build=$1 folder=$2 rows=${3:-100000} repeats=${4:-3}
labels=(after)
declare -A vuOf=([after]="$build/bin/vu")
if [[ -n ${BEFORE:-} ]]; then
  labels=(before after)
  vuOf[before]="$BEFORE/bin/vu"
fi
mkdir -p "$folder"
if [[ ! -f $folder/wide.rows || $(<"$folder/wide.rows") != "$rows" ]]; then
  python3 "$(dirname "$0")/make_wide.py" "$rows" "$folder"
  echo "$rows" >"$folder/wide.rows"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "proc vu data=wide nimpute=8 seed=1 streams out=o; var x1-x20; fcs reg; run;" >"$work/p.vu"
declare -A wall=() cpu=() load=()
counts=(1 2 4 8)
for ((iRound = 0; iRound < repeats; ++iRound)); do
  for n in "${counts[@]}"; do
    for label in "${labels[@]}"; do
      key="$label $n"
      read -r la _ </proc/loadavg
      /usr/bin/time -f "%e %U %S %M" -o "$work/time" "${vuOf[$label]}" "$work/p.vu" \
        --user "$folder" --work "$work" --log "$work/log" --listing "$work/lst" \
        --option CPUCOUNT="$n" --option SORTSIZE=1G
      read -r w u s kib < <(tail -1 "$work/time")
      c=$(echo "$u + $s" | bc)
      workers=$(sed -n 's/.*ran on \([0-9]*\) worker threads.*/\1/p' "$work/log")
      wall[$key]+="$w " cpu[$key]+="$c " load[$key]+="$la "
      prefix=""
      [[ ${#labels[@]} -gt 1 ]] && prefix="$label "
      echo "$prefix$n $w $c $la $((kib / 1024)) ${workers:-1}"
      if ((iRound == 0)); then
        if [[ $key == "after 1" ]]; then
          cp "$folder/o.csv" "$work/o.1"
        elif [[ -f $work/o.1 ]] && ! cmp -s "$folder/o.csv" "$work/o.1"; then
          echo "OUT= of $key DIFFERS from after at CPUCOUNT=1"
        fi
      fi
      rm -f "$folder"/o.*
    done
  done
done
median() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
range() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g | awk 'NR == 1 {a = $1} {b = $1} END {print a "-" b}'; }
for label in "${labels[@]}"; do
  w1=$(median "${wall[$label 1]}")
  prefix=""
  [[ ${#labels[@]} -gt 1 ]] && prefix="$label "
  for n in "${counts[@]}"; do
    key="$label $n"
    w=$(median "${wall[$key]}")
    echo "${prefix}CPUCOUNT=$n: wall $w s, CPU $(median "${cpu[$key]}") s, wall speed-up" \
      "$(echo "scale=2; $w1 / $w" | bc)x, load $(range "${load[$key]}")"
  done
done
