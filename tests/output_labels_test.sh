#!/usr/bin/env bash
# End-to-end checks of what a user reads and keeps: the BY line of each group in the listing,
# the HTML page, the JSON document and the log; the status of a BY data set out of order; the
# note on observations with every analysis variable missing; the method texts of the model
# specification table; blank CLASS cells and tables without rows left out; imputed donor values
# written exactly as they were read; the PROPENSITY message for too many groups.
set -u
. "$(dirname "$0")/lib.sh"

# Two BY groups; the sixth observation has every analysis variable missing.
cat >"$work/byx.csv" <<'CSV'
g,x,y,z
1,82.7,3.1,10
1,75.3,,12
1,,2.9,11
1,90.1,3.7,
1,68.4,2.2,9
1,,,
1,77.7,3.3,13
1,85.2,,14
2,60.5,1.9,8
2,,2.4,9
2,71.1,,10
2,66.6,2.8,
2,58.3,1.7,7
2,,2.1,8
2,73.9,3.0,11
2,69.2,2.6,
CSV

# ---- BY groups: the listing, the HTML page, the JSON document and the log name the group ----
check byRun 0 "$VU" --user "$work" --html "$work/by.html" --json "$work/by.json" \
  -e 'proc vu data=byx nimpute=2 seed=1 out=bo; by g; var x y z; run;'
cp "$work/out" "$work/by.lst"
cp "$work/log" "$work/by.log"
# Each group's BY line comes before its first table, and group 2's after group 1's tables.
awk '/^g=1$/ && !one { one = NR } /^g=2$/ && !two { two = NR }
     /Model Information/ { if (!first) first = NR; last = NR }
     END { ok = one && two && one < first && first < two && two < last
           print ok ? "BY lines in place" : "BY lines: g=1 " one ", g=2 " two ", tables " first "-" last }' \
  "$work/by.lst" >"$work/by_order"
file_has byListing "$work/by_order" "BY lines in place"
file_has byHtml "$work/by.html" "<h3>g=1</h3>"
file_has byHtmlTwo "$work/by.html" "<h3>g=2</h3>"
# Every table of the JSON document carries its group and the value of g.
python3 - "$work/by.json" >"$work/by_json" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
bad = [t["name"] for t in doc["tables"]
       if t["byGroup"] not in (1, 2) or t["by"] != [{"name": "g", "value": str(t["byGroup"])}]]
print("%d tables, %d without their group" % (len(doc["tables"]), len(bad)), bad[:5])
PY
file_has byJson "$work/by_json" "without their group []"
# In the log each group's messages follow one line naming it: the note of the observation with
# every variable missing belongs to group 1.
awk '/BY group g=1\./ { one = NR } /BY group g=2\./ { two = NR }
     /every analysis variable missing: 1\./ { note = NR }
     END { print (one && note > one && two > note) ? "log groups in place" : "log: " one " " note " " two }' \
  "$work/by.log" >"$work/by_log"
file_has byLog "$work/by_log" "log groups in place"
file_has byLogOnce "$work/by.log" "The messages that follow are of the BY group g=2."
[[ $(grep -c "BY group g=1\." "$work/by.log") == 1 ]] && pass=$((pass + 1)) ||
  { fail=$((fail + 1)); echo "FAIL byLogOnce: group 1 named more than once"; }

# ---- Observations with every analysis variable missing: a NOTE, and OUT= keeps them as read ----
file_has allMissingNote "$work/by.log" \
  "NOTE: Observations with every analysis variable missing: 1. They are neither imputed"
[[ $(grep -c '^"\?[12]"\?,"\?1"\?,,,$' "$work/bo.csv") == 2 ]] && pass=$((pass + 1)) ||
  { fail=$((fail + 1)); echo "FAIL allMissingOut: the empty row is not in each imputation"; cat "$work/bo.csv"; }

# ---- BY data out of order: an error of the data (return code 112, status 1), OUT= kept ----
{ head -1 "$work/byx.csv"; tail -n +10 "$work/byx.csv"; sed -n 2,9p "$work/byx.csv"; } >"$work/unsorted.csv"
printf 'old\n1\n' >"$work/kept.csv"
check unsortedStatus 1 "$VU" --user "$work" \
  -e 'proc vu data=unsorted nimpute=2 seed=1 out=kept; by g; var x y z; run;'
log_has unsortedError "ERROR: Data set USER.UNSORTED is not sorted by the BY variables g"
log_has unsortedCode "ended with return code 112."
file_lacks unsortedNotHost "$work/log" "failure of the host"
file_has unsortedKeepsOut "$work/kept.csv" "old"

# ---- Model specification: the method texts whole, in the listing and the JSON document ----
check methodTexts 0 "$VU" --user "$work" --json "$work/spec.json" \
  -e 'proc vu data=byx nimpute=2 seed=3; var x y z; fcs regpmm(x / k=12) regpmm(y) reg(z); run;'
file_has methodK12 "$work/out" "Regression PMM (K= 12)"
file_has methodK5 "$work/out" "Regression PMM (K= 5)"
file_has methodK12Json "$work/spec.json" '"Regression PMM (K= 12)"'
cp "$VU_SOURCE_DIR/tests/data/monotone_models.csv" "$work/d.csv"
check methodGroups 0 "$VU" --user "$work" \
  -e 'proc vu data=d nimpute=2 seed=3; var x y; monotone propensity(y / ngroups=10); run;'
file_has methodGroups10 "$work/out" "Propensity (Groups= 10)"

# ---- PROPENSITY with more groups than the data hold: the reason, in words ----
head -31 "$work/d.csv" >"$work/small.csv"
check tooManyGroups 1 "$VU" --user "$work" \
  -e 'proc vu data=small nimpute=2 seed=3; var x y; monotone propensity(y / ngroups=20); run;'
log_has tooManyGroupsText "ERROR: Variable y cannot be imputed by the PROPENSITY method:"
file_lacks tooManyGroupsCatalogue "$work/log" "is not in the catalogue"

# ---- DETAILS: a numeric CLASS column is blank on rows without its levels ----
cat >"$work/cls.csv" <<'CSV'
n,x,y
1,0.5,1.2
2,1.5,2.9
3,-0.4,0.1
1,0.9,1.4
2,2.2,
3,0.3,0.6
1,-1.1,
2,1.0,2.1
3,0.8,1.3
1,1.7,2.4
2,-0.2,0.7
3,1.3,
CSV
check numericClass 0 "$VU" --user "$work" \
  -e 'proc vu data=cls nimpute=2 seed=9; class n; var n x y; monotone reg(y = n x / details); run;'
# The Intercept and x rows hold no level of n: the n column is blank there, not ".".
awk '/Regression Models for Monotone Method/ { on = 1 } on && ($2 == "Intercept" || $2 == "x") {
       rows++; if ($3 == ".") dots++ }
     END { print rows " rows, " (dots + 0) " dots" }' "$work/out" >"$work/cls_rows"
file_has numericClassBlank "$work/cls_rows" "2 rows, 0 dots"

# ---- Only CLASS variables imputed: no combination tables without rows ----
cat >"$work/onlyclass.csv" <<'CSV'
x,c
0.5,a
1.5,b
-0.4,a
0.9,b
2.2,
0.3,a
-1.1,b
1.0,
0.8,a
1.7,b
CSV
check onlyClass 0 "$VU" --user "$work" \
  -e 'proc vu data=onlyclass nimpute=2 seed=9; class c; var x c; fcs logistic(c); run;'
file_lacks onlyClassVariance "$work/out" "Variance Information"
file_lacks onlyClassEstimates "$work/out" "Parameter Estimates"

# ---- Donor methods: an imputed value is the donor's value exactly as read ----
# Every value of a column of OUT= ($2) equals, to the last bit, an observed value of the input.
donor_values() {  # input, OUT= file, column
  awk -F, -v col="$3" '
    function key(x) { return sprintf("%.17g", x + 0) }
    FILENAME == ARGV[1] { if (FNR == 1) { for (i = 1; i <= NF; i++) if ($i == col) c = i; next }
                          if ($c != "") seen[key($c)] = 1; next }
    FNR == 1 { next }
    { gsub(/"/, ""); n++; v = $(c + 1)
      if (v != "" && !(key(v) in seen)) { bad++; print "not as read: " v } }
    END { print n " rows, " (bad + 0) " not as read" }' "$1" "$2"
}
# One decimal place, 40 observations: put back through the standardisation, several of the values
# the donors give come out a bit off (36.4 as 36.39999999999999).
tr ' ' '\n' >"$work/dec.csv" <<'CSV'
x,y
23.8,2.52 60.4, 62.6,19.53 83.7,25.44 25.9,9.39 47.0, 83.6,18.02 15.1,5.59 63.5,23.16 74.1,
67.1,27.88 59.1,21.03 30.1,18.86 47.3, 71.9,27.3 92.1,22.17 39.5,13.56 93.6, 87.9,28.58
21.7,8.06 96.5,22.49 30.1, 50.7,11.71 58.5,20.61 58.4,23.76 92.9, 85.6,33.13 16.3,4.47
86.1,36.4 56.9, 71.4,23.7 57.4,26.38 28.5,17.59 99.0, 8.9,4.28 15.1,-0.35 29.4,10.02 4.4,
61.5,26.1 33.1,12.15
CSV
for method in "fcs regpmm(y / k=3)" "monotone propensity(y)"; do
  check "donor $method" 0 "$VU" --user "$work" \
    -e "proc vu data=dec nimpute=5 seed=11 out=pd; var x y; $method; run;"
  donor_values "$work/dec.csv" "$work/pd.csv" y >"$work/pd_y"
  file_has "donorExact $method" "$work/pd_y" "0 not as read"
done
check pmmTransformed 0 "$VU" --user "$work" \
  -e 'proc vu data=byx nimpute=5 seed=11 out=pt; var x y z; transform log(x y); fcs regpmm(x y / k=2); run;'
donor_values "$work/byx.csv" "$work/pt.csv" x >"$work/pt_x"
file_has pmmTransformedX "$work/pt_x" "0 not as read"

finish "output labels"
