#!/usr/bin/env bash
# What the worker threads cost and give in whole runs of the `vu` command (run by hand, never in
# CI):
#   bench/threads.sh BUILD FOLDER BOYS_CSV [REPS] [NAMES...]
# BUILD is the release build folder, FOLDER receives the data sets and the runs' files,
# BOYS_CSV is the 748-row boys growth data set (age, hgt, wgt, bmi, hc, gen, phb, tv, reg).
# Each benchmark runs REPS times (default 5) with the defaults and REPS times with
# `--option THREADS=0`, the two alternated, each a process of its own under /usr/bin/time with
# its listing and log written to files as a user's would be. NAMES picks benchmarks (default
# all): fcs100k fcspmm boys monopmm mcmc1m mcmc10k em100k.
# Prints one line per benchmark: the medians of CPU seconds (user + system) and wall seconds of
# each setting, the ratio default / THREADS=0 of the CPU medians and of the wall medians, and the
# load average (1 minute) least and most over the runs. The first pair's OUT= and listing are
# compared byte for byte: a difference prints DIFFERENT and makes the exit status 1.
set -eu
build=$1 folder=$2 boys=$3 reps=${4:-5}
shift $(($# < 4 ? $# : 4))
names=("$@")
((${#names[@]})) || names=(fcs100k fcspmm boys monopmm mcmc1m mcmc10k em100k)
vu=$build/bin/vu
mkdir -p "$folder"
folder=$(cd "$folder" && pwd)

vars() { # x1 .. xN
  local v="" i
  for ((i = 1; i <= $1; i++)); do v+=" x$i"; done
  echo "$v"
}

# Data, each made once and kept in FOLDER between sittings.
data_fcs() { # fcs.csv of bench_fcs gen in FOLDER/$1
  [[ -s $folder/$1/fcs.csv ]] || { mkdir -p "$folder/$1" &&
    "$build/bin/bench_fcs" gen "$folder/$1" "$2" "$3" >/dev/null; }
}
data_normal() { # normal.csv of bench_normal_run gen in FOLDER/$1
  [[ -s $folder/$1/normal.csv ]] || { mkdir -p "$folder/$1" &&
    "$build/bin/bench_normal_run" gen "$folder/$1" "$2" "$3" >/dev/null; }
}
data_boys() { # the boys data stacked 10 times
  mkdir -p "$folder/boys"
  [[ -s $folder/boys/boys.csv ]] || awk 'NR == 1 { print; next } { a[++n] = $0 }
    END { for (k = 0; k < 10; k++) for (i = 1; i <= n; i++) print a[i] }' "$boys" \
    >"$folder/boys/boys.csv"
}
data_pmm() { # x and y = x + e, y missing in 40 % of the rows
  mkdir -p "$folder/pmm"
  [[ -s $folder/pmm/pmm.csv ]] || awk -v n=80000 'BEGIN {
      srand(80000); print "x,y"
      for (i = 0; i < n; i++) {
        x = sqrt(-2 * log(1 - rand())) * cos(6.283185307179586 * rand())
        e = sqrt(-2 * log(1 - rand())) * cos(6.283185307179586 * rand())
        printf "%.9g,%s\n", x, rand() < 0.4 ? "" : sprintf("%.9g", x + e)
      }
    }' >"$folder/pmm/pmm.csv"
}

declare -A label dir program
add() { label[$1]=$2 dir[$1]=$3 program[$1]=$4; }
add fcs100k "FCS REG 100,000 x 20, m=5, 20 cycles" fcs100k \
  "proc vu data=fcs noprint nimpute=5 seed=1; var$(vars 20); fcs nbiter=20 reg; run;"
add fcspmm "FCS REGPMM 20,000 x 5, m=5, 10 cycles" fcs20k \
  "proc vu data=fcs noprint nimpute=5 seed=1; var$(vars 5); fcs nbiter=10 regpmm; run;"
add boys "FCS REGPMM+LOGISTIC boys x 10, m=5, 10 cy" boys \
  "proc vu data=boys noprint nimpute=5 seed=1; class gen phb reg;
   var age hgt wgt bmi hc gen phb tv reg;
   fcs nbiter=10 regpmm(hgt wgt bmi hc tv) logistic(gen phb reg); run;"
add monopmm "MONOTONE REGPMM 80,000 x 2, m=5, OUT=" pmm \
  "proc vu data=pmm nimpute=5 seed=11 out=out; var x y; monotone regpmm(y); run;"
add mcmc1m "MCMC 1,000,000 x 10, m=2, OUT=" normal1m \
  "proc vu data=normal nimpute=2 seed=1 out=out; var$(vars 10); mcmc nbiter=20 niter=5; run;"
add mcmc10k "MCMC 10,000 x 10, m=5, OUT=" normal10k \
  "proc vu data=normal nimpute=5 seed=1 out=out; run;"
add em100k "EM 100,000 x 20, tables, OUT=" normal100k \
  "proc vu data=normal nimpute=0 seed=1; em maxiter=200 out=out; run;"

prepare() {
  case $1 in
    fcs100k) data_fcs fcs100k 100000 20 ;;
    fcspmm) data_fcs fcs20k 20000 5 ;;
    boys) data_boys ;;
    monopmm) data_pmm ;;
    mcmc1m) data_normal normal1m 1000000 10 ;;
    mcmc10k) data_normal normal10k 10000 10 ;;
    em100k) data_normal normal100k 100000 20 ;;
    *) echo "unknown benchmark $1" >&2 && exit 2 ;;
  esac
}

# One run: appends "cpu wall load" to $3. $2 is the setting: default or off.
run_once() {
  local name=$1 setting=$2 out=$3 work
  work=$folder/run-$name-$setting
  rm -rf "$work" && mkdir -p "$work"
  printf '%s\n' "${program[$name]}" >"$work/p.vu"
  local option=()
  [[ $setting == off ]] && option=(--option THREADS=0)
  local load
  load=$(cut -d' ' -f1 /proc/loadavg)
  sync
  /usr/bin/time -f '%U %S %e' -o "$work/time" "$vu" --user "$folder/${dir[$name]}" \
    --work "$work" --log "$work/log" --listing "$work/lst" "${option[@]}" "$work/p.vu"
  read -r user system wall <"$work/time"
  echo "$(echo "$user + $system" | bc) $wall $load" >>"$out"
  # The OUT= data set, kept beside the listing for the comparison.
  if [[ -e $folder/${dir[$name]}/out.csv ]]; then
    mv "$folder/${dir[$name]}/out.csv" "$work/out.csv"
    rm -f "$folder/${dir[$name]}/out.meta.json"
  fi
}

median() { sort -g | awk '{ a[++n] = $1 } END { print n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }'; }

status=0
echo "vu: $vu, $reps alternated runs each; load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-42s %16s %16s %13s %11s  %s\n' "benchmark" "default cpu/wall" "THREADS=0 c/w" \
  "ratio cpu/w" "load" "outputs"
for name in "${names[@]}"; do
  prepare "$name"
  on=$(mktemp) off=$(mktemp)
  same=same
  for ((r = 1; r <= reps; r++)); do
    # Alternate which setting goes first, so that neither always follows the other.
    if ((r % 2)); then
      run_once "$name" default "$on" && run_once "$name" off "$off"
    else
      run_once "$name" off "$off" && run_once "$name" default "$on"
    fi
    if ((r == 1)); then
      for f in lst out.csv; do
        [[ -e $folder/run-$name-default/$f ]] || continue
        cmp -s "$folder/run-$name-default/$f" "$folder/run-$name-off/$f" || same=DIFFERENT
      done
    fi
  done
  [[ $same == same ]] || status=1
  cpuOn=$(cut -d' ' -f1 "$on" | median) wallOn=$(cut -d' ' -f2 "$on" | median)
  cpuOff=$(cut -d' ' -f1 "$off" | median) wallOff=$(cut -d' ' -f2 "$off" | median)
  loads=$(cat "$on" "$off" | cut -d' ' -f3 | sort -g | sed -n '1p;$p' | paste -sd- -)
  printf '%-42s %7.2f/%-8.2f %7.2f/%-8.2f %5.2f/%-7.2f %11s  %s\n' "${label[$name]}" "$cpuOn" \
    "$wallOn" "$cpuOff" "$wallOff" "$(echo "$cpuOn / $cpuOff" | bc -l)" \
    "$(echo "$wallOn / $wallOff" | bc -l)" "$loads" "$same"
  rm -f "$on" "$off"
  rm -rf "$folder"/run-"$name"-*
done
exit $status
