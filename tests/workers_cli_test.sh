#!/usr/bin/env bash
# End-to-end: under STREAMS the FCS and MONOTONE imputations of a BY group run on worker
# threads, and the run's outputs are the bytes of the one-thread run. Per case, run at THREADS=0
# (no worker) and at CPUCOUNT=1, 2, 8 and 64: OUT=, OUTITER=, the listing, the JSON document, the
# trace plots' graph files and the log (less the NOTE that says how many workers ran) are the
# same bytes, and the NOTE names the workers the run had: min(CPUCOUNT, the imputations; under
# MONOTONE those after the first, which fits the models on the driver, and under FCS with a REGPMM
# model of CLASS covariates, whose imputation 1 runs on the driver), none at THREADS=0 or
# CPUCOUNT=1 or where a group's models do not run on workers. The cases cover REG and REGPMM with
# and without CLASS covariates, LOGISTIC and DISCRIM (under MONOTONE too: binary, ordinal and
# generalized-logit LOGISTIC, DISCRIM with and without CLASS covariates), MONOTONE PROPENSITY
# (alone and beside REG and DISCRIM), BY groups, bounds and warn-once messages. A SORTSIZE that holds the records but not two workers' shares runs every
# imputation on the driver, with the same bytes. MCMC with
# CHAIN=MULTIPLE runs its chains on workers (OUTEST=, OUTITER=, plots, START=DIST with its
# Initial Parameter Estimates table per chain, OUTITER= LR rows the driver reads the records
# for, BY groups), not a single chain or a bootstrap start, nor where SORTSIZE leaves the sorted
# records in their file.
set -u
. "$(dirname "$0")/lib.sh"

d="$work/data"
mkdir -p "$d"
for f in airquality mnar nhanes2 monotone_class; do
  cp "$VU_SOURCE_DIR/tests/data/$f.csv" "$d/$f.csv"
done
# Collinear covariates: x3 = x1 + x2 where observed, three values of x3 missing and imputed from
# donors chosen by y alone, so that y's fit drops x3 in some imputations only (those whose donors'
# sums match): seed 1 first drops it in an imputation after the first, that is on a worker, and in
# a later one too, and the one-thread run warns once.
awk 'BEGIN { print "x1,x2,x3,y"
             for (i = 1; i <= 60; i++) {
               x1 = i % 3; x2 = (i * 7) % 4; x3 = x1 + x2; y = x1 + 0.5 * x2 + ((i * 37) % 11) / 10
               if (i == 5 || i == 17 || i == 33) x3 = ""
               if (i % 10 == 0) y = ""
               print x1 "," x2 "," x3 "," y } }' >"$d/collinear.csv"

expect() {  # outcome ("ok" or a reason), name
  if [[ $1 == ok ]]; then
    pass=$((pass + 1))
  else
    fail=$((fail + 1))
    echo "FAIL $2: $1"
  fi
}

# Runs the step "proc vu <head> streams; <body> run;" into folder $work/<tag> with vu options
# (its exit status $status, 0 when unset):
# the data sets written (o*), the listing, the JSON document, the graph files and the log, and
# the log without the workers' NOTE (log.same).
run_into() {  # tag, head, body, vu options...
  local tag=$1 head=$2 body=$3
  shift 3
  rm -rf "${d:?}"/o* "$work/$tag" "$work/graphs"
  mkdir -p "$work/$tag" "$work/graphs"
  # The graphs go to one folder whatever the run, whose name the JSON document and log give.
  check "$tag" "${status:-0}" "$VU" --user "$d" --listing "$work/$tag/listing" \
    --json "$work/$tag/json" --graphs "$work/graphs" --graph-format svg "$@" \
    -e "proc vu $head streams; $body run;"
  for f in "$d"/o*.csv; do [[ -e $f ]] && mv "$f" "$work/$tag/"; done
  mv "$work/graphs" "$work/$tag/graphs"
  cp "$work/log" "$work/$tag/log"
  grep -v -e "worker threads" -e "messages that follow are of the BY group" "$work/log" \
    >"$work/$tag/log.same"
}

# Whether two folders hold the same files with the same bytes.
same_files() {  # folder, folder
  local a=$1 b=$2 f
  for f in "$a"/* "$a"/graphs/*; do
    [[ -f $f && $(basename "$f") != log ]] || continue
    f=${f#"$a"/}
    if [[ ! -e $b/$f ]]; then echo "no $f in $(basename "$b")"; return; fi
    if ! cmp -s "$a/$f" "$b/$f"; then
      echo "$f differs between $(basename "$a") and $(basename "$b")"
      return
    fi
  done
  echo ok
}

# The workers the log says ran ("none" without the NOTE).
workers_of() {  # folder
  local n
  n=$(sed -n 's/.*ran on \([0-9]*\) worker threads.*/\1/p' "$1/log" | sort -u | tr '\n' ' ')
  echo "${n:-none}" | sed 's/ $//'
}

# Cases: name | head (data set, seed, NIMPUTE=, BY, OUT=) | statements | workers at CPUCOUNT=2,
# 8 and 64 ("none" where the group's models do not run on workers).
cases=(
  "regPmm|data=airquality seed=71 nimpute=6 out=o|var Ozone Solar_R Wind Temp; fcs nbiter=3 outiter=oi plots=trace(mean std) reg(Ozone / details) regpmm(Solar_R / k=3 details);|2 6 6"
  "bounds|data=airquality seed=72 nimpute=4 out=o round=1 minimum=0|var Ozone Solar_R Wind Temp; fcs nbiter=2 reg(Ozone Solar_R);|2 4 4"
  "collinear|data=collinear seed=1 nimpute=6 out=o|var x1 x2 x3 y; fcs nbiter=2 reg(y) regpmm(x3 = y / k=5);|2 6 6"
  "byGroups|data=mnar seed=74 nimpute=5 out=o|by s; var x1 x2 y z; fcs nbiter=2 outiter=oi reg(y z / details);|2 5 5"
  "classCov|data=mnar seed=81 nimpute=6 out=o|class k; var x1 x2 k y z; fcs nbiter=3 outiter=oi plots=trace(mean std) reg(y / details) reg(z = x1 k y / details);|2 6 6"
  "classByGroups|data=mnar seed=82 nimpute=5 out=o|by s; class k; var x1 k x2 y z; fcs nbiter=2 outiter=oi reg(y z / details);|2 5 5"
  "classPmm|data=mnar seed=83 nimpute=4 out=o|class k; var x1 x2 k y z; fcs nbiter=2 reg(y) regpmm(z / k=3);|2 3 3"
  "classPmmBy|data=mnar seed=88 nimpute=5 out=o|by s; class k; var x1 k x2 y z; fcs nbiter=2 outiter=oi plots=trace(mean) regpmm(y z / k=3 details);|2 4 4"
  "discrim|data=mnar seed=75 nimpute=4 out=o|class g; var x1 x2 g y; fcs nbiter=2 outiter=oi reg(y) discrim(g / details);|2 4 4"
  "logistic|data=mnar seed=86 nimpute=6 out=o|class k g; var x1 k x2 g y; fcs nbiter=3 outiter=oi plots=trace(mean) reg(y / details) logistic(g / details);|2 6 6"
  "logisticNoFit|data=nhanes2 seed=73 nimpute=5 out=o|class age hyp; var age bmi hyp chl; fcs reg(bmi chl) logistic(hyp);|2 5 5"
  "logisticBy|data=mnar seed=87 nimpute=5 out=o|by s; class g; var x1 x2 g y z; fcs nbiter=2 reg(y z) logistic(g = x1 y);|2 5 5"
  "monoRegPmm|data=mnar seed=77 nimpute=6 out=o|var x1 x2 y z; monotone reg(y / details) regpmm(z / k=3 details);|2 5 5"
  "monoBounds|data=mnar seed=78 nimpute=5 out=o round=0.1 minimum=. . -2 -2|var x1 x2 y z; monotone reg(y z);|2 4 4"
  "monoByGroups|data=mnar seed=79 nimpute=4 out=o|by s; var x1 x2 y z; monotone regpmm(y z / details);|2 3 3"
  "monoClassCov|data=mnar seed=84 nimpute=6 out=o|class k; var x1 x2 k y z; monotone reg(y / details) regpmm(z / k=3 details);|2 5 5"
  "monoClassBy|data=mnar seed=85 nimpute=4 out=o|by s; class k; var x1 k x2 y z; monotone reg(y z / details);|2 3 3"
  "monoClass|data=mnar seed=80 nimpute=4 out=o|class g; var x1 x2 g y z; monotone discrim(g) reg(y z);|2 3 3"
  "monoLogistic|data=monotone_class seed=80 nimpute=6 out=o|class b o g; var x b o g y; monotone logistic(b / details) logistic(o / details) logistic(g / link=glogit details) reg(y / details);|2 5 5"
  "monoDiscrim|data=monotone_class seed=81 nimpute=6 out=o|class b o g; var x b o g y; monotone discrim(b o g / details) regpmm(y / k=3);|2 5 5"
  "monoDiscrimClass|data=monotone_class seed=82 nimpute=6 out=o|class b o g; var x b o g y; monotone discrim(b = x / details) logistic(o = x b / details) discrim(g = x o / classeffects=include details) reg(y = x b o g / details);|2 5 5"
  "monoLogisticBy|data=monotone_class seed=83 nimpute=5 out=o|by s; class b o g; var x b o g y; monotone logistic(b o) logistic(g = x b o / link=glogit) regpmm(y = x b o g);|2 4 4"
  "monoPropensity|data=monotone_class seed=86 nimpute=6 out=o|var x y; monotone propensity(y / ngroups=3 details);|2 5 5"
  "monoPropensityMixed|data=mnar seed=87 nimpute=6 out=o|class g; var x1 x2 g y z; monotone discrim(g) reg(y / details) propensity(z / ngroups=3 details);|2 5 5"
  "monoPropensityBy|data=monotone_class seed=88 nimpute=5 out=o|by s; class o; var x o y; monotone logistic(o) propensity(y / ngroups=2);|2 4 4"
  "mcmcMultiple|data=airquality seed=91 nimpute=5 out=o|var Ozone Solar_R Wind Temp; mcmc chain=multiple nbiter=30 outest=oe outiter(mean std cov wlf)=oi plots=(trace(mean cov) acf(mean wlf)) displayinit wlf;|2 5 5"
  "mcmcStartDist|data=airquality seed=92 nimpute=6 out=o round=1 minimum=0|var Ozone Solar_R Wind Temp; mcmc chain=multiple nbiter=10 initial=em(maxiter=50) start=dist displayinit outest=oe outiter=oi timeplot(mean) acfplot(mean);|2 6 6"
  "mcmcByGroups|data=mnar seed=93 nimpute=4 out=o|by s; var x1 x2 y z; mcmc chain=multiple nbiter=15 outest=oe outiter=oi plots=trace(mean);|2 4 4"
  "mcmcLr|data=airquality seed=97 nimpute=5 out=o|var Ozone Solar_R Wind Temp; mcmc chain=multiple nbiter=20 prior=ridge=0.5 outest=oe outiter(mean lr lr_post)=oi;|2 5 5"
  "mcmcSingle|data=airquality seed=94 nimpute=4 out=o|var Ozone Solar_R Wind Temp; mcmc nbiter=10 niter=5 outest=oe outiter=oi;|none none none"
  "mcmcBootstrap|data=airquality seed=95 nimpute=4 out=o|var Ozone Solar_R Wind Temp; mcmc chain=multiple nbiter=10 initial=em(bootstrap) outest=oe;|none none none"
)

for c in "${cases[@]}"; do
  IFS='|' read -r name head body want <<<"$c"
  read -r -a aWant <<<"$want"
  run_into "${name}_none" "$head" "$body" --option THREADS=0
  got=$(workers_of "$work/${name}_none")
  expect "$([[ $got == none ]] && echo ok || echo "workers $got at THREADS=0")" \
    "$name THREADS=0"
  i=0
  for n in 1 2 8 64; do
    run_into "${name}_$n" "$head" "$body" --option CPUCOUNT=$n
    expect "$(same_files "$work/${name}_none" "$work/${name}_$n")" "$name CPUCOUNT=$n"
    want=none
    if [[ $n != 1 ]]; then want=${aWant[$i]}; i=$((i + 1)); fi
    got=$(workers_of "$work/${name}_$n")
    expect "$([[ $got == "$want" ]] && echo ok || echo "workers $got, expected $want")" \
      "$name workers at CPUCOUNT=$n"
  done
done

# The collinear design column: one WARNING in the log, as in the one-thread run.
n=$(grep -c "Collinear design columns" "$work/collinear_8/log")
expect "$([[ $n == 1 ]] && echo ok || echo "$n warnings")" "collinear warned once"

# The logistic fit of hyp does not converge in several imputations, on workers too: one
# WARNING in the log, as in the one-thread run.
n=$(grep -c "did not converge" "$work/logisticNoFit_8/log")
expect "$([[ $n == 1 ]] && echo ok || echo "$n warnings")" "no fit warned once"

# A group abandoned on a worker (too few observations for y's fit in the filled-in pass of every
# imputation): the one-thread run's log and listing, exit status 1.
printf 'a,b,y\n1,2,3\n2,1,4\n3,5,\n4,4,\n5,3,\n6,6,\n' >"$d/few.csv"
for opt in THREADS=0 CPUCOUNT=8; do
  status=1 run_into "few_$opt" "data=few seed=3 nimpute=4 out=o" "var a b y; fcs reg(y);" \
    --option $opt
done
expect "$(same_files "$work/few_THREADS=0" "$work/few_CPUCOUNT=8")" "abandoned on workers"
got=$(workers_of "$work/few_CPUCOUNT=8")
expect "$([[ $got == 4 ]] && echo ok || echo "workers $got, expected 4")" "abandoned workers"

# The budget is the run's: each worker's share (its hold and its models' reservations, about
# 2.3M here with the donor searches of REGPMM) comes from SORTSIZE. At 2M the records are held
# (the bytes of the default SORTSIZE) but no two shares fit, so every imputation runs on the
# driver; at 6M two workers run, not the eight CPUCOUNT=8 allows.
body="var Ozone Solar_R Wind Temp; fcs nbiter=3 outiter=oi reg(Ozone / details) regpmm(Solar_R);"
run_into budget_none "data=airquality seed=76 nimpute=8 out=o" "$body" --option THREADS=0
for c in "2M none" "6M 2"; do
  read -r size want <<<"$c"
  run_into "budget_${size}_none" "data=airquality seed=76 nimpute=8 out=o" "$body" \
    --option THREADS=0 --option SORTSIZE=$size
  run_into "budget_$size" "data=airquality seed=76 nimpute=8 out=o" "$body" \
    --option CPUCOUNT=8 --option SORTSIZE=$size
  expect "$(same_files "$work/budget_none" "$work/budget_${size}_none")" "held at SORTSIZE=$size"
  expect "$(same_files "$work/budget_none" "$work/budget_$size")" "SORTSIZE=$size"
  got=$(workers_of "$work/budget_$size")
  expect "$([[ $got == "$want" ]] && echo ok || echo "workers $got, expected $want")" \
    "workers at SORTSIZE=$size"
done

# The same for MONOTONE LOGISTIC and DISCRIM models, whose share (the held records and the
# reservations of imputation 1, about 93K here) the budget funds twice at 384K, not at 64K,
# where the records are still held.
body="class b o g; var x b o g y; monotone logistic(b o) discrim(g) reg(y);"
run_into monoBudget_none "data=monotone_class seed=84 nimpute=6 out=o" "$body" --option THREADS=0
for c in "64K none" "384K 2"; do
  read -r size want <<<"$c"
  run_into "monoBudget_$size" "data=monotone_class seed=84 nimpute=6 out=o" "$body" \
    --option CPUCOUNT=8 --option SORTSIZE=$size
  expect "$(same_files "$work/monoBudget_none" "$work/monoBudget_$size")" \
    "MONOTONE CLASS models at SORTSIZE=$size"
  got=$(workers_of "$work/monoBudget_$size")
  expect "$([[ $got == "$want" ]] && echo ok || echo "workers $got, expected $want")" \
    "MONOTONE CLASS workers at SORTSIZE=$size"
done

# MCMC chains on workers read the group's records where VUPSORT holds them in memory: at
# SORTSIZE=64K the member is in its file, and the chains run one after another, same bytes.
body="var Ozone Solar_R Wind Temp; mcmc chain=multiple nbiter=10 outest=oe outiter=oi;"
run_into chains_none "data=airquality seed=96 nimpute=4 out=o" "$body" --option THREADS=0
for c in "64K none" "256K 4"; do
  read -r size want <<<"$c"
  run_into "chains_$size" "data=airquality seed=96 nimpute=4 out=o" "$body" \
    --option CPUCOUNT=8 --option SORTSIZE=$size
  expect "$(same_files "$work/chains_none" "$work/chains_$size")" "chains at SORTSIZE=$size"
  got=$(workers_of "$work/chains_$size")
  expect "$([[ $got == "$want" ]] && echo ok || echo "workers $got, expected $want")" \
    "chain workers at SORTSIZE=$size"
done

finish "workers end-to-end"
