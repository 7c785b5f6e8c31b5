#!/usr/bin/env bash
# End-to-end checks of the MONOTONE statement through the `vu` command: REG and REGPMM with a
# CLASS covariate, the DETAILS tables, OUT= with drawn values only where values were missing,
# and a pattern that is not monotone.
set -u
. "$(dirname "$0")/lib.sh"

# x complete, CLASS g complete, y missing in 3 rows, z wherever y is and in 2 more (monotone).
cat >"$work/m.csv" <<'CSV'
x,g,y,z
0.5,a,2.1,1.3
1.2,b,2.9,0.4
-0.3,c,0.4,-0.2
2.0,a,4.8,2.2
0.8,b,2.2,0.9
-1.1,c,-0.9,-1.4
1.5,a,3.9,1.1
0.1,b,1.0,0.3
-0.6,c,-0.2,
1.9,b,3.7,
0.7,a,,
-0.4,c,,
1.1,b,,
CSV

run='proc vu data=m nimpute=3 seed=41 out=o; class g; var x g y z;
  monotone reg(y = x g / details) regpmm(z / k=2 details); run;'
check monotone 0 "$VU" --user "$work" --listing "$work/list.txt" -e "$run"
log_has monotone "ended with return code 0"
file_has monotoneTable "$work/list.txt" "Regression Models for Monotone Method"
file_has monotonePmmTable "$work/list.txt" "Regression Models for Monotone Predictive Mean Matching Method"
file_has monotoneSpec "$work/list.txt" "Regression"
# The table of y: the intercept, x, and the two effect-coded columns of g, with the level shown.
file_has monotoneEffect "$work/list.txt" "y       g          a"
file_has monotoneEffectB "$work/list.txt" "y       g          b"
file_has monotoneZModel "$work/list.txt" "z       y"

# OUT=: 3 x 13 rows; observed values as read; drawn ones only where the input was missing; the
# REGPMM values of z are observed values of z.
rows=$(($(wc -l <"$work/o.csv") - 1))
if [[ $rows == 39 ]]; then pass=$((pass + 1)); else fail=$((fail + 1)); echo "FAIL outRows: $rows"; fi
bad=$(awk -F, -v src="$work/m.csv" '
  BEGIN { n = 0; while ((getline line < src) > 0) { if (n++ == 0) continue; split(line, c, ",");
          y[n - 1] = c[3]; z[n - 1] = c[4]; if (c[4] != "") donor[c[4] + 0] = 1 } }
  NR > 1 { i = (NR - 2) % 13 + 1;
           if (y[i] != "" && $4 + 0 != y[i] + 0) print "y changed in row " i;
           if (y[i] == "" && $4 == "") print "y not drawn in row " i;
           if (z[i] != "" && $5 + 0 != z[i] + 0) print "z changed in row " i;
           if (z[i] == "" && $5 == "") print "z not drawn in row " i;
           if (z[i] == "") { found = 0; for (d in donor) if (($5 - d) ^ 2 < 1e-20) found = 1;
                             if (!found) print "z not a donor value in row " i } }' "$work/o.csv")
if [[ $? == 0 && -z $bad ]]; then pass=$((pass + 1)); else fail=$((fail + 1)); echo "FAIL outValues: $bad"; fi

# A pattern that is not monotone: y missing where z is observed.
printf 'x,y,z\n1,2,3\n2,,4\n3,4,\n4,5,6\n5,6,7\n' >"$work/n.csv"
check notMonotone 1 "$VU" --user "$work" -e 'proc vu data=n nimpute=2 seed=1; var x y z; monotone reg(y z); run;'
log_has notMonotone "The missing-data pattern is not monotone"

# A character response of more than two levels under the cumulative logit: one NOTE a step names
# the order its levels take (as text by default: high < low < medium, not the order a CSV of R's
# ordered factor meant), and how to choose another. None for a generalized logit, a binary or a
# numeric response. g has 2 levels, n 3 numeric ones; b is a BY variable of two groups.
cat >"$work/lv.csv" <<'CSV'
b,x,sev,g,n
1,0.1,low,u,1
1,0.5,medium,v,2
1,1.2,high,u,3
1,-0.3,medium,v,1
1,0.9,low,u,2
1,1.8,high,v,3
1,-1.0,low,u,1
1,0.4,,,
1,1.5,medium,v,3
1,0.2,high,u,2
2,-0.5,low,v,1
2,1.1,,,
2,0.7,medium,u,2
2,2.0,high,v,3
2,-0.8,low,u,1
2,0.3,high,v,2
2,1.4,medium,u,3
2,-0.2,low,v,1
CSV
levelNote='NOTE: The levels of'
while IFS='|' read -r name statements want; do
  check "$name" 0 "$VU" --user "$work" -e "proc vu data=lv nimpute=2 seed=3; by b; class sev g n;
    var x sev g n; $statements; run;"
  got=$(grep -c "$levelNote" "$work/log")
  if [[ -z $want ]]; then
    if [[ $got == 0 ]]; then pass=$((pass + 1)); else
      fail=$((fail + 1))
      echo "FAIL $name: a level-order NOTE was written"
    fi
    continue
  fi
  if [[ $got == 1 ]]; then pass=$((pass + 1)); else
    fail=$((fail + 1))
    echo "FAIL $name: $got level-order NOTEs, expected 1"
  fi
  log_has "$name" "$levelNote sev are ordered $want"
  log_has "$name" "or code the levels as numbers."
done <<'CASES'
fcsFormatted|fcs nbiter=2 logistic(sev = x)|high < low < medium (ORDER=FORMATTED)
monotoneData|monotone logistic(sev = x / order=data)|low < medium < high (ORDER=DATA)
fcsDescending|fcs nbiter=2 logistic(sev = x / descending)|medium < low < high (ORDER=FORMATTED DESCENDING)
glogit|fcs nbiter=2 logistic(sev = x / link=glogit)|
binary|fcs nbiter=2 logistic(g = x)|
numeric|fcs nbiter=2 logistic(n = x)|
CASES

finish "sequential"
