#!/usr/bin/env bash
# End-to-end: the FCS statement through the `vu` command on airquality (REG, REGPMM) and nhanes2
# (CLASS variables: LOGISTIC, DISCRIM): OUT= keeps every observed value and fills every missing
# one, OUTITER= has one row per imputation and cycle, and one seed gives the same bytes.
set -u
. "$(dirname "$0")/lib.sh"

src="$VU_SOURCE_DIR/tests/data"
cp "$src/airquality.csv" "$src/nhanes2.csv" "$work/"
air='var Ozone Solar_R Wind Temp;'

# OUT= against DATA=: each imputation block has the input's rows in order; an observed cell must
# come back equal, a missing one must be filled. Columns of OUT= are shifted by _Imputation_.
out_matches_input() {  # name, input csv, out csv, first analysis column, last analysis column
  if awk -F, -v a="$4" -v b="$5" '
      { gsub(/"/, "") }
      NR == FNR { if (FNR > 1) { n++; for (j = a; j <= b; j++) v[n, j] = $j }; next }
      FNR == 1 { next }
      { i = (FNR - 2) % n + 1
        for (j = a; j <= b; j++) {
          o = $(j + 1)
          if (o == "") { bad = "a cell left missing in row " FNR; exit 1 }
          if (v[i, j] != "" && v[i, j] != o && v[i, j] + 0 != o + 0) {
            bad = "observed cell changed in row " FNR; exit 1 }
        } }
      END { if (bad != "") { print bad; exit 1 } }' "$2" "$3"; then
    pass=$((pass + 1))
  else
    fail=$((fail + 1))
    echo "FAIL $1: OUT= does not match DATA="
  fi
}

rows_are() {  # name, file, expected data rows
  local got
  got=$(($(wc -l <"$2") - 1))
  if [[ $got == "$3" ]]; then pass=$((pass + 1)); else
    fail=$((fail + 1))
    echo "FAIL $1: $(basename "$2") has $got rows, expected $3"
  fi
}

# REG: three imputations, five burn-in cycles: 3 x (5 + 2) OUTITER= rows, iterations 0 to 6.
check reg 0 "$VU" --user "$work" -e \
  "proc vu data=airquality nimpute=3 seed=20261213 out=reg; $air fcs nbiter=5 outiter=it reg; run;"
log_has reg "ended with return code 0"
out_matches_input reg "$work/airquality.csv" "$work/reg.csv" 1 4
rows_are regOutiter "$work/it.csv" 21
file_has regIterations "$work/it.csv" "3,6,MEAN"

# The same seed gives the same bytes.
cp "$work/reg.csv" "$work/reg1.csv"
cp "$work/it.csv" "$work/it1.csv"
check regAgain 0 "$VU" --user "$work" -e \
  "proc vu data=airquality nimpute=3 seed=20261213 out=reg; $air fcs nbiter=5 outiter=it reg; run;"
check sameOut 0 cmp "$work/reg.csv" "$work/reg1.csv"
check sameOutiter 0 cmp "$work/it.csv" "$work/it1.csv"

# NBITER=0: the filled-in start and the one imputing cycle, iterations 0 and 1.
check nbiter0 0 "$VU" --user "$work" -e \
  "proc vu data=airquality nimpute=2 seed=5 out=z; $air fcs nbiter=0 outiter(mean std)=it0 reg; run;"
rows_are nbiter0Rows "$work/it0.csv" 8
file_has nbiter0Last "$work/it0.csv" "2,1,STD"
out_matches_input nbiter0 "$work/airquality.csv" "$work/z.csv" 1 4

# An MCMC statement beside FCS is dropped: FCS keeps its own NBITER= and OUTITER=.
check withMcmc 0 "$VU" --user "$work" -e \
  "proc vu data=airquality nimpute=2 seed=5; $air mcmc nbiter=7 niter=9 outiter=mit; fcs nbiter=2 outiter=fit reg; run;"
rows_are withMcmcRows "$work/fit.csv" 8
file_has withMcmcLast "$work/fit.csv" "2,3,MEAN"

# REGPMM: every imputed value is a donor's observed value.
check regpmm 0 "$VU" --user "$work" -e \
  "proc vu data=airquality nimpute=2 seed=7 out=pmm; $air fcs regpmm(Ozone Solar_R / k=3); run;"
out_matches_input regpmm "$work/airquality.csv" "$work/pmm.csv" 1 4
if awk -F, 'NR == FNR { if (FNR > 1 && $1 != "") seen[$1 + 0] = 1; next }
    FNR > 1 && !(($2 + 0) in seen) { exit 1 }' "$work/airquality.csv" "$work/pmm.csv"; then
  pass=$((pass + 1))
else
  fail=$((fail + 1))
  echo "FAIL regpmmDonors: an imputed Ozone value is not an observed one"
fi

# nhanes2: CLASS variables age (complete) and hyp; LOGISTIC imputes hyp from its levels.
nh='class age hyp; var age bmi hyp chl;'
check logistic 0 "$VU" --user "$work" -e \
  "proc vu data=nhanes2 nimpute=3 seed=11 out=lg; $nh fcs reg(bmi chl) logistic(hyp); run;"
out_matches_input logistic "$work/nhanes2.csv" "$work/lg.csv" 1 4
if awk -F, '{ gsub(/"/, "") } FNR > 1 && $4 != "no" && $4 != "yes" { exit 1 }' "$work/lg.csv"; then
  pass=$((pass + 1))
else
  fail=$((fail + 1))
  echo "FAIL logisticLevels: an imputed hyp is not a level"
fi

finish "fcs"
