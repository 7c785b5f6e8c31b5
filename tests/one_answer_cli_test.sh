#!/usr/bin/env bash
# End-to-end checks that one seed gives one answer: a table of programs (FCS and MONOTONE models
# with CLASS variables, MCMC, EM) run at the default SORTSIZE, where each BY group's records are
# held in memory, at SORTSIZE=1K, where everything streams through utility files, and at a size
# between, where the small group is held and the large one streamed: their output data sets must
# be the same bytes (FCS REG's kept crossproducts: the same to the last digits documented). In
# every run no number is written as -0, and every value imputed by REGPMM or PROPENSITY is a
# donor's observed value, written with the text of the observed cells of its column.
set -u
. "$(dirname "$0")/lib.sh"

# Two BY groups (60 and 300 observations). y mixes values of some hundreds with -0.0001 (put
# back from its standardised value it came out as -9.99999999749e-05 on the streamed path);
# k counts 0 to 7 (its imputed zeros came out as -0 there); texts as R and pandas write them
# (-2.500, 99.0, -0.0, -0). s.csv has its values missing anywhere, m.csv in a monotone pattern
# (x g, then y, z, k, h).
python3 - "$work" <<'PY'
import random, sys
r = random.Random(20261215)
rows = []
for i in range(360):
    x = round(r.gauss(0, 1), 3)
    k = min(7, max(0, round(2 + 1.5 * x + r.gauss(0, 1))))
    rows.append([1 if i < 60 else 2, x, r.choice("abc"), r.choice("uv"), k,
                 round(800 * x + r.gauss(0, 300), 1), round(0.7 * x + r.gauss(0, 1), 2)])
for first, step, col, text in ((0, 9, 5, "-0.0001"), (4, 23, 5, "-2.500"), (5, 31, 5, "99.0"),
                               (6, 17, 6, "-0.0"), (7, 29, 6, "-0")):
    for i in range(first, 360, step):
        rows[i][col] = text
def write(name, table):
    with open(sys.argv[1] + "/" + name, "w") as f:
        f.write("grp,x,g,h,k,y,z\n")
        for row in table:
            f.write(",".join(str(v) for v in row) + "\n")
anywhere = [row[:] for row in rows]
for row in anywhere:
    for j, p in ((1, .08), (2, .1), (3, .1), (4, .3), (5, .3), (6, .2)):
        if r.random() < p:
            row[j] = ""
write("s.csv", anywhere)
monotone = [row[:] for row in rows]
for row in monotone:
    level = sum(r.random() < p for p in (.25, .4, .5, .6))  # y, z, k, h missing from the first
    for j in (5, 6, 4, 3)[4 - level:] if level else ():
        row[j] = ""
write("m.csv", monotone)
PY

# name | data | expected agreement (bytes, or digits: FCS REG's kept crossproducts) | columns
# imputed with a donor's value | statements
programs=(
  "fcsReg|s|digits||class g h; var x g h k y z; fcs nbiter=3 reg(y z x k)"
  "fcsRegContinuous|s|digits||var x k y z; fcs nbiter=5 reg"
  "fcsRegInteraction|s|bytes||class g h; var x g h k y z; fcs nbiter=3 reg(y = x g x*g z) reg(z = x*g y) reg(x k)"
  "fcsRegpmm|s|bytes|x k y z|class g h; var x g h k y z; fcs nbiter=3 regpmm(y z x k / k=3)"
  "fcsLogistic|s|bytes|x k y z|class g h; var x g h k y z; fcs nbiter=3 regpmm(y z x k) logistic(g h)"
  "fcsDiscrim|s|bytes|x k y z|class g h; var x g h k y z; fcs nbiter=3 regpmm(y z x k) discrim(g h / classeffects=include)"
  "monotoneReg|m|bytes||class g h; var x g y z k h; monotone reg(y = x g) reg(z = x g y) reg(k) logistic(h)"
  "monotoneRegpmm|m|bytes|k y z|class g h; var x g y z k h; monotone regpmm(y = x g) regpmm(z = x g y) regpmm(k / k=2) discrim(h)"
  "monotoneHeld|m|bytes|k z|class g; var x g y z k; monotone reg(y = x g) regpmm(z = x g y) regpmm(k)"
  "monotonePropensity|m|bytes|k y z|class g h; var x g y z k h; monotone propensity(y = x g) propensity(z = x g y) propensity(k) logistic(h)"
  "monotoneLogistic|m|bytes||class g h k; var x g y z k h; monotone reg(y) reg(z) logistic(k h = x g y z)"
  "mcmc|s|bytes||var x k y z; mcmc nbiter=20 niter=5"
  "em|s|bytes||var x k y z; em out=e outem=oe; mcmc nbiter=20 niter=5"
)
# The default SORTSIZE holds both groups, 16K only the first, 1K neither.
sizes=(256M 16K 1K)

# No number written as -0 in a CSV data set (any column), nor as a figure of the listing.
no_negative_zero() {  # name, file
  if grep -qE '(^|[, ])"?-0(\.0*)?"?([, ]|$)' "$2"; then
    fail=$((fail + 1))
    echo "FAIL $1: $(basename "$2") writes -0: $(grep -nE '(^|[, ])"?-0(\.0*)?"?([, ]|$)' "$2" | head -3)"
  else
    pass=$((pass + 1))
  fi
}

# Each imputed value of a donor column of OUT= (cells missing in the input) is written with the
# text of an observed cell of the same column and reads as a value of the input: a donor's value.
donors_exact() {  # name, input, OUT=, columns...
  local name=$1 input=$2 out=$3
  shift 3
  python3 - "$input" "$out" "$@" >"$work/donors" <<'PY'
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1])))
out = list(csv.DictReader(open(sys.argv[2])))
bad = []
# OUT= holds each BY group's observations once per imputation, group after group.
for grp in sorted({row["grp"] for row in rows}):
    inGroup = [row for row in rows if row["grp"] == grp]
    outGroup = [o for o in out if o["grp"] == grp]
    for col in sys.argv[3:]:
        read = {float(row[col]) for row in inGroup if row[col] != ""}
        for iRow in range(0, len(outGroup), len(inGroup)):
            copy = outGroup[iRow:iRow + len(inGroup)]
            texts = {o[col] for o, row in zip(copy, inGroup) if row[col] != ""}
            for o, row in zip(copy, inGroup):
                if row[col] == "" and o[col] != "" and (o[col] not in texts or float(o[col]) not in read):
                    bad.append(col + "=" + o[col])
print("%d imputed values not a donor's" % len(bad), bad[:5])
PY
  file_has "$name" "$work/donors" "0 imputed values not a donor's []"
}

# The rows of two runs' OUT= agree: the same bytes, or (digits) the same texts apart from
# numbers that differ in their last digits (relative difference at most 1e-9).
same_out() {  # name, mode, first, second
  if [[ $2 == bytes ]]; then
    if cmp -s "$3" "$4"; then pass=$((pass + 1)); else
      fail=$((fail + 1))
      echo "FAIL $1: OUT= differs: $(diff "$3" "$4" | head -4 | tr '\n' ' ')"
    fi
    return
  fi
  python3 - "$3" "$4" >"$work/digits" <<'PY'
import sys
a, b = (open(f).read().split("\n") for f in sys.argv[1:3])
bad = 0
for ra, rb in zip(a, b):
    for x, y in zip(ra.split(","), rb.split(",")):
        if x == y:
            continue
        try:
            fx, fy = float(x), float(y)
            bad += abs(fx - fy) > 1e-9 * max(abs(fx), abs(fy))
        except ValueError:
            bad += 1
print("%d cells apart" % (bad + abs(len(a) - len(b))))
PY
  file_has "$1" "$work/digits" "0 cells apart"
}

for entry in "${programs[@]}"; do
  IFS='|' read -r name data mode donors statements <<<"$entry"
  for size in "${sizes[@]}"; do
    run="proc vu data=$data nimpute=2 seed=4521 out=o; by grp; $statements; run;"
    check "$name $size" 0 "$VU" --user "$work" --option SORTSIZE=$size --json "$work/j.json" -e "$run"
    for set in o e oe; do
      [[ -f $work/$set.csv ]] || continue
      cp "$work/$set.csv" "$work/${set}_$size.csv"
      no_negative_zero "$name $size $set.csv" "$work/$set.csv"
    done
    no_negative_zero "$name $size listing" "$work/out"
    # A JSON number of value 0 has no sign.
    python3 -c '
import json, math, sys
def zeros(v):
    if isinstance(v, float): return int(v == 0 and math.copysign(1, v) < 0)
    if isinstance(v, list): return sum(zeros(x) for x in v)
    if isinstance(v, dict): return sum(zeros(x) for x in v.values())
    return 0
print("%d negative zeros" % zeros(json.load(open(sys.argv[1]))))' "$work/j.json" >"$work/jz"
    file_has "$name $size json" "$work/jz" "0 negative zeros"
    # shellcheck disable=SC2086 # the columns are words
    [[ -n $donors ]] && donors_exact "$name $size donors" "$work/$data.csv" "$work/o.csv" $donors
    rm -f "$work"/{o,e,oe}.csv
  done
  for size in "${sizes[@]:1}"; do
    for set in o e oe; do
      [[ -f $work/${set}_256M.csv ]] || continue
      same_out "$name $set.csv at $size" "$mode" "$work/${set}_256M.csv" "$work/${set}_$size.csv"
    done
  done
  # Between the two sizes the small group is held and the large one streamed: under FCS REG,
  # whose held crossproducts follow another order, group 1 is the default run's to the byte and
  # group 2 the streamed run's.
  if [[ $mode == digits ]]; then
    for grp in 1 2; do
      want=256M
      [[ $grp == 2 ]] && want=1K
      if cmp -s <(grep -E "^[0-9]+,$grp," "$work/o_16K.csv") <(grep -E "^[0-9]+,$grp," "$work/o_$want.csv"); then
        pass=$((pass + 1))
      else
        fail=$((fail + 1))
        echo "FAIL $name: group $grp at 16K is not the run at $want"
      fi
    done
  fi
  rm -f "$work"/{o,e,oe}_*.csv
done

# Number texts: a value is written with the shortest text that reads back to it, observed and
# donated cells alike (99.0 as 99, -2.500 as -2.5), and zero without a sign (-0.0 and -0 as 0).
check texts 0 "$VU" --user "$work" -e 'proc vu data=m nimpute=2 seed=3 out=o; by grp; var x y z; monotone regpmm(y) regpmm(z); run;'
python3 - "$work/m.csv" "$work/o.csv" >"$work/texts" <<'PY'
import csv, sys
want = {"99.0": "99", "-2.500": "-2.5", "-0.0": "0", "-0": "0"}
rows = list(csv.DictReader(open(sys.argv[1])))
out = list(csv.DictReader(open(sys.argv[2])))
seen, bad = set(), []
for grp in sorted({row["grp"] for row in rows}):
    inGroup = [row for row in rows if row["grp"] == grp]
    outGroup = [o for o in out if o["grp"] == grp]
    for row, o in zip(inGroup * 2, outGroup):
        for col in "yz":
            if row[col] in want:
                seen.add(row[col])
                if o[col] != want[row[col]]:
                    bad.append(row[col] + " as " + o[col])
print("texts of", sorted(seen), "bad", bad)
PY
file_has texts "$work/texts" "texts of ['-0', '-0.0', '-2.500', '99.0'] bad []"
donors_exact textsDonors "$work/m.csv" "$work/o.csv" y z

finish "one answer"
