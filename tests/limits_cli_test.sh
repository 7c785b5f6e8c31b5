#!/usr/bin/env bash
# End-to-end: models too large for memory, at the scale a user reaches with CLASS variables of
# thousands of levels. A model whose storage the machine cannot give ends the step with exit
# code 1016 and a message naming the model and the bytes; one whose design is too large for any
# matrix, with message 172/405 and exit code 1012; both before anything is asked of the system
# (under AddressSanitizer a request of terabytes used to end the process). An effect nested in
# itself, g(g), is built as the effect rules say. One table of cases.
set -u
. "$(dirname "$0")/lib.sh"

d="$work/data"
mkdir -p "$d"
# g: 1,000 levels; y missing in every seventh row.
awk 'BEGIN { print "g,x,y"; for (i = 0; i < 3000; i++)
  printf "%d,%.3f,%s\n", i % 1000, (i * 37 % 101) / 10, (i % 7 == 0 ? "" : sprintf("%.3f", i % 13)) }' \
  >"$d/g1000.csv"
# g: 3 levels.
awk 'BEGIN { print "g,x,y"; for (i = 0; i < 30; i++)
  printf "%d,%.3f,%s\n", i % 3, (i * 37 % 101) / 10, (i % 7 == 0 ? "" : sprintf("%.3f", i % 13 + i % 3)) }' \
  >"$d/g3.csv"
# r: 2,500 levels on c of 3,600; and on c of 20,000.
awk 'BEGIN { print "c,r"; for (i = 0; i < 7200; i++)
  printf "%d,%s\n", i % 3600, (i % 11 == 0 ? "" : i % 2500) }' >"$d/wide.csv"
awk 'BEGIN { print "c,r"; for (i = 0; i < 40000; i++)
  printf "%d,%s\n", i % 20000, (i % 13 == 0 ? "" : i % 2500) }' >"$d/wider.csv"
# a, b, c: 1,300 levels each (a*b*c has 1,299^3 columns, past the 32-bit counts).
awk 'BEGIN { print "a,b,c,y"; for (i = 0; i < 1300; i++)
  printf "%d,%d,%d,%s\n", i, (i * 7) % 1300, (i * 11) % 1300, (i % 9 == 0 ? "" : i % 17) }' \
  >"$d/abc.csv"

run() { "$VU" --user "$d" -e "$1"; }

# name | exit status | words of the log | program
while IFS='|' read -r name want words prog; do
  [[ -z $name || $name == \#* ]] && continue
  check "$name" "$want" run "$prog"
  IFS=';' read -ra aWord <<<"$words"
  for w in "${aWord[@]}"; do [[ -n $w ]] && log_has "$name" "$w"; done
done <<'CASES'
# g(g) of 1,000 levels: 2 + 999 x 1,000 design columns, 999,003 parameters, a store of 3.6 TB.
nestedInItselfFcs|2|ERROR: Out of memory for the parameters of the model of y: the system cannot give 3,992,051,952,108 bytes (3.6 TB).;ended with exit code 1016 (not enough memory)|proc vu data=g1000 nimpute=1 seed=1; class g; var g x y; fcs reg(y = x g(g)); run;
nestedInItselfMonotone|2|ERROR: Out of memory for the parameters of the model of y: ;ended with exit code 1016|proc vu data=g1000 nimpute=1 seed=1; class g; var g x y; monotone regpmm(y = x g(g)); run;
# A generalized logit of 2,500 levels on 3,600 columns: (2,500 - 1) x 3,600 + 1 parameters.
glogitFcs|2|ERROR: Out of memory for the parameters of the model of r: the system cannot give 323,741,139,724,828 bytes (294.4 TB).;ended with exit code 1016|proc vu data=wide nimpute=1 seed=1; class c r; var c r; fcs logistic(r = c / link=glogit); run;
glogitMonotone|2|ERROR: Out of memory for the parameters of the model of r: ;ended with exit code 1016|proc vu data=wide nimpute=1 seed=1; class c r; var c r; monotone logistic(r = c / link=glogit); run;
# On 20,000 columns: 49,980,001 parameters, a packed matrix beyond 2^53 bytes.
glogitTooLarge|2|ERROR: The design of variable r needs more memory than a matrix can be given.;ended with exit code 1012|proc vu data=wider nimpute=1 seed=1; class c r; var c r; monotone logistic(r = c / link=glogit); run;
# A design whose columns pass the 32-bit counts.
designPastTheCounts|2|ERROR: The design of variable y needs more memory than a matrix can be given.;ended with exit code 1012|proc vu data=abc nimpute=1 seed=1; class a b c; var a b c y; fcs reg(y = a*b*c); run;
# g(g) of 3 levels: crossed g nested in g, 2 x 3 columns, imputed.
nestedInItselfSmall|0|NOTE: The VU procedure step that began at line 1 ended with return code|proc vu data=g3 nimpute=2 seed=1 out=og3; class g; var g x y; fcs reg(y = x g(g) / details); run;
CASES

# The small g(g) imputes every missing y.
n=$(awk -F, 'NR > 1 && $4 == ""' "$d/og3.csv" | wc -l)
[[ $n == 0 && -s $d/og3.csv ]] && pass=$((pass + 1)) || {
  fail=$((fail + 1))
  echo "FAIL nestedInItselfSmallOut: $n empty cells"
}
finish "limits"
