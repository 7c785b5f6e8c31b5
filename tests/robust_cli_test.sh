#!/usr/bin/env bash
# End-to-end: hostile and first-run inputs to the `vu` command, one table of cases. Each case
# gives its expected exit status, words its log (standard error) must hold, and the command; no
# case may change the input files, and none may end in a sanitizer report.
set -u
. "$(dirname "$0")/lib.sh"

d="$work/data"
mkdir -p "$d" "$d/locked"
printf 'a,b\n1,2\n3,\n' >"$d/d.csv"
printf 'a,b\n1,2\n' >"$d/big.csv"
printf '{"label":1e400,"variables":[{"name":"a"},{"name":"b"}]}' >"$d/big.meta.json"
for v in 4294967297 3.7 true 1e300; do
  printf 'a\nx\n' >"$d/len$v.csv"
  printf '{"variables":[{"name":"a","type":"character","length":%s}]}' "$v" >"$d/len$v.meta.json"
done
mv "$d/len4294967297.csv" "$d/lhuge.csv"; mv "$d/len4294967297.meta.json" "$d/lhuge.meta.json"
mv "$d/len3.7.csv" "$d/lfrac.csv"; mv "$d/len3.7.meta.json" "$d/lfrac.meta.json"
mv "$d/lentrue.csv" "$d/lbool.csv"; mv "$d/lentrue.meta.json" "$d/lbool.meta.json"
mv "$d/len1e300.csv" "$d/lexp.csv"; mv "$d/len1e300.meta.json" "$d/lexp.meta.json"
ln -s loop.csv "$d/loop.csv"
printf 'a,b\n1,2\n' >"$d/mloop.csv"
ln -s mloop.meta.json "$d/mloop.meta.json"
mkfifo "$d/fifo.csv"
printf 'a,b\n1,2\n' >"$d/folder.csv"
mkdir "$d/folder.meta.json"
printf 'a,b\n+-5,2\n' >"$d/plusminus.csv"
printf 'a,b\n1e-400,2\n3,\n5,7\n' >"$d/under.csv"
printf 'a,b\n1,2\nNA,4\n3,NA\n' >"$d/na.csv"
printf 'a,b\n1,2\n\n3,\n5,7\n\n' >"$d/blank.csv"
printf 'a,b\n\xed\xa0\x80,2\n' >"$d/surrogate.csv"
printf 'a,b\n1,2\n' >"$d/numeric.csv"
printf '{"variables":[{"name":"a","type":"numeric"},{"name":"b","type":"numeric"}]}' \
  >"$d/numeric.meta.json"
printf 'a,b\n+-5,2\n' >"$d/badnum.csv"
cp "$d/numeric.meta.json" "$d/badnum.meta.json"
printf 'a,b\n1,2\n3,\n5,7\n' >"$d/Mixed.csv"
printf 'a,b,c\n1,2,x\n3,,y\n5,7,z\n' >"$d/withtext.csv"
printf '\xef\xbb\xbf%%put bom ok;\n' >"$work/bom.vu"
chmod 000 "$d/locked"
long="$work/$(printf 'x%.0s' $(seq 1 5000)).csv"
before=$(cd "$d" && find . -path ./locked -prune -o -type f ! -name fifo.csv -print0 | sort -z |
  xargs -0 md5sum)

run() { "$VU" --user "$d" -e "$1"; }
step() { run "proc vu data=$1 nimpute=1 seed=1; var a b; run;"; }

# name | exit status | words of the log | command
while IFS='|' read -r name want words cmd; do
  # Permissions do not hold for the superuser: those cases run only for other users.
  [[ $name == '#root '* && $(id -u) != 0 ]] && name=${name#'#root '}
  [[ -z $name || $name == \#* ]] && continue
  check "$name" "$want" eval "$cmd"
  [[ -n $words ]] && log_has "$name" "$words"
  if grep -q "Sanitizer\|runtime error:" "$work/log"; then
    fail=$((fail + 1))
    echo "FAIL $name: a sanitizer report"
  fi
done <<'CASES'
metaNumberTooLarge|2|is not valid JSON|step big
lengthTooLarge|2|"length" is 4294967297|step lhuge
lengthFraction|2|"length" is 3.7|step lfrac
lengthBoolean|2|"length" is true|step lbool
lengthExponent|2|"length" is 1e+300|step lexp
symlinkLoop|2|Too many levels of symbolic links|step loop
metaSymlinkLoop|2|Too many levels of symbolic links|step mloop
fifoDataSet|2|is not a regular file|step fifo
metaIsFolder|2|is a folder, not a file|step folder
longQuotedPath|2|File name too long|run "proc vu data='$long' nimpute=1; var a b; run;"
#root lockedFolder|2|Permission denied|run "proc vu data='$d/locked/x.csv' nimpute=1; var a b; run;"
#root outputInLockedFolder|2|Permission denied|run "proc vu data=d nimpute=1 seed=1 out='$d/locked/o/x.csv'; var a b; run;"
programIsFolder|64|is a folder, not a file|"$VU" "$d"
logCannotBeWritten|2|writing the log /dev/full failed|"$VU" --log /dev/full -e '%put x;'
libFolderMissing|64|does not exist|"$VU" --lib x=/nonexistent -e '%put x;'
userFolderMissing|64|does not exist|"$VU" --user /nonexistent -e '%put x;'
plusMinusIsText|2|character variable|step plusminus
plusMinusDeclaredNumeric|2|is not a number, but the variable is numeric|step badnum
underflowReadsAsZero|0||step under
naIsMissing|0||step na
blankLinesSkipped|0||step blank
surrogateIsNotUtf8|2|not valid UTF-8|run "proc vu data=surrogate nimpute=1 seed=1; var b; run;"
apostropheInDoubleQuotes|0|it's 1|"$VU" -e '%let a=1; %put "it'"'"'s &a";'
apostropheInStarComment|0|after comment|"$VU" -e "* it's a comment; %put after comment;"
byteOrderMark|0|bom ok|"$VU" "$work/bom.vu"
procWithoutName|2|does not name a procedure|"$VU" -e 'proc; run;'
setTakesOneValue|0|bom ok|"$VU" --set x=1 "$work/bom.vu"
optionTakesOneValue|0|bom ok|"$VU" --option THREADS=0 "$work/bom.vu"
memberInAnotherCase|0||step mixed
noSuchMember|2|give the folder of the data with --user|step nothere
sortsizeNotASize|64|SORTSIZE=abc is not a memory size|"$VU" --option SORTSIZE=abc -e '%put x;'
threadsNegative|64|THREADS=-4 must be 0 or 1|"$VU" --option THREADS=-4 -e '%put x;'
debugWordUnknown|64|the word FOO is not known|"$VU" --option DEBUG=FOO -e '%put x;'
optionUnknown|64|SORTSIZE, THREADS, CPUCOUNT, DEBUG and STRICT|"$VU" --option BOGUS=1 -e '%put x;'
logIsTheProgram|64|is the program file|"$VU" --log "$work/bom.vu" "$work/bom.vu"
logFolderMissing|64|does not exist|"$VU" --log /nonexistent/x.log -e '%put x;'
helpListsExitCodes|0|1008  an error in the statements|"$VU" --help >&2
helpPointsToReference|0|docs/reference.md|"$VU" --help >&2
textCellNamed|2|its cell at line 2, column 1 ("+-5") is not a number|step plusminus
exitCodeHasItsMeaning|2|exit code 1008 (an error in the statements|step plusminus
freqCharacter|2|The FREQ variable c is a character variable|run "proc vu data=withtext nimpute=1 seed=1; freq c; var a b; run;"
varTwiceNamed|2|listed more than once in the VAR statement: a|run "proc vu data=d nimpute=1 seed=1; var a b a; run;"
roundTooMany|0|ROUND= has 3 values for 2 analysis variables; the last 1 values are ignored|run "proc vu data=blank nimpute=1 seed=1 round=1 1 1; var a b; run;"
mu0TooMany|0|MU0= has 4 values for 2 analysis variables; the last 2 values are ignored|run "proc vu data=blank nimpute=1 seed=1 mu0=0 0 0 0; var a b; run;"
mnarWithoutMethod|0|without one the MCMC method is used, and the MNAR statement is ignored|run "proc vu data=blank nimpute=1 seed=1; mnar model(b / modelobs=ccmv); var a b; run;"
longTokenCut|2|"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx..."|run "proc vu data=d $(printf 'x%.0s' $(seq 1 200))=1; run;"
CASES

after=$(cd "$d" && find . -path ./locked -prune -o -type f ! -name fifo.csv -print0 | sort -z |
  xargs -0 md5sum)
chmod 700 "$d/locked"
if [[ $before == "$after" ]]; then pass=$((pass + 1)); else
  fail=$((fail + 1))
  echo "FAIL filesUnchanged: an input file changed"
fi
finish "robust"
