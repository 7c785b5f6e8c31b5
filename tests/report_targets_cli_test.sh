#!/usr/bin/env bash
# End-to-end: where the reports (--log, --listing, --html, --json) may go. A report never
# overwrites a data set the program reads or writes, the program, another report, a file its owner
# protected or a descriptor that is not open, and one in a folder the run may not write is refused
# before any step; a link planted by another user in a shared sticky folder is not followed
# anywhere on a path; a document sent to standard output is alone there.
set -u
. "$(dirname "$0")/lib.sh"

lib="$work/lib"
mkdir -p "$lib"
cp "$VU_SOURCE_DIR/examples/data/airquality.csv" "$lib/"
cp "$lib/airquality.csv" "$work/airquality.orig"
program='proc vu data=airquality nimpute=2 seed=1 out=o; var Ozone Solar_R Wind Temp; run;'

holds() {  # name, test words...
  local name=$1
  shift
  if test "$@"; then pass=$((pass + 1)); else
    fail=$((fail + 1))
    echo "FAIL $name: not [ $* ]"
  fi
}
kept() {  # name, file, its copy from before the run
  if cmp -s "$2" "$3"; then pass=$((pass + 1)); else
    fail=$((fail + 1))
    echo "FAIL $1: $(basename "$2") was changed"
  fi
}
no_step() {  # name: the run stopped before any step
  file_lacks "$1" "$work/log" "procedure step"
  holds "$1" ! -e "$lib/o.csv"
}

# A report named as the input data set, the same name, through a link or by its absolute path:
# refused before any step, the data set as it was. The same through a LIBNAME and a macro
# variable, and for the data set's metadata file.
ln -s "$lib/airquality.csv" "$work/link.csv"
in_lib() { (cd "$lib" && exec "$@"); }
while IFS='^' read -r name flag path prog; do
  [[ -z $name || $name == \#* ]] && continue
  rm -f "$lib"/o.*
  cp "$work/airquality.orig" "$lib/airquality.csv"
  check "$name" 64 in_lib "$VU" --user . "$flag" "${path//LIB/$lib}" -e "${prog:-$program}"
  log_has "$name" "a file of a data set the program reads"
  no_step "$name"
  kept "$name" "$lib/airquality.csv" "$work/airquality.orig"
done <<'CASES'
logSameName^--log^airquality.csv
listingSameName^--listing^airquality.csv
htmlSameName^--html^airquality.csv
jsonSameName^--json^airquality.csv
logLink^--log^../link.csv
listingLink^--listing^../link.csv
htmlLink^--html^../link.csv
jsonLink^--json^../link.csv
logAbsolute^--log^LIB/airquality.csv
listingAbsolute^--listing^LIB/airquality.csv
htmlAbsolute^--html^LIB/airquality.csv
jsonAbsolute^--json^LIB/airquality.csv
logLibname^--log^airquality.csv^libname src '.'; %let d = airquality; proc vu data=src.&d nimpute=2 seed=1 out=o; run;
jsonQuotedPath^--json^airquality.csv^proc vu data='airquality.csv' nimpute=2 seed=1 out=o; run;
jsonInest^--json^airquality.csv^proc vu data=o2 nimpute=2 seed=1; mcmc inest=airquality; run;
CASES
cp "$work/airquality.orig" "$lib/airquality.csv"

# A report named as a data set the program writes, existing or not, by its name, through a link,
# by its absolute path or as its metadata file: refused before any step and before any report is
# opened, the data set as it was. A --log over OUT= once emptied the data set (opened before the
# step refused to write over it) while the step's ERROR said the file was left as it was.
check outputMade 0 "$VU" --user "$lib" --listing /dev/null -e "$program"
cp "$lib/o.csv" "$work/o.orig"
cp "$lib/o.meta.json" "$work/o.meta.orig"
ln -s "$lib/o.csv" "$work/olink.csv"
while IFS='^' read -r name flag path prog; do
  [[ -z $name || $name == \#* ]] && continue
  rm -f "$lib"/n.* "$lib"/e.*
  cp "$work/o.orig" "$lib/o.csv"
  cp "$work/o.meta.orig" "$lib/o.meta.json"
  check "$name" 64 in_lib "$VU" --user . "$flag" "${path//LIB/$lib}" -e "${prog:-$program}"
  log_has "$name" "a file of a data set the program writes"
  file_lacks "$name" "$work/log" "procedure step"
  kept "$name" "$lib/o.csv" "$work/o.orig"
  kept "$name" "$lib/o.meta.json" "$work/o.meta.orig"
  holds "$name" ! -e "$lib/n.csv"
done <<'CASES'
logOutput^--log^o.csv
listingOutput^--listing^o.csv
htmlOutput^--html^o.csv
jsonOutput^--json^o.csv
logOutputLink^--log^../olink.csv
listingOutputLink^--listing^../olink.csv
htmlOutputLink^--html^../olink.csv
jsonOutputLink^--json^../olink.csv
logOutputAbsolute^--log^LIB/o.csv
jsonOutputMetadata^--json^o.meta.json
listingOutputLibname^--listing^o.csv^libname dst '.'; %let d = o; proc vu data=airquality nimpute=2 seed=1 out=dst.&d; run;
logNewOutput^--log^n.csv^proc vu data=airquality nimpute=2 seed=1 out=n; run;
htmlOutem^--html^e.csv^proc vu data=airquality nimpute=0; em outem=e; run;
logOutest^--log^e.csv^proc vu data=airquality nimpute=2 seed=1; mcmc outest=e; run;
listingOutiterList^--listing^e.csv^proc vu data=airquality nimpute=2 seed=1; mcmc outiter(mean cov)=e; run;
jsonFcsOutiter^--json^e.csv^proc vu data=airquality nimpute=2 seed=1; fcs outiter(mean(Ozone) std(Ozone))=e; run;
CASES
# Nor is any other report opened: a log file given with it keeps its bytes.
cp "$work/o.orig" "$lib/o.csv"
echo earlier >"$work/earlier.log"
check otherReportKept 64 "$VU" --user "$lib" --log "$work/earlier.log" --json "$lib/o.csv" \
  -e "$program"
file_has otherReportKept "$work/earlier.log" earlier
rm -f "$lib"/o.*

# A report in a folder the run may not write (a read-only mount, a folder without its write bit):
# refused before any step, as the log there always was; the HTML page and the JSON document once
# ran the whole program and failed at its end. Root writes in any folder it owns, so a read-only
# bind mount in a mount namespace of its own stands for it there.
readonly="$work/readonly"
mkdir -p "$readonly"
echo old >"$readonly/old.out"
in_readonly() {  # command...
  if [[ $(id -u) == 0 ]]; then
    unshare -m sh -c 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"' \
      _ "$readonly" "$@"
  else
    chmod 0555 "$readonly"
    "$@"
    local status=$?
    chmod 0755 "$readonly"
    return $status
  fi
}
if [[ $(id -u) != 0 ]] || unshare -m sh -c 'mount --bind "$1" "$1"' _ "$readonly" 2>/dev/null; then
  for flag in --log --listing --html --json; do
    for file in new.out old.out; do
      name="readOnlyFolder$flag:$file"
      check "$name" 64 in_readonly "$VU" --user "$lib" "$flag" "$readonly/$file" -e "$program"
      log_has "$name" "cannot be written"
      no_step "$name"
      file_has "$name" "$readonly/old.out" old
      holds "$name" ! -e "$readonly/new.out"
    done
  done
else
  echo "SKIP readOnlyFolder: root needs a mount namespace (unshare -m) for a read-only folder"
fi

# The log and the listing in one file, whatever the names: refused before any step.
check logIsListing 64 in_lib "$VU" --user . --log r.txt --listing ./r.txt -e "$program"
log_has logIsListing "are the same file"
no_step logIsListing

cp "$work/airquality.orig" "$lib/airquality.csv"

# A data set that only the step's open finds to be a report (a WORK member, which no check
# before the run can place): an ERROR, the file left as it was, the JSON document not written
# over it.
mkdir -p "$work/w"
check workKept 0 "$VU" --user "$lib" --work "$work/w" --listing /dev/null \
  -e 'proc vu data=airquality nimpute=2 seed=1 out=work.x; var Ozone Solar_R Wind Temp; run;'
cp "$work/w/x.csv" "$work/x.orig"
check workAtOpen 2 "$VU" --user "$lib" --work "$work/w" --json "$work/w/x.csv" \
  --listing /dev/null -e 'proc vu data=work.x nimpute=0; run;'
log_has workAtOpen "is the JSON document (--json), which is not written; the file is left as it was"
kept workAtOpen "$work/w/x.csv" "$work/x.orig"
# An output WORK member that is the HTML page: refused at its open, the page not written over it.
echo keep >"$work/w/y.csv"
check outputAtOpen 2 "$VU" --user "$lib" --work "$work/w" --html "$work/w/y.csv" \
  --listing /dev/null -e "${program/out=o/out=work.y}"
log_has outputAtOpen "Data set WORK.Y cannot be created"
file_has outputAtOpen "$work/w/y.csv" keep

# A descriptor that is not open: refused before any step, for every report.
for flag in --log --listing --html --json; do
  check "closedDescriptor$flag" 64 bash -c '"$1" --user "$2" "$3" /dev/fd/7 -e "$4" 7>&-' _ \
    "$VU" "$lib" "$flag" "$program"
  log_has "closedDescriptor$flag" "names a descriptor that is not open"
  no_step "closedDescriptor$flag"
done

# A file its owner may not write is kept: a report is refused before any step, an output data
# set's file at the write with an ERROR naming it.
while IFS='^' read -r name flag file status; do
  [[ -z $name || $name == \#* ]] && continue
  rm -f "$lib"/o.* "$work"/p.*
  echo protected >"$file"
  chmod 0444 "$file"
  cp "$file" "$work/protected.orig"
  check "$name" "$status" "$VU" --user "$lib" $flag -e "$program"
  log_has "$name" "$file is write-protected (its owner may not write it) and is kept"
  kept "$name" "$file" "$work/protected.orig"
  chmod 0644 "$file"
done <<CASES
protectedLog^--log $work/p.txt^$work/p.txt^64
protectedListing^--listing $work/p.txt^$work/p.txt^64
protectedHtml^--html $work/p.html^$work/p.html^64
protectedJson^--json $work/p.json^$work/p.json^64
protectedData^^$lib/o.csv^2
protectedMetadata^^$lib/o.meta.json^2
CASES
rm -f "$lib"/o.*

# Another user's link in a sticky folder that every user may write, as the file or as a folder
# on the path: not followed, nothing written where it points. Root gives the link to another
# user (chown -h); others cannot.
if [[ $(id -u) == 0 ]]; then
  shared="$work/shared"
  victim="$work/victim"
  mkdir -p "$shared" "$victim"
  chmod 1777 "$shared"
  echo victim >"$victim/r.out"
  ln -s "$victim" "$shared/gseg"
  ln -s "$victim/r.out" "$shared/r.out"
  chown -h 4242:4242 "$shared/gseg" "$shared/r.out"
  for flag in --log --listing --html --json; do
    for path in "$shared/gseg/r.out" "$shared/r.out" "$shared/gseg/new.out"; do
      name="planted$flag:${path#"$shared/"}"
      check "$name" 64 "$VU" --user "$lib" "$flag" "$path" -e "$program"
      log_has "$name" "belongs to another user in the shared folder $shared and is not followed"
      file_has "$name" "$victim/r.out" victim
      holds "$name" ! -e "$victim/new.out"
    done
  done
  # An output data set through the planted folder link: an ERROR, nothing written there.
  check plantedData 2 "$VU" --user "$lib" --listing /dev/null \
    -e "proc vu data=airquality nimpute=2 seed=1 out='$shared/gseg/o.csv'; run;"
  log_has plantedData "is not followed"
  holds plantedData ! -e "$victim/o.csv"
  # The same links are followed when they are this user's.
  chown -h 0:0 "$shared/gseg"
  check ownLink 0 "$VU" --user "$lib" --listing /dev/null --log "$shared/gseg/r.log" -e "$program"
  file_has ownLink "$victim/r.log" "procedure step"
else
  echo "note: the planted-link cases need root, to give a link to another user; skipped"
fi

# A document sent to standard output is alone there: the listing goes to standard error unless
# --listing names its file, and the output reads as JSON (the listing's tables reach the log's
# stream).
ln -s /dev/stdout "$work/out.link"
for path in - /dev/stdout /dev/fd/1 "$work/out.link"; do
  name="jsonToStdout:$path"
  check "$name" 0 "$VU" --user "$lib" --json "$path" -e "$program"
  if python3 -m json.tool "$work/out" >/dev/null 2>&1; then pass=$((pass + 1)); else
    fail=$((fail + 1))
    echo "FAIL $name: standard output is not one JSON document"
    head -3 "$work/out"
  fi
  log_has "$name" "Parameter Estimates"
done
check htmlToStdout 0 "$VU" --user "$lib" --html - -e "$program"
file_lacks htmlToStdout "$work/out" "Parameter Estimates  "
file_has htmlToStdout "$work/out" "<html"
check jsonStdoutListingFile 0 "$VU" --user "$lib" --json - --listing "$work/l.txt" -e "$program"
file_has jsonStdoutListingFile "$work/l.txt" "Parameter Estimates"
file_lacks jsonStdoutListingFile "$work/log" "Parameter Estimates"
# A document written to a file leaves the listing on standard output.
check jsonToFile 0 "$VU" --user "$lib" --json "$work/r.json" -e "$program"
file_has jsonToFile "$work/out" "Parameter Estimates"

finish "report targets"
