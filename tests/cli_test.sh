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

finish "cli"
