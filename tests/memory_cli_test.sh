#!/usr/bin/env bash
# End-to-end: runs under an address-space limit (ulimit -v, as a container's memory limit or a
# scheduler's gives) from 14 to 60 MB, over programs with an HTML page, a JSON document, device
# graphics, BY groups, FCS and MCMC. Whatever the limit, the run ends by itself: no signal (exit
# status below 128), no host status text in the log, and a step ended for memory (exit code
# 1016) says what needed it and how many bytes. Memory refused inside the SORTSIZE budget takes
# the streamed path: a run that completes with SORTSIZE=64K completes at the default SORTSIZE
# under the same limit. A run that completes under a limit completes under every larger one, and
# every run that does not ends sized with the memory exit code. Runs in a memory control group
# (where one can be made) complete at the default SORTSIZE. Then the memory endings that need no
# limit: a number of imputations whose estimates no run can hold, and graph files that cannot be
# written. About a minute and a half on a busy machine (half of it the tables of limits).
#
# AddressSanitizer reserves terabytes of address space and ends the process when memory is
# refused, so the limits run against a build without it: $VU_PLAIN when given (the sanitized
# presets build one, see tests/CMakeLists.txt), else $VU when it is not sanitized.
set -u
. "$(dirname "$0")/lib.sh"

d="$work/data"
mkdir -p "$d" "$work/graphs"
cp "$VU_SOURCE_DIR/tests/data/airquality.csv" "$VU_SOURCE_DIR/tests/data/groups.csv" \
  "$VU_SOURCE_DIR/tests/data/nhanes2.csv" "$d/"
# Rows of four numeric variables, missing in a pattern of each: 60,000 in groups of 20,000 and
# 200,000 in groups of 50,000.
for n in 60000 200000; do
  awk -v n=$n -v per=$((n / 4 < 20000 ? 20000 : n / 4)) 'BEGIN { srand(7); print "g,a,b,c,d"; for (i = 0; i < n; i++) { a = rand();
    b = a + rand(); c = b - rand(); d = a + c + rand(); printf "%d,%s,%s,%.4f,%s\n",
    int(i / per), (i % 5 == 0 ? "" : sprintf("%.4f", a)), (i % 7 == 0 ? "" : sprintf("%.4f", b)),
    c, (i % 3 == 0 ? "" : sprintf("%.4f", d)) } }' >"$d/rows$n.csv"
done
mv "$d/rows60000.csv" "$d/rows.csv"

cd "$work" || exit 1
plain=${VU_PLAIN:-}
if [[ -z $plain ]] && ! grep -qa __asan_init "$VU" &&
  ! LD_DEBUG=libs "$VU" --help 2>&1 | grep -q libasan; then plain=$VU; fi

# The memory endings that need no limit.
run() { "$VU" --user "$d" "$@"; }
check nimputeTooMany 2 run -e 'proc vu data=airquality nimpute=2147483647 seed=1;
  var Ozone Solar_R Wind Temp; run;'
log_has nimputeTooMany "ERROR: Out of memory for the estimates of the imputations: the system cannot give 137,438,953,408 bytes"
log_has nimputeTooMany "ended with exit code 1016"

# Graph files that cannot be written: the reason, never a host status.
plots='proc vu data=airquality nimpute=2 seed=1; var Ozone Solar_R Wind Temp;
  mcmc nbiter=5 niter=2 plots=trace(mean(Ozone)); run;'
mkdir -p "$work/ro"
chmod a-w "$work/ro"
# name | --graphs folder | words of the log
while IFS='|' read -r name folder words; do
  [[ -z $name || $name == \#* ]] && continue
  [[ $name == readOnly && $(id -u) == 0 ]] && continue  # root writes in any folder
  check "$name" 0 run --graphs "$folder" -e "$plots"
  log_has "$name" "$words"
  file_lacks "$name" "$work/log" "host status"
done <<CASES
readOnly|$work/ro|could not be written: Permission denied
devNull|/dev/null|the graph folder /dev/null could not be made (
CASES

# The limits, against a build without AddressSanitizer.
if [[ -z $plain ]]; then
  echo "memory limits skipped: this vu is built with AddressSanitizer, which cannot run under"
  echo "ulimit -v, and no VU_PLAIN was given"
  finish "memory"
  exit
fi
# same_out NAME FILE REFERENCE: the OUT= FILE of a limited run is the REFERENCE run's without a
# limit.
same_out() {
  if cmp -s "$2" "$3"; then
    pass=$((pass + 1))
  else
    fail=$((fail + 1))
    echo "FAIL $1: OUT= differs from the run without a limit"
  fi
}
limited() {  # limit in MB, vu arguments...
  local limit=$1
  shift
  (
    ulimit -v $((limit * 1024))
    exec "$plain" --user "$d" "$@"
  )
}
# Limits just above what the images take to load: memory refused while the images' static
# objects are made, before main (the command line's validators), or with no room for the C++
# runtime's own pool for exceptions, ends the run with its message, never by abort (a sweep in KB,
# as where that happens moves with the images' size; before, 8,140 to 8,180 KB aborted).
for ((kb = 7600; kb <= 9000; kb += 20)); do
  (
    ulimit -v "$kb"
    exec "$plain" --user "$d" -e "proc vu data=airquality nimpute=1 seed=1; var Ozone; run;"
  ) >"$work/out" 2>"$work/log"
  got=$?
  if ((got >= 128)) || grep -q "terminate called" "$work/log"; then
    fail=$((fail + 1))
    echo "FAIL at $kb KB: status $got"
    tail -n 3 "$work/log" | sed 's/^/  log: /'
  else
    pass=$((pass + 1))
  fi
done
# name | options | program
programs=$(
  cat <<'PROGRAMS'
html|--html=r.html|proc vu data=rows nimpute=5 seed=1 out=o1; by g; var a b c d; mcmc nbiter=50 niter=10 plots=(trace(mean(a b c d) wlf) acf(mean(a b c d))); run;
json|--json=r.json|proc vu data=nhanes2 nimpute=3 seed=1 out=o2; class age hyp; var age bmi hyp chl; fcs nbiter=5 regpmm(bmi chl) logistic(hyp) plots=trace; run;
device|--graphics=device --html=d.html|proc vu data=airquality nimpute=3 seed=5; var Ozone Solar_R Wind Temp; mcmc timeplot acfplot nbiter=10 niter=5; run;
byFcs|--html=b.html --json=b.json|proc vu data=rows nimpute=2 seed=1 out=o3; by g; var c a b d; fcs nbiter=2 regpmm(a b d) plots=trace; run;
mcmc||proc vu data=rows nimpute=2 seed=1 out=o4; by g; var c a b d; mcmc nbiter=5 niter=2; run;
PROGRAMS
)
for limit in 14 20 26 30 36 40 46 50 56 60; do
  while IFS='|' read -r name options prog; do
    # shellcheck disable=SC2086 # the options are words
    limited "$limit" $options -e "$prog" >"$work/out" 2>"$work/log"
    got=$?
    if ((got >= 128)); then
      fail=$((fail + 1))
      echo "FAIL $name at $limit MB: ended by signal $((got - 128))"
      tail -n 5 "$work/log" | sed 's/^/  log: /'
    else
      pass=$((pass + 1))
    fi
    file_lacks "$name at $limit MB" "$work/log" "host status"
    if grep -q "exit code 1016" "$work/log"; then
      file_has "$name at $limit MB" "$work/log" "the system cannot give"
    fi
  done <<<"$programs"
done

# Memory refused inside the budget: what completes with SORTSIZE=64K (every holder of these rows
# streamed through the work folder; 1K streams the same holders but sorts in runs of two records,
# minutes rather than a second) completes at the default SORTSIZE, with the same OUT= as a run
# without a limit. A program none of whose limits completes with 64K fails: the table would
# check nothing.
# Under 29 to 60 MB the system refuses memory that the default budget still grants: every holder
# after the refusal streams, the sort orders what it holds in parts, and the blocks the stores
# keep for reuse go back to the system before a refused request is asked again.
# name | OUT= data set | limits in MB | options | program
streamed=$(
  cat <<'PROGRAMS'
mcmc|o5|30 36 40 46 50 60||proc vu data=rows200000 nimpute=2 seed=1 out=o5; by g; var c a b d; mcmc nbiter=5 niter=2; run;
byFcs|o6|29 30 32 36 40 44 46 50 60|--html=s.html --json=s.json|proc vu data=rows nimpute=2 seed=1 out=o6; by g; var c a b d; fcs nbiter=2 regpmm(a b d) plots=trace; run;
PROGRAMS
)
while IFS='|' read -r name out limits options prog; do
  # shellcheck disable=SC2086 # the options are words
  "$plain" --user "$d" $options -e "$prog" >/dev/null 2>&1
  cp "$d/$out.csv" "$work/$out.unlimited.csv"
  checked=0
  for limit in $limits; do
    # shellcheck disable=SC2086
    limited "$limit" --option SORTSIZE=64K $options -e "$prog" >/dev/null 2>&1 || continue
    checked=$((checked + 1))
    rm -f "$d/$out.csv"
    # shellcheck disable=SC2086
    check "${name}DefaultSortsizeAt${limit}MB" 0 limited "$limit" $options -e "$prog"
    same_out "${name}DefaultSortsizeAt${limit}MB" "$d/$out.csv" "$work/$out.unlimited.csv"
  done
  if ((checked == 0)); then
    fail=$((fail + 1))
    echo "FAIL $name: no limit of $limits completed with SORTSIZE=64K"
  fi
done <<<"$streamed"

# Monotone under ulimit -v, every ending sized: a run that completes under a limit completes
# under every larger one of the table, a run that does not complete ends for memory with exit
# code 1016 (or a report not written, exit 2) and the bytes (never the exit code of an input
# error or a host resource, nor an unsized message; before any step, one line), and none ends
# with a signal. Then the default
# SORTSIZE completes where 64K completes, at the limits where the default used to fail.
# name | options | limits in MB | program
monotone=$(
  cat <<'PROGRAMS'
plotsAq||8 14 16 28|proc vu data=airquality nimpute=2 seed=1; var Ozone Solar_R Wind Temp; mcmc nbiter=5 niter=2 plots=(trace acf); run;
fcsD4||18 22 26 32|proc vu data=d4 nimpute=3 seed=7 out=o noprint; by g; var x1 x2 x3 x4; fcs nbiter=5 regpmm(x2 x3 x4); run;
mcmcOutest|--html=m.html --json=m.json|24 32 40|proc vu data=rows200000 nimpute=5 seed=1 out=o7; by g; var a b c d; mcmc outest=e7 nbiter=50 niter=10 plots=(trace(mean(a b c d)) acf(mean(a b c d))); run;
emOutem|--html=e.html --json=e.json|28 40 46|proc vu data=rows200000 nimpute=2 seed=1 out=o8; var a b c d; em outem=oe8 out=eo8 itprint outiter=oi8; mcmc nbiter=5 niter=2; run;
PROGRAMS
)
awk 'BEGIN { srand(11); print "g,x1,x2,x3,x4"; for (i = 0; i < 80000; i++) { x1 = rand();
  x2 = x1 + rand(); x3 = x2 - rand(); x4 = x1 + x3 + rand(); printf "%d,%.4f,%s,%s,%s\n",
  int(i / 20000), x1, (i % 5 == 0 ? "" : sprintf("%.4f", x2)),
  (i % 7 == 0 ? "" : sprintf("%.4f", x3)), (i % 3 == 0 ? "" : sprintf("%.4f", x4)) } }' >"$d/d4.csv"
while IFS='|' read -r name options limits prog; do
  completed=""
  for limit in $limits; do
    # shellcheck disable=SC2086 # the options are words
    limited "$limit" $options -e "$prog" >"$work/out" 2>"$work/log"
    got=$?
    if ((got == 0)); then
      completed=${completed:-$limit}
      pass=$((pass + 1))
    elif [[ -n $completed ]]; then
      fail=$((fail + 1))
      echo "FAIL $name at $limit MB: status $got, but it completed at $completed MB"
      grep -m 3 ERROR "$work/log" | sed 's/^/  log: /'
    elif ((got >= 128)); then
      fail=$((fail + 1))
      echo "FAIL $name at $limit MB: ended by signal $((got - 128))"
      tail -n 3 "$work/log" | sed 's/^/  log: /'
    elif grep -q "^vu: out of memory" "$work/log"; then
      pass=$((pass + 1))
      [[ $(wc -l <"$work/log") == 1 ]] || file_lacks "$name at $limit MB: one line" "$work/log" "ERROR"
    elif ((got == 127)) && [[ $(wc -l <"$work/log") == 1 ]] &&
      grep -Eq "error while loading shared libraries|cannot allocate TLS data structures" "$work/log"; then
      # The system's loader refused the images before vu began: its one line, as for any program
      # (where that happens moves with the images' size; the sweep in KB above covers vu's own).
      pass=$((pass + 1))
    else
      # A step ended for memory, or a report that could not be given its memory (exit 2).
      grep -q "was not written; its previous version" "$work/log" ||
        file_has "$name at $limit MB" "$work/log" "ended with exit code 1016"
      file_has "$name at $limit MB" "$work/log" "the system cannot give"
      file_lacks "$name at $limit MB" "$work/log" "the step asked for more memory"
      file_lacks "$name at $limit MB" "$work/log" "exit code 1008"
      file_lacks "$name at $limit MB" "$work/log" "exit code 1012"
    fi
  done
  if [[ -z $completed ]]; then
    fail=$((fail + 1))
    echo "FAIL $name: no limit of $limits completed"
  fi
done <<<"$monotone"
# name | limits in MB
while IFS='|' read -r name limits; do
  line=$(grep "^$name|" <<<"$monotone")
  IFS='|' read -r _ options _ prog <<<"$line"
  for limit in $limits; do
    # shellcheck disable=SC2086
    limited "$limit" --option SORTSIZE=64K $options -e "$prog" >/dev/null 2>&1 || continue
    # shellcheck disable=SC2086
    check "${name}DefaultWhere64KCompletesAt${limit}MB" 0 limited "$limit" $options -e "$prog"
  done
done <<'CASES'
mcmcOutest|46
emOutem|40
CASES

# The BLAS's level-3 calls under ulimit -v (here the cross-products of nine variables, which go to
# dsyrk): OpenBLAS maps a work buffer of 128 MB for a call when none it holds is free, and asks
# again without end for one it cannot map. With no room for one the step ends for memory with the
# bytes, on one thread and with workers. Each run has a minute: before, these runs never ended
# (status 124 here).
# Rows of correlated uniforms x1 to xP, variables from x5 on missing one row in six in turn.
correlated_rows() {  # seed, variables, rows, file
  awk -v seed="$1" -v p="$2" -v n="$3" 'BEGIN { srand(seed); printf "x1"
    for (j = 2; j <= p; j++) printf ",x%d", j; print ""
    for (i = 0; i < n; i++) { b = rand(); for (j = 1; j <= p; j++) { v = sprintf("%.4f", b + rand())
      if (j > 4 && (i + j) % 6 == 0) v = ""; printf "%s%s", (j > 1 ? "," : ""), v } print "" } }' \
    >"$4"
}
correlated_rows 3 9 400 "$d/wide.csv"
wide='proc vu data=wide nimpute=4 seed=3 streams out=wout; var x1-x9;
  mcmc chain=multiple nbiter=20 niter=5; run;'
blasLimited() {  # limit in MB, vu arguments...
  local limit=$1
  shift
  (
    ulimit -v $((limit * 1024))
    exec timeout 60 "$plain" --user "$d" "$@"
  )
}
VU_WORKERS_ANY_SIZE=1 "$plain" --user "$d" --listing /dev/null --log /dev/null --option CPUCOUNT=4 \
  -e "$wide"
cp "$d/wout.csv" "$work/wout.unlimited.csv"
# name | limit in MB | options | expected status
while IFS='|' read -r name limit options want; do
  rm -f "$d/wout.csv"
  # shellcheck disable=SC2086 # the options are words
  VU_WORKERS_ANY_SIZE=1 check "$name" "$want" blasLimited "$limit" $options -e "$wide"
  if [[ $want == 0 ]]; then
    same_out "$name" "$d/wout.csv" "$work/wout.unlimited.csv"
  else
    log_has "$name" "the system cannot give 142,606,336 bytes"
    log_has "$name" "ended with exit code 1016"
  fi
done <<'CASES'
blasNoRoomOneThread|100|--option THREADS=0|2
blasNoRoomWorkers|100|--option CPUCOUNT=4|2
CASES

# The BLAS library itself refused the memory its mapping takes (under 36 to 50 MB here): the step
# ends for memory, naming the library and the bytes the loader could not map, its OUT= as it was
# and the program going on with its next step. Before, the step ended with exit code 1012 as an
# internal error.
cp "$work/wout.unlimited.csv" "$d/wout.csv"
for limit in 36 46; do
  name="blasNotLoadedAt${limit}MB"
  check "$name" 2 blasLimited "$limit" --option THREADS=0 -e "$wide
    proc vu data=airquality nimpute=1 seed=1 out=aq1; var Ozone Solar_R Wind Temp; run;"
  log_has "$name" "ERROR: Out of memory for the BLAS library: the system cannot give"
  log_has "$name" "ended with exit code 1016"
  log_has "$name" "The data set USER.AQ1 has 153 observations"
  file_lacks "$name" "$work/log" "exit code 1012"
  same_out "$name" "$d/wout.csv" "$work/wout.unlimited.csv"
done

# Chains of CHAIN=MULTIPLE on workers under ulimit -v (10,000 x 20: the EM's blocks and the
# chains' I-steps call dsyrk from several threads at once): from a limit with no room for the
# chains' storage to one with room for several of the BLAS's buffers, each run completes with the
# OUT= of the run without a limit or ends for memory, sized; never by a signal or the timeout.
# Before, the BLAS gate counted a buffer for a call that took one another call had just given
# back, let calls in on buffers that did not exist, and OpenBLAS then asked without end for one
# it could not map (status 124 here at some of 400 to 700 MB, a run in two); and memory refused to
# a chain's storage on its worker ended the process (status 134 at 200 to 220 MB, and at 600 MB
# on the way to the hang). About 5 s.
correlated_rows 9 20 10000 "$d/chains.csv"
chains='proc vu data=chains nimpute=8 seed=1 streams out=cout; var x1-x20;
  mcmc chain=multiple nbiter=20 niter=5; run;'
"$plain" --user "$d" --listing /dev/null --log /dev/null -e "$chains"
cp "$d/cout.csv" "$work/cout.unlimited.csv"
# CPUCOUNT | limits in MB
while IFS='|' read -r cpus limits; do
  for limit in $limits; do
    name="chainsAt${limit}MBOn${cpus}"
    rm -f "$d/cout.csv"
    blasLimited "$limit" --option CPUCOUNT="$cpus" -e "$chains" >"$work/out" 2>"$work/log"
    got=$?
    if ((got == 0)); then
      pass=$((pass + 1))
      same_out "$name" "$d/cout.csv" "$work/cout.unlimited.csv"
      log_has "$name" "ran on $cpus worker threads"
    elif ((got == 2)) && grep -q "ended with exit code 1016" "$work/log"; then
      pass=$((pass + 1))
      log_has "$name" "the system cannot give"
    else
      fail=$((fail + 1))
      echo "FAIL $name: status $got"
      grep -m 3 -e ERROR -e terminate "$work/log" | sed 's/^/  log: /'
    fi
  done
done <<'CASES'
8|150 200 210 220 230 250 400 450 500 550 600 650 700
4|190 200 210 220
CASES

# A control group's memory limit: the kernel ends a process past it (SIGKILL, status 137) rather
# than refuse it memory, so the budget follows the limit of the group the run is in, or of a group
# above it. A version 1 memory controller (or a version 2 hierarchy that lets a group be made) and
# the right to make a group are needed; without them the cases are skipped with the reason.
cgroup=""
for base in /sys/fs/cgroup/memory /sys/fs/cgroup; do
  [[ -d $base && -w $base ]] || continue
  if mkdir "$base/vu-memory-test-$$" 2>/dev/null; then
    group="$base/vu-memory-test-$$"
    if [[ -e $group/memory.limit_in_bytes ]]; then
      cgroup=v1 limitFile=memory.limit_in_bytes
    elif [[ -e $group/memory.max ]]; then
      cgroup=v2 limitFile=memory.max
    fi
    if [[ -n $cgroup ]] && mkdir "$group/run" 2>/dev/null; then break; fi
    rmdir "$group/run" "$group" 2>/dev/null
    cgroup=""
  fi
done
if [[ -z $cgroup ]]; then
  echo "control group limits skipped: no memory control group can be made here (version 1 memory"
  echo "controller or version 2 hierarchy with the right to make a group, as root)"
else
  trap 'rmdir "$group/run" "$group" 2>/dev/null; rm -rf "$work"' EXIT
  grouped() {  # the group to run in, vu arguments...
    local into=$1
    shift
    (
      echo "$BASHPID" >"$into/cgroup.procs" || exit 99
      exec "$plain" --user "$d" "$@"
    )
  }
  # name | group limited: own (the run's group) or parent (the group above it) | MB | program
  while IFS='|' read -r name which limit prog; do
    [[ -z $name ]] && continue
    line=$(grep "^$prog|" <<<"$monotone")
    IFS='|' read -r _ options _ text <<<"$line"
    echo max >"$group/run/$limitFile" 2>/dev/null || echo -1 >"$group/run/$limitFile"
    echo max >"$group/$limitFile" 2>/dev/null || echo -1 >"$group/$limitFile"
    if [[ $which == own ]]; then
      echo $((limit << 20)) >"$group/run/$limitFile"
    else
      echo $((limit << 20)) >"$group/$limitFile"
    fi
    # shellcheck disable=SC2086
    check "${name}In${cgroup}Cgroup" 0 grouped "$group/run" $options -e "$text"
  done <<'CASES'
emOwn|own|30|emOutem
mcmcParent|parent|36|mcmcOutest
CASES
fi

finish "memory"
