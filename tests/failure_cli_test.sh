#!/usr/bin/env bash
# End-to-end: what a user keeps when a step or the run fails. Output data sets keep what a failed
# step wrote (or stay as they were when it wrote nothing), a listing whose reader went away ends
# the run in order, a full work folder is a host resource failure, and the temporaries of a killed
# run do not stay in a library for good.
set -u
. "$(dirname "$0")/lib.sh"

lib="$work/lib"
mkdir -p "$lib" "$work/tmp"
cp "$VU_SOURCE_DIR/examples/data/airquality.csv" "$lib/"
precious='Ozone,Solar_R,Wind,Temp
1,2,3,4
'
keep_precious() { printf '%s' "$precious" >"$lib/precious.csv"; rm -f "$lib/precious.meta.json"; }
precious_kept() {  # name
  if [[ $(cat "$lib/precious.csv") == "$(printf '%s' "$precious")" &&
    ! -e "$lib/precious.meta.json" ]]; then
    pass=$((pass + 1))
  else
    fail=$((fail + 1))
    echo "FAIL $1: the previous PRECIOUS changed"
  fi
}
last_line_has() {  # name, text
  if tail -n 1 "$work/log" | grep -qF -- "$2"; then pass=$((pass + 1)); else
    fail=$((fail + 1))
    echo "FAIL $1: the log's last line lacks '$2'"
    tail -n 3 "$work/log" | sed 's/^/  log: /'
  fi
}
no_temporaries() {  # name, folder
  local left
  left=$(find "$2" -name '.*.vu*' | head -3)
  if [[ -z $left ]]; then pass=$((pass + 1)); else
    fail=$((fail + 1))
    echo "FAIL $1: temporaries left: $left"
  fi
}
same_bytes() {  # name, file, file, what differs
  if cmp -s "$2" "$3"; then pass=$((pass + 1)); else
    fail=$((fail + 1))
    echo "FAIL $1: $4"
    diff "$2" "$3" | head -20 | sed 's/^/  /'
  fi
}
# Runs a command under a file-size limit in KB, a write past it failing with EFBIG, not a signal.
file_size_limited() {  # limit in KB, command...
  bash -c 'trap "" XFSZ; ulimit -f "$1"; shift; exec "$@"' vu "$@"
}
aq='var Ozone Solar_R Wind Temp;'

# A step that fails before writing an observation leaves an existing data set exactly as it was
# (it once replaced it with an empty one), with one NOTE.
keep_precious
check failedBeforeRows 1 "$VU" --user "$lib" -e \
  "proc vu data=airquality nimpute=2 seed=1 out=precious minimum=1000 . . . minmaxiter=1; $aq run;"
precious_kept failedBeforeRows
log_has failedBeforeRows "NOTE: Data set USER.PRECIOUS was not replaced because the step failed"
no_temporaries failedBeforeRows "$lib"
# ... and without a previous version, nothing is written and nothing said of it.
check failedBeforeRowsNoOld 1 "$VU" --user "$lib" -e \
  "proc vu data=airquality nimpute=2 seed=1 out=fresh minimum=1000 . . . minmaxiter=1; $aq run;"
if [[ ! -e $lib/fresh.csv ]] && ! grep -q 'USER.FRESH' "$work/log"; then pass=$((pass + 1)); else
  fail=$((fail + 1))
  echo "FAIL failedBeforeRowsNoOld: FRESH written or named"
fi

# A BY group that fails in the inverse transformation after an earlier group was imputed: the
# earlier group's rows stay written (they were once all lost), with a WARNING.
{
  echo g,x,y
  for i in 0 1 2 3 4 5 6 7; do echo "1,3.$i,$((i * 2 + 1))"; done
  echo 1,,3
  echo 1,3.4,
  for i in 1 2 3 4 5 6; do echo "2,$((i * 50)),$i"; done
  echo 2,,3
  echo 2,,4
  echo 2,100,
} >"$lib/byx.csv"
keep_precious
check byGroupFails 1 "$VU" --user "$lib" -e \
  'proc vu data=byx nimpute=2 seed=1 out=precious; by g; var x y; transform exp(x); run;'
log_has byGroupFails "The inverse transformation of an imputed value failed"
log_has byGroupFails "WARNING: The data set USER.PRECIOUS is incomplete"
if awk -F, 'NR > 1 && $2 == 1 { n++ } END { exit n == 20 ? 0 : 1 }' "$lib/precious.csv"; then
  pass=$((pass + 1))
else
  fail=$((fail + 1))
  echo "FAIL byGroupFails: group 1's 2 x 10 rows are not in PRECIOUS"
  sed 's/^/  out: /' "$lib/precious.csv"
fi

# A listing whose reader has gone (`vu prog.vu | head -1`): no SIGPIPE death midway, but exit
# status 2 with the log's last line, the previous OUT= kept and the private work folder removed.
# The pipe's read end is closed before vu starts, so the first write fails every time.
keep_precious
check listingPipeClosed 2 env TMPDIR="$work/tmp" python3 -c '
import os, subprocess, sys
r, w = os.pipe()
os.close(r)
sys.exit(subprocess.run(sys.argv[1:], stdout=w).returncode)' \
  "$VU" --user "$lib" -e "proc vu data=airquality nimpute=2 seed=1 out=precious; $aq run;
    %put not reached;"
log_has listingPipeClosed "ERROR: The listing could not be written (Broken pipe)"
last_line_has listingPipeClosed "ended with exit code 120 (output delivery failed)"
precious_kept listingPipeClosed
if [[ -z $(ls -A "$work/tmp") ]] && ! grep -q "not reached" "$work/log"; then
  pass=$((pass + 1))
else
  fail=$((fail + 1))
  echo "FAIL listingPipeClosed: work folder left ($(ls -A "$work/tmp")) or the run went on"
fi

# The same for the log on standard error: the run goes on (the log is not the results), and its
# status says that the log could not be written. Before, the run said 0.
keep_precious
check logPipeClosed 2 python3 -c '
import os, subprocess, sys
r, w = os.pipe()
os.close(r)
sys.exit(subprocess.run(sys.argv[1:], stderr=w).returncode)' \
  "$VU" --user "$lib" --listing /dev/null -e "proc vu data=airquality nimpute=2 seed=1 out=precious; $aq run;"
if [[ $(wc -l <"$lib/precious.csv") == 307 ]]; then pass=$((pass + 1)); else
  fail=$((fail + 1))
  echo "FAIL logPipeClosed: PRECIOUS does not hold the 2 x 153 imputed rows"
fi

# A reader that leaves at some moment (`vu prog | head -c N`), for each kind of step and report:
# the run ends by itself with a documented status (0 when the reader took everything, else 2
# with exit code 120), never by a signal or an abort. The EM iteration histories once aborted
# the run ("terminate called after throwing an instance of 'rt::RunExit'", exit status 134).
# Where each N falls depends on timing; tests/golden_test.cpp closes the listing at each table.
cp "$VU_SOURCE_DIR/tests/data/details.csv" "$lib/"
mkdir -p "$work/graphs"
while IFS='|' read -r name flags prog; do
  [[ -z $name || $name == \#* ]] && continue
  for n in 1 400 1500 3000; do
    (cd "$work/graphs" && "$VU" --user "$lib" $flags -e "$prog" 2>"$work/log" | head -c "$n" \
      >/dev/null; exit "${PIPESTATUS[0]}")
    status=$?
    if [[ $status == [02] ]] && ! grep -q "terminate called\|Sanitizer\|runtime error" "$work/log"
    then pass=$((pass + 1)); else
      fail=$((fail + 1))
      echo "FAIL readerLeaves:$name:$n: status $status"
      tail -n 3 "$work/log" | sed 's/^/  log: /'
    fi
  done
done <<CASES
em||proc vu data=airquality nimpute=2 seed=1 out=o; em itprint; mcmc initial=em(itprint) wlf nbiter=5 niter=3; $aq run;
mcmcPlots||proc vu data=airquality nimpute=3 seed=1 out=o; mcmc plots=(trace acf) outest=oe; $aq run;
fcsPlots||proc vu data=airquality nimpute=2 seed=1 out=o; fcs nbiter=3 reg regpmm(Ozone / details) plots=trace; $aq run;
monotone||proc vu data=details nimpute=2 seed=17 out=o; class c k; var x c y k z; monotone logistic(c / link=glogit details) reg(y = x c / details) logistic(k / details) regpmm(z / k=3 details); run;
byGroups||proc vu data=airquality nimpute=2 seed=1 out=o; by Month; em itprint; mcmc plots=trace; $aq run;
jsonOut|--json -|proc vu data=airquality nimpute=2 seed=1 out=o; em itprint; mcmc plots=trace; $aq run;
htmlOut|--html -|proc vu data=airquality nimpute=2 seed=1 out=o; em itprint; mcmc plots=trace; $aq run;
CASES

# A full work folder (every utility member is the always-full device) is a host resource failure:
# exit code 1012, and the previous OUT= is kept. A budget of 1K keeps the members in their files
# (within the budget they stay in memory and the folder is not written before the step ends).
mkdir -p "$work/full"
for m in vupdata vupmiss vupdat1 vupmis1 vupsort vupsout vupout vuptemp; do
  ln -sf /dev/full "$work/full/$m.utility"
done
keep_precious
check workFolderFull 2 "$VU" --user "$lib" --work "$work/full" --option SORTSIZE=1K -e \
  "proc vu data=airquality nimpute=2 seed=1 out=precious; $aq run;"
log_has workFolderFull "ERROR: Writing or positioning the utility member VUPDATA failed"
last_line_has workFolderFull "ended with exit code 1012"
precious_kept workFolderFull

# OUT= that cannot all reach its file (the file may not grow past a limit, as on a full disk):
# the rows are written behind the step by a thread of the writer's own, and its failure is
# reported as without the thread (THREADS=0), with the same log, and the previous OUT= is kept
# with no temporary left. Met early (512 KB), the failed write is found within the imputation
# that wrote the rows and fails the step (return code 112, a failure of the host); met by the
# last kilobyte (the whole file's size less 1 KB), it is found as the step ends, when the rows
# still buffered are written.
awk 'BEGIN { print "x,y"; for (i = 0; i < 20000; i++) {
  x = sin(i) * 3; printf "%.12f,%s\n", x, (i % 5 < 2) ? "" : sprintf("%.12f", x + cos(i * 7)) } }' \
  >"$lib/big.csv"
big='proc vu data=big nimpute=5 seed=1 out=whole; var x y; monotone regpmm(y); run;'
check outFileWhole 0 "$VU" --user "$lib" -e "$big"
whole_kb=$(($(stat -c %s "$lib/whole.csv") / 1024))
for limit in 512 "$whole_kb"; do
  if [[ $limit == 512 ]]; then
    said="ERROR: Writing data set USER.PRECIOUS failed: cannot write the data: File too large."
    ended="ended with return code 112 after a failure of the host"
  else
    said="ERROR: Data set USER.PRECIOUS was not written: cannot write the data: File too large."
    # A failed step never says return code 0: the host's failure ends it with exit code 1012.
    ended="ended with exit code 1012"
  fi
  for threads in 1 0; do
    name="outFileTooLarge${limit}K$threads"
    keep_precious
    check "$name" 2 file_size_limited "$limit" "$VU" \
      --user "$lib" --option "THREADS=$threads" -e "${big/out=whole/out=precious}"
    log_has "$name" "$said"
    last_line_has "$name" "$ended"
    precious_kept "$name"
    no_temporaries "$name" "$lib"
    cp "$work/log" "$work/log$threads"
  done
  same_bytes "outFileTooLarge${limit}K" "$work/log1" "$work/log0" \
    "the logs with and without the writer's thread differ"
done

# An OUT= past 2^20 cells (1,280,000) goes to its file through the writer's threads from there
# on, which at CPUCOUNT=8 format its blocks at once: the same bytes as on the step's thread alone
# (THREADS=0). A limit met among those blocks (at nine tenths of the file) is reported as without
# the threads, with the same log, and the previous OUT= is kept with no temporary left.
awk 'BEGIN { print "a,b,c,y"; for (i = 0; i < 40000; i++) { a = sin(i) * 3; b = cos(i * 3)
  printf "%.15g,%.15g,%.15g,%s\n", a, b, a * b + i / 1e5,
    (i % 5 < 2) ? "" : sprintf("%.15g", a - b + cos(i * 7)) } }' \
  >"$lib/wide4.csv"
wide4='proc vu data=wide4 nimpute=8 seed=1 out=w4; var a b c y; monotone reg(y); run;'
for opt in THREADS=0 CPUCOUNT=8; do
  check "outFormatters$opt" 0 "$VU" --user "$lib" --option "$opt" -e "$wide4"
  mv "$lib/w4.csv" "$work/w4.$opt"
done
same_bytes outFormatters "$work/w4.THREADS=0" "$work/w4.CPUCOUNT=8" \
  "OUT= at CPUCOUNT=8 differs from THREADS=0's"
limit_kb=$(($(stat -c %s "$work/w4.THREADS=0") * 9 / 10240))
for opt in THREADS=0 CPUCOUNT=8; do
  name="outFormattersTooLarge$opt"
  keep_precious
  check "$name" 2 file_size_limited "$limit_kb" "$VU" \
    --user "$lib" --option "$opt" -e "${wide4/out=w4/out=precious}"
  log_has "$name" "ERROR: Writing data set USER.PRECIOUS failed: cannot write the data: File too large."
  precious_kept "$name"
  no_temporaries "$name" "$lib"
  cp "$work/log" "$work/log.$opt"
done
same_bytes outFormattersTooLarge "$work/log.THREADS=0" "$work/log.CPUCOUNT=8" \
  "the logs with and without the formatting threads differ"

# The temporaries a killed run left in a library are removed by the next run that writes there;
# those of a live process, which holds their lock (flock) as a writer does, are kept.
dead=$(bash -c 'echo $$')
touch "$lib/.o.csv.vu$dead.aBc123" "$lib/.o.csv.vu$dead.aBc123.meta" "$lib/.o.csv.vu$$.aBc123"
exec 7<"$lib/.o.csv.vu$$.aBc123"
flock -x 7
check staleTemporaries 0 "$VU" --user "$lib" -e \
  "proc vu data=airquality nimpute=1 seed=1 out=o; $aq run;" 7<&-
exec 7<&-
if [[ ! -e $lib/.o.csv.vu$dead.aBc123 && ! -e $lib/.o.csv.vu$dead.aBc123.meta &&
  -e $lib/.o.csv.vu$$.aBc123 && -s $lib/o.csv ]]; then
  pass=$((pass + 1))
else
  fail=$((fail + 1))
  echo "FAIL staleTemporaries: $(ls -A "$lib" | tr '\n' ' ')"
fi

finish "failure"
