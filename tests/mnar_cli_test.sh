#!/usr/bin/env bash
# End-to-end: the DISCRIM model and the MNAR statement through the `vu` command on
# tests/data/mnar.csv (BY s; x1 x2 complete, CLASS g, then y and z, a monotone pattern). The
# MNAR checks are metamorphic: runs with the same seed whose outputs must relate exactly.
set -u
. "$(dirname "$0")/lib.sh"

d="$work/data"
mkdir -p "$d"
cp "$VU_SOURCE_DIR/tests/data/mnar.csv" "$d/m.csv"
run() {  # name, expected status, program
  check "$1" "$2" "$VU" --user "$d" --listing "$work/$1.lst" -e "$3"
  cp "$work/log" "$work/$1.log"
}
# Column $2 of data set $1 (header dropped).
column() { awk -F, -v c="$2" 'NR > 1 { print $c }' "$d/$1.csv"; }
expect() {  # name, condition output ("ok" or a reason)
  if [[ $2 == ok ]]; then
    pass=$((pass + 1))
  else
    fail=$((fail + 1))
    echo "FAIL $1: $2"
  fi
}

# Output rows are matched to the input by their key s, x1, x2 (x1 and x2 are complete).
# DISCRIM under MONOTONE: g is imputed with one of its levels where it was missing and kept
# where it was observed.
run discrim 0 'proc vu data=m nimpute=2 seed=5 out=od; by s; class g; var x1 x2 g y z;
  monotone discrim(g) reg(y z); run;'
expect discrimOut "$(awk -F, 'NR == FNR { if (FNR > 1) g[$1 "," $3 + 0 "," $4 + 0] = $5; next }
  FNR > 1 { key = $2 "," $4 + 0 "," $5 + 0; n++
            if (!(key in g)) { print "row " FNR " unknown"; exit }
            if (g[key] != "" && $6 != g[key]) { print "row " FNR " changed"; exit }
            if ($6 != "a" && $6 != "b" && $6 != "c") { print "row " FNR ": " $6; exit } }
  END { print (n == 120 ? "ok" : n " rows") }' "$d/m.csv" "$d/od.csv" | tail -n 1)"

# SHIFT=d SCALE=c moves every imputed y to exactly c y + d against the run without MNAR (up to
# rounding); the variables before y and the observed values of y are untouched.
run plain 0 'proc vu data=m nimpute=3 seed=9 out=p0; by s; class g; var x1 x2 g y z;
  monotone discrim(g) reg(y z); run;'
run shifted 0 'proc vu data=m nimpute=3 seed=9 out=p1; by s; class g; var x1 x2 g y z;
  monotone discrim(g) reg(y z); mnar adjust(y / shift=1.5 scale=2); run;'
expect shiftScale "$(paste -d, <(tail -n +2 "$d/p0.csv") <(tail -n +2 "$d/p1.csv") |
  awk -F, '{ if ($1 != $9 || $4 != $12 || $5 != $13 || $6 != $14) { print "row " NR " moved"; bad = 1; exit }
             if ($7 == $15) next
             want = 2 * $7 + 1.5; diff = $15 - want; if (diff < 0) diff = -diff
             if (diff > 1e-9 * (1 + (want < 0 ? -want : want))) { print "row " NR ": " $15 " vs " want; bad = 1; exit }
             moved++ }
           END { if (!bad) print (moved > 0 ? "ok" : "nothing imputed") }' | tail -n 1)"
file_has shifted "$work/shifted.lst" "Adjustments of Imputed Values Under MNAR Assumption"

# The note under the adjustments table: a REGPMM variable's SHIFT= and SCALE= move the predicted
# mean its donors are matched to, so the note names the adjusted REGPMM variables of the group and
# is absent when no adjusted variable is imputed by REGPMM. Cases: name, statements, note or "-".
while IFS='|' read -r name stmts note; do
  run "note_$name" 0 "proc vu data=m nimpute=2 seed=4; var x1 x2 y z; $stmts run;"
  file_has "note_$name" "$work/note_$name.lst" "Adjustments of Imputed Values Under MNAR Assumption"
  if [[ $note == - ]]; then
    file_lacks "note_$name" "$work/note_$name.lst" "For the REGPMM variables"
  else
    file_has "note_$name" "$work/note_$name.lst" "$note"
  fi
done <<'CASES'
monotonePmm|monotone regpmm(y z); mnar adjust(y / shift=3);|For the REGPMM variables (y), SHIFT= and SCALE= move the predicted mean that donors are matched to: the imputed values remain observed values of donors and do not move by exactly the shift.
fcsPmmBoth|fcs regpmm(y z); mnar adjust(y / scale=2) adjust(z / shift=1);|For the REGPMM variables (y z), SHIFT=
fcsPmmOneOfTwo|fcs reg(y) regpmm(z); mnar adjust(y / shift=1) adjust(z / shift=1);|For the REGPMM variables (z), SHIFT=
monotoneReg|monotone reg(y z); mnar adjust(y / shift=3);|-
pmmNotAdjusted|monotone reg(y) regpmm(z); mnar adjust(y / shift=3);|-
CASES

# MODELOBS=CCMV (K=1: the complete cases) fits y on the records with z observed: changing y where z is missing changes no
# imputed y; without MNAR the same change moves them.
awk -F, 'BEGIN { OFS = "," } NR > 1 && $7 == "" && $6 != "" { $6 = $6 + 7 } { print }' \
  "$d/m.csv" >"$d/m2.csv"
for v in 1 2; do
  src=m; [[ $v == 2 ]] && src=m2
  run "ccmv$v" 0 "proc vu data=$src nimpute=2 seed=3 out=c$v; by s; class g; var x1 x2 g y z;
    monotone discrim(g) reg(y z); mnar model(y / modelobs=ccmv); run;"
  run "all$v" 0 "proc vu data=$src nimpute=2 seed=3 out=a$v; by s; class g; var x1 x2 g y z;
    monotone discrim(g) reg(y z); run;"
done
# The imputed y of the rows where y was missing, from output data set $1.
imputed_y() {
  awk -F, 'NR == FNR { if (FNR > 1) miss[$1 "," $3 + 0 "," $4 + 0] = ($6 == ""); next }
    FNR > 1 && miss[$2 "," $4 + 0 "," $5 + 0] { print $7 }' "$d/m.csv" "$d/$1.csv"
}
expect ccmvCompleteCasesOnly "$(paste -d' ' <(imputed_y c1) <(imputed_y c2) |
  awk '{ d = $1 - $2; if (d < 0) d = -d; n++
         if (d > 1e-9 * (1 + ($1 < 0 ? -$1 : $1))) { print "differs: " $0; bad = 1; exit } }
       END { if (!bad) print (n > 0 ? "ok" : "nothing imputed") }' | tail -n 1)"
expect allCasesDiffer "$(paste -d' ' <(imputed_y a1) <(imputed_y a2) |
  awk '$1 != $2 { n++ } END { print (n > 0 ? "ok" : "the perturbed rows changed nothing") }')"
file_has ccmv1 "$work/ccmv1.lst" "Observations Used for Imputation Models Under MNAR Assumption"
file_has ccmv1 "$work/ccmv1.lst" "Complete cases"

# PARMS= per BY group and imputation: the table of each group shows that group's values.
printf 's,_Imputation_,dv,sv\n1,1,10,1\n1,2,20,2\n2,1,-1,3\n2,2,-2,4\n' >"$d/pa.csv"
run parms 0 'proc vu data=m nimpute=2 seed=3 out=q; by s; class g; var x1 x2 g y z;
  monotone discrim(g) reg(y z); mnar adjust(y / parms(shift=dv scale=sv)=pa); run;'
expect parmsValues "$(awk '$2 == "y" && NF == 4 { v = v (v == "" ? "" : " ") $1 ":" $3 ":" $4 } END { print v }' \
  "$work/parms.lst" | awk '{ print ($0 == "1:10:1 2:20:2 1:-1:3 2:-2:4" ? "ok" : "rows: " $0) }')"

# LOGISTIC: EVENT='a' with SHIFT=3 raises, and with SHIFT=-3 lowers, the share of level a among
# the imputed g against the run without MNAR (same seed: the same variates are drawn).
for v in plain up down; do
  adj=""
  [[ $v == up ]] && adj="mnar adjust(g(event='a') / shift=3);"
  [[ $v == down ]] && adj="mnar adjust(g(event='a') / shift=-3);"
  run "logistic_$v" 0 "proc vu data=m nimpute=5 seed=21 out=l_$v; class g; var x1 x2 g;
    monotone logistic(g); $adj run;"
done
count_a() {
  awk -F, 'NR == FNR { if (FNR > 1) miss[$1 "," $3 + 0 "," $4 + 0] = ($5 == ""); next }
    FNR > 1 && miss[$2 "," $4 + 0 "," $5 + 0] && $6 == "a" { n++ } END { print n + 0 }' \
    "$d/m.csv" "$d/l_$1.csv"
}
nPlain=$(count_a plain); nUp=$(count_a up); nDown=$(count_a down)
expect eventRaisesItsShare "$( ((nUp > nPlain && nDown < nPlain)) && echo ok || echo "a: $nDown $nPlain $nUp")"
file_has logistic_up "$work/logistic_up.lst" "Event"

# The same on a two-level copy of g (c taken as b), where the binary model adjusts the one logit
# of level a: EVENT='a' moves the share of a with the sign of SHIFT=, EVENT='b' against it.
awk -F, 'BEGIN { OFS = "," } NR > 1 && $5 == "c" { $5 = "b" } { print }' "$d/m.csv" >"$d/m2l.csv"
for v in plain aup adown bup bdown; do
  adj=""
  case $v in
    aup) adj="mnar adjust(g(event='a') / shift=3);" ;;
    adown) adj="mnar adjust(g(event='a') / shift=-3);" ;;
    bup) adj="mnar adjust(g(event='b') / shift=3);" ;;
    bdown) adj="mnar adjust(g(event='b') / shift=-3);" ;;
  esac
  run "binary_$v" 0 "proc vu data=m2l nimpute=5 seed=21 out=l_b$v; class g; var x1 x2 g;
    monotone logistic(g); $adj run;"
done
nPlain=$(count_a bplain)
nAUp=$(count_a baup); nADown=$(count_a badown); nBUp=$(count_a bbup); nBDown=$(count_a bbdown)
expect binaryEventSign "$( ((nAUp > nPlain && nADown < nPlain && nBUp < nPlain && nBDown > nPlain)) &&
  echo ok || echo "a: plain $nPlain, a up $nAUp down $nADown, b up $nBUp down $nBDown")"

# ADJUSTOBS= beside MODELOBS=: an ADJUSTOBS= value is a level when the group's records carry it,
# also where MODELOBS= fits the model on other records (the common use: fit y on k = v, adjust the
# records of k = u); a value no record carries still warns. Per case the run with ADJUST against the
# same run without it (same seed, y the only imputed variable, so that the draws are the same): the
# imputed y of the selected rows are exactly 2 y + 1.5, the others unchanged. SORTSIZE=1K leaves
# the MONOTONE records in their file. Cases: name|method|CLASS|MODELOBS=|ADJUSTOBS=|column and
# value of the adjusted rows|options|warned value or -.
while IFS='|' read -r name method cls mobs aobs col val opts warned; do
  for v in 0 1; do
    adj=""
    [[ $v == 1 ]] && adj="adjust(y / shift=1.5 scale=2 adjustobs=$aobs)"
    check "adjustobs_$name$v" 0 "$VU" --user "$d" --listing "$work/aobs.lst" $opts \
      -e "proc vu data=m nimpute=2 seed=7 out=aobs$v; class $cls; var x1 x2 y;
          $method; mnar model(y / modelobs=$mobs) $adj; run;"
  done
  if [[ $warned == - ]]; then
    file_lacks "adjustobs_$name" "$work/log" "is not a level of the selection variable"
    log_has "adjustobs_$name" "ended with return code 0"
  else
    log_has "adjustobs_$name" "The ADJUSTOBS= selection value $warned is not a level of the selection variable."
    expect "adjustobs_$name" "$(grep -c "is not a level" "$work/log" | awk '{ print ($1 == 1 ? "ok" : $1 " warnings") }')"
    log_has "adjustobs_$name" "ended with return code 4"
  fi
  # Output row r is input row (r - 1) % 60 + 1; y is column 7 of OUT= and 6 of DATA=.
  expect "adjustobs_${name}_closedForm" "$(awk -F, -v c="$col" -v val="$val" '
    FILENAME == ARGV[1] { if (FNR > 1) { miss[FNR - 1] = ($6 == ""); sel[FNR - 1] = ($c == val) } next }
    FNR == 1 { next }
    FILENAME == ARGV[2] { y0[FNR] = $7; next }
    { i = (FNR - 2) % 60 + 1; want = y0[FNR]
      if (miss[i] && sel[i]) { want = 2 * y0[FNR] + 1.5; moved++ }
      diff = $7 - want; if (diff < 0) diff = -diff
      if (diff > 1e-9 * (1 + (want < 0 ? -want : want))) { print "row " FNR ": " $7 " vs " want; bad = 1; exit } }
    END { if (!bad) print (moved > 0 ? "ok" : "nothing adjusted") }' "$d/m.csv" "$d/aobs0.csv" "$d/aobs1.csv" |
    tail -n 1)"
done <<'CASES'
monotoneText|monotone reg(y)|k|(k='v')|(k='u')|2|u||-
fcsText|fcs reg(y)|k|(k='v')|(k='u')|2|u||-
monotoneNumber|monotone reg(y)|s|(s='1')|(s='2')|1|2||-
fcsNumber|fcs reg(y)|s|(s='2')|(s='1')|1|1||-
monotoneFile|monotone reg(y)|k|(k='v')|(k='u')|2|u|--option SORTSIZE=1K|-
monotoneAbsent|monotone reg(y)|k|(k='v')|(k='u' 'w')|2|u||k=w
fcsAbsent|fcs reg(y)|k|(k='v')|(k='w' 'u')|2|u||k=w
CASES

# Statement errors and warnings, with their codes.
run event 2 'proc vu data=m nimpute=2; class g; var x1 x2 g y; monotone logistic(g) reg(y);
  mnar adjust(g / shift=1); run;'
log_has event "The ADJUST item of the logistic regression variable g needs EVENT="
log_has event "ended with exit code 3000"
run discrimAdjusted 2 'proc vu data=m nimpute=2; class g; var x1 x2 g y; monotone discrim(g);
  mnar adjust(g / shift=1); run;'
log_has discrimAdjusted "it cannot be adjusted"
run firstVariable 2 'proc vu data=m nimpute=2; class g; var x1 x2 g y; monotone;
  mnar model(x1 / modelobs=ccmv); run;'
log_has firstVariable "cannot name x1, the first variable of the MONOTONE statement"
printf 's,dv\n1,5\n' >"$d/pb.csv"
run parmsMissingVariable 2 'proc vu data=m nimpute=2; class g; var x1 x2 g y; monotone;
  mnar adjust(y / parms(shift=nope)=pb); run;'
log_has parmsMissingVariable "The PARMS= SHIFT variable nope is not in the data set."
log_has parmsMissingVariable "ended with exit code 1008"
printf 's,_Imputation_,dv\n1,3,5\n' >"$d/pc.csv"
run parmsImputation 2 'proc vu data=m nimpute=2; by s; class g; var x1 x2 g y; monotone;
  mnar adjust(y / parms(shift=dv)=pc); run;'
log_has parmsImputation "_Imputation_ value 3 outside 1 to NIMPUTE"
run selectionMissing 2 'proc vu data=m nimpute=2; class g; var x1 x2 g y; monotone;
  mnar model(y / modelobs=(g="a")); run;'
log_has selectionMissing "The MODELOBS= selection variable g has missing values in this BY group."
run unknownLevel 0 'proc vu data=m nimpute=2 seed=1; class k g; var x1 x2 g y; monotone;
  mnar model(y / modelobs=(k="u" "q")); run;'
log_has unknownLevel "The MODELOBS= selection value k=q is not a level of the selection variable."
log_has unknownLevel "ended with return code 4"
run emptySelection 1 'proc vu data=m nimpute=2 seed=1; class k g; var x1 x2 g y; monotone;
  mnar model(y / modelobs=(k="q")); run;'
log_has emptySelection "The MODELOBS= selection of variable y takes no observation"

finish "mnar"
