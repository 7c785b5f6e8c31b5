#!/usr/bin/env bash
# Peak resident memory of whole `vu` runs against the rows (run by hand, never in CI):
#   bench/bench_memory.sh BUILD FOLDER ROWS [SORTSIZE [METHOD ...]]
# writes FOLDER/big.csv (ROWS x 10 correlated normal variables, a monotone pattern: 60 % of the
# rows complete, 10 % each missing their last 1, 2, 3 or 4 variables) and FOLDER/cls.csv (ROWS x
# 9: a text g never missing, then x1 to x3 and x4, x5 continuous around three CLASS variables, c1
# binary, c2 ordinal of four levels and c3 nominal of three texts, in the VAR order x1 x2 x3 c1 c2
# c3 x4 x5; 50 % of the rows complete, 10 % each missing their last 1 to 5 variables) and
# FOLDER/wide.csv (ROWS x 20 correlated normal variables, each missing at random 10 % of the
# time: 88 % of the rows incomplete, in tens of thousands of patterns), then runs
# each METHOD (all of them by default; SORTSIZE "-", "default" or empty leaves the default)
# through the `vu` command of BUILD (the release build folder), one process each under /usr/bin/time, and prints
# "method rows SORTSIZE wall user system peakMiB". The listing and log go to files, as a user's
# would. Methods:
#   em emout                     EM to convergence; with OUT= and OUTITER=
#   mcmc mcmciter mcmcchains     MCMC with OUT=; with OUTITER= and OUTEST= too; one chain per
#                                imputation
#   monreg monpmm monprop        MONOTONE REG, REGPMM, PROPENSITY on big.csv
#   fcsreg fcspmm                FCS REG, REGPMM on big.csv
#   monlog mondis                MONOTONE on cls.csv: LOGISTIC (binary, ordinal, generalized
#                                logit) with REGPMM; DISCRIM with REG
#   fcslog fcsdis                FCS on cls.csv: the same methods
#   monmnar fcsmnar              MNAR on cls.csv: MONOTONE with MODEL(CCMV) and ADJUST of a REG
#                                and a LOGISTIC variable; FCS with MODEL by a CLASS value and
#                                ADJUST of a REGPMM and a LOGISTIC variable (the CLASS
#                                value that of g, outside VAR)
#   wem wmcmc wfcsreg wfcspmm    EM, MCMC, FCS REG and REGPMM on wide.csv (as em, mcmc, fcsreg,
#                                fcspmm on big.csv)
#   wemnoprint                   wem with NOPRINT: the same without the displayed tables (the
#                                missing-data patterns table has a row a pattern)
set -eu
build=$1 folder=$2 rows=$3 sortsize=${4:-}
[[ $sortsize == - || $sortsize == default ]] && sortsize=
shift $(($# < 4 ? $# : 4))
methods=("$@")
((${#methods[@]})) || methods=(em emout mcmc mcmciter mcmcchains monreg monpmm monprop fcsreg fcspmm
  monlog mondis fcslog fcsdis monmnar fcsmnar wem wemnoprint wmcmc wfcsreg wfcspmm)
mkdir -p "$folder"
if [[ ! -f $folder/rows || $(<"$folder/rows") != "$rows 3" ]]; then
  python3 "$(dirname "$0")/make_wide.py" "$rows" "$folder"
  python3 - "$rows" "$folder" <<'PY'
import random, sys
n, folder = int(sys.argv[1]), sys.argv[2]


def monotone_cut(rng, p, complete, step):
    u = rng.random()
    return 0 if u < complete else min(p, 1 + int((u - complete) / step))


rng = random.Random(29)
with open(f"{folder}/big.csv", "w") as f:
    p = 10
    f.write(",".join(f"x{j + 1}" for j in range(p)) + "\n")
    for i in range(n):
        row, prev = [], 0.0
        for j in range(p):
            prev = 0.5 * prev + rng.gauss(0, 1)
            row.append(f"{50 + 10 * prev:.4f}")
        k = monotone_cut(rng, p, 0.6, 0.1)
        for j in range(p - k, p):
            row[j] = ""
        f.write(",".join(row) + "\n")
rng = random.Random(31)
with open(f"{folder}/cls.csv", "w") as f:
    f.write("g,x1,x2,x3,c1,c2,c3,x4,x5\n")
    for i in range(n):
        z = [rng.gauss(0, 1) for _ in range(3)]
        s = z[0] + 0.5 * z[1] - 0.5 * z[2]
        c1 = int(s + rng.gauss(0, 1) > 0)
        t = s + rng.gauss(0, 1)
        c2 = 1 + (t > -1) + (t > 0) + (t > 1)
        c3 = "abc"[int(3 * rng.random()) if rng.random() < 0.5 else (0 if z[1] < 0 else 2)]
        x4 = s + c1 + 0.5 * c2 + rng.gauss(0, 1)
        x5 = 0.5 * x4 + z[2] + (c3 == "b") + rng.gauss(0, 1)
        row = ["uv"[i % 2], f"{50 + 10 * z[0]:.4f}", f"{50 + 10 * z[1]:.4f}", f"{50 + 10 * z[2]:.4f}",
               str(c1), str(c2), c3, f"{x4:.4f}", f"{x5:.4f}"]
        k = monotone_cut(rng, 5, 0.5, 0.1)
        for j in range(len(row) - k, len(row)):
            row[j] = ""
        f.write(",".join(row) + "\n")
with open(f"{folder}/rows", "w") as f:
    f.write(f"{n} 3\n")
PY
fi
vars="x1 x2 x3 x4 x5 x6 x7 x8 x9 x10"
wide="x1-x20"
cls="class c1 c2 c3; var x1 x2 x3 c1 c2 c3 x4 x5;"
logit="logistic(c1) logistic(c2) logistic(c3 / link=glogit)"
declare -A program=(
  [em]="proc vu data=big nimpute=0 seed=1; var $vars; em maxiter=200; run;"
  [emout]="proc vu data=big nimpute=0 seed=1; var $vars; em maxiter=200 out=o outiter=oi; run;"
  [mcmc]="proc vu data=big nimpute=2 seed=1 out=o; var $vars; mcmc nbiter=20 niter=5; run;"
  [mcmciter]="proc vu data=big nimpute=2 seed=1 out=o; var $vars;
    mcmc nbiter=20 niter=5 outiter(mean std cov lr)=oi outest=oe; run;"
  [mcmcchains]="proc vu data=big nimpute=2 seed=1 out=o; var $vars;
    mcmc chain=multiple nbiter=20; run;"
  [monreg]="proc vu data=big nimpute=2 seed=1 out=o; var $vars; monotone reg; run;"
  [monpmm]="proc vu data=big nimpute=2 seed=1 out=o; var $vars; monotone regpmm; run;"
  [monprop]="proc vu data=big nimpute=2 seed=1 out=o; var $vars; monotone propensity; run;"
  [fcsreg]="proc vu data=big nimpute=2 seed=1 out=o; var $vars; fcs nbiter=5 reg; run;"
  [fcspmm]="proc vu data=big nimpute=2 seed=1 out=o; var $vars; fcs nbiter=5 regpmm; run;"
  [monlog]="proc vu data=cls nimpute=2 seed=1 out=o; $cls monotone $logit regpmm(x4 x5); run;"
  [mondis]="proc vu data=cls nimpute=2 seed=1 out=o; $cls monotone discrim(c1 c2 c3) reg; run;"
  [fcslog]="proc vu data=cls nimpute=2 seed=1 out=o; $cls fcs nbiter=5 $logit regpmm(x4 x5); run;"
  [fcsdis]="proc vu data=cls nimpute=2 seed=1 out=o; $cls fcs nbiter=5 discrim(c1 c2 c3) reg;
    run;"
  [monmnar]="proc vu data=cls nimpute=2 seed=1 out=o; $cls monotone $logit reg(x4 x5);
    mnar model(x4 / modelobs=ccmv) adjust(x5 / shift=1 scale=1.5) adjust(c1(event='1') / shift=1);
    run;"
  [fcsmnar]="proc vu data=cls nimpute=2 seed=1 out=o; class g; $cls fcs nbiter=5 $logit regpmm(x4 x5);
    mnar model(x4 / modelobs=(g='u')) adjust(x5 / shift=1 sigma=0.5)
      adjust(c1(event='1') / shift=-1);
    run;"
  [wem]="proc vu data=wide nimpute=0 seed=1; var $wide; em maxiter=200; run;"
  [wemnoprint]="proc vu data=wide nimpute=0 seed=1 noprint; var $wide; em maxiter=200; run;"
  [wmcmc]="proc vu data=wide nimpute=2 seed=1 out=o; var $wide; mcmc nbiter=20 niter=5; run;"
  [wfcsreg]="proc vu data=wide nimpute=2 seed=1 out=o; var $wide; fcs nbiter=5 reg; run;"
  [wfcspmm]="proc vu data=wide nimpute=2 seed=1 out=o; var $wide; fcs nbiter=5 regpmm; run;")
option=()
[[ -n $sortsize ]] && option=(--option "SORTSIZE=$sortsize")
for method in "${methods[@]}"; do
  [[ -n ${program[$method]:-} ]] || { echo "unknown method $method" >&2; exit 64; }
  work=$(mktemp -d)
  echo "${program[$method]}" >"$work/p.vu"
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$build/bin/vu" "$work/p.vu" --user "$folder" \
    --work "$work" --log "$work/log" --listing "$work/lst" "${option[@]}" ||
    { echo "$method failed:" >&2; tail -5 "$work/log" >&2; }
  read -r wall user system kib < <(tail -1 "$work/time")
  echo "$method $rows ${sortsize:-default} $wall $user $system $((kib / 1024))"
  rm -rf "$work" "$folder"/o.* "$folder"/oi.* "$folder"/oe.*
done
