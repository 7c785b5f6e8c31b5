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
check dottedReadBack 0 run "proc vu data=aqout nimpute=1; var Ozone 'solar.r'n; run;"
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
log_has typoNote 'WARNING: Variable Solar_R of data set USER.TYPO is read as a character variable because 1 of its cells is not a number, at line 2, column 2 ("1e")'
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

# 6. A typo cell takes its column out of the default analysis variables: a WARNING (return code
# 4) names the variable, the cell and how many cells are not numbers. Before, a NOTE and return
# code 0, and the 37 missing Ozone values stayed missing in OUT= without a word.
sed '3s/^36,/12..5,/' "$VU_SOURCE_DIR/tests/data/airquality.csv" >"$d/aqtypo.csv"
check typoWarning 0 run 'proc vu data=aqtypo nimpute=5 seed=1 out=aqt; run;'
log_has typoWarning 'WARNING: Variable Ozone of data set USER.AQTYPO is read as a character variable because 1 of its cells is not a number, at line 3, column 1 ("12..5")'
log_has typoWarning 'it is not analysed as a number'
log_has typoWarning 'ended with return code 4.'
sed -e '3s/^36,/12..5,/' -e '5s/^18,/1 8,/' "$VU_SOURCE_DIR/tests/data/airquality.csv" >"$d/aqtypo2.csv"
check typoWarningTwo 0 run 'proc vu data=aqtypo2 nimpute=1 seed=1; var Wind Solar_R; run;'
log_has typoWarningTwo 'because 2 of its cells are not numbers, the first at line 3, column 1 ("12..5")'
log_has typoWarningTwo 'ended with return code 4.'
# A column of text stays a NOTE and return code 0; one of quoted numbers ("1", a CLASS column as
# some writers quote it) says the quotes made it text, not that "1" is not a number.
printf 'x,c,q\n1,a,"1"\n2,b,"2"\n3,a,\n4,b,"1"\n5,,"2"\n6,a,"1"\n' >"$d/texts.csv"
check textNote 0 run 'proc vu data=texts nimpute=1 seed=1; class c q; var x c q;
  fcs discrim(c q); run;'
log_has textNote 'NOTE: Variable c of data set USER.TEXTS is read as a character variable: its cell at line 2, column 2 ("a") is not a number.'
log_has textNote 'NOTE: Variable q of data set USER.TEXTS is read as a character variable: its cell at line 2, column 3 ("1") is quoted, and a quoted cell is text even when it holds a number.'
log_has textNote 'ended with return code 0.'

# 7. TYPE= on an input data set gives its type: OUTEST= kept without its metadata (as R or a
# spreadsheet writes it back) is used as INEST=. Before: "has the type (none), not EST; it is not
# used", and the chain ran 25 imputations.
check estWritten 0 run 'proc vu data=aq nimpute=3 seed=2 out=aqo; var Ozone Temp;
  mcmc outest=est; run;'
rm -f "$d/est.meta.json"
check inestType 0 run 'proc vu data=aq seed=3 out=aqi; var Ozone Temp; mcmc inest=est(type=est); run;'
file_lacks inestType "$work/log" 'not EST'
n=$(awk -F, 'NR > 1 { print $1 }' "$d/aqi.csv" | sort -u | wc -l)
[[ $n == 3 ]] && expect inestThreeImputations ok || expect inestThreeImputations "$n imputations"
check inestNoType 0 run 'proc vu data=aq seed=3 out=aqi; var Ozone Temp; mcmc inest=est; run;'
log_has inestNoType 'not EST; it is not used'
check inestLongType 2 run 'proc vu data=aq seed=3; var Ozone Temp; mcmc inest=est(type=estimates); run;'
log_has inestLongType 'TYPE=ESTIMATES is longer than 8 characters'

# 8. BY values sorted as R and pandas sort them (missing last): the ERROR says that a missing
# value sorts first here and how to sort for it. Before, only "add NOTSORTED".
printf 'g,x,y\n1,1,2\n1,,3\n2,3,1\n2,4,\nNA,5,2\nNA,,4\n' >"$d/bylast.csv"
check byMissingLast 1 run 'proc vu data=bylast nimpute=1 seed=1; by g; var x y; run;'
log_has byMissingLast 'observation 5 belongs before observation 4, because its value of g is missing and a missing value sorts before every other value here'
log_has byMissingLast 'na.last = FALSE'
log_has byMissingLast 'na_position="first"'
printf 'g,x,y\n2,1,2\n2,,3\n1,3,1\n1,4,\n' >"$d/bydown.csv"
check byUnsorted 1 run 'proc vu data=bydown nimpute=1 seed=1; by g; var x y; run;'
log_has byUnsorted 'Sort the data set, or add NOTSORTED to the BY statement.'
file_lacks byUnsorted "$work/log" 'missing'

# 9. Messages that lead somewhere: each case a data set, a program, the exit status and a text
# of the log. Before: CLASS advised under MCMC (where it is an error), FCS stopping on a constant
# or empty variable without advice, a Windows-1252 file refused without a remedy, a UTF-16 file
# (either byte order, with its mark) said to hold "a control character" with its mark's raw bytes
# in the log, REGPMM said to impute predicted values, and "in 1 attempts".
printf 'x,y,z\n1,1,\n1,2,\n1,,\n1,4,\n1,5,\n' >"$d/flat.csv"
printf 'x,c\n1,caf\xe9\n2,the\n' >"$d/cp1252.csv"
printf '\xff\xfex\0,\0y\0\n\0001\0,\0002\0\n\0' >"$d/utf16le.csv"
printf '\xfe\xff\0x\0,\0y\0\n\0001\0,\0002\0\n' >"$d/utf16be.csv"
printf 'x,y\n1,2\n2,4\n3,6\n4,8\n5,\n6,12\n7,\n' >"$d/exact.csv"
printf 'x,y\n1,-101\n2,-99\n3,-102\n4,-98\n5,-100\n6,\n' >"$d/below.csv"
while IFS='|' read -r name status program text; do
  check "$name" "$status" run "$program"
  log_has "$name" "$text"
done <<'CASES'
charUnderMcmc|2|proc vu data=typo nimpute=1 seed=1; var Ozone Solar_R; run;|or impute with an FCS or MONOTONE statement and list it in the CLASS statement.
fcsConstant|1|proc vu data=flat nimpute=1 seed=1; var x y; fcs; run;|Variable x is constant; the FCS method cannot impute it. Leave it out of the VAR statement
fcsNeverObserved|1|proc vu data=flat nimpute=1 seed=1; var y z; fcs; run;|Variable z has no observed value; the FCS method cannot impute it. Leave it out of the VAR statement
windows1252|2|proc vu data=cp1252 nimpute=1; run;|iconv -f cp1252 -t utf-8
utf16LittleEndian|2|proc vu data=utf16le nimpute=1; run;|the file is UTF-16 text (little-endian, by its byte order mark), as spreadsheets and Windows tools save "Unicode" text: data sets are read as UTF-8, and the file is converted with iconv -f utf-16 -t utf-8 FILE.csv > NEW.csv.
utf16BigEndian|2|proc vu data=utf16be nimpute=1; run;|the file is UTF-16 text (big-endian, by its byte order mark)
regpmmExact|0|proc vu data=exact nimpute=1 seed=1; var x y; monotone regpmm(y); run;|its imputed values are the observed values of the donors
oneAttempt|1|proc vu data=below nimpute=1 seed=3 minimum=. 0 minmaxiter=1; var x y; monotone reg(y); run;|was drawn in 1 attempt (MINMAXITER=1)
CASES

for name in utf16le utf16be; do
  check "$name:rawBytes" 2 run "proc vu data=$name nimpute=1; run;"
  if LC_ALL=C grep -q $'[\xfe\xff]' "$work/log"; then
    expect "$name:rawBytes" "the byte order mark reached the log raw"
  else
    expect "$name:rawBytes" ok
  fi
done

# 10. Control bytes of a cell reach the log escaped: a cell cannot forge a log line. Before, the
# cell's newline began a line "ERROR: forged", \x01 went raw, and a NUL cut the message short.
printf 'x,y,a,b,c\n1,1,2,3,4\n2,,"5\nERROR: forged",6\x01,7\0008\n3,2,1,1,1\n' >"$d/forge.csv"
check controlBytes 0 run 'proc vu data=forge nimpute=1 seed=1; var x y; run;'
log_has controlBytes '("5\nERROR: forged")'
log_has controlBytes '("6\x01")'
log_has controlBytes '("7\08")'
if grep -q '^ERROR: forged' "$work/log" || grep -q $'\x01' "$work/log"; then
  expect controlBytesRaw "a control byte of a cell reached the log raw"
else
  expect controlBytesRaw ok
fi

finish "csv input"
