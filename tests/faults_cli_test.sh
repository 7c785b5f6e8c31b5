#!/usr/bin/env bash
# End-to-end: faults found by generated programs on hard data, each mended. A step never hands
# back a completed data set with cells left empty as a success, a variable left out of the
# analysis is never imputed, counts are checked before memory is taken, and the exit code names
# what failed. Small fixtures, one table of cases.
set -u
. "$(dirname "$0")/lib.sh"

d="$work/data"
mkdir -p "$d"
cp "$VU_SOURCE_DIR/tests/data/airquality.csv" "$d/air.csv"
# x is observed everywhere at 1e300; y and z are missing in a monotone pattern.
printf 'x,y,z\n1e300,1,2\n2e300,2,3\n3e300,3,\n4e300,4,5\n5e300,,\n1e300,5,1\n2e300,3,3\n' \
  >"$d/huge.csv"
# c and k are constant where observed (left out of the analysis); y and z are imputed.
printf 'c,y,k,z\n,10.2,7,4.2\n5,8.1,,4\n5,,7,2.7\n,9.5,7,4.9\n5,10.3,7,\n5,9.9,,3.7\n,12.2,7,3\n' \
  >"$d/const.csv"
# An empty header cell: R's write.csv with its row names.
printf '"",b\n1,2\n' >"$d/badheader.csv"
# The CLASS variable g has a level with edge blanks, note (not analysed) a text ending in blanks.
printf 'x,g,note\n1.2," sp ","a "\n2.5,b,"b  "\n0.7," sp ","a "\n3.1,,c\n2.2,b,"a "\n' >"$d/blanks.csv"
printf '1.9," sp ",\n2.8,b,d\n1.1,,"a "\n0.9," sp ","a "\n2.6,b,b\n3.3,b,"a "\n1.4," sp ",e\n' \
  >>"$d/blanks.csv"
# INEST= parameter sets whose first gives a a negative variance.
printf 'a,b\n1,2\n3,\n,5\n4,4\n2,3\n' >"$d/small.csv"
printf '_Imputation_,_TYPE_,_NAME_,a,b\n1,PARM,,1,2\n1,COV,a,-1,0\n1,COV,b,0,1\n' >"$d/negest.csv"
printf '2,PARM,,1,2\n2,COV,a,1,0\n2,COV,b,0,1\n' >>"$d/negest.csv"
printf '{"type": "EST", "variables": [{"name": "_Imputation_"}, {"name": "_TYPE_",
  "type": "character", "length": 8}, {"name": "_NAME_", "type": "character", "length": 32},
  {"name": "a"}, {"name": "b"}]}' >"$d/negest.meta.json"
printf '5,,7,3.6\n5,8,7,2.6\n,9.1,,1.7\n5,7,7,\n5,6.8,7,2.8\n,,7,2.8\n' >>"$d/const.csv"
# INITIAL=INPUT= start values whose _NAME_ is 8 wide, and a PRIOR=INPUT= prior whose _NAME_ is
# 20 wide, its last row naming no analysis variable.
printf '_TYPE_,_NAME_,a,b\nMEAN,,2.5,3.5\nCOV,a,1.5,0.5\nCOV,b,0.5,1.5\n' >"$d/startab.csv"
printf '_TYPE_,_NAME_,a,b\nN,,10,10\nMEAN,,2.5,3.5\nCOV,a,1.5,0.5\nCOV,b,0.5,1.5\n' >"$d/priorab.csv"
printf 'OTHER,alongervariablename,1,1\n' >>"$d/priorab.csv"
for f in startab:8 priorab:20; do
  printf '{"type": "COV", "variables": [{"name": "_TYPE_", "type": "character", "length": 8},
    {"name": "_NAME_", "type": "character", "length": %s}, {"name": "a"}, {"name": "b"}]}' \
    "${f#*:}" >"$d/${f%:*}.meta.json"
done

run() { "$VU" --user "$d" -e "$1"; }
# The number of missing cells (empty, or NA for a text) in column $2 of data set $1 (header
# dropped).
empty_cells() { awk -F, -v c="$2" 'NR > 1 && ($c == "" || $c == "NA")' "$d/$1.csv" | wc -l; }
expect() {  # name, condition output ("ok" or a reason)
  if [[ $2 == ok ]]; then
    pass=$((pass + 1))
  else
    fail=$((fail + 1))
    echo "FAIL $1: $2"
  fi
}

# name | exit status | words of the log | program
while IFS='|' read -r name want words prog; do
  [[ -z $name || $name == \#* ]] && continue
  check "$name" "$want" run "$prog"
  [[ -n $words ]] && log_has "$name" "$words"
done <<'CASES'
# A value to impute beyond what the completed data can hold ends the BY group with an ERROR, as
# under MCMC; before, the cells were left empty and the step ended with return code 0.
mnarShiftFcs|1|An imputed value is too large in magnitude|proc vu data=air nimpute=2 seed=1 out=o1; var Wind Temp Ozone Solar_R; fcs reg(Ozone Solar_R); mnar adjust(Ozone / shift=1e200); run;
hugeCovariateFcsReg|1|An imputed value is too large in magnitude|proc vu data=huge nimpute=1 seed=1 out=o1; var x y z; fcs reg; run;
hugeCovariateFcsRegpmm|1|An imputed value is too large in magnitude|proc vu data=huge nimpute=1 seed=1 out=o1; var x y z; fcs regpmm(y z / k=1); run;
hugeCovariateMonotoneReg|1|An imputed value is too large in magnitude|proc vu data=huge nimpute=1 seed=1 out=o1; var x y z; monotone reg; run;
hugeCovariateMonotoneRegpmm|1|An imputed value is too large in magnitude|proc vu data=huge nimpute=1 seed=1 out=o1; var x y z; monotone regpmm(y z / k=1); run;
# Counts are checked before anything is sized by them: K= against the donors (it took 800 MB
# per 1e8 before the check), K= and BOOTSTRAP= against the integers (3e9 ran as a negative K,
# 1e19 converted out of range).
kBeyondDonors|1|The K= value 100000000 of variable Ozone is larger than the number of observed donors|proc vu data=air nimpute=1 seed=1 noprint; var Wind Temp Ozone; fcs regpmm(Ozone / k=100000000); run;
kBeyondIntegers|2|The K= value is too large: the largest value allowed is 2147483647|proc vu data=air nimpute=1 seed=1 noprint; var Wind Temp Ozone; fcs regpmm(Ozone / k=3000000000); run;
bootstrapBeyondIntegers|2|The BOOTSTRAP= value is too large: the largest value allowed is 2147483647|proc vu data=air nimpute=1 seed=1 noprint; mcmc initial=em(bootstrap=1e19); var Wind Temp Ozone; run;
bootstrapCount|0||proc vu data=air nimpute=1 seed=1 noprint; mcmc initial=em(bootstrap=1000); var Wind Temp Ozone; run;
# A data set that cannot be read or created is an error in the statements (1008), not a
# syntax error (2000).
badHeaderName|2|exit code 1008|proc vu data=badheader nimpute=1 seed=1; run;
outputLibraryNotAssigned|2|exit code 1008|proc vu data=air nimpute=1 seed=1 out=nolib.o; var Ozone Wind; run;
# What is used as given or not applied is said, with return code 4.
inestNegativeVariance|0|gives variable a a negative variance in imputation 1|proc vu data=small seed=1 out=o2; var a b; mcmc inest=negest; run;
# A parameter data set's _NAME_ is read blank past its own width; before, the start values' names
# kept the tail of the prior's last _NAME_ ("a       riablename"), matched no variable, and the
# start was refused as missing (a WARNING, the EM estimates used instead).
initialAfterWiderPrior|0|ended with return code 0|proc vu data=small seed=1 nimpute=2 out=o2; var a b; mcmc nbiter=5 initial=input=startab prior=input=priorab; run;
regpmmMinimum|0|The MINIMUM= option has no effect on variables imputed with the REGPMM method|proc vu data=air nimpute=1 seed=1 noprint min=0 0 0; var Wind Temp Ozone; fcs regpmm(Ozone); run;
regpmmMaximum|0|The MAXIMUM= option has no effect on variables imputed with the REGPMM method|proc vu data=air nimpute=1 seed=1 noprint max=. . 10; var Wind Temp Ozone; monotone regpmm(Ozone); run;
# A variable left out as constant keeps its cells; before, with two such variables the first
# took its constant in rows whose kept variables were all observed.
twoConstants|0|Variable k is constant; it is left out|proc vu data=const nimpute=2 seed=1 out=oconst round=0.5 min=6 6 6 1; var c y k z; run;
# Observed texts are written as read, their trailing blanks too; before, " sp " came back as
# " sp".
trailingBlanks|0||proc vu data=blanks nimpute=2 seed=1 out=oblank; class g; var x g; fcs logistic(g); run;
CASES

# The observed cells of g and note are written as read, quotes and blanks included (OUT= has
# _Imputation_ first; row r of DATA= is row r of each imputation); the imputed cells of g hold a
# level.
for c in 2 3; do
  n=$(awk -F, -v c="$c" 'NR == FNR { if (FNR > 1) v[FNR % 12] = $c; next }
    FNR > 1 && v[FNR % 12] != "" && $(c + 1) != v[FNR % 12] { n++ } END { print n + 0 }' \
    "$d/blanks.csv" "$d/oblank.csv")
  [[ $n == 0 ]] && expect "observedAsRead$c" ok ||
    expect "observedAsRead$c" "$n observed cells of column $c differ from DATA="
done
n=$(empty_cells oblank 3)
[[ $n == 0 ]] && expect "imputedLevels" ok || expect "imputedLevels" "$n empty cells"

# The variables left out keep every cell as read; the imputed ones have none left empty.
for c in 1 3; do
  got=$(awk -F, -v c="$c" 'NR > 1 { print $(c + 1) }' "$d/oconst.csv")
  want=$( (awk -F, -v c="$c" 'NR > 1 { print $c }' "$d/const.csv"
    awk -F, -v c="$c" 'NR > 1 { print $c }' "$d/const.csv") )
  [[ $got == "$want" ]] && expect "leftOutColumn$c" ok ||
    expect "leftOutColumn$c" "column $c of OUT= differs from DATA="
done
for c in 3 5; do
  n=$(empty_cells oconst "$c")
  [[ $n == 0 ]] && expect "imputedColumn$c" ok || expect "imputedColumn$c" "$n empty cells"
done
finish "faults"
