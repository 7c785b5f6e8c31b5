#!/usr/bin/env bash
# End-to-end: under STREAMS the FCS and MONOTONE imputations of a BY group run on worker
# threads, and the run's outputs are the bytes of the one-thread run. Per case, run at THREADS=0
# (no worker) and at CPUCOUNT=1, 2, 8 and 64: OUT=, OUTITER=, the listing, the JSON document, the
# trace plots' graph files and the log (less the NOTE that says how many workers ran) are the
# same bytes, and the NOTE names the workers the run had: min(CPUCOUNT, the imputations; under
# MONOTONE those after the first, which fits the models on the driver, and under FCS with a REGPMM
# model of CLASS covariates, whose imputation 1 runs on the driver), none at THREADS=0 or
# CPUCOUNT=1 or where a group's models do not run on workers. The cases cover REG and REGPMM with
# and without CLASS covariates, LOGISTIC and DISCRIM, BY groups, bounds and warn-once messages. A SORTSIZE that holds the records
# but not two workers' shares runs every imputation on the driver, with the same bytes. MCMC with
# CHAIN=MULTIPLE runs its chains on workers (OUTEST=, OUTITER=, plots, START=DIST with its
# Initial Parameter Estimates table per chain, OUTITER= LR rows the driver reads the records
# for, BY groups), not a single chain or a bootstrap start, nor where SORTSIZE leaves the sorted
# records in their file. The cases' data sets are far too small for workers to repay their
# set-up, so VU_WORKERS_ANY_SIZE=1 asks for them whatever the size; at the end, without it, the
# rule that sizes the workers gives a small run none and a larger one fewer than CPUCOUNT allows,
# with the same bytes.
set -u
. "$(dirname "$0")/lib.sh"
export VU_WORKERS_ANY_SIZE=1

d="$work/data"
mkdir -p "$d"
for f in airquality mnar nhanes2; do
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
  "monoClass|data=mnar seed=80 nimpute=4 out=o|class g; var x1 x2 g y z; monotone discrim(g) reg(y z);|none none none"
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

# Without VU_WORKERS_ANY_SIZE the workers are sized by what an imputation costs against what a
# worker's set-up costs (both estimated from the data's size and models). The regPmm case above (an
# imputation about 0.08 ms, a worker 2.6 ms) runs on the driver at CPUCOUNT=8. FCS REG on 2,000 x 4
# with 30 cycles (an imputation about 1.13 ms, a worker 1.55 ms) gets the most workers whose
# set-ups the wall time they save repays: 4 at CPUCOUNT=8 and 64 (five would save 6 imputations'
# time, 6.8 ms, below their five set-ups, 7.7 ms), and 2 at CPUCOUNT=2; the same bytes throughout.
unset VU_WORKERS_ANY_SIZE
IFS='|' read -r name head body _ <<<"${cases[0]}"
run_into "${name}_ruled" "$head" "$body" --option CPUCOUNT=8
expect "$(same_files "$work/${name}_none" "$work/${name}_ruled")" "$name sized by the rule"
got=$(workers_of "$work/${name}_ruled")
expect "$([[ $got == none ]] && echo ok || echo "workers $got, expected none")" \
  "$name workers sized by the rule"
awk 'BEGIN { print "a,b,c,y"
             for (i = 1; i <= 2000; i++) {
               a = (i * 37) % 101 / 10; b = (i * 53) % 89 / 10; c = a - b + (i * 17) % 13 / 10
               y = a + 0.5 * b + (i * 29) % 11 / 10
               if (i % 7 == 0) c = ""
               if (i % 5 == 0) y = ""
               if (i % 11 == 0) b = ""
               print a "," b "," c "," y } }' >"$d/mid.csv"
head="data=mid seed=5 nimpute=8 out=o"
body="var a b c y; fcs nbiter=30 reg;"
run_into mid_none "$head" "$body" --option THREADS=0
for c in "2 2" "8 4" "64 4"; do
  read -r n want <<<"$c"
  run_into "mid_$n" "$head" "$body" --option CPUCOUNT=$n
  expect "$(same_files "$work/mid_none" "$work/mid_$n")" "sized by the rule at CPUCOUNT=$n"
  got=$(workers_of "$work/mid_$n")
  expect "$([[ $got == "$want" ]] && echo ok || echo "workers $got, expected $want")" \
    "workers sized by the rule at CPUCOUNT=$n"
done

finish "workers end-to-end"
