#!/usr/bin/env bash
# End-to-end: runs that share a library folder. A run in its own PID namespace (a container on a
# shared folder) leaves alone the temporary of a live writer it cannot see; a writer killed in a
# container has its commit completed from the host, never over a newer write; and a data set
# whose commit a stopped run left is read only when this run can complete it: another user's
# commit, or one in a folder mounted read-only, stops the read with an ERROR instead of reading a
# mixed pair. Runs given one --work folder: the second is refused. About 10 seconds (debug build).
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

# Writers killed in a container (a PID namespace of their own, where the writer is PID 1, or PID 2
# under strace) and readers and writers on the host, and the other way round. Only the lock of a
# temporary tells a live writer: a container's pids (1, 2, ...) are alive on the host, and the
# host's are gone in a container. Each case: o written whole (label OLD, one imputation); a writer
# of o (label KILLED, two imputations) killed where the case says; o read on the other side, which
# completes a killed commit (the pair is then KILLED's, whole) or keeps OLD's (killed before its
# marker); o written on that side (label NEWER); o read in a fresh namespace: NEWER's pair stays,
# and no temporary is left. Killed at: the data's fsync (a temporary, no marker), the first
# rename (the marker written, nothing renamed), the second (the metadata renamed, the data not).
aq4='var Ozone Solar_R Wind Temp;'
write_o() {  # label, imputations
  echo "proc vu data=air nimpute=$2 seed=1 out=o(label='$1'); $aq4 run;"
}
# The pair of o is whole and the named writer's: its label, and 153 rows per imputation.
pair_is() {  # name, label, imputations
  local rows
  rows=$(($(wc -l <"$d/o.csv") - 1))
  if grep -qF "\"label\": \"$2\"" "$d/o.meta.json" && [[ $rows == $((153 * $3)) ]]; then
    pass=$((pass + 1))
  else
    fail=$((fail + 1))
    echo "FAIL $1: o is not $2's pair ($rows rows; $(grep '"label"' "$d/o.meta.json"))"
  fi
}
# A step that reads o to its end: its rows are all complete, which it says with a WARNING (return
# code 4, exit status 0).
read_o="proc vu data=o nimpute=1 seed=1 noprint; $aq4 run;"
read_whole="No observation with missing values is left to impute."
ns() { unshare --pid --fork --mount-proc "$@"; }
here() { "$@"; }
if [[ $(id -u) == 0 ]] && ns true 2>/dev/null && command -v strace >/dev/null; then
  # where the writer is killed (pid1: the namespace's first process; pid2: strace's child there),
  # where the others run, the call, its count, the pair after the read
  cases='pid1 here fsync 1 OLD 1
pid1 here rename 1 KILLED 2
pid1 here rename 2 KILLED 2
pid2 here fsync 1 OLD 1
pid2 here rename 1 KILLED 2
pid2 here rename 2 KILLED 2
here ns rename 1 KILLED 2
here ns rename 2 KILLED 2'
  while read -r killed other call when label n; do
    name="killedIn${killed^}At${call^}$when"
    rm -f "$d"/o.* "$d"/.o.*
    check "${name}Old" 0 "$VU" --user "$d" -e "$(write_o OLD 1)"
    kill_at=(strace -f -o /dev/null -e trace="$call" -e inject="$call:signal=KILL:when=$when")
    case $killed in
      pid1) killer=("${kill_at[@]}" unshare --pid --fork --mount-proc) ;;
      pid2) killer=(unshare --pid --fork --mount-proc "${kill_at[@]}") ;;
      *) killer=("${kill_at[@]}") ;;
    esac
    { ASAN_OPTIONS=detect_leaks=0 "${killer[@]}" "$VU" --user "$d" -e "$(write_o KILLED 2)" \
      >/dev/null 2>&1; } 2>/dev/null
    check "${name}Read" 0 $other "$VU" --user "$d" -e "$read_o"
    log_has "${name}Read" "$read_whole"
    pair_is "${name}Read" "$label" "$n"
    check "${name}Newer" 0 $other "$VU" --user "$d" -e "$(write_o NEWER 1)"
    check "${name}FreshRead" 0 ns "$VU" --user "$d" -e "$read_o"
    log_has "${name}FreshRead" "$read_whole"
    pair_is "${name}Newer" NEWER 1
    none=$(compgen -G "$d/.o.*")
    [[ -z $none ]] && pass=$((pass + 1)) || {
      fail=$((fail + 1))
      echo "FAIL ${name}Swept: left $none"
    }
  done <<<"$cases"

  # A writer's temporary that this run cannot open (root's, mode 0600, a run as nobody) is left
  # alone though the pid in its name is gone here: its writer, in another namespace, holds it.
  chmod 0777 "$d" && chmod o+x "$work"
  held="$d/.big.csv.vu$dead_pid.cZ09xy"
  printf 'rows being written\n' >"$held" && chmod 0600 "$held"
  exec 9<"$held"
  flock -x 9
  check unreadableOwner 0 setpriv --reuid=65534 --regid=65534 --clear-groups \
    "$VU" --user "$d" -e "$(write_o NOBODY 1)" 9<&-
  [[ -f $held ]] && pass=$((pass + 1)) || {
    fail=$((fail + 1))
    echo "FAIL unreadableOwnerKept: a run that could not open it removed a live writer's temporary"
  }
  exec 9<&-
  rm -f "$held" "$d"/o.* "$d"/.o.*
  chmod 0755 "$d"
else
  echo "SKIP containerWriters: needs root, a PID namespace (unshare) and strace"
fi

# Runs given one --work folder: its members have fixed names, so one run at a time holds it (its
# lock file .vu-lock inside). A second run is refused before its program runs (exit status 2, an
# ERROR naming the folder) and the first's members and OUT= are a lone run's; a lock file left by
# a killed run (nobody holds it) refuses nothing.
w="$work/sharedWork"
members="proc vu data=air nimpute=2 seed=1 out=o; $aq mcmc nbiter=50 niter=10; run;"
mkdir -p "$work/lone"
cp "$d/air.csv" "$work/lone/"
"$VU" --user "$work/lone" --work "$work/loneWork" --option SORTSIZE=64K -e "$members" >/dev/null 2>&1
rm -rf "$w" "$d"/o.*
mkdir -p "$w"
"$VU" --user "$d" --work "$w" --option SORTSIZE=64K -e "$members" >/dev/null 2>"$work/first.log" &
first=$!
for ((i = 0; i < 600; i++)); do
  [[ -e $w/.vu-lock ]] && break
  sleep 0.01
done
kill -STOP "$first"
check secondRunRefused 2 "$VU" --user "$work/lone" --work "$w" --option SORTSIZE=64K -e "$members"
log_has secondRunRefused "ERROR: The program was not run: the work folder $w is used by another run"
kill -CONT "$first"
wait "$first"
got=$?
if [[ $got == 0 ]] && cmp -s "$d/o.csv" "$work/lone/o.csv" &&
  cmp -s "$w/vupout.utility" "$work/loneWork/vupout.utility"; then
  pass=$((pass + 1))
else
  fail=$((fail + 1))
  echo "FAIL firstRunWhole: status $got, or its OUT= or members differ from a lone run's"
  sed 's/^/  log: /' "$work/first.log"
fi
[[ ! -e $w/.vu-lock ]] && pass=$((pass + 1)) || {
  fail=$((fail + 1))
  echo "FAIL lockGoesWithTheRun: $w/.vu-lock left"
}
: >"$w/.vu-lock"
check killedRunsLockFree 0 "$VU" --user "$d" --work "$w" --option SORTSIZE=64K -e "$members"
cmp -s "$d/o.csv" "$work/lone/o.csv" && pass=$((pass + 1)) || {
  fail=$((fail + 1))
  echo "FAIL killedRunsLockFree: OUT= differs from a lone run's"
}
rm -f "$d"/o.*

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
