#!/usr/bin/env bash
# End-to-end: the FCS statement through the `vu` command on airquality (REG, REGPMM), nhanes2
# (CLASS variables: LOGISTIC) and groups (DISCRIM): OUT= keeps every observed value and fills
# every missing one, OUTITER= has one row per imputation and cycle, and one seed gives the same
# bytes; a MODELOBS= selection that leaves a CLASS covariate without levels.
set -u
. "$(dirname "$0")/lib.sh"

src="$VU_SOURCE_DIR/tests/data"
cp "$src/airquality.csv" "$src/nhanes2.csv" "$src/groups.csv" "$work/"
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

# groups: three well separated groups a, b, c of ten rows in x1 and x2; g is missing in 9 rows and
# z in 6 (truth keeps every row's group). DISCRIM imputes g from x1, x2 and z while REG imputes z:
# the listing has the DISCRIM row of the model specification and the drawn group means, every
# observed g comes back, every imputed g is a level, and nearly all are the row's true group.
check discrim 0 "$VU" --user "$work" --listing "$work/discrim.lst" -e \
  "proc vu data=groups nimpute=5 seed=31 out=dg; class g; var x1 x2 z g;
   fcs nbiter=10 reg(z) discrim(g / details); run;"
file_has discrimSpec "$work/discrim.lst" "Discriminant Function  g"
file_has discrimMeans "$work/discrim.lst" "Group Means for FCS Discriminant Method"
# OUT= columns: _Imputation_, truth, x1, x2, z, g.
if awk -F, '{ gsub(/"/, "") }
    NR == FNR { if (FNR > 1) { n++; g[n] = $5 }; next }
    FNR == 1 { next }
    { i = (FNR - 2) % n + 1
      if ($6 != "a" && $6 != "b" && $6 != "c") { print "row " FNR ": " $6; exit 1 }
      if (g[i] != "") { if ($6 != g[i]) { print "row " FNR " changed"; exit 1 }; next }
      imputed++; right += ($6 == $2); seen[$6] = 1 }
    END { if (imputed != 45 || right < 41 || length(seen) != 3) {
            print imputed " imputed, " right " true"; exit 1 } }' \
    "$work/groups.csv" "$work/dg.csv"; then
  pass=$((pass + 1))
else
  fail=$((fail + 1))
  echo "FAIL discrimLevels: imputed g not the rows' groups"
fi

# The fit of one DISCRIM step: with x1 and x2 complete only g is imputed, so every cycle fits the
# 21 rows where g is observed. A FREQ of 1e8 on every row makes the drawn group means the fitted
# ones to about 2e-5 (their spread is the covariance over the square root of 7e8), shown on the
# standardised scale (mean and standard deviation of all 30 rows, divisor sum of FREQ - 1).
# Reference, R 4.2 with MASS (computed once):
#   d <- read.csv("groups.csv", na.strings = ""); fit <- lda(g ~ x1 + x2, d[!is.na(d$g), ])
#   m <- colMeans(d[, 2:3]); s <- sqrt(colSums(sweep(d[, 2:3], 2, m)^2) * 1e8 / (30e8 - 1))
#   sweep(sweep(fit$means, 2, m), 2, s, "/")
awk -F, 'BEGIN { OFS = "," } NR == 1 { print $0, "f"; next } { print $0, 100000000 }' \
  "$work/groups.csv" >"$work/groupsf.csv"
check discrimFit 0 "$VU" --user "$work" --listing "$work/fit.lst" -e \
  "proc vu data=groupsf nimpute=2 seed=31; class g; freq f; var x1 x2 g;
   fcs nbiter=2 discrim(g / details); run;"
if awk 'BEGIN { want["a x1"] = -0.8783728132428669; want["a x2"] = -0.697593225824522
                want["b x1"] = 1.0702289817532786;  want["b x2"] = -0.690979400502649
                want["c x1"] = -0.0966623980525666; want["c x2"] = 1.389895391391546 }
    /Group Means for FCS Discriminant Method/ { on = 1; next }
    on && ($1 " " $2) in want {
      for (j = 3; j <= 4; j++) {
        d = $j - want[$1 " " $2]; if (d < 0) d = -d
        if (d > 1e-4) { print $1 " " $2 ": " $j; exit 1 } }
      n++ }
    END { if (n != 6) { print n " rows"; exit 1 } }' "$work/fit.lst"; then
  pass=$((pass + 1))
else
  fail=$((fail + 1))
  echo "FAIL discrimFit: the group means are not those of lda on the observed rows"
fi

# A MODELOBS= selection (k = "u") in which the CLASS covariate c of y has no value at all: the
# full model of y gets no level of c. The cycles fill c in everywhere, so no selected row can be
# fitted: the BY group is abandoned with the regression's message, not a crash. The selection
# k = "v", where c has both levels, imputes.
printf 'k,x,c,y\nu,1.2,,2.1\nu,0.4,,1.3\nu,2.2,,3.0\nu,1.7,,2.2\nu,0.9,,1.6\nu,2.5,,3.4
v,1.1,p,1.9\nv,0.3,q,\nv,2.0,p,2.8\nv,1.4,q,2.6\nv,0.8,p,\nv,2.9,q,3.9\nv,1.6,p,2.4\nv,0.5,q,1.0
' >"$work/zl.csv"
for sel in u v; do
  want=1
  [[ $sel == v ]] && want=0
  check "zeroLevels_$sel" "$want" "$VU" --user "$work" -e \
    "proc vu data=zl nimpute=2 seed=1 out=zo_$sel; class k c; var x c y;
     fcs logistic(c) reg(y); mnar model(y / modelobs=(k=\"$sel\")); run;"
  cp "$work/log" "$work/zl_$sel.log"
done
file_has zeroLevelsMessage "$work/zl_u.log" \
  "Too few observations for the regression model of variable y in the FCS method"
file_has zeroLevelsCode "$work/zl_u.log" "ended with return code 112"
rows_are zeroLevelsImputed "$work/zo_v.csv" 28

# Records held in memory against records streamed through the utility files: a SORTSIZE of 1K
# is below every data set here, so the passes stream; the default holds them. Both give the same
# values, for models built from the records directly (REG, REGPMM, LOGISTIC and DISCRIM of
# continuous and CLASS covariates, interactions, BY groups, bounds) and through the levelization
# (an MNAR adjustment, OUTITER=): the same text, or numbers within a relative 1e-9 (the
# held records keep the crossproducts of main-effect models, CLASS covariates included, across
# the cycles, moved by each value and level drawn and so summed in another order, so that the
# last digits may move).
same_values() {  # file, file
  awk -F, 'NR == FNR { line[FNR] = $0; next }
    { n = split(line[FNR], a, ","); if (n != NF) { bad++; next }
      for (i = 1; i <= NF; i++) {
        if (a[i] == $i) continue
        d = a[i] - $i; if (d < 0) d = -d
        s = a[i] < 0 ? -a[i] : a[i]
        if (a[i] !~ /^-?[0-9.]+([eE][-+]?[0-9]+)?$/ || d > 1e-9 * (1 + s)) bad++
      } }
    END { if (FNR != length(line)) bad++; exit bad > 0 }' "$1" "$2"
}
printf 'b,x,y,z\n1,1.2,2.1,\n1,0.4,,0.2\n1,2.2,3.0,1.9\n1,1.7,,1.1\n1,0.9,1.6,0.5\n1,2.5,3.1,2.0
1,0.6,1.2,0.3\n1,1.9,2.9,\n1,1.3,2.0,0.9\n2,2.5,3.4,\n2,1.1,1.9,0.8\n2,0.3,,0.1\n2,2.0,2.8,1.6
2,1.4,2.6,\n2,0.8,,0.7\n2,2.9,3.9,2.4\n2,1.6,2.4,1.2\n2,0.7,1.5,0.4\n2,2.3,3.2,1.8
' >"$work/hb.csv"
# CLASS covariates of several levels (a character and a numeric variable) in continuous and
# ordinal and generalized-logit LOGISTIC models, main effects and a crossed effect.
awk 'BEGIN { srand(3); print "x,g,h,r,y"; split("lo mid hi", gl, " ")
  for (i = 1; i <= 80; i++) {
    x = rand() * 4; g = gl[1 + int(x / 1.5 + rand() * 0.6)]; h = 1 + int(rand() * 4)
    r = rand() < 0.5 ? "n" : "s"; y = x + (g == "hi") + 0.3 * h + rand()
    xs = rand() < 0.15 ? "" : sprintf("%.2f", x); ys = rand() < 0.2 ? "" : sprintf("%.2f", y)
    if (rand() < 0.2) g = ""; if (rand() < 0.2) h = ""
    print xs "," g "," h "," r "," ys } }' >"$work/cls.csv"
# The same with a numeric CLASS variable under a format that merges values into one level, also
# values that differ beyond the format's precision.
awk -F, 'NR == 1 { print $0 ",k"; next }
  { split("0.6 1.2 1.4 1.0000001 2.46 2.5000001", kv, " "); print $0 "," ($3 == "" ? "" : kv[1 + NR % 6]) }' \
  "$work/cls.csv" >"$work/clsf.csv"
printf '%s' '{"variables": [{"name": "x"}, {"name": "g", "type": "character", "length": 3},
  {"name": "h"}, {"name": "r", "type": "character", "length": 1}, {"name": "y"},
  {"name": "k", "format": "3.0"}]}' >"$work/clsf.meta.json"
held_programs=(
  "data=cls nimpute=2 seed=11 out=held; class g h r; var x y g h r;
   fcs nbiter=3 regpmm(y) reg(x) logistic(g h);"
  "data=cls nimpute=2 seed=12 out=held; class g h r; var x y g h r; fcs nbiter=3
   reg(y = x g h g*h) logistic(g = x y h / link=glogit) logistic(h = x g r) reg(x);"
  "data=cls nimpute=2 seed=13 out=held; class g h r; var x y g h r; fcs nbiter=3
   discrim(g = x y h / classeffects=include) discrim(h = x y r / classeffects=include) reg;"
  "data=clsf nimpute=2 seed=14 out=held; class g k r; var x y g k r; fcs nbiter=3
   regpmm(y) logistic(k = x g) logistic(g = x y k r / link=glogit) reg(x);"
  "data=airquality nimpute=3 seed=5 out=held; $air fcs nbiter=4 outiter=hit reg regpmm(Ozone);"
  "data=airquality nimpute=2 seed=6 out=held minimum=0 round=1; $air
   fcs nbiter=3 reg(Ozone = Wind Temp Wind*Temp) reg(Solar_R);"
  "data=hb nimpute=2 seed=7 out=held; by b; var x y z; fcs nbiter=3 reg;"
  "data=nhanes2 nimpute=2 seed=8 out=held; $nh fcs nbiter=3 reg(bmi) regpmm(chl) logistic(hyp);"
  "data=groups nimpute=2 seed=9 out=held; class g; var x1 x2 z g; fcs nbiter=3 reg(z) discrim(g);"
  "data=airquality nimpute=2 seed=10 out=held; $air fcs nbiter=2 reg;
   mnar adjust(Ozone / shift=2 scale=1.5);"
)
for i in "${!held_programs[@]}"; do
  check "held_$i" 0 "$VU" --user "$work" -e "proc vu ${held_programs[$i]} run;"
  cp "$work/held.csv" "$work/held_memory.csv"
  [[ -f $work/hit.csv ]] && mv "$work/hit.csv" "$work/hit_memory.csv"
  check "streamed_$i" 0 "$VU" --user "$work" --option SORTSIZE=1K -e \
    "proc vu ${held_programs[$i]} run;"
  check "heldSameOut_$i" 0 same_values "$work/held.csv" "$work/held_memory.csv"
  if [[ -f $work/hit.csv ]]; then
    check "heldSameOutiter_$i" 0 same_values "$work/hit.csv" "$work/hit_memory.csv"
    rm -f "$work/hit.csv" "$work/hit_memory.csv"
  fi
done

finish "fcs"
