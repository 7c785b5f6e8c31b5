#!/usr/bin/env bash
# End-to-end: data sets as R's write.csv and pandas' to_csv write them. Bare NA cells are missing
# in every column, R's dotted names are variables named by name literals and come back under the
# same names, imputed CLASS levels keep the text they were read with, and a bad cell or another
# separator is named in the log. Each fixture is written as R writes it (the R command is quoted).
set -u
. "$(dirname "$0")/lib.sh"

d="$work/data"
mkdir -p "$d"
run() { "$VU" --user "$d" -e "$1"; }
expect() {  # name, condition output ("ok" or a reason)
  if [[ $2 == ok ]]; then
    pass=$((pass + 1))
  else
    fail=$((fail + 1))
    echo "FAIL $1: $2"
  fi
}
# Cell $3 of the row of data set $1 whose first cell is $2 (the first such row).
cell() { awk -F, -v k="$2" -v c="$3" 'NR > 1 && $1 == k { print $c; exit }' "$d/$1.csv"; }

# 1. A bare NA is missing in a character column; a quoted "NA" is a text. Before, row 2 was an
# observed level "NA" and row 6 could be imputed as "NA".
printf 'x,c\n1,a\n2,NA\n3,b\n4,a\n5,b\n6,\n7,"NA"\n8,a\n' >"$d/t.csv"
check naLevel 0 run 'proc vu data=t nimpute=1 seed=1 out=o; class c; var x c; fcs logistic(c); run;'
for x in 2 6; do
  got=$(cell o "$x" 2)
  [[ $got == a || $got == b ]] && expect "naImputed$x" ok || expect "naImputed$x" "row $x: $got"
done
[[ $(cell o 7 2) == '"NA"' ]] && expect quotedNaKept ok || expect quotedNaKept "$(cell o 7 2)"

# The same data with bare NA (R: write.csv(d, row.names = FALSE)) and with empty cells give the
# same imputations, byte for byte; a missing text of OUT= is written NA. A growth-data extract:
# age, a stage G1-G5 missing in most young rows, a number tv missing with it.
awk 'BEGIN { print "\"age\",\"gen\",\"tv\",\"reg\""; s = 11
  for (i = 1; i <= 60; ++i) {
    s = (s * 16807) % 2147483647; age = sprintf("%.2f", i * 0.3)
    gen = (i < 25 && s % 3 != 0) ? "NA" : "\"G" (1 + int(i / 13)) "\""
    tv = gen == "NA" ? "NA" : 1 + int(i / 4) + s % 3
    reg = s % 17 == 0 ? "NA" : (s % 2 ? "\"north\"" : "\"south\"")
    print age "," gen "," tv "," reg } }' >"$d/boysna.csv"
sed 's/NA//g' "$d/boysna.csv" >"$d/boysempty.csv"
for f in na empty; do
  check "boys$f" 0 run "proc vu data=boys$f nimpute=2 seed=5 out=ob$f; class gen reg;
    var age tv gen reg; fcs regpmm(tv) logistic(gen) discrim(reg); run;"
done
cmp -s "$d/obna.csv" "$d/obempty.csv" && expect boysSameImputations ok ||
  expect boysSameImputations "OUT= differs between bare NA and empty cells"
n=$(awk -F, 'NR > 1 && ($3 == "" || $3 == "NA" || $4 == "")' "$d/obna.csv" | wc -l)
[[ $n == 0 ]] && expect boysAllImputed ok || expect boysAllImputed "$n rows left missing"

# 2. R's dotted names (Rscript -e 'write.csv(airquality, "aq.csv", row.names = FALSE)') are
# variables named by name literals, written back under the same names. Before, the header could
# not be read.
awk -F, 'BEGIN { OFS = "," } NR == 1 { sub(/Solar_R/, "Solar.R") }
  { for (i = 1; i <= NF; ++i) if ($i == "") $i = "NA"; print }' \
  "$VU_SOURCE_DIR/tests/data/airquality.csv" >"$d/aq.csv"
check dottedNames 0 "$VU" --user "$d" --json "$work/aq.json" -e "
  proc vu data=aq nimpute=2 seed=7 out=aqout; by Month;
    var Ozone 'Solar.R'n Temp;
    fcs regpmm('Solar.R'n = Temp Ozone) reg(Ozone = 'Solar.R'n Temp 'Solar.R'n*Temp / details);
  run;"
file_has dottedHeader "$d/aqout.csv" '_Imputation_,Ozone,Solar.R,Wind,Temp,Month,Day'
file_has dottedMetadata "$d/aqout.meta.json" '"name": "Solar.R"'
file_has dottedTables "$work/out" 'Temp*Solar.R'
file_has dottedJson "$work/aq.json" '"Solar.R"'
# OUT= read back: the name found by its literal in any case (no cell is left to impute).
check dottedReadBack 1 run "proc vu data=aqout nimpute=1; var Ozone 'solar.r'n; run;"
log_has dottedReadBack 'No observation with missing values is left to impute.'
n=$(awk -F, 'NR > 1 && ($2 == "" || $3 == "")' "$d/aqout.csv" | wc -l)
[[ $n == 0 ]] && expect dottedImputed ok || expect dottedImputed "$n rows left missing"
check dottedPlainName 2 run 'proc vu data=aq nimpute=1; var Ozone Solar.R; run;'
log_has dottedPlainName "is written as a name literal: 'Solar.R'n."
printf '"",Ozone\n"1",41\n' >"$d/rownames.csv"
check rowNames 2 run 'proc vu data=rownames nimpute=1; run;'
log_has rowNames "unless row.names = FALSE"

# 3. An imputed level is written with the text it was read with (" sp ", blanks included), as
# observed cells are. Before, imputed cells were " sp" and R saw a fourth level.
printf 'x,g\n' >"$d/blanks.csv"
for i in $(seq 1 40); do
  case $((i % 5)) in 0) g= ;; 1 | 3) g='" sp "' ;; 2) g=b ;; *) g=cc ;; esac
  printf '%s,%s\n' "$i" "$g" >>"$d/blanks.csv"
done
check blanksLevel 0 run 'proc vu data=blanks nimpute=3 seed=3 out=oblanks; class g; var x g;
  fcs discrim(g); run;'
n=$(awk -F, 'NR > 1 && $3 != "\" sp \"" && $3 != "b" && $3 != "cc"' "$d/oblanks.csv" | wc -l)
[[ $n == 0 ]] && expect blanksThreeLevels ok || expect blanksThreeLevels "$n cells of other texts"

# 4. One bad cell in a column of numbers is named, with the advice to correct a typo; used as an
# analysis variable, the ERROR gives that advice before the CLASS statement's.
sed '2s/^41,190,/41,1e,/' "$VU_SOURCE_DIR/tests/data/airquality.csv" >"$d/typo.csv"
check typoNote 0 run 'proc vu data=typo nimpute=1 seed=1; var Ozone Wind; run;'
log_has typoNote 'Variable Solar_R of data set USER.TYPO is read as a character variable because of its cell at line 2, column 2 ("1e"), which is not a number'
log_has typoNote 'If the cell is a typo, correct it in the data.'
check typoAnalysed 2 run 'proc vu data=typo nimpute=1 seed=1; var Ozone Solar_R; fcs; run;'
log_has typoAnalysed 'If it should hold numbers, correct its cells that are not numbers'

# 5. Another separator (R: write.csv2; write.table(sep = "\t")) is named. Before: "text follows
# the closing quote of a cell", and the whole header as one bad name.
printf '"Ozone";"Wind"\n41;7,4\n36;8\n' >"$d/semi.csv"
printf 'Ozone\tWind\n41\t7.4\n' >"$d/tabs.csv"
check semicolons 2 run 'proc vu data=semi nimpute=1; run;'
log_has semicolons 'the header line separates its names by semicolons (;), not by commas'
check tabs 2 run 'proc vu data=tabs nimpute=1; run;'
log_has tabs 'the header line separates its names by tabs, not by commas'

finish "csv input"
