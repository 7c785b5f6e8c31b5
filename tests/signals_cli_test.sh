#!/usr/bin/env bash
# End-to-end: a run stopped by SIGTERM, SIGINT or SIGHUP (a scheduler's stop, Ctrl-C, a closed
# terminal) in the middle of a step ends in order: exit status 128 + the signal's number, an ERROR
# in the log, no private work folder and no temporary beside the data left, the data sets of the
# finished steps intact and the running step's OUT= still the old pair; stopped in the middle of
# a sort, no run file left in a private or a --work folder. A run killed by SIGKILL
# leaves its work folder, which the next run removes because its lock is free, while the folder
# of a run still alive stays.
set -u
. "$(dirname "$0")/lib.sh"

lib="$work/lib"
tmp="$work/tmp"  # where the runs make their private work folders
mkdir -p "$lib" "$tmp" "$work/want"
export TMPDIR=$tmp
# 400 observations of five variables, a fifth of the cells of the last four missing.
awk 'BEGIN {
  srand(11); print "a,b,c,d,e"
  for (i = 0; i < 400; i++) {
    a = rand() * 10; line = sprintf("%.4f", a)
    for (j = 1; j < 5; j++) line = line "," (rand() < 0.2 ? "" : sprintf("%.4f", a + j * rand()))
    print line
  }
}' >"$lib/d.csv"

first='proc vu data=d nimpute=1 seed=5 out=first; run;'
# A step long enough to be stopped midway, its utility files in the work folder (SORTSIZE=1K).
long='proc vu data=d nimpute=1000 seed=7 out=out; mcmc nbiter=2000 niter=1000; run;'
# The data set the first step commits, and an old pair of OUT= that the stopped step must leave.
cp "$lib/d.csv" "$work/want/"
"$VU" --user "$work/want" --option SORTSIZE=1K \
  -e "$first proc vu data=d nimpute=1 seed=9 out=out; run;" >/dev/null 2>&1

# Starts `vu` with the stopping signals at their defaults (a shell's background job ignores
# SIGINT), the rest of the arguments for its environment and command line; its pid in $run.
start() {
  env --default-signal=TERM,INT,HUP "$@" "$VU" --user "$lib" --option SORTSIZE=1K \
    --log "$work/log" -e "$first $long" >/dev/null 2>&1 &
  run=$!
}
# Waits until run $1 is in the long step: OUT= open beside the data and utility files in a work
# folder. False when it ended first or took longer than a minute.
mid_step() {
  local i
  for ((i = 0; i < 600; i++)); do
    kill -0 "$1" 2>/dev/null || return 1
    if compgen -G "$lib/.out.csv.vu$1.*" >/dev/null && compgen -G "$tmp/vu-work-*/*.utility" >/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}
same() {  # name, what, file, wanted file
  if cmp -s "$3" "$4"; then pass=$((pass + 1)); else
    fail=$((fail + 1))
    echo "FAIL $1: $2 changed"
  fi
}
none() {  # name, what, glob...
  local name=$1 what=$2 left
  shift 2
  left=$(compgen -G "$1" | head -3)
  if [[ -z $left ]]; then pass=$((pass + 1)); else
    fail=$((fail + 1))
    echo "FAIL $name: $what left: $left"
  fi
}

# Each stopping signal: signal, its number.
cases='SIGTERM 15
SIGINT 2
SIGHUP 1'
while read -r signal number; do
  rm -f "$lib"/first.* "$lib"/.*.vu* && rm -rf "$tmp"/vu-work-*
  cp "$work/want/out.csv" "$work/want/out.meta.json" "$lib/"
  start
  if ! mid_step "$run"; then
    fail=$((fail + 1))
    echo "FAIL $signal: the run never reached the long step"
    kill -KILL "$run" 2>/dev/null
    wait "$run"
    continue
  fi
  kill -s "${signal#SIG}" "$run"
  { wait "$run"; } 2>/dev/null
  got=$?
  if [[ $got == $((128 + number)) ]]; then pass=$((pass + 1)); else
    fail=$((fail + 1))
    echo "FAIL $signal: status $got, expected $((128 + number))"
  fi
  log_has "$signal" "ERROR: The run was stopped by the signal $signal ($number)"
  none "$signal" "work folder" "$tmp/vu-work-*"
  none "$signal" "temporaries" "$lib/.*.vu*"
  same "$signal" "FIRST (committed by the finished step)" "$lib/first.csv" "$work/want/first.csv"
  same "$signal" "FIRST's metadata" "$lib/first.meta.json" "$work/want/first.meta.json"
  same "$signal" "OUT (the running step's)" "$lib/out.csv" "$work/want/out.csv"
  same "$signal" "OUT's metadata" "$lib/out.meta.json" "$work/want/out.meta.json"
done <<<"$cases"

# A hang-up ignored when the run starts (nohup) stays ignored: the run goes on until SIGTERM.
rm -rf "$tmp"/vu-work-*
env --default-signal=TERM --ignore-signal=HUP "$VU" --user "$lib" --option SORTSIZE=1K \
  --log "$work/log" -e "$first $long" >/dev/null 2>&1 &
run=$!
if mid_step "$run"; then
  kill -s HUP "$run"
  sleep 0.5
  if kill -0 "$run" 2>/dev/null; then pass=$((pass + 1)); else
    fail=$((fail + 1))
    echo "FAIL nohup: a hang-up ignored at the start ended the run"
  fi
fi
kill -s TERM "$run" 2>/dev/null
{ wait "$run"; } 2>/dev/null
got=$?
if [[ $got == 143 ]]; then pass=$((pass + 1)); else
  fail=$((fail + 1))
  echo "FAIL nohup: status $got after SIGTERM, expected 143"
fi

# A signal in the middle of a sort (SORTSIZE=1K: run files made one after another, thousands a
# second) removes every file the run made: the private work folder whole, and from a kept --work
# folder the sort's runs (its members stay, as after a run that ends). Each case: where the
# utility files go, the folder to look in.
awk 'BEGIN {
  srand(5); print "a,b,c,d"
  for (i = 0; i < 50000; i++) {
    a = rand() * 10; line = sprintf("%.4f", a)
    for (j = 1; j < 4; j++) line = line "," (rand() < 0.2 ? "" : sprintf("%.4f", a + j * rand()))
    print line
  }
}' >"$lib/big.csv"
sorting='proc vu data=big nimpute=5 seed=1 out=ok noprint; var a b c d; fcs nbiter=5; run;'
for where in private kept; do
  rm -rf "$tmp"/vu-work-* "$work/kept"
  if [[ $where == kept ]]; then
    set -- --work "$work/kept"
    runs="$work/kept/sort-*.run"
  else
    set --
    runs="$tmp/vu-work-*/sort-*.run"
  fi
  env --default-signal=TERM "$VU" --user "$lib" --option SORTSIZE=1K "$@" -e "$sorting" \
    >/dev/null 2>&1 &
  run=$!
  # Stopped once 1,000 runs are there, while it makes more.
  for ((i = 0; i < 600; i++)); do
    n=$(compgen -G "$runs" | wc -l)
    ((n >= 1000)) && break
    kill -0 "$run" 2>/dev/null || break
    sleep 0.05
  done
  if ((n < 1000)); then
    fail=$((fail + 1))
    echo "FAIL ${where}Sort: the run never had 1,000 sort runs at once ($n)"
  fi
  kill -s TERM "$run"
  { wait "$run"; } 2>/dev/null
  got=$?
  if [[ $got == 143 ]]; then pass=$((pass + 1)); else
    fail=$((fail + 1))
    echo "FAIL ${where}Sort: status $got, expected 143"
  fi
  none "${where}Sort" "sort runs" "$runs"
  none "${where}Sort" "work folder" "$tmp/vu-work-*"
done
set --

# SIGKILL cannot be caught: the killed run's work folder stays until a later run finds its lock
# free. The folder of a run still alive, one of another user, and one without a lock that holds
# files (made before folders had locks) stay.
rm -rf "$tmp"/vu-work-*
start
mid_step "$run"
killed=$(compgen -G "$tmp/vu-work-*")
kill -s KILL "$run"
{ wait "$run"; } 2>/dev/null
if [[ -n $killed && -d $killed ]]; then pass=$((pass + 1)); else
  fail=$((fail + 1))
  echo "FAIL sigkill: no work folder left by the killed run to remove"
fi
start
alive=$run
mid_step "$alive"
alive_folder=$(compgen -G "$tmp/vu-work-*" | grep -vxF -- "$killed")
mkdir "$tmp/vu-work-Old123" && touch "$tmp/vu-work-Old123/vupsort.utility"
others=
if [[ $(id -u) == 0 ]] && id nobody >/dev/null 2>&1; then
  others="$tmp/vu-work-Other1"
  mkdir "$others" && touch "$others/.vu-lock" && chown -R nobody "$others"
else
  echo "note: not root, so no folder of another user to leave"
fi
check sigkillSweep 0 "$VU" --user "$lib" --option SORTSIZE=1K -e "$first"
if [[ ! -e $killed ]]; then pass=$((pass + 1)); else
  fail=$((fail + 1))
  echo "FAIL sigkillSweep: the killed run's work folder was not removed"
fi
for folder in "$alive_folder" "$tmp/vu-work-Old123" $others; do
  if [[ -d $folder ]]; then pass=$((pass + 1)); else
    fail=$((fail + 1))
    echo "FAIL sigkillSweep: $folder was removed"
  fi
done
kill -s TERM "$alive"
wait "$alive"
none sigkillSweep "the live run's work folder after SIGTERM" "$alive_folder"

finish "signals"
