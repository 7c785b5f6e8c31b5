#!/usr/bin/env bash
# Imputations on many cores: whole `vu` runs at several CPUCOUNT= against R's peers at their
# fastest parallel setting on the same cores (run by hand, never in CI):
#
#   bench/parallel_peers.sh VU FOLDER [REPS [WORK...]]
#
# VU is the `vu` command to time (the release build's build/release/bin/vu); FOLDER an empty or
# scratch folder: the data, the runs file and every temporary file (R's too, through TMPDIR) go
# there and nowhere else. WORK names a subset of fcs-reg, fcs-pmm, mcmc, emb (all by default):
#   fcs-reg  FCS REG on 100,000 x 20 against mice::futuremice(method = "norm")
#   fcs-pmm  FCS REGPMM on 20,000 x 5 against mice::futuremice(method = "pmm")
#   mcmc     MCMC CHAIN=MULTIPLE on 10,000 x 10 against Amelia::amelia(parallel = "multicore")
#   emb      the same data and peer, `vu` running the peer's own algorithm: per imputation EM on
#            a bootstrap resample of all n records, the imputation drawn at its posterior mode
#            (MCMC CHAIN=MULTIPLE NBITER=0 INITIAL=EM(BOOTSTRAP=10000))
# with the speed table's data and pairing (bench/speed_table.R): maxit = NBITER= on both sides,
# neither side writing its completed data sets (`vu` without OUT=, the peer timed inside R with
# its data in memory). `vu` runs STREAMS SEED=1 NIMPUTE=m with --option CPUCOUNT=k for each k of
# CPUCOUNTS; the peers run on NCORES cores, and at m = 8 (in the first REF_REPS rounds) also one
# imputation after another (mice::mice, Amelia::amelia without parallel) as a reference row. R
# runs with one BLAS thread per process (OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1).
#
# Each (work, m) runs REPS rounds (default 3); a round is every `vu` setting and the peer, the
# order reversed in even rounds, so that a busy moment of the shared machine falls on both sides.
# Every run is a process of its own timed by bench/tree_time.py: wall seconds, and CPU seconds
# (user + system) of the process and every process it started (R's workers included; for a peer,
# less the CPU its R process spent before the imputation call). Each run's line, with the
# one-minute load average as it started, goes to standard output and to FOLDER/runs.txt (written
# afresh by each call); then the table of medians and how each goal compares
# (bench/parallel_peers.R summary).
#
# Settings from the environment (defaults): CPUCOUNTS ("1 2 4 8"), MS ("8 16 32", the m of the FCS
# works; MCMC runs m = 8), NCORES (8), PLAN (futuremice's future plan: multicore, forked workers,
# its fastest here; its default multisession starts NCORES R sessions per call, which cost 7 s of
# wall time before any imputation on this machine), NBITER_REG (5), NBITER_PMM (10), NBITER_MCMC
# (200), VU_OPTIONS (none: further system options of every `vu` run, NAME=VALUE words; the workers
# share the run's SORTSIZE, so `SORTSIZE=1G` lets 8 of them run on 100,000 x 20), REF_REPS (1; 0
# leaves the reference rows out), PEERS (1; 0 runs the `vu` rows alone, say for a new build: their
# runs file summarised with one that holds the peers' runs, `Rscript bench/parallel_peers.R summary
# FILE...`, gives the whole table). With the defaults the whole benchmark takes about 25 minutes on
# a quiet 8-core machine and took 44 at a load of 4 to 24 (bench/results/parallel_peers.txt), most
# of it mice on 100,000 x 20.
set -eu
if (($# < 2)); then
  sed -n '2,/^set -eu/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
  exit 64
fi
vu=$(realpath "$1") folder=$2 reps=${3:-3}
shift $(($# < 3 ? $# : 3))
works=("$@")
((${#works[@]})) || works=(fcs-reg fcs-pmm mcmc emb)
here=$(cd "$(dirname "$0")" && pwd)
read -r -a cpucounts <<<"${CPUCOUNTS:-1 2 4 8}"
read -r -a ms <<<"${MS:-8 16 32}"
ncores=${NCORES:-8} plan=${PLAN:-multicore} ref_reps=${REF_REPS:-1} peers=${PEERS:-1}
vu_options=()
for o in ${VU_OPTIONS:-}; do vu_options+=(--option "$o"); done
cores=$(nproc) # before OMP_NUM_THREADS=1 below, which nproc obeys

mkdir -p "$folder"
folder=$(realpath "$folder")
scratch=$(mktemp -d "$folder/run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/tmp" "$scratch/work"
export TMPDIR=$scratch/tmp OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
runs=$folder/runs.txt
echo "work nbiter m side workers wall cpu load" >"$runs"

versions=$(Rscript -e 'cat(R.version.string, "; mice ", format(packageVersion("mice")),
  ", Amelia ", format(packageVersion("Amelia")), sep = "")')
echo "$(date -u '+%F %R UTC'); vu: $vu ($("$vu" --version 2>&1 | head -1)); $versions;" \
  "$cores cores; PLAN=$plan OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1"
[[ -f $folder/reg.csv && -f $folder/pmm.csv && -f $folder/normal.csv ]] ||
  Rscript "$here/parallel_peers.R" data "$folder"

# Appends one run's line to the runs file and prints it.
record() { # work nbiter m side workers wall cpu load
  echo "$*" >>"$runs"
  echo "$*"
}

run_vu() { # work nbiter m k program
  local load
  read -r load _ </proc/loadavg
  echo "$5" >"$scratch/program.vu"
  if ! python3 "$here/tree_time.py" "$scratch/time" "$vu" "$scratch/program.vu" \
    --user "$folder" --work "$scratch/work" --log "$scratch/log" --listing "$scratch/lst" \
    --option "CPUCOUNT=$4" "${vu_options[@]}"; then
    tail -20 "$scratch/log" >&2
    echo "vu failed: $5" >&2
    exit 1
  fi
  read -r wall cpu _ <"$scratch/time"
  record "$1" "$2" "$3" vu "$4" "$wall" "$cpu" "$load"
}

run_peer() { # work nbiter m peer cores data
  local load
  read -r load _ </proc/loadavg
  if ! python3 "$here/tree_time.py" "$scratch/time" Rscript "$here/parallel_peers.R" run \
    "$folder" "$6" "$4" "$3" "$2" "$5" "$plan" >"$scratch/call" 2>"$scratch/r.err"; then
    tail -20 "$scratch/r.err" >&2
    echo "$4 failed on $6 (m = $3)" >&2
    exit 1
  fi
  read -r _ cpu _ <"$scratch/time"
  read -r _ wall before <"$scratch/call"
  record "$1" "$2" "$3" "$4" "$5" "$wall" "$(echo "$cpu - $before" | bc)" "$load"
}

# REPS rounds of one (work, m): every vu setting and the parallel peer, reversed in even rounds;
# the reference peer (one core) in the first REF_REPS rounds at m = 8.
rounds() { # work nbiter m data program peer reference
  local r k order
  for ((r = 1; r <= reps; ++r)); do
    order=("${cpucounts[@]}")
    ((peers)) && order+=(peer)
    ((r % 2)) || mapfile -t order < <(printf '%s\n' "${order[@]}" | tac)
    for k in "${order[@]}"; do
      if [[ $k == peer ]]; then
        run_peer "$1" "$2" "$3" "$6" "$ncores" "$4"
        if ((r <= ref_reps && $3 == 8)); then run_peer "$1" "$2" "$3" "$7" 1 "$4"; fi
      else
        run_vu "$1" "$2" "$3" "$k" "$5"
      fi
    done
  done
}

vars() { head -1 "$folder/$1.csv" | tr -d '"' | tr ',' ' '; }

for work in "${works[@]}"; do
  case $work in
  fcs-reg | fcs-pmm)
    data=${work#fcs-} method=${work#fcs-}
    [[ $method == pmm ]] && method=regpmm
    nbiter=${NBITER_REG:-5}
    [[ $work == fcs-pmm ]] && nbiter=${NBITER_PMM:-10}
    for m in "${ms[@]}"; do
      program="proc vu data=$data nimpute=$m seed=1 streams; var $(vars "$data");"
      rounds "$work" "$nbiter" "$m" "$data" "$program fcs nbiter=$nbiter $method; run;" \
        futuremice mice
    done
    ;;
  mcmc)
    nbiter=${NBITER_MCMC:-200}
    rounds mcmc "$nbiter" 8 normal \
      "proc vu data=normal nimpute=8 seed=1 streams; mcmc chain=multiple nbiter=$nbiter; run;" \
      amelia-mc amelia
    ;;
  emb)
    rounds emb 0 8 normal "proc vu data=normal nimpute=8 seed=1 streams;
      mcmc chain=multiple nbiter=0 initial=em(bootstrap=10000); run;" amelia-mc amelia
    ;;
  *)
    echo "unknown work $work (fcs-reg, fcs-pmm, mcmc, emb)" >&2
    exit 64
    ;;
  esac
done

echo
Rscript "$here/parallel_peers.R" summary "$runs"
