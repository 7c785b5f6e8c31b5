#!/usr/bin/env bash
# End-to-end checks of the `vu` command: the module loaded from its shared object, steps run,
# exit statuses and trace switches.
set -u
pass=0
fail=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

check() {  # name, expected status, command...
  local name=$1 want=$2
  shift 2
  "$@" >"$work/out" 2>"$work/log"
  local got=$?
  if [[ $got == "$want" ]]; then
    pass=$((pass + 1))
  else
    fail=$((fail + 1))
    echo "FAIL $name: status $got, expected $want"
    sed 's/^/  log: /' "$work/log"
  fi
}

log_has() {  # name, text
  if grep -qF -- "$2" "$work/log"; then
    pass=$((pass + 1))
  else
    fail=$((fail + 1))
    echo "FAIL $1: log lacks '$2'"
    sed 's/^/  log: /' "$work/log"
  fi
}

printf 'a,b,c\n1,2,3\n4,,6\n' >"$work/d.csv"
check noDataSet 2 "$VU" -e 'proc vu; run;'
log_has noDataSet "No input data set is available"
log_has noDataSet "ended with exit code 1008"
check dataStep 0 "$VU" --user "$work" -e 'proc vu data=d nimpute=3; run;'
log_has dataStep "ended with return code 0"
check version 0 "$VU" --version
check help 0 "$VU" --help
check noProgram 64 "$VU"
check badFlag 64 "$VU" --no-such-flag x
check badLib 64 "$VU" --lib nothing -e 'proc vu; run;'
check missingFile 64 "$VU" "$work/none.vu"
check badStatement 2 "$VU" -e 'frobnicate;'
printf 'proc vu data=d nimpute=3;\nrun;\n' >"$work/prog.vu"
check fromFile 0 "$VU" --user "$work" "$work/prog.vu"
check fromStdin 0 bash -c "\"$VU\" --user \"$work\" - < \"$work/prog.vu\""
check macroSet 0 "$VU" --set who=world -e '%put hello &who;'
log_has macroSet "hello world"
check logFile 0 "$VU" --log "$work/file.log" -e '%put to the file;'
if grep -qF "to the file" "$work/file.log"; then pass=$((pass + 1)); else fail=$((fail + 1)); echo "FAIL logFile"; fi
check badModule 2 "$VU" --module "$work/none.so" -e 'proc vu; run;'
log_has badModule "could not be loaded"

echo "cli: $pass passed, $fail failed"
[[ $fail == 0 ]]
