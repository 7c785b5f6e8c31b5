#!/usr/bin/env bash
# CPU time per graph of device graphics against the number of BY groups and of files already in
# the graph folder (run by hand, never in CI):
#   bench/bench_device_groups.sh BUILD FOLDER "GROUPS..." [FILLER]
# For each number of groups G, writes FOLDER/dg_G.csv: G groups (BY variable g) of 20 rows of
# three correlated variables with missing values, and runs MCMC with a TIMEPLOT and an ACFPLOT
# under --graphics device through the `vu` command of BUILD (the release build folder), the
# graphs going to an empty folder, and, with FILLER (a number of files, e.g. 20000), again to a
# folder that already holds that many files. Prints "groups filler graphs cpu cpuPerGraphMs"
# (cpu = user + system seconds, the median of three runs) and the same run without graphics.
set -eu
build=$1 folder=$2 counts=$3 filler=${4:-0}
mkdir -p "$folder"
vu="$build/bin/vu"
median3() { sort -n | sed -n 2p; }
cpu_of() {  # the user + system seconds of one run of "$@"
  local t
  t=$(mktemp)
  /usr/bin/time -o "$t" -f '%U %S' "$@" >/dev/null 2>&1 || true
  awk '{ printf "%.3f\n", $1 + $2 }' "$t"
  rm -f "$t"
}
for groups in $counts; do
  data="$folder/dg_$groups.csv"
  [[ -f $data ]] || python3 - "$groups" "$data" <<'PY'
import random, sys
g_count, path = int(sys.argv[1]), sys.argv[2]
rng = random.Random(7)
with open(path, "w") as f:
    f.write("g,a,b,c\n")
    for g in range(1, g_count + 1):
        for i in range(20):
            a = rng.gauss(0, 1)
            b = 0.6 * a + rng.gauss(0, 1)
            c = 0.4 * b + rng.gauss(0, 1)
            row = [f"{a:.4f}", "" if i % 5 == 1 else f"{b:.4f}", "" if i % 4 == 2 else f"{c:.4f}"]
            f.write(f"{g}," + ",".join(row) + "\n")
PY
  for fill in 0 $([[ $filler -gt 0 ]] && echo "$filler"); do
    for graphics in device off; do
      runs=()
      for _ in 1 2 3; do
        work=$(mktemp -d)
        mkdir -p "$work/graphs"
        if [[ $fill -gt 0 ]]; then
          (cd "$work/graphs" && seq 1 "$fill" | sed 's/^/f/; s/$/.txt/' | xargs touch)
        fi
        echo "proc vu data=dg_$groups seed=1 nimpute=1; by g; var a b c;
          mcmc nbiter=20 niter=5 timeplot(mean(a)) acfplot(mean(a) / nlag=5); run;" >"$work/p.vu"
        runs+=("$(cpu_of "$vu" --user "$folder" --graphics "$graphics" --graphs "$work/graphs" \
          --log "$work/log" --listing "$work/lst" "$work/p.vu")")
        rm -rf "$work"
      done
      cpu=$(printf '%s\n' "${runs[@]}" | median3)
      graphs=$([[ $graphics == device ]] && echo $((2 * groups)) || echo 0)
      awk -v g="$groups" -v f="$fill" -v n="$graphs" -v c="$cpu" -v m="$graphics" \
        'BEGIN { printf "%s groups=%d filler=%d graphs=%d cpu=%.3f perGraphMs=%s\n", m, g, f, n, c,
                 (n > 0 ? sprintf("%.2f", 1000 * c / n) : "-") }'
    done
  done
done
