#!/usr/bin/env bash
# End-to-end: runs that share a library folder. A run in its own PID namespace (a container on a
# shared folder) leaves alone the temporary of a live writer it cannot see, and a data set whose
# commit a stopped run left is read only when this run can complete it: another user's commit, or
# one in a folder mounted read-only, stops the read with an ERROR instead of reading a mixed pair.
set -u
. "$(dirname "$0")/lib.sh"

d="$work/lib"
mkdir -p "$d"
cp "$VU_SOURCE_DIR/tests/data/airquality.csv" "$d/air.csv"
aq='var Ozone Solar_R Wind Temp;'
write_out="proc vu data=air nimpute=2 seed=1 out=o; $aq run;"
dead_pid=$(sh -c 'echo $$')

# A live writer's temporary, named by a pid this run's namespace does not have, held under the
# writer's lock (flock on the file itself); beside it a dead writer's, held by nobody.
if [[ $(id -u) == 0 ]] && unshare --pid --fork --mount-proc true 2>/dev/null; then
  live="$d/.big.csv.vu$$.aZ09xy"
  stale="$d/.big.csv.vu$dead_pid.bZ09xy"
  printf 'rows being written\n' >"$live"
  printf 'rows of a dead run\n' >"$stale"
  exec 9<"$live"
  flock -x 9
  check pidNamespaceWriter 0 unshare --pid --fork --mount-proc "$VU" --user "$d" -e "$write_out" 9<&-
  [[ -f $live ]] && pass=$((pass + 1)) || {
    fail=$((fail + 1))
    echo "FAIL liveTemporaryKept: another PID namespace's sweep removed it"
  }
  [[ ! -e $stale ]] && pass=$((pass + 1)) || {
    fail=$((fail + 1))
    echo "FAIL staleTemporaryRemoved: a dead writer's temporary stayed"
  }
  exec 9<&-
  rm -f "$live"
else
  echo "SKIP pidNamespaceWriter: a PID namespace needs root and unshare(1)"
fi

# A commit left between its renames: the new metadata (y numeric) in place, the new data not
# (the old y is text).
pending() {  # folder
  printf 'x,y\n1,a\n2,b\n3,\n4,d\n,e\n' >"$1/p.csv"
  printf 'x,y\n1,2\n2,\n3,4\n4,5\n,6\n' >"$1/.p.csv.vu$dead_pid.aZ09xy"
  meta='{"variables": [{"name": "x"}, {"name": "y"}]}'
  printf '%s\n' "$meta" >"$1/p.meta.json"
  printf '%s' "{\"companion\": \"p.meta.json\", \"text\": $(printf '%s\n' "$meta" |
    sed 's/"/\\"/g; s/^/"/; s/$/\\n"/')}" >"$1/.p.csv.vu$dead_pid.aZ09xy.commit"
  : >"$1/.p.csv.vu$dead_pid.aZ09xy.old"
}
read_p="proc vu data=p nimpute=1 seed=1 out=q; var x y; run;"

for case in anotherUser readOnlyFolder; do
  f="$work/$case"
  mkdir -p "$f"
  pending "$f"
  if [[ $(id -u) != 0 ]]; then
    echo "SKIP $case: needs root (a file given to another user, a read-only bind mount)"
    continue
  fi
  if [[ $case == anotherUser ]]; then
    chown 65534:65534 "$f/.p.csv.vu$dead_pid.aZ09xy.commit"
    check "$case" 2 "$VU" --user "$f" -e "$read_p"
  else
    check "$case" 2 unshare -m sh -c 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" &&
      shift && exec "$@"' sh "$f" "$VU" --user "$f" -e "$read_p"
  fi
  log_has "$case" "Data set USER.P cannot be read: a run that stopped while it replaced it"
  file_has "${case}DataKept" "$f/.p.csv.vu$dead_pid.aZ09xy" "4,5"
done

# Once the folder can be written by the marker's owner, the read completes the commit.
f="$work/readOnlyFolder"
if [[ $(id -u) == 0 ]]; then
  check completedWhenWritable 0 "$VU" --user "$f" -e "$read_p"
  file_has completedData "$f/p.csv" "4,5"
fi
finish "shared folder"
