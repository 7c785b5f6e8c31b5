#!/usr/bin/env bash
# End-to-end: runs under an address-space limit (ulimit -v, as a container's memory limit or a
# scheduler's gives) from 14 to 60 MB, over programs with an HTML page, a JSON document, device
# graphics, BY groups, FCS and MCMC. Whatever the limit, the run ends by itself: no signal (exit
# status below 128), no host status text in the log, and a step ended for memory (exit code
# 1016) says what needed it and how many bytes. Memory refused inside the SORTSIZE budget takes
# the streamed path: a run that completes with SORTSIZE=64K completes at the default SORTSIZE
# under the same limit. Then the memory endings that need no limit: a number of imputations
# whose estimates no run can hold, and graph files that cannot be written.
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
limited() {  # limit in MB, vu arguments...
  local limit=$1
  shift
  (
    ulimit -v $((limit * 1024))
    exec "$plain" --user "$d" "$@"
  )
}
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
# Under 28 to 60 MB the system refuses memory that the default budget still grants: every holder
# after the refusal streams, the sort orders what it holds in parts, and the blocks the stores
# keep for reuse go back to the system before a refused request is asked again.
# name | OUT= data set | limits in MB | options | program
streamed=$(
  cat <<'PROGRAMS'
mcmc|o5|30 36 40 46 50 60||proc vu data=rows200000 nimpute=2 seed=1 out=o5; by g; var c a b d; mcmc nbiter=5 niter=2; run;
byFcs|o6|28 30 32 36 40 44 46 50 60|--html=s.html --json=s.json|proc vu data=rows nimpute=2 seed=1 out=o6; by g; var c a b d; fcs nbiter=2 regpmm(a b d) plots=trace; run;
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
    if cmp -s "$d/$out.csv" "$work/$out.unlimited.csv"; then
      pass=$((pass + 1))
    else
      fail=$((fail + 1))
      echo "FAIL ${name}DefaultSortsizeAt${limit}MB: OUT= differs from the run without a limit"
    fi
  done
  if ((checked == 0)); then
    fail=$((fail + 1))
    echo "FAIL $name: no limit of $limits completed with SORTSIZE=64K"
  fi
done <<<"$streamed"

finish "memory"
