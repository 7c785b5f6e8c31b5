#!/usr/bin/env bash
# End-to-end checks of the `vu` command: the module loaded from its shared object, steps run,
# exit statuses and trace switches.
set -u
. "$(dirname "$0")/lib.sh"

printf 'a,b,c\n1,2,3\n4,,6\n2,5,1\n3,1,4\n' >"$work/d.csv"
check noDataSet 2 "$VU" -e 'proc vu; run;'
log_has noDataSet "No input data set is available"
log_has noDataSet "ended with exit code 1008"
check dataStep 0 "$VU" --user "$work" -e 'proc vu data=d nimpute=0; run;'
log_has dataStep "ended with return code 0"
check version 0 "$VU" --version
check help 0 "$VU" --help
check noProgram 64 "$VU"
check badFlag 64 "$VU" --no-such-flag x
check badLib 64 "$VU" --lib nothing -e 'proc vu; run;'
# A library or macro variable name that no program could name, or a library without a folder.
check badLibName 64 "$VU" --lib 'a.b=.' -e 'proc vu; run;'
check emptyLibFolder 64 "$VU" --lib 'a=' -e 'proc vu; run;'
check badMacroName 64 "$VU" --set '1bad=3' -e '%put x;'
check missingFile 64 "$VU" "$work/none.vu"
check badStatement 2 "$VU" -e 'frobnicate;'
printf 'proc vu data=d nimpute=3;\nrun;\n' >"$work/prog.vu"
check fromFile 0 "$VU" --user "$work" "$work/prog.vu"
check fromStdin 0 bash -c "\"$VU\" --user \"$work\" - < \"$work/prog.vu\""
check macroSet 0 "$VU" --set who=world -e '%put hello &who;'
log_has macroSet "hello world"
check logFile 0 "$VU" --log "$work/file.log" -e '%put to the file;'
file_has logFile "$work/file.log" "to the file"
check badModule 2 "$VU" --module "$work/none.so" -e 'proc vu; run;'
log_has badModule "could not be loaded"


# The imputed data back in input order: held in memory and placed by observation number, or (a
# SORTSIZE of 1K is below every BY group here) sorted through the utility files; both give the
# same bytes. Two BY groups of 30 rows, missing patterns out of input order, a row with every
# variable missing (written as read) and a monotone data set for MONOTONE REGPMM.
awk 'BEGIN { print "b,x,y,z"; s = 7
  for (i = 0; i < 60; ++i) {
    s = (s * 1103515245 + 12345) % 2147483648; x = (s % 1000) / 100
    s = (s * 1103515245 + 12345) % 2147483648; y = x + (s % 300) / 100
    s = (s * 1103515245 + 12345) % 2147483648; z = y - (s % 200) / 100
    b = i < 30 ? 1 : 2
    if (i == 17) { print b ",,,"; continue }
    print b "," x "," (i % 3 == 1 ? "" : y) "," (i % 4 == 2 ? "" : z)
    mono = mono x "," (i % 3 == 1 ? "" : y) "," (i % 3 == 1 || i % 5 == 0 ? "" : z) "\n" }
  printf "x,y,z\n%s", mono > "'"$work/om.csv"'" }' >"$work/ob.csv"
# EM OUT= of 9,000 rows, whose pattern groups in memory are filled in blocks of about 2,048
# records on the worker team: the same bytes as the one pass over the sorted records.
awk 'BEGIN { print "x,y,z,w"; s = 11
  for (i = 0; i < 9000; ++i) {
    s = (s * 1103515245 + 12345) % 2147483648; x = (s % 1000) / 100
    s = (s * 1103515245 + 12345) % 2147483648; y = x + (s % 300) / 100
    s = (s * 1103515245 + 12345) % 2147483648; z = y - (s % 200) / 100
    s = (s * 1103515245 + 12345) % 2147483648; w = z + (s % 500) / 100
    print x "," (i % 3 == 1 ? "" : y) "," (i % 4 == 2 ? "" : z) "," (i % 7 == 3 ? "" : w) } }' \
  >"$work/oe.csv"
out_programs=(
  "data=ob nimpute=2 seed=3 out=o; by b; var x y z;"
  "data=ob nimpute=0; by b; var x y z; em out=o;"
  "data=oe nimpute=0; var x y z w; em out=o;"
  "data=om nimpute=2 seed=4 out=o; var x y z; monotone regpmm(y z);"
)
for i in "${!out_programs[@]}"; do
  check "outInMemory_$i" 0 "$VU" --user "$work" -e "proc vu ${out_programs[$i]} run;"
  cp "$work/o.csv" "$work/o_memory.csv"
  check "outSorted_$i" 0 "$VU" --user "$work" --option SORTSIZE=1K -e \
    "proc vu ${out_programs[$i]} run;"
  check "outSameBytes_$i" 0 cmp "$work/o.csv" "$work/o_memory.csv"
done

# The BLAS is loaded by the first kernel call large enough for it: a reading-only run and a small
# imputation never map it, EM on nine variables does (its cross-products go to the BLAS).
awk 'BEGIN { printf "a1"; for (j = 2; j <= 9; j++) printf ",a%d", j; print ""
  for (i = 1; i <= 40; i++) { for (j = 1; j <= 9; j++) {
    if (j > 1) printf ","; if (j == 1 || (i * j) % 11 != 0) printf "%.4f", sin(i * j * 0.7) + cos(i * 0.3 + j) }
    print "" } }' >"$work/nine.csv"
loads "reading, no BLAS" no "$VU_BLAS_LIBRARY" --user "$work" -e 'proc vu data=d nimpute=0; run;'
loads "small imputation, no BLAS" no "$VU_BLAS_LIBRARY" --user "$work" \
  -e 'proc vu data=nine nimpute=2 seed=3; var a1 a2; monotone reg(a2); run;'
loads "nine variables, BLAS" yes "$VU_BLAS_LIBRARY" --user "$work" -e 'proc vu data=nine nimpute=1 seed=3; em; run;'
log_has "nine variables, EM ran" "ended with return code 0."

finish "cli"
