#!/usr/bin/env bash
# Time per graph of device graphics against the number of BY groups and of files already in the
# graph folder (run by hand, never in CI):
#   bench/bench_device_groups.sh BUILD FOLDER "GROUPS..." [FILLER] [ROUNDS]
#   bench/bench_device_groups.sh --instructions BUILD FOLDER "GROUPS..."
# For each number of groups G, writes FOLDER/dg_G.csv: G groups (BY variable g) of 20 rows of
# three correlated variables with missing values, and runs MCMC with a TIMEPLOT and an ACFPLOT
# (two graphs a group) under --graphics device through the `vu` command of BUILD (the release
# build folder), the graphs going to an empty folder, and, with FILLER (a number of files, e.g.
# 20000), to a folder that already holds that many files, and the same run without graphics.
# The runs alternate: each round runs every case once, in order, so that a change of the
# machine's load falls on all cases alike; ROUNDS rounds (default 5). Prints per case the medians
# over the rounds of user, system and wall seconds, the CPU (user + system) per graph, and the
# load average before and after. With --instructions, runs each device case once under
# callgrind instead and prints the instructions per graph (load-independent; the kernel's work
# on the files is not counted).
set -eu
mode=time
if [[ ${1:-} == --instructions ]]; then
  mode=instructions
  shift
fi
build=$1 folder=$2 counts=$3 filler=${4:-0} rounds=${5:-5}
mkdir -p "$folder"
folder=$(cd "$folder" && pwd)
vu="$build/bin/vu"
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
done

# One run of case "GROUPS FILL GRAPHICS" in a new work folder; prints "user system wall", or the
# instructions under --instructions.
run_case() {
  local groups=$1 fill=$2 graphics=$3 work t
  work=$(mktemp -d)
  mkdir -p "$work/graphs"
  if [[ $fill -gt 0 ]]; then
    (cd "$work/graphs" && mkdir gseg && cd gseg && seq 1 "$fill" | sed 's/^/f/; s/$/.txt/' |
      xargs touch)
  fi
  echo "proc vu data=dg_$groups seed=1 nimpute=1; by g; var a b c;
    mcmc nbiter=20 niter=5 timeplot(mean(a)) acfplot(mean(a) / nlag=5); run;" >"$work/p.vu"
  local args=(--user "$folder" --graphics "$graphics" --graphs "$work/graphs" --log "$work/log"
    --listing "$work/lst" "$work/p.vu")
  if [[ $mode == instructions ]]; then
    valgrind --tool=callgrind --callgrind-out-file="$work/cg" "$vu" "${args[@]}" >/dev/null \
      2>"$work/err" || true
    sed -n 's/.*Collected : //p' "$work/err"
  else
    t=$(mktemp)
    /usr/bin/time -o "$t" -f '%U %S %e' "$vu" "${args[@]}" >/dev/null 2>&1 || true
    cat "$t"
    rm -f "$t"
  fi
  rm -rf "$work"
}

cases=()
for groups in $counts; do
  for fill in 0 $([[ $filler -gt 0 ]] && echo "$filler"); do
    cases+=("$groups $fill device")
    [[ $mode == time ]] && cases+=("$groups $fill off")
  done
done

if [[ $mode == instructions ]]; then
  for c in "${cases[@]}"; do
    read -r groups fill graphics <<<"$c"
    ir=$(run_case "$groups" "$fill" "$graphics")
    awk -v g="$groups" -v f="$fill" -v ir="$ir" 'BEGIN {
      printf "device groups=%d filler=%d graphs=%d instructions=%s perGraph=%.0f\n", g, f, 2 * g,
             ir, ir / (2 * g) }'
  done
  exit 0
fi

results=$(mktemp)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for ((round = 1; round <= rounds; ++round)); do
  for c in "${cases[@]}"; do
    read -r groups fill graphics <<<"$c"
    echo "$groups $fill $graphics $(run_case "$groups" "$fill" "$graphics")" >>"$results"
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
echo "# load average before: $load_before; after: $load_after; $rounds alternated rounds, medians"
awk '
  function median(a, n,   i, j, t) {
    for (i = 2; i <= n; ++i) for (j = i; j > 1 && a[j - 1] > a[j]; --j) {
      t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  {
    k = $1 " " $2 " " $3
    if (!(k in n)) order[++nCase] = k
    i = ++n[k]; U[k, i] = $4; S[k, i] = $5; W[k, i] = $6; C[k, i] = $4 + $5
  }
  END {
    for (q = 1; q <= nCase; ++q) {
      k = order[q]
      for (i = 1; i <= n[k]; ++i) { u[i] = U[k, i]; s[i] = S[k, i]; w[i] = W[k, i]; c[i] = C[k, i] }
      mu[k] = median(u, n[k]); ms[k] = median(s, n[k]); mw[k] = median(w, n[k])
      mc[k] = median(c, n[k])
    }
    # Per graph: the CPU of the run, and that less the same run without graphics.
    for (q = 1; q <= nCase; ++q) {
      k = order[q]; split(k, f, " ")
      graphs = f[3] == "device" ? 2 * f[1] : 0
      off = f[1] " " f[2] " off"
      printf "%s groups=%d filler=%d graphs=%d user=%.2f sys=%.2f cpu=%.2f wall=%.2f", f[3], f[1],
             f[2], graphs, mu[k], ms[k], mc[k], mw[k]
      if (graphs > 0) printf " perGraphMs=%.2f netPerGraphMs=%.2f sysPerGraphMs=%.2f",
                             1000 * mc[k] / graphs, 1000 * (mc[k] - mc[off]) / graphs,
                             1000 * ms[k] / graphs
      printf "\n"
    }
  }' "$results"
rm -f "$results"
