#!/usr/bin/env bash
# End-to-end checks of the statement parse through the `vu` command: syntax errors, the statement
# checks of the parse front end with their messages and exit codes, and the DEBUG traces.
set -u
. "$(dirname "$0")/lib.sh"

# A syntax error ends the step with the engine's status 2000 (vu's status 2: ended by an exit code).
check syntaxError 2 "$VU" -e 'proc vu nimpute=; run;'
log_has syntaxError "Syntax error at line 1"
log_has syntaxError "exit code 2000"

# The position is the one in the program as written (blank lines and comments counted).
printf 'proc vu;\n\n  /* comment */\n  fcs reg(y = a b ;\nrun;\n' >"$work/position.vu"
check position 2 "$VU" "$work/position.vu"
log_has position "Syntax error at line 4, column 19: found \";\""

# A second VU statement would open a node that set-up never reads: it is a syntax error, not
# options dropped in silence.
check secondVu 2 "$VU" -e 'proc vu nimpute=3; vu nimpute=7 noprint; run;'
log_has secondVu "the VU statement is the first statement of the step and comes only once"
log_has secondVu "exit code 2000"

# CLASS after FCS (and its alternative form CLASSES after MONOTONE): 661/217, exit code 2000.
check classAfterFcs 2 "$VU" -e 'proc vu; fcs; class g; run;'
log_has classAfterFcs "The CLASS statement must come before the first MONOTONE or FCS statement."
log_has classAfterFcs "exit code 2000"
check classesAfterMonotone 2 "$VU" -e 'proc vu; monotone; classes g; run;'
log_has classesAfterMonotone "exit code 2000"
# CLASS before FCS passes the statement checks and set-up; the BY group then has too few
# observations for the regression model of b (6 observations, 6 levels of g).
# More observations than variables, so that the MCMC runs below have a proper posterior.
printf 'a,b,y,g\n1,2,3,4\n5,,7,8\n2,4,1,3\n3,1,2,5\n4,3,5,1\n6,5,2,2\n' >"$work/d.csv"
check classBeforeFcs 1 "$VU" --user "$work" -e 'proc vu data=d; var a b y g; class g; fcs; run;'
log_has classBeforeFcs "ended with return code 112"

# A method specification with "=" and no effects: 661/219, exit code 3000.
printf 'proc vu;\n  fcs reg(y = );\nrun;\n' >"$work/empty.vu"
check emptyEffects 2 "$VU" "$work/empty.vu"
log_has emptyEffects "A method specification with an equal sign must name at least one effect."
log_has emptyEffects "exit code 3000"

# The end check runs after every method specification, so one statement may carry several
# specifications with effects; 661/220 (two new ones at one check) cannot arise from a program
# and is tested on the check itself in parse_test.
check twoSpecifications 1 "$VU" --user "$work" \
  -e 'proc vu data=d; var a b y g; class g; fcs reg(a = y) logistic(g = y b); run;'
log_has twoSpecifications "ended with return code 112"

# A range check names the option and its range.
check namelen 2 "$VU" -e 'proc vu namelen=10; run;'
log_has namelen "The value 10 of NAMELEN= is out of range: it must be from 20 to 200."

# Variable names resolve against the DATA= data set of the data library.
mkdir -p "$work/lib"
printf 'a,b,c,g\n1,2,3,x\n3,.,1,x\n2,4,5,x\n4,6,2,x\n5,1,.,y\n4,3,2,y\n6,2,4,y\n3,5,6,y\n' \
  >"$work/lib/x.csv"
check resolves 0 "$VU" --user "$work/lib" -e 'proc vu data=x; var a b c; by g; run;'
# Several method specifications with effects parse in one statement and the run imputes.
check severalSpecifications 0 "$VU" --user "$work/lib" -e 'proc vu data=x; var a b g; class g;
  fcs reg(a = b) logistic(g = a b); run;'
log_has severalSpecifications "ended with return code 4"
check unknownVariable 2 "$VU" --user "$work/lib" -e 'proc vu data=x; var a zz; run;'
log_has unknownVariable "Variable zz is not in the data set USER.X."
check missingDataSet 2 "$VU" --user "$work/lib" -e 'proc vu data=nope; run;'
log_has missingDataSet "USER.NOPE"
check filePath 0 "$VU" -e "proc vu data='$work/lib/x.csv'; var a b c; run;"

# The syntax and semantic traces.
check traces 0 "$VU" --user "$work" --option DEBUG=SYN,SEM -e 'proc vu data=d nimpute=3; run;'
log_has traces "SYN: match NIMPUTE"
log_has traces "SEM: action"
check traceOptionsStatement 0 "$VU" --user "$work" -e 'options debug=sem; proc vu data=d nimpute=3; run;'
log_has traceOptionsStatement "SEM: action"

finish "parse cli"
