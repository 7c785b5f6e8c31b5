#!/usr/bin/env bash
# End-to-end: how a step ends on users' data, and what it tells them. A data set or BY group with
# nothing to impute reaches OUT= whole; refusals and warnings give their numbers and a way out;
# --strict makes a WARNING fail the run; the JSON document records each step's end. The mice
# fixtures of data/ are R's own files (write.csv of mice's pattern2, nhanes2 and the first 15 rows
# of each src of walking).
set -u
. "$(dirname "$0")/lib.sh"

d="$work/data"
mkdir -p "$d"
cp "$VU_SOURCE_DIR"/tests/data/{nhanes2,pattern2,walking,airquality}.csv "$d"
run() { "$VU" --user "$d" -e "$1"; }
expect() {  # name, condition output ("ok" or a reason)
  if [[ $2 == ok ]]; then
    pass=$((pass + 1))
  else
    fail=$((fail + 1))
    echo "FAIL $1: $2"
  fi
}
# Whether file $2 equals the text $3 (name $1).
same() {
  if [[ $(cat "$2") == "$3" ]]; then
    expect "$1" ok
  else
    expect "$1" "$(basename "$2") differs: $(diff <(cat "$2") <(echo "$3") | head -5 | tr '\n' ' ')"
  fi
}

# 1. Nothing to impute. A complete BY group reaches OUT= as read, in each imputation, in its
# place among the groups; before, the step ended with return code 112 (exit 1) and OUT= lacked
# the group. A complete data set gives NIMPUTE copies (exit 0, a WARNING) where it stopped.
printf '"g","x","y"\n1,1,2\n1,2,NA\n1,3,5\n2,1,1\n2,2,3\n3,1,NA\n3,2,3\n3,5,9\n' >"$d/sites.csv"
check completeGroup 0 run 'proc vu data=sites nimpute=2 seed=1 out=o; by g; var x y; run;'
log_has completeGroup 'NOTE: No observation with missing values is left to impute. The 2 observations of this BY group are written to OUT= as they were read, in each of the 2 imputations'
got=$(cut -d, -f1-3 "$d/o.csv" | tr '\n' ' ')
want='_Imputation_,g,x 1,1,1 1,1,2 1,1,3 2,1,1 2,1,2 2,1,3 1,2,1 1,2,2 2,2,1 2,2,2 1,3,1 1,3,2 1,3,5 2,3,1 2,3,2 2,3,5 '
[[ $got == "$want" ]] && expect completeGroupOrder ok || expect completeGroupOrder "$got"
same completeGroupAsRead <(awk -F, '$2 == 2' "$d/o.csv") $'1,2,1,1\n1,2,2,3\n2,2,1,1\n2,2,2,3'
n=$(awk -F, 'NR > 1 && $4 == ""' "$d/o.csv" | wc -l)
[[ $n == 0 ]] && expect completeGroupImputed ok || expect completeGroupImputed "$n cells missing"
# The EM statement's OUT= keeps the complete group too, once, as read.
check completeGroupEm 0 run 'proc vu data=sites nimpute=2 seed=1 noprint; by g; var x y; em out=emo; run;'
same completeGroupEmRows <(cut -d, -f1-2 "$d/emo.csv") $'g,x\n1,1\n1,2\n1,3\n2,1\n2,2\n3,1\n3,2\n3,5'
# Under FCS a complete first group once failed the step, and the groups after it were read but
# not imputed; now the next site is imputed.
printf 'g,x,y\n1,1,1\n1,2,3\n2,1,2\n2,2,\n2,3,5\n2,4,7\n2,5,8\n2,6,13\n' >"$d/first.csv"
check completeFirstFcs 0 run 'proc vu data=first nimpute=2 seed=1 out=o; by g; var x y; fcs reg(y); run;'
n=$(awk -F, 'NR > 1 && $4 == ""' "$d/o.csv" | wc -l)
[[ $n == 0 ]] && expect completeFirstFcsImputed ok || expect completeFirstFcsImputed "$n cells missing"

# With no BY group, the copies of a complete data set; each case: name, program, OUT= rows
# (header included), a text of the log.
printf '"x","y"\n1,2\n2,3\n3,5\n' >"$d/whole.csv"
printf '"g","x","y"\n1,1,2\n1,2,4\n2,1,1\n2,2,3\n' >"$d/complete.csv"
printf 'g,x,y\n1,1,2\n1,2,\n1,3,5\n1,4,7\n1,5,8\n1,6,13\n2,1,1\n2,2,3\n' >"$d/sites6.csv"
check completeDataCopies 0 run 'proc vu data=whole nimpute=3 seed=1 out=o; run;'
same completeDataCopies "$d/o.csv" $'_Imputation_,x,y\n1,1,2\n1,2,3\n1,3,5\n2,1,2\n2,2,3\n2,3,5\n3,1,2\n3,2,3\n3,3,5'
while IFS='|' read -r name program rows text; do
  rm -f "$d/o.csv"
  check "$name" 0 run "$program"
  log_has "$name" "$text"
  if [[ $rows == 0 ]]; then
    [[ ! -e $d/o.csv ]] && expect "${name}Rows" ok || expect "${name}Rows" "o.csv written"
  else
    n=$(wc -l <"$d/o.csv")
    [[ $n == "$rows" ]] && expect "${name}Rows" ok || expect "${name}Rows" "$n rows"
  fi
done <<'EOF'
completeData|proc vu data=whole nimpute=3 seed=1 out=o; run;|10|WARNING: No observation with missing values is left to impute. The 3 observations of the data set are written to OUT= as they were read, in each of the 3 imputations. To impute, name in the VAR statement
completeDataPct|proc vu data=whole nimpute=pctmissing(min=4) seed=1 out=o; run;|13|in each of the 4 imputations
completeNoOut|proc vu data=whole nimpute=3 seed=1; run;|0|WARNING: No observation with missing values is left to impute. Nothing in the 3 observations of the data set is imputed
completeEveryGroup|proc vu data=complete nimpute=2 seed=1 out=o; by g; run;|9|WARNING: No BY group has an observation with missing values to impute
completeFcs|proc vu data=sites6 nimpute=2 seed=1 out=o; by g; var x y; fcs regpmm(y / k=1); run;|17|The 2 observations of this BY group are written to OUT= as they were read
EOF

# 2. Too few observations: the counts, the rule, the way out, and "the data set" without BY
# groups. mice's pattern2: C is observed in 3 rows; the FCS filled-in pass fits it on A and B.
check pattern2 1 run 'proc vu data=pattern2 nimpute=2 seed=1; var A B C; fcs regpmm(C = A); run;'
log_has pattern2 'ERROR: Too few observations for the regression model of variable C in the filled-in pass of the FCS method: 3 observations for 3 parameters, where at least 4 are needed (one more than the parameters); the data set is not imputed.'
log_has pattern2 'list it earlier in the VAR statement'
check pattern2Monotone 1 run 'proc vu data=pattern2 nimpute=2 seed=1; var A B C; monotone reg(C); run;'
log_has pattern2Monotone '3 observations for 3 parameters, where at least 4 are needed'
log_has pattern2Monotone 'Name fewer effects after = in its specification'
check pattern2Fewer 0 run 'proc vu data=pattern2 nimpute=2 seed=1; var A B C; monotone reg(C = A); run;'

# 3. Warnings that lead somewhere. mice's nhanes2: the logistic fit of hyp does not converge
# until LIKELIHOOD=AUGMENT, which the WARNING names.
check noConvergence 0 run 'proc vu data=nhanes2 nimpute=2 seed=1; class age hyp; var age bmi hyp chl; fcs logistic(hyp); run;'
log_has noConvergence 'did not converge; the estimates reached are used. When covariates separate its levels, LIKELIHOOD=AUGMENT in its LOGISTIC specification'
check augmented 0 run 'proc vu data=nhanes2 nimpute=2 seed=1; class age hyp; var age bmi hyp chl; fcs logistic(hyp / likelihood=augment); run;'
file_lacks augmented "$work/log" 'WARNING'
# mice's walking: YA is never observed where src is B, so that column drops out of its model.
check collinear 0 run 'proc vu data=walking nimpute=2 seed=1; class sex YA YB src; var sex age YA YB src; fcs logistic(YA YB); run;'
log_has collinear 'WARNING: Collinear design columns of the imputation model of variable YA were dropped: src=B.'
printf 'x1,x2,x3,y\n1,2,3,1\n2,4,6,2\n3,6,9,2\n4,8,12,\n5,10,15,4\n6,12,18,\n7,14,21,5\n8,16,24,7\n' >"$d/lines.csv"
check collinearReg 0 run 'proc vu data=lines nimpute=2 seed=1; var x1 x2 x3 y; monotone reg(y); run;'
log_has collinearReg 'imputation model of variable y were dropped: x2, x3.'
# The NOTE on the order of ordinal levels suggests only what the LOGISTIC options do not give.
check orderData 0 run 'proc vu data=walking nimpute=1 seed=1; class sex YA YB src; var sex age YA YB src; fcs logistic(YA / order=data) logistic(YB / descending); run;'
file_lacks orderData "$work/log" 'ORDER=DATA) and the cumulative logit model takes them in that order; for another order give ORDER=DATA'
log_has orderData 'YA are ordered 2 < 0 < 1 (ORDER=DATA), and the cumulative logit model takes them in that order; for another order list the data so that the levels first appear in the order wanted'
log_has orderData '(ORDER=FORMATTED DESCENDING), and the cumulative logit model takes them in that order; for another order leave out DESCENDING'
# A tab-separated file is refused with the reason, by its path or by its member's name.
printf 'x\ty\n1\t2\n' >"$d/tabs.tsv"
check tsvPath 2 "$VU" --user "$d" -e "proc vu data='$d/tabs.tsv' nimpute=1; run;"
log_has tsvPath 'must end with ".csv", and tab-separated files are not read: write the data with commas'
check tsvMember 2 run 'proc vu data=tabs nimpute=1; run;'
log_has tsvMember 'tabs.tsv is there, but tab-separated files are not read'
# INEST= parameter sets copied without their metadata: the WARNING gives the type to state, and
# the chain's run keeps the step's NIMPUTE=.
check outest 0 run 'proc vu data=airquality nimpute=2 seed=1 noprint; var Ozone Solar_R Wind Temp; mcmc outest=est; run;'
cp "$d/est.csv" "$d/copied.csv"
check inestType 0 run 'proc vu data=airquality nimpute=3 seed=1 out=o noprint; var Ozone Solar_R Wind Temp; mcmc inest=copied; run;'
log_has inestType 'has the type (none), not EST; it is not used, and the chain draws the imputations from the data instead.'
log_has inestType 'give its type: inest=COPIED(type=est).'
n=$(wc -l <"$d/o.csv")
[[ $n == 460 ]] && expect inestTypeNimpute ok || expect inestTypeNimpute "$n rows"
check inestTyped 0 run 'proc vu data=airquality seed=1 out=o noprint; var Ozone Solar_R Wind Temp; mcmc inest=copied(type=est); run;'
n=$(wc -l <"$d/o.csv")
[[ $n == 307 ]] && expect inestTypedRows ok || expect inestTypedRows "$n rows"

# 4. --strict: a typo cell in an unlisted numeric column drops the variable with a WARNING
# (return code 4); without the option the run exits 0, with it 3, and the log says why.
printf 'x,y,z\n1,2,3\n2,,4\n3,5,abc\n4,6,5\n5,7,\n' >"$d/typo.csv"
typo='proc vu data=typo nimpute=2 seed=1 out=o; run;'
check typoDefault 0 run "$typo"
log_has typoDefault 'WARNING: Variable z of data set USER.TYPO is read as a character variable'
check typoStrict 3 "$VU" --strict --user "$d" -e "$typo"
log_has typoStrict 'NOTE: STRICT=1: the run wrote WARNING lines (1), so it ends with exit status 3.'
check typoStrictOption 3 "$VU" --option STRICT=1 --user "$d" -e "$typo"
check typoStrictStatement 3 run "options strict; $typo"
check cleanStrict 0 "$VU" --strict --user "$d" -e 'proc vu data=airquality nimpute=2 seed=1 out=o; var Ozone Solar_R Wind Temp; run;'
check failedStrict 1 "$VU" --strict --user "$d" -e "$typo proc vu data=pattern2 nimpute=2 seed=1; var A B C; monotone reg(C); run;"
check strictValue 64 "$VU" --option STRICT=yes -e '%put x;'

# 5. The JSON document records each step's end: return code or exit code, ERROR and WARNING
# texts. Before, a failed step had only its line and procedure.
check jsonSteps 2 "$VU" --user "$d" --json "$work/steps.json" -e "
  proc vu data=pattern2 nimpute=2 seed=1; var A B C; fcs regpmm(C = A); run;
  $typo
  proc vu data=nothere; run;"
got=$(python3 -c '
import json, sys
for s in json.load(open(sys.argv[1]))["steps"]:
    print(s["line"], s["returnCode"], s["exitCode"], len(s["errors"]), len(s["warnings"]),
          (s["errors"] + s["warnings"] + [""])[0][:39])
' "$work/steps.json" 2>&1)
want='2 112 None 1 0 Too few observations for the regression
3 4 None 0 1 Variable z of data set USER.TYPO is rea
4 None 1008 2 0 Data set USER.NOTHERE does not exist (n'
[[ $got == "$want" ]] && expect jsonSteps ok || expect jsonSteps "$got"

finish "step ends"
