#!/usr/bin/env bash
# End-to-end: outputs whose paths are not plain files, one table of cases. A symbolic link stays
# a link and its target gets the output; a pipe's reader, a character device and standard output
# get the bytes in place, and each keeps its kind. The bytes are those of the same run written to
# plain files.
set -u
. "$(dirname "$0")/lib.sh"

lib="$work/lib"
ref="$work/ref"
mkdir -p "$lib" "$ref"
cp "$VU_SOURCE_DIR/examples/data/airquality.csv" "$lib/"
cp "$VU_SOURCE_DIR/examples/data/airquality.csv" "$ref/"
program='proc vu data=airquality nimpute=2 seed=1 out=o; var Ozone Solar_R Wind Temp; run;'
check reference 0 "$VU" --user "$ref" --listing /dev/null --html "$ref/r.html" --json "$ref/r.json" \
  -e "$program"

# Regression: as root `--json /dev/stdout` replaced the machine's /dev/stdout with a file. Should
# that come back, the link is put back and the case fails. A link that an older `vu` of another
# run on the machine replaced before the case is put back first, with a note.
stdout_link() {
  if [[ ! -L /dev/stdout && $(id -u) == 0 ]]; then
    echo "note: /dev/stdout was not a symbolic link before the case; it is put back"
    rm -f /dev/stdout && ln -s /proc/self/fd/1 /dev/stdout
  fi
}
stdout_kept() {  # name
  if [[ -L /dev/stdout ]]; then pass=$((pass + 1)); else
    fail=$((fail + 1))
    echo "FAIL $1: /dev/stdout is no longer a symbolic link"
    rm -f /dev/stdout && ln -s /proc/self/fd/1 /dev/stdout
  fi
}
same() {  # name, file, reference file
  if cmp -s "$2" "$3"; then pass=$((pass + 1)); else
    fail=$((fail + 1))
    echo "FAIL $1: $(basename "$2") is not the output written to a plain file"
  fi
}
holds() {  # name, test words...
  local name=$1
  shift
  if test "$@"; then pass=$((pass + 1)); else
    fail=$((fail + 1))
    echo "FAIL $name: not [ $* ]"
  fi
}
vu_run() { "$VU" --user "$lib" --listing /dev/null "$@" -e "$program"; }
device=/dev/null
if [[ $(id -u) == 0 ]]; then
  mknod "$work/null" c 1 3
  device="$work/null"
fi

# A reader of a FIFO, in the background; the FIFO's second name lets the loop release a reader
# that no writer came to (an output that replaced the FIFO), so that a failure does not hang.
read_fifo() {  # fifo, file of what the reader got
  mkfifo "$1"
  ln "$1" "$work/keep.fifo"
  cat "$1" >"$2" &
}

# name ^ setup ^ vu arguments and redirections ^ checks
while IFS='^' read -r name setup args checks; do
  [[ -z $name || $name == \#* ]] && continue
  rm -rf "$lib/store" "$lib"/o.* "$work"/got.* "$work"/*.html "$work"/*.json "$work/real" \
    "$work/keep.fifo"
  eval "$setup"
  stdout_link
  check "$name" 0 eval "vu_run $args"
  [[ -p $work/keep.fifo ]] && timeout 0.5 bash -c ': >"$1"' _ "$work/keep.fifo"
  wait
  eval "$checks"
  if grep -q "Sanitizer\|runtime error:" "$work/log"; then
    fail=$((fail + 1))
    echo "FAIL $name: a sanitizer report"
  fi
done <<'CASES'
jsonToStdoutPipe^^--json /dev/stdout | cat >"$work/got.json"^stdout_kept $name; same $name "$work/got.json" "$ref/r.json"
jsonToStdoutFile^^--json /dev/stdout >"$work/got.json"^stdout_kept $name; same $name "$work/got.json" "$ref/r.json"
htmlSymlink^mkdir "$work/real"; echo old >"$work/real/r.html"; ln -s real/r.html "$work/link.html"^--html "$work/link.html"^holds $name -L "$work/link.html"; same $name "$work/real/r.html" "$ref/r.html"
htmlDanglingSymlink^mkdir "$work/real"; ln -s real/new.html "$work/link.html"^--html "$work/link.html"^holds $name -L "$work/link.html"; same $name "$work/real/new.html" "$ref/r.html"
jsonFifo^read_fifo "$work/f.json" "$work/got.json"^--json "$work/f.json"^holds $name -p "$work/f.json"; same $name "$work/got.json" "$ref/r.json"
htmlCharacterDevice^^--html "$device"^holds $name -c "$device"
outSymlink^mkdir "$lib/store"; echo x >"$lib/store/o.csv"; ln -s store/o.csv "$lib/o.csv"^^holds $name -L "$lib/o.csv"; same $name "$lib/store/o.csv" "$ref/o.csv"; same $name "$lib/o.meta.json" "$ref/o.meta.json"
outFifo^read_fifo "$lib/o.csv" "$work/got.csv"^^holds $name -p "$lib/o.csv"; same $name "$work/got.csv" "$ref/o.csv"; same $name "$lib/o.meta.json" "$ref/o.meta.json"
outLinkToStdout^ln -s /dev/stdout "$lib/o.csv"^| cat >"$work/got.csv"^stdout_kept $name; holds $name -L "$lib/o.csv"; same $name "$work/got.csv" "$ref/o.csv"; same $name "$lib/o.meta.json" "$ref/o.meta.json"
CASES

# A link whose target's folder does not exist is a usage error before any step, and stays.
ln -s missing/r.html "$work/nowhere.html"
check danglingIntoNoFolder 64 vu_run --html "$work/nowhere.html"
log_has danglingIntoNoFolder "the folder $work/missing does not exist"
holds danglingIntoNoFolder -L "$work/nowhere.html"

finish "output targets"
