#!/usr/bin/env bash
# End-to-end: the cookbook's "Imputing on a cluster" (examples/cluster/) on a one-node Slurm
# started here: munged, slurmctld and slurmd on localhost with a private key, configuration and
# spool, stopped at the end. The array job's tasks each run a share of the study and the pooling
# job that depends on them stacks the parts; the stacked OUT= and the pooled tables must be the
# one-process run's, byte for byte. Skips, saying why, where the procedure has no per-imputation
# streams and shares yet or the daemons cannot start.
set -u
. "$(dirname "$0")/lib.sh"

VU=$(cd "$(dirname "$VU")" && pwd)/$(basename "$VU")
skip() {  # what was checked before the skip still counts
  echo "SKIP slurm_cluster_test: $1"
  ((fail == 0)) || { echo "slurm_cluster_test: $fail failed before the skip"; exit 1; }
  exit 0
}
shared="$work/shared"
mkdir -p "$shared"
cp "$VU_SOURCE_DIR/tests/data/airquality.csv" "$shared/air.csv"
cp "$VU_SOURCE_DIR/examples/cluster/study.vu" "$shared/study.vu"

"$VU" --user "$shared" -e 'proc vu data=air nimpute=2 seed=1 streams imputations=1-1 out=probe;
  var Ozone Solar_R Wind Temp; fcs reg(Ozone Solar_R); run;' >/dev/null 2>"$work/probe.log" ||
  skip "the procedure does not take STREAMS and IMPUTATIONS= ($(grep -m1 ERROR "$work/probe.log"))"
# The seed submit.sh chooses, with an sbatch that only answers: each a SEED= value (1 to
# 2147483646; half the words of /dev/urandom lie beyond it, which the shares would refuse), and a
# SEED given outside that range refused before anything is submitted.
stub="$work/stub"
mkdir -p "$stub" "$work/seeds"
printf '#!/usr/bin/env bash\necho 7\n' >"$stub/sbatch"
chmod +x "$stub/sbatch"
bad=0
for ((i = 0; i < 20; i++)); do
  PATH="$stub:$PATH" bash "$VU_SOURCE_DIR/examples/cluster/submit.sh" "$work/seeds" 2 >/dev/null
  read -r chosen <"$work/seeds/seed"
  [[ $chosen =~ ^[0-9]+$ ]] && ((chosen >= 1 && chosen <= 2147483646)) || bad=$((bad + 1))
done
if ((bad == 0)); then pass=$((pass + 1)); else
  fail=$((fail + 1)); echo "FAIL submit.sh chose $bad seeds outside 1 to 2147483646 of 20"; fi
SEED=0 PATH="$stub:$PATH" bash "$VU_SOURCE_DIR/examples/cluster/submit.sh" "$work/seeds" 2 \
  >/dev/null 2>"$work/seed.log"
if [[ $? == 64 ]] && grep -q "SEED=0 is not a whole number from 1 to 2147483646" "$work/seed.log"
then pass=$((pass + 1)); else
  fail=$((fail + 1)); echo "FAIL submit.sh took SEED=0"; fi

for daemon in munged slurmctld slurmd sbatch squeue; do
  command -v "$daemon" >/dev/null || PATH=$PATH:/usr/sbin command -v "$daemon" >/dev/null ||
    skip "$daemon is not installed (Debian's slurm-wlm and munge)"
done
PATH=$PATH:/usr/sbin

# The daemons, private to this run: a munge key and socket, ports from this process's id.
s="$work/slurm"
mkdir -p "$s/spool" "$s/state" "$s/munge"
chmod 700 "$s/munge"
dd if=/dev/urandom of="$s/munge/key" bs=1024 count=1 status=none
chmod 400 "$s/munge/key"
munged --force --key-file="$s/munge/key" --socket="$s/munge/socket" \
  --pid-file="$s/munge/pid" --log-file="$s/munge/log" --seed-file="$s/munge/seed" \
  >/dev/null 2>&1 || skip "munged cannot start: $(tail -n 1 "$s/munge/log" 2>/dev/null)"
host=$(hostname -s)
port=$((20000 + $$ % 20000))
cpus=$(nproc)
cat >"$s/slurm.conf" <<CONF
ClusterName=vutest
SlurmctldHost=$host
SlurmctldPort=$port
SlurmdPort=$((port + 1))
SlurmUser=$(id -un)
SlurmdUser=$(id -un)
AuthType=auth/munge
AuthInfo=socket=$s/munge/socket
CredType=cred/munge
StateSaveLocation=$s/state
SlurmdSpoolDir=$s/spool
SlurmctldPidFile=$s/slurmctld.pid
SlurmdPidFile=$s/slurmd.pid
SlurmctldLogFile=$s/slurmctld.log
SlurmdLogFile=$s/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
ReturnToService=2
SchedulerType=sched/builtin
JobCompType=jobcomp/none
AccountingStorageType=accounting_storage/none
NodeName=$host CPUs=$cpus State=UNKNOWN
PartitionName=test Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF="$s/slurm.conf"
stop() {
  for f in slurmd.pid slurmctld.pid munge/pid; do
    [[ -s $s/$f ]] && kill "$(cat "$s/$f")" 2>/dev/null
  done
  sleep 0.5
  rm -rf "$work"
}
trap stop EXIT
slurmctld -i >/dev/null 2>&1 || skip "slurmctld cannot start: $(tail -n 1 "$s/slurmctld.log")"
slurmd >/dev/null 2>&1 || skip "slurmd cannot start: $(tail -n 1 "$s/slurmd.log")"
for ((i = 0; i < 100; i++)); do
  sinfo -h -o %T 2>/dev/null | grep -qE '^(idle|mixed)' && break
  sleep 0.2
done
sinfo -h -o %T 2>/dev/null | grep -qE '^(idle|mixed)' || skip "the node did not come up: $(tail -n 1 "$s/slurmd.log")"

# The recipe: 8 imputations in 3 shares, then the pooling job.
seed=20261216
jobs=$(SEED=$seed NIMPUTE=8 VU="$VU" bash "$VU_SOURCE_DIR/examples/cluster/submit.sh" "$shared" 3)
pooling=$(tail -n 1 <<<"$jobs")
for ((i = 0; i < 250; i++)); do
  # Done, or the pooling job can never run (a share failed).
  [[ -z $(squeue -h 2>/dev/null) ]] && break
  squeue -h -j "$pooling" -o %r 2>/dev/null | grep -q DependencyNeverSatisfied && break
  sleep 0.2
done
state=$(scontrol show job "$pooling" 2>/dev/null | grep -o 'JobState=[A-Z]*')
if [[ $state == JobState=COMPLETED ]]; then pass=$((pass + 1)); else
  fail=$((fail + 1)); echo "FAIL pooling job: $state"; cat "$shared"/*.log 2>/dev/null; fi

# The one-process run of the same study.
"$VU" --user "$shared" --lib parts="$shared/parts" --set k=0 --set first=1 --set last=8 \
  --set nimpute=8 --set seed=$seed --json "$work/one.json" \
  -e "$(sed 's/ imputations=&first-&last//' "$shared/study.vu")" >"$work/one.lst" 2>/dev/null
for f in csv meta.json; do
  if cmp -s "$shared/parts/out_0.$f" "$shared/completed.$f"; then pass=$((pass + 1)); else
    fail=$((fail + 1)); echo "FAIL completed.$f differs from the one-process run's"; fi
done
if diff <(sed -n '/Variance Information/,$p' "$work/one.lst") "$shared/pooled.lst" >/dev/null; then
  pass=$((pass + 1))
else
  fail=$((fail + 1)); echo "FAIL pooled.lst: the tables differ from the one-process run's"
fi
finish "slurm_cluster_test"
