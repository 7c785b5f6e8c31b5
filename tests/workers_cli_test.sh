#!/usr/bin/env bash
# End-to-end: under STREAMS the FCS and MONOTONE imputations of a BY group run on worker
# threads, and the run's outputs are the bytes of the one-thread run. Per case, run at THREADS=0
# (no worker) and at CPUCOUNT=1, 2, 8 and 64: OUT=, OUTITER=, the listing, the JSON document, the
# trace plots' graph files and the log (less the NOTE that says how many workers ran) are the
# same bytes, and the NOTE names the workers the run had: min(CPUCOUNT, the imputations; under
# MONOTONE those after the first, which fits the models on the driver), none at THREADS=0 or
# CPUCOUNT=1 or where a group's models do not run on workers. The cases cover REG and REGPMM with
# and without CLASS covariates, LOGISTIC and DISCRIM (under MONOTONE too: binary, ordinal and
# generalized-logit LOGISTIC, DISCRIM with and without CLASS covariates), MONOTONE PROPENSITY
# (alone and beside REG and DISCRIM), BY groups, bounds and warn-once messages (the adjusted
# ordinal level's warning under MONOTONE too),
# and MNAR: ADJUST (SHIFT=, DELTA=, SCALE=, SIGMA=, ADJUSTOBS=, PARMS=, EVENT= levels of
# LOGISTIC) and MODELOBS= selections under FCS and MONOTONE (REGPMM's too, with CLASS covariates,
# a BY group and K= values, its selected donors in memory where the records are held and in their
# file where they are not); on workers the adjusted values are those a closed form gives, and an
# imputation that ends the run ends it as on one thread. A SORTSIZE that holds the records but not two workers' shares runs
# every imputation on the driver, with the same bytes. MCMC with CHAIN=MULTIPLE runs its chains on
# workers (OUTEST=, OUTITER=, plots, START=DIST with its Initial Parameter Estimates table per
# chain, OUTITER= LR rows the driver reads the records for, BY groups; chains from EM's posterior
# mode, a bootstrap start or INITIAL=INPUT=, under IMPUTE=FULL or MONOTONE; a posterior draw nearly
# singular on a worker; more chains than workers; each chain's imputation on its worker, with
# bounds, and one that fails there; bootstrap chains that run while the group's EM runs), not a single chain, nor where SORTSIZE leaves the sorted
# records in their file or cannot grant two workers what a chain holds (its burn-in parameters
# until written, its monotone completed records; where it cannot grant the imputations' completed
# records the driver makes the imputations). The cases' data sets are far too small for workers to
# repay their set-up, so VU_WORKERS_ANY_SIZE=1 asks for them whatever the size; at the end, without
# it, the rule that sizes the workers gives a small run none and a larger one fewer than CPUCOUNT
# allows, with the same bytes.
set -u
. "$(dirname "$0")/lib.sh"
export VU_WORKERS_ANY_SIZE=1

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
# Nearly collinear: x3 = x1 + x2 but in record 7, so that the EM estimate of the data is sound
# while some bootstrap resamples (half the records) leave record 7 out: seed 1's chain 2 gives the
# note of a nearly singular estimate, and later chains would give it again but for the note's
# once per group.
awk 'BEGIN { print "x1,x2,x3,y"
             for (i = 1; i <= 40; i++) {
               x1 = i % 3; x2 = (i * 7) % 5; x3 = x1 + x2; y = x1 + 0.5 * x2 + ((i * 37) % 11) / 10
               if (i == 7) x3 = x3 + 0.5
               if (i == 5 || i == 17 || i == 33) x3 = ""
               if (i % 10 == 0) y = ""
               print x1 "," x2 "," x3 "," y } }' >"$d/nearly.csv"
# lateTexts: c is missing in the first record, whose filled-in level then comes first among the
# records' texts of c. Each imputation's hold numbers the texts of c as the records were read, as
# the first imputation's does, so the kept crossproducts of the REG models (c an effect) add the
# moves of c's drawn levels text by text in one order on every thread (the later imputations of
# one thread once numbered them after the filled-in pass, with other last digits in OUT=).
printf '%s\n' x1,x2,x3,c ,14.995,13.704, 8.852,10.781,15.622,3 9.652,,14.322,1 8.684,11.318,,2 \
  13.544,,11.542,2 10.75,10.69,,3 5.73,,11.864, 11.336,12.767,14.758, 11.761,,,3 10.73,11.492,13.762,3 \
  8.801,,, ,11.155,13.881,1 >"$d/lateTexts.csv"
# The collinear records in two BY groups, g = 0 and 1.
awk -F, 'NR == 1 { print "g," $0; next } { print (NR > 31) "," $0 }' "$d/collinear.csv" \
  >"$d/collinearBy.csv"
awk -F, 'NR == 1 || $1 == 0' "$d/collinearBy.csv" >"$d/collinearFirst.csv"
# The start values of INITIAL=INPUT=: the EM estimates of the data, per BY group and whole, and
# of the first collinear group alone (the second's chains warn that it has none, each between
# the warnings of the chain before and its own).
check "INITIAL=INPUT= data sets" 0 "$VU" --user "$d" --listing /dev/null \
  -e "proc vu data=mnar nimpute=0; by s; em outem=inigroups; var x1 x2 y z; run;
      proc vu data=airquality nimpute=0; em outem=iniair; var Ozone Solar_R Wind Temp; run;
      proc vu data=collinearFirst nimpute=0; by g; em outem=inifirst; var x1 x2 x3 y; run;"

# Two BY groups of 12,000 records of 12 variables and a constant c, which is left out of the
# analysis: the reading pass takes each group's pairwise sums in batches on the step's team and
# its second pass in blocks of 4,096 records there; x1 is missing in each group's first and last
# record, and the records with every x missing (c alone observed) are left out in the second
# pass. (The reading pass is the same for every method; MCMC's chains are the quicker here.)
awk 'BEGIN { printf "g"; for (k = 1; k <= 12; k++) printf ",x%d", k; print ",c"
             for (g = 1; g <= 2; g++) for (i = 1; i <= 12000; i++) {
               printf "%d", g; s = (i * 7919) % 1000 / 100
               for (k = 1; k <= 12; k++) {
                 u = (i * (k + 11) * 104729 + g * 7 + k * 13) % 100003
                 miss = u % 17 == 0 || ((i == 1 || i == 12000) && k == 1) || i % 2500 == 7
                 printf ",%s", miss ? "" : (k % 2 ? s : 0) + u % 1000 / 100 }
               print ",5" } }' >"$d/wideBy.csv"

# Per BY group and imputation, the shifts and scales of an MNAR adjustment (PARMS=).
printf 's,_Imputation_,dv,sv\n1,1,1,1.1\n1,2,2,1.2\n1,3,3,1.3\n2,1,-1,0.9\n2,2,-2,0.8\n2,3,-3,0.7\n' \
  >"$d/pa.csv"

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
# the log without the workers' NOTE (log.same). The graph files named in $blocked (when set) are
# folders before the run, so that those graphs cannot be written.
run_into() {  # tag, head, body, vu options...
  local tag=$1 head=$2 body=$3 f
  shift 3
  rm -rf "${d:?}"/o* "$work/$tag" "$work/graphs"
  mkdir -p "$work/$tag" "$work/graphs"
  for f in ${blocked:-}; do mkdir -p "$work/graphs/$f"; done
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

# Whether two folders hold the same files with the same bytes (the graph files, and the entries of
# a device-graphics catalog in a folder of its own among them).
same_files() {  # folder, folder
  local a=$1 b=$2 f
  for f in "$a"/* "$a"/graphs/* "$a"/graphs/*/*; do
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
  "classPmm|data=mnar seed=83 nimpute=4 out=o|class k; var x1 x2 k y z; fcs nbiter=2 reg(y) regpmm(z / k=3);|2 4 4"
  "classPmmPlots|data=mnar seed=89 nimpute=6 out=o|class k; var x1 x2 k y z; fcs nbiter=3 outiter=oi plots=trace(mean std) reg(y / details) regpmm(z = x1 k y / k=3 details);|2 6 6"
  "classPmmBy|data=mnar seed=88 nimpute=5 out=o|by s; class k; var x1 k x2 y z; fcs nbiter=2 outiter=oi plots=trace(mean) regpmm(y z / k=3 details);|2 5 5"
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
  "monoLogisticAdjust|data=monotone_class seed=130 nimpute=6 out=o|class b o g; var x b o g y; monotone logistic(b o / details) logistic(g / link=glogit) reg(y); mnar adjust(b(event='s') / shift=1 sigma=0.3) adjust(o(event='2') / shift=-0.5) adjust(y / shift=1);|2 5 5"
  "monoClassObs|data=monotone_class seed=131 nimpute=6 out=o|class b o g; var x b o g y; monotone discrim(b) logistic(o) discrim(g / details) reg(y); mnar model(o / modelobs=ncmv) model(g / modelobs=ccmv);|2 5 5"
  "monoOrdinalWarn|data=monotone_class seed=133 nimpute=6 out=o|class b o g; var x b o g y; monotone logistic(b) logistic(o) logistic(g) reg(y); mnar adjust(o(event='2') / shift=-8);|2 5 5"
  "monoPropensityBy|data=monotone_class seed=88 nimpute=5 out=o|by s; class o; var x o y; monotone logistic(o) propensity(y / ngroups=2);|2 4 4"
  "mnarShift|data=mnar seed=101 nimpute=5 out=o|class k; var k x1 x2 y z; fcs nbiter=2 outiter=oi plots=trace(mean) reg(y z / details); mnar adjust(y / shift=1.5 scale=1.2) adjust(z / delta=-1 adjustobs=(k='u'));|2 5 5"
  "mnarSigmaPmm|data=mnar seed=102 nimpute=6 out=o|class k; var k x1 x2 y z; fcs nbiter=2 reg(y) regpmm(z / k=3); mnar adjust(y / shift=1 sigma=0.5) adjust(z / scale=1.3 shift=0.5);|2 6 6"
  "mnarLogistic|data=mnar seed=103 nimpute=5 out=o|class k g; var x1 k x2 g y; fcs nbiter=2 reg(y) logistic(g / details); mnar adjust(g(event='b') / shift=1.2 sigma=0.3);|2 5 5"
  "mnarLateTexts|data=lateTexts seed=5 nimpute=4 out=o|class c; var x1 x2 x3 c; fcs nbiter=2 reg(x1 x2 x3) logistic(c); mnar adjust(c(event='2') / shift=0.5);|2 4 4"
  "mnarOrdinalWarn|data=mnar seed=5 nimpute=6 out=o|class k g; var k x1 x2 g y; fcs nbiter=2 reg(y) logistic(g); mnar adjust(g(event='b') / shift=-8);|2 6 6"
  "mnarGlogit|data=mnar seed=112 nimpute=5 out=o|class k g; var k x1 x2 g y; fcs nbiter=2 reg(y) logistic(g / link=glogit); mnar adjust(g(event='c') / shift=1) adjust(g(event='a') / shift=-1 adjustobs=(k='u'));|2 5 5"
  "mnarModelObs|data=mnar seed=104 nimpute=5 out=o|class k; var k x1 x2 y z; fcs nbiter=2 reg(y = x1 x2 z / details) reg(z = x1 x2 y); mnar model(y / modelobs=(k='u')) adjust(z / shift=1 adjustobs=(k='v'));|2 5 5"
  "mnarLogisticObs|data=mnar seed=107 nimpute=5 out=o|class k g; var k x1 x2 g y; fcs nbiter=2 reg(y = x1 x2 g) logistic(g = x1 x2 y / details); mnar model(g / modelobs=(k='u'));|2 5 5"
  "mnarDiscrimObs|data=mnar seed=108 nimpute=5 out=o|class k g; var k x1 x2 g y; fcs nbiter=2 reg(y = x1 x2 g) discrim(g = x1 x2 y); mnar model(g / modelobs=(k='v'));|2 5 5"
  "mnarBy|data=mnar seed=106 nimpute=5 out=o|by s; class k; var k x1 x2 y z; fcs nbiter=2 outiter=oi reg(y z / details); mnar adjust(y / shift=1 sigma=0.5 adjustobs=(k='u')) adjust(z / scale=1.1);|2 5 5"
  "mnarParms|data=mnar seed=116 nimpute=3 out=o|by s; var x1 x2 y z; fcs nbiter=2 reg(y z); mnar adjust(y / parms(shift=dv scale=sv)=pa);|2 3 3"
  "mnarPmmObs|data=mnar seed=110 nimpute=5 out=o|class k; var k x1 x2 y z; fcs nbiter=2 reg(y) regpmm(z = x1 x2 y); mnar model(z / modelobs=(k='u'));|2 5 5"
  "mnarPmmObsBy|data=mnar seed=111 nimpute=5 out=o|by s; class k; var k x1 x2 y z; fcs nbiter=2 outiter=oi reg(y) regpmm(z = x1 x2 y / k=2 details); mnar model(z / modelobs=(k='v'));|2 5 5"
  "mnarPmmObsClass|data=mnar seed=112 nimpute=5 out=o|class k g; var k x1 x2 y z; fcs nbiter=2 reg(y) regpmm(z = x1 k y / k=4); mnar model(z / modelobs=(g='b'));|2 5 5"
  "mnarMono|data=mnar seed=105 nimpute=5 out=o|var x1 x2 y z; monotone reg(y z / details); mnar adjust(y / shift=2 scale=0.8) adjust(z / delta=-1 sigma=0.4);|2 4 4"
  "mnarMonoBy|data=mnar seed=114 nimpute=5 out=o|by s; var x1 x2 y z; monotone reg(y) regpmm(z / k=3); mnar adjust(y / shift=1 sigma=0.2) adjust(z / shift=-0.5 scale=1.2);|2 4 4"
  "mnarMonoObs|data=mnar seed=123 nimpute=5 out=o|by s; class k; var k x1 x2 y z; monotone reg(y = x1 x2) reg(z / details); mnar model(y / modelobs=(k='v')) adjust(z / shift=1 adjustobs=(k='u'));|2 4 4"
  "mnarMonoOutside|data=mnar seed=122 nimpute=5 out=o|class k; var x1 x2 y z; monotone reg(y z / details); mnar model(y / modelobs=(k='v'));|2 4 4"
  "mnarMonoPmmObs|data=mnar seed=124 nimpute=5 out=o|class k; var x1 x2 y z; monotone reg(y) regpmm(z / k=3); mnar model(z / modelobs=(k='v'));|2 4 4"
  "mnarMonoPmmObsBy|data=mnar seed=125 nimpute=5 out=o|by s; class k; var k x1 x2 y z; monotone reg(y) regpmm(z = x1 k y / k=2 details); mnar model(z / modelobs=ccmv);|2 4 4"
  "mnarMonoPmmCcmv|data=mnar seed=126 nimpute=6 out=o|var x1 x2 y z; monotone regpmm(y / k=4) regpmm(z / k=7 details); mnar model(y / modelobs=ncmv) model(z / modelobs=ccmv);|2 5 5"
  "mnarMonoCcmv|data=mnar seed=109 nimpute=5 out=o|var x1 x2 y z; monotone reg(y z); mnar model(z / modelobs=ccmv) adjust(y / shift=1);|2 4 4"
  "readingBlocksMcmc|data=wideBy seed=10 nimpute=2 out=o|by g; var x1-x12 c; mcmc chain=multiple nbiter=2;|2 2 2"
  "mcmcMultiple|data=airquality seed=91 nimpute=5 out=o|var Ozone Solar_R Wind Temp; mcmc chain=multiple nbiter=30 outest=oe outiter(mean std cov wlf)=oi plots=(trace(mean cov) acf(mean wlf)) displayinit wlf;|2 5 5"
  "mcmcStartDist|data=airquality seed=92 nimpute=6 out=o round=1 minimum=0|var Ozone Solar_R Wind Temp; mcmc chain=multiple nbiter=10 initial=em(maxiter=50) start=dist displayinit outest=oe outiter=oi timeplot(mean) acfplot(mean);|2 6 6"
  "mcmcByGroups|data=mnar seed=93 nimpute=4 out=o|by s; var x1 x2 y z; mcmc chain=multiple nbiter=15 outest=oe outiter=oi plots=trace(mean);|2 4 4"
  "mcmcLr|data=airquality seed=97 nimpute=5 out=o|var Ozone Solar_R Wind Temp; mcmc chain=multiple nbiter=20 prior=ridge=0.5 outest=oe outiter(mean lr lr_post)=oi;|2 5 5"
  "mcmcSingle|data=airquality seed=94 nimpute=4 out=o|var Ozone Solar_R Wind Temp; mcmc nbiter=10 niter=5 outest=oe outiter=oi;|none none none"
  "mcmcBootstrap|data=airquality seed=95 nimpute=4 out=o|var Ozone Solar_R Wind Temp; mcmc chain=multiple nbiter=10 initial=em(bootstrap) displayinit outest=oe outiter(mean wlf)=oi plots=trace(mean wlf);|2 4 4"
  "mcmcBootstrapBy|data=mnar seed=102 nimpute=5 out=o|by s; var x1 x2 y z; mcmc chain=multiple nbiter=8 initial=em(bootstrap=0.8 maxiter=30) outest=oe outiter(mean cov wlf)=oi acfplot(mean wlf);|2 5 5"
  "mcmcInitInput|data=mnar seed=98 nimpute=5 out=o|by s; var x1 x2 y z; mcmc chain=multiple nbiter=10 initial=input=inigroups displayinit outest=oe outiter(mean wlf)=oi plots=trace(mean);|2 5 5"
  "mcmcInitInputDist|data=airquality seed=99 nimpute=4 out=o|var Ozone Solar_R Wind Temp; mcmc chain=multiple nbiter=10 initial=input=iniair start=dist displayinit outest=oe outiter=oi acfplot(mean);|2 4 4"
  "mcmcInitInputNoGroup|data=collinearBy seed=7 nimpute=3 out=o|by g; var x1 x2 x3 y; mcmc chain=multiple nbiter=5 initial=input=inifirst outest=oe;|2 3 3"
  "mcmcMonotone|data=airquality seed=100 nimpute=5 out=o|var Ozone Solar_R Wind Temp; mcmc chain=multiple impute=monotone nbiter=12 displayinit outest=oe outiter(mean std wlf)=oi plots=(trace(mean) acf(mean));|2 5 5"
  "mcmcMonotoneBy|data=mnar seed=101 nimpute=4 out=o|by s; var x1 x2 y z; mcmc chain=multiple impute=monotone nbiter=8 initial=em(bootstrap) outest=oe outiter=oi timeplot(mean);|2 4 4"
  "mcmcBootstrapNearly|data=nearly seed=1 nimpute=6 out=o|var x1 x2 x3 y; mcmc chain=multiple nbiter=3 initial=em(bootstrap=0.5);|2 6 6"
  "mcmcSingular|data=collinear seed=5 nimpute=4 out=o|var x1 x2 x3 y; mcmc chain=multiple nbiter=5 outest=oe;|2 4 4"
  "mcmcBootstrapEarly|data=mnar seed=143 nimpute=6|by s; var x1 x2 y z; mcmc chain=multiple nbiter=5 initial=em(bootstrap=0.8) outest=oe wlf;|2 6 6"
  "mcmcManyChains|data=airquality seed=141 nimpute=12 out=o round=1 minimum=0|var Ozone Solar_R Wind Temp; mcmc chain=multiple nbiter=10 outest=oe;|2 8 12"
  "mcmcManyChainsIter|data=mnar seed=142 nimpute=12 out=o|by s; var x1 x2 y z; mcmc chain=multiple nbiter=10 initial=em(bootstrap) outiter(mean wlf)=oi plots=trace(mean);|2 8 12"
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

# A bootstrap start's nearly singular EM estimate: one NOTE, as in the one-thread run; a
# posterior draw nearly singular on a worker: the WARNING at the group's end.
n=$(grep -c "estimated covariance matrix is nearly singular" "$work/mcmcBootstrapNearly_8/log")
expect "$([[ $n == 1 ]] && echo ok || echo "$n notes")" "nearly singular noted once"
n=$(grep -c "posterior covariance draw was nearly singular" "$work/mcmcSingular_8/log")
expect "$([[ $n == 1 ]] && echo ok || echo "$n warnings")" "singular draw warned"
# INITIAL=INPUT= without the second group: its three chains warn, on the driver before the
# workers run, each warning in its chain's place in the log.
n=$(grep -c "no BY group matching" "$work/mcmcInitInputNoGroup_8/log")
expect "$([[ $n == 3 ]] && echo ok || echo "$n warnings")" "INITIAL=INPUT= group missing"

# The logistic fit of hyp does not converge in several imputations, on workers too: one
# WARNING in the log, as in the one-thread run.
n=$(grep -c "did not converge" "$work/logisticNoFit_8/log")
expect "$([[ $n == 1 ]] && echo ok || echo "$n warnings")" "no fit warned once"

# The adjusted level's probability is not positive in several imputations, on workers too: one
# WARNING in the log, as in the one-thread run.
n=$(grep -c "would have a probability that is not positive" "$work/mnarOrdinalWarn_8/log")
expect "$([[ $n == 1 ]] && echo ok || echo "$n warnings")" "adjusted level warned once"

# On workers the adjustment is the one the statement asks for: with MONOTONE, z the last
# variable, the run with ADJUST(z / SHIFT=2 SCALE=0.8 ADJUSTOBS=(k='u')) imputes 0.8 z + 2 where
# the run without it imputes z (the same streams), in the records of k = u whose z is imputed, and
# leaves every other value as it is (to the last bits of the data scale's round trip).
body="class k; var k x1 x2 y z; monotone reg(y z);"
run_into adjusted "data=mnar seed=120 nimpute=4 out=o" \
  "$body mnar adjust(z / shift=2 scale=0.8 adjustobs=(k='u'));" --option CPUCOUNT=8
run_into unadjusted "data=mnar seed=120 nimpute=4 out=o" "$body" --option CPUCOUNT=8
for tag in adjusted unadjusted; do
  got=$(workers_of "$work/$tag")
  expect "$([[ $got == 3 ]] && echo ok || echo "workers $got, expected 3")" "$tag workers"
done
got=$(paste -d, "$work/adjusted/o.csv" "$work/unadjusted/o.csv" | awk -F, '
  NR == 1 { next }
  { for (i = 1; i < 8; i++) if ($i != $(i + 8)) other++
    if ($8 == $16) next
    if ($3 != "u") { other++; next }
    n++; e = $8 - (0.8 * $16 + 2); if (e < 0) e = -e; if (e > worst) worst = e }
  END { if (n == 80 && other == 0 && worst < 1e-9) print "ok"
        else printf "%d adjusted (80 expected), %d other changes, off by %g\n", n, other, worst }')
expect "$got" "adjusted values"

# An imputation on a worker that ends the run (two adjusted levels of an ordered response,
# 661/271): the one-thread run's log and listing, exit status 2.
for opt in THREADS=0 CPUCOUNT=8; do
  status=2 run_into "twoLevels_$opt" "data=mnar seed=113 nimpute=5 out=o" \
    "class k g; var k x1 x2 g y; fcs nbiter=2 reg(y) logistic(g); mnar adjust(g(event='a') / shift=1) adjust(g(event='b') / shift=1);" \
    --option $opt
done
expect "$(same_files "$work/twoLevels_THREADS=0" "$work/twoLevels_CPUCOUNT=8")" "ended on workers"
got=$(workers_of "$work/twoLevels_CPUCOUNT=8")
expect "$([[ $got == 5 ]] && echo ok || echo "workers $got, expected 5")" "ended workers"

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

# A chain abandoned on a worker: in BY group g=1 y is observed in three records, and seed 3's
# third bootstrap resample (30 % of the records) has none of them. The group ends at that chain
# (the chains after it ran on workers and are dropped) and g=2 is imputed, as in the one-thread
# run; exit status 1.
awk 'BEGIN { print "g,x1,x2,y"
             for (g = 1; g <= 2; g++) for (i = 1; i <= 40; i++) {
               x1 = i % 7; x2 = (i * 3) % 5 + x1 / 2
               y = (g == 2 && i % 4 != 0) || i == 3 || i == 21 || i == 30 ? x1 + x2 + (i % 4) / 3 : ""
               print g "," x1 "," x2 "," y } }' >"$d/rare.csv"
for opt in THREADS=0 CPUCOUNT=8; do
  status=1 run_into "rare_$opt" "data=rare seed=3 nimpute=5 out=o" \
    "by g; var x1 x2 y; mcmc chain=multiple nbiter=3 initial=em(bootstrap=0.3) outest=oe
     outiter(mean wlf)=oi;" --option $opt
done
expect "$(same_files "$work/rare_THREADS=0" "$work/rare_CPUCOUNT=8")" "chain abandoned on workers"
got=$(workers_of "$work/rare_CPUCOUNT=8")
expect "$([[ $got == 5 ]] && echo ok || echo "workers $got, expected 5")" "abandoned chain workers"

# A chain whose imputation fails on its worker: with MINMAXITER=1 and MAXIMUM=12 for z, seed
# 140's third imputation draws a value above it (661/382, return code 112). The group ends at
# that chain's commit, after its OUTEST= row and its bootstrap start's note (OUT= keeps the two
# imputations before it; the chains after it ran on workers and are dropped), as in the
# one-thread run; exit status 1.
head="data=mnar seed=140 nimpute=6 out=o maximum=. . . 12 minmaxiter=1"
body="var x1 x2 y z; mcmc chain=multiple nbiter=5 initial=em(bootstrap) outest=oe;"
status=1 run_into bounded_none "$head" "$body" --option THREADS=0
for n in 2 8 64; do
  status=1 run_into "bounded_$n" "$head" "$body" --option CPUCOUNT=$n
  expect "$(same_files "$work/bounded_none" "$work/bounded_$n")" "imputation failed on a worker at CPUCOUNT=$n"
done
got=$(grep -c "written before the step failed" "$work/bounded_8/log")
expect "$([[ $got == 2 ]] && echo ok || echo "$got data sets cut short, expected 2")" \
  "imputation failed: outputs cut short"
file_has "imputation failed: OUT= keeps two imputations" "$work/bounded_8/log" \
  "USER.O is incomplete: it has the 120 observations"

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

# A REGPMM model with CLASS covariates reads them through the levelization in imputation 1's
# first cycle (the check of their levels) and keeps its donors' rows within the worker's share,
# which counts them (about 2.4M here): at 4M the records are held but no two shares fit, and every
# imputation runs on the driver; at 5M two workers run imputation 1 and the others; the bytes of
# the one-thread run either way.
for c in "4M none" "5M 2"; do
  read -r size want <<<"$c"
  for cc in "${cases[@]}"; do
    IFS='|' read -r tag head body _ <<<"$cc"
    [[ $tag == classPmm ]] || continue
    run_into "classPmm_$size" "$head" "$body" --option CPUCOUNT=8 --option SORTSIZE=$size
    expect "$(same_files "$work/classPmm_none" "$work/classPmm_$size")" "classPmm SORTSIZE=$size"
    got=$(workers_of "$work/classPmm_$size")
    expect "$([[ $got == "$want" ]] && echo ok || echo "workers $got, expected $want")" \
      "classPmm workers at SORTSIZE=$size"
  done
done

# A REGPMM model with a MODELOBS= selection keeps its selected donors in memory where the records
# are held (on the driver and on workers alike), else in the donor file: at SORTSIZE=64K the
# records stay in their file and the imputations run one after another on the driver, with the
# bytes of the held runs above (FCS and MONOTONE, THREADS=0 and CPUCOUNT=8).
for name in mnarPmmObs mnarMonoPmmObs; do
  for c in "${cases[@]}"; do
    IFS='|' read -r tag head body want <<<"$c"
    [[ $tag == "$name" ]] || continue
    for opt in THREADS=0 CPUCOUNT=8; do
      run_into "${name}_64K_$opt" "$head" "$body" --option $opt --option SORTSIZE=64K
      expect "$(same_files "$work/${name}_none" "$work/${name}_64K_$opt")" \
        "$name donors in their file at $opt"
      got=$(workers_of "$work/${name}_64K_$opt")
      expect "$([[ $got == none ]] && echo ok || echo "workers $got, expected none")" \
        "$name workers at SORTSIZE=64K $opt"
    done
  done
done

# The same for MONOTONE LOGISTIC and DISCRIM models, whose share (the held records and the
# reservations of imputation 1, about 93K here) the budget funds twice at 512K beside the group's
# output held until its commit, not at 64K, where the records are still held.
body="class b o g; var x b o g y; monotone logistic(b o) discrim(g) reg(y);"
run_into monoBudget_none "data=monotone_class seed=84 nimpute=6 out=o" "$body" --option THREADS=0
for c in "64K none" "512K 2"; do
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
# What a chain holds is taken from SORTSIZE: under IMPUTE=MONOTONE the completed records of its
# last I-step (at 88K the records are held but no two workers' copies fit), with OUTITER= the
# parameters of its 800 burn-in iterations (88K a chain: two do not fit at 256K, four do at
# 512K). With OUT= each worker makes its chain's imputation and holds its completed records until
# the commit where SORTSIZE grants them for as many chains as workers (the full chains at 256K);
# else the driver makes the imputations (the full chains at 88K, the 800 burn-in iterations at
# 512K), with the same bytes.
chain_cases=(
  "full|nimpute=4|nbiter=10 outest=oe outiter=oi|64K none|256K 4|88K 4"
  "monotone|nimpute=4|impute=monotone nbiter=10 outest=oe outiter=oi|64K none|88K none|256K 4"
  "burnIn|nimpute=5|nbiter=800 outiter=oi|256K none|512K 4"
)
for c in "${chain_cases[@]}"; do
  IFS='|' read -r name count options sizes <<<"$c"
  head="data=airquality seed=96 $count out=o"
  body="var Ozone Solar_R Wind Temp; mcmc chain=multiple $options;"
  run_into "chains_${name}_none" "$head" "$body" --option THREADS=0
  IFS='|' read -r -a aSize <<<"$sizes"
  for sw in "${aSize[@]}"; do
    read -r size want <<<"$sw"
    run_into "chains_${name}_$size" "$head" "$body" --option CPUCOUNT=8 --option SORTSIZE=$size
    expect "$(same_files "$work/chains_${name}_none" "$work/chains_${name}_$size")" \
      "$name chains at SORTSIZE=$size"
    got=$(workers_of "$work/chains_${name}_$size")
    expect "$([[ $got == "$want" ]] && echo ok || echo "workers $got, expected $want")" \
      "$name chain workers at SORTSIZE=$size"
  done
done

# Many small BY groups of FCS REG, FCS REGPMM and MONOTONE REG models of continuous variables,
# and of FCS and MONOTONE LOGISTIC (ordinal of a character and a numeric variable, ORDER= and
# DESCENDING, generalized logit with LIKELIHOOD=AUGMENT), DISCRIM (with CLASSEFFECTS=INCLUDE) and
# REG and REGPMM models with CLASS covariates, and of MCMC, read each group through a view of
# DATA='s rows (DATA= held in memory), the output data sets' copies of DATA='s variables (g, id
# and the character name) taken from the view: the bytes of the run whose DATA= is too large for
# its SORTSIZE (8K, which still holds each group's records) and read one group after another from
# its cursor, at THREADS=0 and CPUCOUNT=1, 2, 8 and 64.
# Group 5 has one observation (too few, its WARNING), group 7 no missing value (written as read);
# in smallFail, b is constant in group 10, whose FCS fails (return code 112) and stops FCS in the
# groups after it; viewsEm has an EM statement (its printed iterations and three output data sets);
# viewsPart is a share of a study (two imputations of ten groups). (REGPMM's FCS model of y in
# viewsClassOptions has an interaction: one of single CLASS and continuous effects keeps its
# crossproducts across the cycles where the records are held, with other last digits than the
# SORTSIZE=8K run, which streams them.) The MNAR cases run each group's MODEL and ADJUST items
# in MNAR records of its own (SHIFT=, DELTA=, SCALE= and SIGMA= under FCS REG and under MONOTONE
# REG and REGPMM; MODELOBS=CCMV, NCMV and CCMV(K=2), whose windows and display texts each group
# makes; MODELOBS= and ADJUSTOBS= value selections of a CLASS variable; the EVENT= level of a
# LOGISTIC variable, which each group looks up among its levels), and MONOTONE PROPENSITY
# (NGROUPS=, beside REG and REGPMM, and with CLASS covariates) runs side by side too. In viewsMnarExit the ADJUSTOBS=
# selection variable h has a missing value in group 9, which ends the step at its commit (exit
# code 1008) with OUT='s rows of the groups before it, the groups run ahead of it dropped.
# viewsPlots draws FCS trace plots of every group (their series in each group's own member, their
# graphs held in its output hold and drawn, numbered and written at its commit); viewsPlotsMany
# has more than five imputations, whose once-per-run note, given by the first group, runs the
# groups after it that ran ahead of it again; in viewsPlotsFail (smallPlots: smallBy without group
# 5, so that nothing else raises the return code) the files of two graphs, of groups 2 and 20, are
# folders: each graph fails at its group's commit and its note 661/375 stands in its place, with
# return code 4. viewsMcmcPlots and viewsMcmcPct draw MCMC trace and autocorrelation plots, whose
# series each group writes in its own copy of the plot requests (under NIMPUTE=PCTMISSING in
# storage of its group), a single chain and CHAIN=MULTIPLE (its chains on the group's thread).
# viewsMcmc, viewsMcmcMulti and viewsMcmcMono are MCMC groups: a single chain (OUTEST=,
# OUTITER=), CHAIN=MULTIPLE from bootstrap starts, IMPUTE=MONOTONE under a ridge prior; the
# viewsInest, viewsInitial, viewsPrior and viewsRead cases read parameter data sets (below).
# viewsDevice and viewsDeviceChains draw TIMEPLOT and ACFPLOT under --graphics device (their vu
# option, the rows' fifth field) into the catalog GOUT=diag, a folder in the graph folder: each
# group draws into a device area of its own output hold, and its entries are named in drawing
# order (TRACE, TRACE1, ..., VU, VU1, ...), drawn, written, noted and placed in the report at its
# commit. In viewsDeviceClash the names TRACE7 and VU12 are folders before the run, so the
# entries skip them; in viewsDeviceNoCatalog the catalog's folder (in the USER library) is a file,
# so no group's entries can be written: the WARNING once for the step, each group's note in its
# place, return code 4. viewsDeviceFcs asks for FCS trace plots under device graphics (a note,
# no graph).
awk 'BEGIN { print "g,id,name,a,b,c,y"
  for (g = 1; g <= 24; g++) { n = (g == 5) ? 1 : 14 + g % 5
    for (i = 1; i <= n; i++) { k = g * 100 + i
      a = (k * 37) % 101 / 10; b = (k * 53) % 89 / 10; c = a - b + (k * 17) % 13 / 10
      y = a + 0.5 * b + (k * 29) % 11 / 10
      if (g != 7) { if (k % 7 == 0) c = ""; if (k % 5 == 0) y = ""; if (k % 11 == 0) b = "" }
      printf "%d,%d,n%d ,%s,%s,%s,%s\n", g, k, k % 9, a, b, c, y } } }' >"$d/smallBy.csv"
awk -F, 'BEGIN { OFS = "," } NR > 1 && $1 == 10 && $5 != "" { $5 = 1 } { print }' \
  "$d/smallBy.csv" >"$d/smallFail.csv"
# The parameter data sets of MCMC groups side by side, each group reading its own rows (read on
# the step's thread as it starts): the EM estimates of each group (INITIAL=INPUT=) and the
# OUTEST= of an MCMC run (INEST=) of smallBy. estBad: group 4 has a fourth parameter set (its
# third again), imputation 2 of group 12 a negative variance, imputation 1 of group 14 a
# covariance matrix that is not positive semidefinite (their warnings); estNoGroup lacks group
# 15 and estHole has a missing covariance in group 13 (each error ends the run in that group).
# iniBad lacks group 10 and has a missing mean in group 13 (warnings, chain by chain); priorBad,
# the EM estimates with an N row, lacks group 16 (its error ends the run). iniall, priorall and
# estallneg (the OUTEST= of group 1's records, imputation 2 giving b a negative variance) have no
# BY variable: every group reads them whole; estallneg is read once, by the first group, whose
# warning is given once and whose three parameter sets the groups after it take as NIMPUTE (groups
# 5 and 7, written as read, three times each, where NIMPUTE's default is 25), so the groups run
# ahead of group 1's commit run again.
check "MCMC parameter sets" 0 "$VU" --user "$d" --listing /dev/null \
  -e "proc vu data=smallBy nimpute=0; by g; em outem=ini; var a b c y; run;
      proc vu data=smallBy seed=3 nimpute=3 streams; by g; var a b c y; mcmc nbiter=5 niter=2 outest=est; run;"
awk -F, 'BEGIN { OFS = "," } { print } NR > 1 && $1 == 4 && $2 == 3 { $2 = 4; print }' "$d/est.csv" |
  awk -F, 'BEGIN { OFS = "," } $1 == 12 && $2 == 2 && $3 == "COV" && $4 == "a" { $5 = -1 }
    $1 == 14 && $2 == 1 && $3 == "COV" && $4 == "a" { $6 = 100 }
    $1 == 14 && $2 == 1 && $3 == "COV" && $4 == "b" { $5 = 100 } { print }' >"$d/estBad.csv"
awk -F, '$1 != 15' "$d/est.csv" >"$d/estNoGroup.csv"
awk -F, 'BEGIN { OFS = "," } $1 == 13 && $2 == 2 && $3 == "COV" && $4 == "c" { $6 = "" } { print }' \
  "$d/est.csv" >"$d/estHole.csv"
awk -F, 'BEGIN { OFS = "," } $1 == 13 && $2 == "MEAN" { $6 = "" } $1 != 10 { print }' \
  "$d/ini.csv" >"$d/iniBad.csv"
awk -F, 'BEGIN { OFS = "," } NR > 1 && $2 == "MEAN" { print $1, "N", $3, 30, 30, 30, 30 } { print }' \
  "$d/ini.csv" | awk -F, '$1 != 16' >"$d/priorBad.csv"
awk -F, 'BEGIN { OFS = "," } NR == 1 || $1 == 1 { print $4, $5, $6, $7 }' "$d/smallBy.csv" \
  >"$d/first.csv"
check "MCMC parameter sets read whole" 0 "$VU" --user "$d" --listing /dev/null \
  -e "proc vu data=first nimpute=0; em outem=iniall; var a b c y; run;"
awk -F, 'BEGIN { OFS = "," } NR > 1 && $1 == "MEAN" { print "N", $2, 30, 30, 30, 30 } { print }' \
  "$d/iniall.csv" >"$d/priorall.csv"
for f in estBad estNoGroup estHole; do cp "$d/est.meta.json" "$d/$f.meta.json"; done
for f in iniBad priorBad; do cp "$d/ini.meta.json" "$d/$f.meta.json"; done
cp "$d/iniall.meta.json" "$d/priorall.meta.json"
check "MCMC parameter sets read once" 0 "$VU" --user "$d" --listing /dev/null \
  -e "proc vu data=first seed=4 nimpute=3 streams; var a b c y; mcmc nbiter=5 outest=estall; run;"
awk -F, 'BEGIN { OFS = "," } $1 == 2 && $2 == "COV" && $3 == "b" { $5 = -2 } { print }' \
  "$d/estall.csv" >"$d/estallneg.csv"
cp "$d/estall.meta.json" "$d/estallneg.meta.json"
# 24 small groups with CLASS variables: k character (u, v, w, missing in every seventh record), n
# numeric (1, 2, 3, missing), a and y continuous. Group 1 gives the NOTE on the order of k's
# levels (once per run); group 3 has no level w (k binary there); in groups 12 and 14 a separates
# k's two levels, so that their logistic fits do not converge (the WARNING once per run: group 14,
# run ahead of group 12, runs again without it, as do the groups run ahead of group 1 without the
# NOTE). smallMono has the same values with a monotone pattern (id % 10: 0 leaves k, n and y
# missing, 1 and 2 n and y, 3 and 4 y).
awk -v mono="$d/smallMono.csv" 'BEGIN { print "g,id,name,a,k,n,y"; print "g,id,name,a,k,n,y" > mono
  for (g = 1; g <= 24; g++) for (i = 1; i <= 24 + g % 5; i++) { q = g * 100 + i
    a = (q * 37) % 101 / 10; k = substr("uvw", 1 + int(((q * 13) % 17) / 6), 1)
    if (g == 3 && k == "w") k = "v"
    if (g == 12 || g == 14) k = (a < 5) ? "u" : "v"
    n = 1 + int(((q * 23) % 19) / 7); y = a + 0.3 * (k == "v") + 0.5 * n + (q * 29) % 11 / 10
    r = q % 10
    printf "%d,%d,n%d ,%s,%s,%s,%s\n", g, q, q % 9, a, r == 0 ? "" : k, r <= 2 ? "" : n,
      r <= 4 ? "" : y > mono
    if (q % 7 == 0) k = ""; if (q % 6 == 0 || q % 23 == 0) n = ""; if (q % 5 == 0) y = ""
    printf "%d,%d,n%d ,%s,%s,%s,%s\n", g, q, q % 9, a, k, n, y } }' >"$d/smallClass.csv"
# smallMonoCont: 24 groups with monotone missingness (b missing takes c and y with it, c takes y),
# group 5 one complete observation and group 7 none missing; smallExit: smallBy with a CLASS
# variable h, missing in one record of group 9 alone.
awk 'BEGIN { print "g,id,a,b,c,y"
  for (g = 1; g <= 24; g++) { n = (g == 5) ? 1 : 24 + g % 5
    for (i = 1; i <= n; i++) { k = g * 100 + i
      a = (k * 37) % 101 / 10; b = (k * 53) % 89 / 10; c = a - b + (k * 17) % 13 / 10
      y = a + 0.5 * b + (k * 29) % 11 / 10
      if (g != 5 && g != 7) {
        if (k % 11 == 0) b = c = y = ""; if (k % 4 == 0) c = y = ""; if (k % 3 == 0) y = "" }
      printf "%d,%d,%s,%s,%s,%s\n", g, k, a, b, c, y } } }' >"$d/smallMonoCont.csv"
awk -F, 'BEGIN { OFS = "," } NR == 1 { print $0, "h"; next } { print $0, ($2 == 903) ? "" : $2 % 3 }' \
  "$d/smallBy.csv" >"$d/smallExit.csv"
awk -F, '$1 != 5' "$d/smallBy.csv" >"$d/smallPlots.csv"
printf 'a file where a catalog folder would go\n' >"$d/blocked"
# noFit: one group whose logistic fit of k does not converge (its WARNING, once per run). At
# SORTSIZE=64K the group held for its commit is voided when a worker's share is refused, and runs
# again as made: it gives the WARNING again (once the switch that said it was given stayed set).
printf '%s\n' g,x1,x2,x3,k 2,8.605,,13.375, 2,12.101,,,v 2,9.164,14.721,12.272,v 2,9.562,,13.492,u \
  2,,,12.861, 2,9.175,13.767,, 2,10.535,13.045,11.874,v 2,,12.467,15.617,u 2,11.386,9.388,,v \
  2,10.309,13.082,,v 2,9.563,12.542,14.951,v 2,8.645,12.593,, 2,9.789,11.694,, 2,10.41,12.13,, \
  2,7.861,,14.355,v 2,8.771,11.183,11.21, 2,,9.996,14.47,u 2,,14.18,15.064,v >"$d/noFit.csv"
# zeroVar: four groups in which y is 2 x + 1 wherever observed, so that the residual variance of
# y's model is 0 in each: its WARNING is given once per group, by the groups side by side as by
# the groups one after another (which once gave it in the first group only under FCS).
awk 'BEGIN { print "g,x,y,z"; for (g = 1; g <= 4; g++) for (i = 1; i <= 12; i++) {
  x = (i * 7) % 11 + g; y = (i % 4 == 0) ? "" : 2 * x + 1; z = (i % 5 == 0) ? "" : (i * 5) % 7 + x / 3
  printf "%d,%s,%s,%s\n", g, x, y, z } }' >"$d/zeroVar.csv"
# MNAR PARMS= data sets of the 24 groups: pg per group and imputation; pgap without groups 9 and
# 17 (their adjustment the statement's) and without _Imputation_; pw without the BY variables,
# read whole by every group (its last row decides); pbad as pg with a missing shift in group 11.
awk 'BEGIN { print "g,_Imputation_,dv,sv"; for (g = 1; g <= 24; g++) for (m = 1; m <= 3; m++)
  printf "%d,%d,%s,%s\n", g, m, (g % 5 - 2) / 2 + m / 10, 1 + g % 3 / 10 }' >"$d/pg.csv"
awk -F, 'NR == 1 { print "g,dv"; next } $1 != 9 && $1 != 17 && $2 == 1 { print $1 "," $3 }' \
  "$d/pg.csv" >"$d/pgap.csv"
printf 'dv,sv\n0.4,1.5\n-0.7,1.2\n' >"$d/pw.csv"
awk -F, 'BEGIN { OFS = "," } NR > 1 && $1 == 11 && $2 == 2 { $3 = "" } { print }' "$d/pg.csv" \
  >"$d/pbad.csv"
# name|head|body|graph files blocked|vu options
view_cases=(
  "viewsReg|data=smallBy seed=5 nimpute=3 out=o|by g; var a b c y; fcs nbiter=2 outiter=oi reg(b c y / details);"
  "viewsPmm|data=smallBy seed=6 nimpute=4 out=o|by g; var a b c y; fcs nbiter=2 regpmm(b c y / k=3);"
  "viewsMono|data=smallBy seed=7 nimpute=3 out=o|by g; var a y; monotone reg(y / details);"
  "viewsFail|data=smallFail seed=8 nimpute=3 out=o|by g; var a b c y; fcs nbiter=2 reg;"
  "viewsEm|data=smallBy seed=9 nimpute=3 out=o|by g; var a b c y; em outem=oem out=oeo outiter=oei itprint; fcs nbiter=2 reg(b c y);"
  "viewsPart|data=smallBy seed=5 nimpute=3 out=o imputations=1 3 groups=3 5-12 20|by g; var a b c y; fcs nbiter=2 outiter=oi reg(b c y / details);"
  "viewsMcmc|data=smallBy seed=11 nimpute=3 out=o|by g; var a b c y; mcmc nbiter=20 niter=5 outest=oe outiter=oi;"
  "viewsMcmcMulti|data=smallBy seed=12 nimpute=4 out=o|by g; var a b c y; mcmc chain=multiple nbiter=10 outest=oe outiter(mean cov)=oi initial=em(bootstrap=0.8);"
  "viewsMcmcMono|data=smallBy seed=13 nimpute=3 out=o|by g; var a b c y; mcmc impute=monotone nbiter=10 niter=3 prior=ridge=0.5 outest=oe;"
  "viewsInestBad|data=smallBy seed=21 nimpute=3 out=o|by g; var a b c y; mcmc inest=estBad;"
  "viewsInestNoGroup|data=smallBy seed=22 out=o|by g; var a b c y; mcmc inest=estNoGroup;"
  "viewsInestHole|data=smallBy seed=23 out=o|by g; var a b c y; mcmc inest=estHole;"
  "viewsInitialBad|data=smallBy seed=24 nimpute=3 out=o|by g; var a b c y; mcmc chain=multiple nbiter=5 initial=input=iniBad outest=oe;"
  "viewsPriorBad|data=smallBy seed=25 nimpute=2 out=o|by g; var a b c y; mcmc nbiter=5 prior=input=priorBad;"
  "viewsReadWhole|data=smallBy seed=26 nimpute=3 out=o|by g; var a b c y; mcmc nbiter=5 initial=input=iniall prior=input=priorall outest=oe;"
  "viewsInestWhole|data=smallBy seed=27 out=o|by g; var a b c y; mcmc inest=estallneg;"
  "viewsClass|data=smallClass seed=5 nimpute=3 out=o|by g; class k n; var a k n y; fcs nbiter=2 reg(y / details) logistic(k / details) discrim(n / details);"
  "viewsClassOptions|data=smallClass seed=11 nimpute=3 out=o|by g; class k n; var a k n y; fcs nbiter=2 logistic(k / link=glogit likelihood=augment details) discrim(n / classeffects=include details) regpmm(y = a k n a*k / k=3 details);"
  "viewsClassMono|data=smallMono seed=7 nimpute=3 out=o|by g; class k n; var a k n y; monotone discrim(k / details) logistic(n / order=data descending details) regpmm(y = a k n / k=3 details);"
  "viewsMnarFcs|data=smallBy seed=11 nimpute=3 out=o|by g; var a b c y; fcs nbiter=2 reg(b c y / details); mnar adjust(c / shift=1 scale=1.2) adjust(y / delta=-0.5 sigma=0.4);"
  "viewsMnarMono|data=smallMonoCont seed=12 nimpute=3 out=o|by g; var a b c y; monotone reg(b / details) regpmm(c / k=2) reg(y); mnar adjust(b / shift=2 scale=0.8) adjust(y / delta=1 sigma=0.3);"
  "viewsMnarModel|data=smallMonoCont seed=13 nimpute=3 out=o|by g; var a b c y; monotone reg(b c y / details); mnar model(y / modelobs=ccmv) model(c / modelobs=ncmv) model(b / modelobs=ccmv(k=2));"
  "viewsPropensity|data=smallMonoCont seed=14 nimpute=3 out=o|by g; var a b c y; monotone reg(b) propensity(c / ngroups=2 details) regpmm(y / k=2 details);"
  "viewsMnarObs|data=smallBy seed=17 nimpute=3 out=o|by g; class name; var a b c y; fcs nbiter=2 reg(b c) reg(y = a b); mnar model(y / modelobs=(name='n1' 'n2' 'n3' 'n4' 'n5')) adjust(c / shift=1 adjustobs=(name='n6' 'n7'));"
  "viewsMnarEvent|data=smallMono seed=21 nimpute=3 out=o|by g; class k n; var a k n y; monotone discrim(k) logistic(n) propensity(y / ngroups=2 details); mnar adjust(n(event='2') / shift=0.5);"
  "viewsMnarExit|data=smallExit seed=18 nimpute=3 out=o|by g; class h; var a b c y h; fcs nbiter=2 reg(b c y = a); mnar adjust(y / shift=1 adjustobs=(h='1'));"
  "viewsMnarParms|data=smallBy seed=22 nimpute=3 out=o|by g; var a b c y; fcs nbiter=2 reg(b c y / details); mnar adjust(y / parms(shift=dv scale=sv)=pg) adjust(c / shift=0.5 parms(shift=dv)=pw) adjust(b / shift=1 parms(shift=dv)=pgap);"
  "viewsMnarParmsMono|data=smallMonoCont seed=23 nimpute=3 out=o|by g; var a b c y; monotone reg(b) regpmm(c / k=2) reg(y); mnar adjust(b / parms(shift=dv)=pgap) adjust(y / parms(shift=dv scale=sv)=pg);"
  "viewsMnarParmsBad|data=smallBy seed=24 nimpute=3 out=o|by g; var a b c y; fcs nbiter=2 reg(b c y); mnar adjust(y / parms(shift=dv scale=sv)=pbad);"
  "viewsPlots|data=smallBy seed=10 nimpute=3 out=o|by g; var a b c y; fcs nbiter=4 outiter=oi plots=trace(mean(b y) std(c)) reg(b c y);"
  "viewsPlotsMany|data=smallBy seed=11 nimpute=6 out=o|by g; var a b c y; fcs nbiter=2 plots=trace(std(b y)) regpmm(b c y / k=3);"
  "viewsPlotsFail|data=smallPlots seed=12 nimpute=3 out=o|by g; var a b c y; fcs nbiter=3 plots=trace(mean) reg(b c y);|006-TracePlot-Mean_b_-g_2.svg 072-TracePlot-Mean_y_-g_20.svg"
  "viewsMcmcPlots|data=smallBy seed=13 nimpute=3 out=o|by g; var a b c y; mcmc nbiter=6 niter=2 outest=oe outiter=oi plots=(trace(mean(b y) cov(b*y)) acf(mean(y) wlf));"
  "viewsMcmcPct|data=smallBy seed=14 nimpute=pctmissing(min=2 max=4) out=o|by g; var a b c y; mcmc chain=multiple nbiter=6 outiter=oi plots=(trace(mean(y) cov(b*y)) acf(cov(b*y)));"
  "viewsDevice|data=smallBy seed=15 nimpute=3 out=o|by g; var a b c y; mcmc nbiter=6 niter=2 outest=oe timeplot(mean(b y) cov(b*y) / name=trace) acfplot(mean(y) wlf / nlag=3) gout=diag;||--graphics device"
  "viewsNoFitVoided|data=noFit seed=1 nimpute=2 out=o|by g; class k; var x1 x2 x3 k; fcs nbiter=1 logistic(k);||--option SORTSIZE=64K"
  "viewsZeroVariance|data=zeroVar seed=3 nimpute=2 out=o|by g; var x y z; fcs nbiter=2 reg(y = x) reg(z);"
  "viewsDeviceChains|data=smallBy seed=16 nimpute=3 out=o|by g; var a b c y; mcmc chain=multiple nbiter=6 niter=2 timeplot acfplot(cov(b*y) / nlag=2 name=acf) gout=diag;||--graphics device"
  "viewsDeviceClash|data=smallBy seed=17 nimpute=3 out=o|by g; var a b c y; mcmc nbiter=6 niter=2 timeplot(mean(b y) / name=trace) acfplot(mean(y) / nlag=2) gout=diag;|diag/TRACE7.svg diag/VU12.svg|--graphics device"
  "viewsDeviceNoCatalog|data=smallBy seed=18 nimpute=3 out=o|by g; var a b c y; mcmc nbiter=6 niter=2 timeplot(mean(b y)) acfplot(mean(y) / nlag=2) gout=user.blocked;||--graphics device"
  "viewsDeviceFcs|data=smallBy seed=19 nimpute=3 out=o|by g; var a b c y; fcs nbiter=3 plots=trace(mean(b y)) reg(b c y);||--graphics device"
)
# The exit status a case ends with: 1 when a group ended with return code 112, 2 when a group
# ended the step with an exit code.
case_status() {  # name
  case $1 in
    viewsFail) echo 1 ;;
    viewsMnarExit | viewsMnarParmsBad | viewsInestNoGroup | viewsInestHole | viewsPriorBad) echo 2 ;;
    *) echo 0 ;;
  esac
}
for c in "${view_cases[@]}"; do
  IFS='|' read -r name head body blocked options <<<"$c"
  status=$(case_status "$name")
  # shellcheck disable=SC2086 # the case's vu options, one word each
  run_into "${name}_cursor" "$head" "$body" --option THREADS=0 --option SORTSIZE=8K $options
  for opt in THREADS=0 CPUCOUNT=1 CPUCOUNT=2 CPUCOUNT=8 CPUCOUNT=64; do
    # shellcheck disable=SC2086
    run_into "${name}_$opt" "$head" "$body" --option $opt $options
    expect "$(same_files "$work/${name}_cursor" "$work/${name}_$opt")" "$name $opt"
  done
  unset status blocked
done
file_has "viewsReg: too few observations" "$work/viewsReg_CPUCOUNT=8/log" \
  "WARNING: The total frequency of the observations is below 2."
file_has "viewsReg: written as read" "$work/viewsReg_CPUCOUNT=8/log" \
  "The 16 observations of this BY group are written to OUT= as they were read"
file_has "viewsFail: 112" "$work/viewsFail_CPUCOUNT=8/log" "ended with return code 112"
file_has "viewsNoFitVoided: WARNING" "$work/viewsNoFitVoided_CPUCOUNT=8/log" \
  "WARNING: The logistic regression of variable k in the FCS method did not converge"
got=$(grep -c "The residual variance of the regression model of variable y is 0" \
  "$work/viewsZeroVariance_cursor/log")
expect "$([[ $got == 4 ]] && echo ok || echo "$got times")" "viewsZeroVariance: once per group"
file_has "viewsMnarExit: 247" "$work/viewsMnarExit_CPUCOUNT=8/log" \
  "ERROR: The ADJUSTOBS= selection variable h has missing values in this BY group."
file_has "viewsMnarExit: OUT= up to it" "$work/viewsMnarExit_CPUCOUNT=8/log" \
  "it has the 345 observations and 9 variables written before the step failed."
file_has "viewsMnarParmsBad: its row" "$work/viewsMnarParmsBad_CPUCOUNT=8/log" \
  "ERROR: The PARMS= data set has a missing value of dv."
file_has "viewsMnarParmsBad: OUT= up to it" "$work/viewsMnarParmsBad_CPUCOUNT=8/log" \
  "it has the 441 observations and 8 variables written before the step failed."
# At CPUCOUNT=2 and above the 24 groups (more than one group's 3 or 4 imputations could take
# workers) ran side by side (MONOTONE's first variable, without a method, among them); in viewsFail
# the groups after group 10, run ahead of its 112, ran again with FCS stopped.
for name in viewsReg viewsPmm viewsMono viewsEm viewsFail viewsClass viewsClassOptions \
  viewsClassMono viewsMnarFcs viewsMnarMono viewsMnarModel viewsPropensity viewsMnarObs \
  viewsMnarEvent viewsMcmc viewsMcmcMulti viewsMcmcMono viewsInestBad viewsInitialBad \
  viewsReadWhole viewsInestWhole viewsMnarParms viewsMnarParmsMono; do
  file_has "$name: side by side" "$work/${name}_CPUCOUNT=8/log" \
    "The 24 BY groups ran side by side on up to 8 worker threads."
done
# The NOTE on k's levels (group 1) and the WARNING of k's fit (groups 12 and 14) once each, though
# groups run ahead of them met them too.
for text in "The levels of k are ordered u < v < w" "The logistic regression of variable k"; do
  got=$(grep -c "$text" "$work/viewsClass_CPUCOUNT=8/log")
  expect "$([[ $got == 1 ]] && echo ok || echo "$got times")" "viewsClass: once '$text'"
done
# A group side by side runs its chains on its own thread: no group starts workers of its own.
file_lacks "viewsMcmcMulti: chains on the group's thread" "$work/viewsMcmcMulti_CPUCOUNT=8/log" \
  "The imputations of"
# The parameter sets' messages, in their groups' places as in the cursor run (same bytes above).
file_has "viewsInestBad: negative variance" "$work/viewsInestBad_CPUCOUNT=8/log" \
  "WARNING: The INEST= data set gives variable a a negative variance in imputation 2"
file_has "viewsInestNoGroup: no group" "$work/viewsInestNoGroup_CPUCOUNT=8/log" \
  "ERROR: The INEST= data set has no BY group matching the current BY group."
file_has "viewsInestHole: missing element" "$work/viewsInestHole_CPUCOUNT=8/log" \
  "ERROR: The INEST= data set has a parameter set with a missing mean or covariance element"
file_has "viewsInitialBad: no group" "$work/viewsInitialBad_CPUCOUNT=8/log" \
  "WARNING: The INITIAL=INPUT= data set has no BY group matching the current BY group"
file_has "viewsPriorBad: no group" "$work/viewsPriorBad_CPUCOUNT=8/log" \
  "ERROR: The PRIOR=INPUT= data set has no BY group matching the current BY group."
n=$(grep -c "negative variance" "$work/viewsInestWhole_CPUCOUNT=8/log")
expect "$([[ $n == 1 ]] && echo ok || echo "$n warnings")" "viewsInestWhole: warned once"
file_has "viewsInestWhole: NIMPUTE of the sets read once" "$work/viewsInestWhole_CPUCOUNT=8/log" \
  "The 16 observations of this BY group are written to OUT= as they were read, in each of the 3"
file_has "viewsPart: side by side" "$work/viewsPart_CPUCOUNT=8/log" \
  "The 10 BY groups ran side by side on up to 8 worker threads."
file_has "viewsReg: side by side on 2" "$work/viewsReg_CPUCOUNT=2/log" \
  "The 24 BY groups ran side by side on up to 2 worker threads."
for name in viewsPlots viewsPlotsMany viewsMcmcPlots viewsMcmcPct; do
  file_has "$name: side by side" "$work/${name}_CPUCOUNT=8/log" \
    "The 24 BY groups ran side by side on up to 8 worker threads."
done
file_has "viewsPlotsFail: side by side" "$work/viewsPlotsFail_CPUCOUNT=8/log" \
  "The 23 BY groups ran side by side on up to 8 worker threads."
# Device graphics side by side: the entries, log and report of the cursor run (same bytes above).
for name in viewsDevice viewsDeviceChains viewsDeviceClash viewsDeviceNoCatalog viewsDeviceFcs; do
  file_has "$name: side by side" "$work/${name}_CPUCOUNT=8/log" \
    "The 24 BY groups ran side by side on up to 8 worker threads."
done
for f in TRACE7.svg VU12.svg; do
  expect "$([[ -d $work/viewsDeviceClash_CPUCOUNT=8/graphs/diag/$f ]] && echo ok || echo "written")" \
    "viewsDeviceClash: $f skipped"
done
file_has "viewsDeviceClash: the name after" "$work/viewsDeviceClash_CPUCOUNT=8/log" \
  "diag/TRACE8.svg"
n=$(grep -c "WARNING: The graphics catalog USER.BLOCKED cannot be made" \
  "$work/viewsDeviceNoCatalog_CPUCOUNT=8/log")
expect "$([[ $n == 1 ]] && echo ok || echo "$n warnings")" "viewsDeviceNoCatalog: warned once"
file_has "viewsDeviceNoCatalog: return code 4" "$work/viewsDeviceNoCatalog_CPUCOUNT=8/log" \
  "ended with return code 4."
# The note stands right after the reason of the graph that failed.
got=$(grep -A1 "006-TracePlot-Mean_b_-g_2.svg could not be written" \
  "$work/viewsPlotsFail_CPUCOUNT=8/log" | tail -n 1)
expect "$([[ $got == "NOTE: A plot could not be made; the imputations go on." ]] && echo ok ||
  echo "after the reason: $got")" "viewsPlotsFail: 375 in place"
file_has "viewsPlotsFail: return code 4" "$work/viewsPlotsFail_CPUCOUNT=8/log" \
  "ended with return code 4."
# With an HTML page the graphs are drawn into it at each group's commit (no graph file): the page
# is the cursor run's.
IFS='|' read -r name head body <<<"$(printf '%s\n' "${view_cases[@]}" | grep '^viewsPlots|')"
for opt in cursor CPUCOUNT=8; do
  sized=(--option "$opt")
  [[ $opt == cursor ]] && sized=(--option THREADS=0 --option SORTSIZE=8K)
  run_into "${name}_html_$opt" "$head" "$body" "${sized[@]}" \
    --html "$work/${name}_html_$opt/page.html"
done
expect "$(same_files "$work/${name}_html_cursor" "$work/${name}_html_CPUCOUNT=8")" "$name html"
file_has "$name html: graphs in the page" "$work/${name}_html_CPUCOUNT=8/page.html" \
  "Trace plot of Std(c)"
# Each group side by side runs in a run state of its own: under VU_CHECK_GROUP_STATE one group
# runs at a time and the run ends when a group changed any array or field of the driver's run
# state (breaking the copy of the arrays makes it name them); the bytes stay those above.
for c in "${view_cases[@]}"; do
  IFS='|' read -r name head body blocked options <<<"$c"
  status=$(case_status "$name")
  # shellcheck disable=SC2086
  VU_CHECK_GROUP_STATE=1 run_into "${name}_checked" "$head" "$body" --option CPUCOUNT=8 $options
  expect "$(same_files "$work/${name}_cursor" "$work/${name}_checked")" "$name checked"
  unset status blocked
done
# Groups side by side once wrote the MNAR records every run state shared (the display text of a
# selection among them: the MNAR model table showed "C" for "Complete cases" in some runs at
# CPUCOUNT=8); now each group writes its own. Twenty runs, every one the bytes of the cursor run.
for c in "${view_cases[@]}"; do
  IFS='|' read -r name head body <<<"$c"
  [[ $name == viewsMnarModel || $name == viewsMnarParms ]] || continue
  nSame=0
  for i in $(seq 20); do
    run_into "${name}_again" "$head" "$body" --option CPUCOUNT=8
    [[ $(same_files "$work/${name}_cursor" "$work/${name}_again") == ok ]] && nSame=$((nSame + 1))
  done
  expect "$([[ $nSame == 20 ]] && echo ok || echo "$nSame of 20 runs the same")" "$name 20 runs"
done
# A group whose own run state cannot be made (as when memory for it is refused; forced here by
# VU_CHECK_GROUP_COPY_REFUSED) runs as made in the driver's, and the groups after it copy the
# driver's state as that group left it: the bytes stay those above.
for c in "${view_cases[@]}"; do
  IFS='|' read -r name head body blocked options <<<"$c"
  status=$(case_status "$name")
  for g in 1 10; do
    # shellcheck disable=SC2086
    VU_CHECK_GROUP_COPY_REFUSED=$g run_into "${name}_refused$g" "$head" "$body" --option CPUCOUNT=8 \
      $options
    expect "$(same_files "$work/${name}_cursor" "$work/${name}_refused$g")" "$name copy $g refused"
  done
  unset status blocked
done
# Four groups of 5,000 records: under a file-size limit OUT= fails in the second group, after the
# rows before it, with the log of the run whose DATA= is not held (SORTSIZE=128K).
awk 'BEGIN { print "g,x,y"; for (i = 0; i < 20000; i++) { x = sin(i) * 3
  printf "%d,%.12f,%s\n", int(i / 5000), x, (i % 5 < 2) ? "" : sprintf("%.12f", x + cos(i * 7)) } }' \
  >"$d/bigBy.csv"
for size in 128K default; do
  sized=()
  [[ $size == default ]] || sized=(--option "SORTSIZE=$size")
  for opt in THREADS=0 CPUCOUNT=8; do
    rm -f "$d"/o.csv
    check "viewsOutLimit_${size}_$opt" 2 bash -c 'trap "" XFSZ; ulimit -f 1200; exec "$@"' vu \
      "$VU" --user "$d" --listing /dev/null --option "$opt" "${sized[@]}" \
      -e "proc vu data=bigBy nimpute=3 seed=1 streams out=o; by g; var x y; fcs reg(y); run;"
    grep -v -e "worker threads" -e "messages that follow are of the BY group" "$work/log" \
      >"$work/log.limit_${size}_$opt"
  done
done
file_has "viewsOutLimit" "$work/log.limit_default_CPUCOUNT=8" \
  "ERROR: Writing data set USER.O failed: cannot write the data: File too large."
for f in limit_128K_CPUCOUNT=8 limit_default_THREADS=0 limit_default_CPUCOUNT=8; do
  expect "$(cmp -s "$work/log.limit_128K_THREADS=0" "$work/log.$f" && echo ok ||
    echo "the log differs")" "viewsOutLimit $f"
done

# Each group of the view cases runs held: its tables, messages and rows kept until its commit,
# which writes them in the order made. A listing that cannot be written (the file may not grow
# past a limit: at 30,720 and 35,840 bytes the step ends within the tables of a group after
# others were committed) ends the step within a commit: the rows of OUT= and OUTITER= before the
# failing table are written and those after it are not, with the log (its counts of the rows
# written) and listing of the run that delivers each group as made (DATA= not held, SORTSIZE=8K);
# the log byte for byte at THREADS=0, less the workers' NOTE and the BY lines it brings at
# CPUCOUNT=8.
for lim in 60 70; do
  for opt in cursor THREADS=0 CPUCOUNT=8; do
    sized=(--option "$opt")
    [[ $opt == cursor ]] && sized=(--option THREADS=0 --option SORTSIZE=8K)
    rm -f "$d"/o*.csv
    to="$work/listingLimit_${lim}_$opt"
    mkdir -p "$to"
    check "listingLimit_${lim}_$opt" 2 bash -c 'trap "" XFSZ; ulimit -f "$0"; exec "$@"' "$lim" \
      "$VU" --user "$d" --listing "$work/listing" "${sized[@]}" \
      -e "proc vu data=smallBy seed=5 nimpute=3 out=o streams; by g; var a b c y;
          fcs nbiter=2 outiter=oi reg(b c y / details); run;"
    for f in "$d"/o*.csv "$work/listing"; do [[ -e $f ]] && mv "$f" "$to/"; done
    grep -v -e "worker threads" -e "messages that follow are of the BY group" "$work/log" \
      >"$to/log.same"
    [[ $opt == CPUCOUNT=8 ]] || cp "$work/log" "$to/log.full"
  done
  file_has "listingLimit_$lim" "$work/listingLimit_${lim}_CPUCOUNT=8/log.same" \
    "WARNING: The data set USER.O is incomplete"
  for opt in CPUCOUNT=8 THREADS=0; do
    expect "$(same_files "$work/listingLimit_${lim}_$opt" "$work/listingLimit_${lim}_cursor")" \
      "listingLimit_${lim}_$opt"
  done
done
# A group whose held rows the step's memory account refuses (OUT= of 2 x 10,000 observations, 3
# imputations, more than the writer's buffer: at SORTSIZE=2M the account holds DATA= but refuses
# the rows or the reservations after them) is voided and run again as made: the bytes of the run
# at SORTSIZE=16M, whose groups are committed as held.
awk 'BEGIN { print "g,x,y"; for (i = 0; i < 20000; i++) { x = sin(i) * 3
  printf "%d,%.12f,%s\n", int(i / 10000), x, (i % 5 < 2) ? "" : sprintf("%.12f", x + cos(i * 7)) } }' \
  >"$d/refusedBy.csv"
for sized in "16M CPUCOUNT=8" "2M THREADS=0" "2M CPUCOUNT=8"; do
  read -r size opt <<<"$sized"
  run_into "refused_${size}_$opt" "data=refusedBy nimpute=3 seed=1 out=o" "by g; var x y; fcs reg(y);" \
    --option "SORTSIZE=$size" --option "$opt"
done
for tag in 2M_THREADS=0 2M_CPUCOUNT=8; do
  expect "$(same_files "$work/refused_16M_CPUCOUNT=8" "$work/refused_$tag")" "refused $tag"
done
# Eight such groups side by side (more groups than imputations): at SORTSIZE=2M every group meets
# a refusal and runs again delivered as made, at 4M they run one at a time, at 16M and 64M up to 4
# and 8 at once; the bytes of one group after another throughout.
awk 'BEGIN { print "g,x,y"; for (i = 0; i < 24000; i++) { x = sin(i) * 3
  printf "%d,%.12f,%s\n", int(i / 3000), x, (i % 5 < 2) ? "" : sprintf("%.12f", x + cos(i * 7)) } }' \
  >"$d/refused8.csv"
for sized in "16M THREADS=0" "2M CPUCOUNT=8" "4M CPUCOUNT=8" "16M CPUCOUNT=8" "64M CPUCOUNT=8"; do
  read -r size opt <<<"$sized"
  run_into "refused8_${size}_$opt" "data=refused8 nimpute=3 seed=1 out=o" "by g; var x y; fcs reg(y);" \
    --option "SORTSIZE=$size" --option "$opt"
  [[ $opt == THREADS=0 ]] ||
    expect "$(same_files "$work/refused8_16M_THREADS=0" "$work/refused8_${size}_$opt")" \
      "refused8 $size $opt"
done
file_has "refused8: side by side" "$work/refused8_64M_CPUCOUNT=8/log" \
  "The 8 BY groups ran side by side on up to 8 worker threads."

# Without VU_WORKERS_ANY_SIZE the workers are sized by what an imputation costs against what a
# worker's set-up costs (both estimated from the data's size and models). The regPmm case above (an
# imputation about 0.08 ms, a worker 2.6 ms) runs on the driver at CPUCOUNT=8. FCS REG on 2,000 x 4
# with 30 cycles (an imputation about 1.13 ms, a worker 1.55 ms) gets the most workers whose
# set-ups the wall time they save repays: 4 at CPUCOUNT=8 and 64 (five would save 6 imputations'
# time, 6.8 ms, below their five set-ups, 7.7 ms), and 2 at CPUCOUNT=2; the same bytes throughout.
# Its sorted records (more than 64K) lie in more than one piece of the member's memory, which each
# worker's copy of its hold crosses.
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
