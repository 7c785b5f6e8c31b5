#!/usr/bin/env bash
# End-to-end checks of the MONOTONE LOGISTIC (binary, ordinal, generalized logit) and PROPENSITY
# models through the `vu` command on tests/data/monotone_models.csv (x complete; b binary, o
# ordinal, g nominal character, y continuous, each missing in some rows): the run ends with 0,
# OUT= holds every input row once per imputation with only the missing cells of the imputed
# variable filled, each with one of the variable's levels (or, for PROPENSITY, one of its
# observed values), except in the last row, whose x is missing too: its value stays missing (a
# PROPENSITY record with its value and a covariate missing is neither scored nor imputed); the
# same seed gives the same bytes.
set -u
. "$(dirname "$0")/lib.sh"

cp "$VU_SOURCE_DIR/tests/data/monotone_models.csv" "$work/d.csv"

# Compares OUT= ($2) with the input ($1): column $3 is the imputed one; $4 the allowed imputed
# values separated by blanks ("observed": the column's observed values, exactly as read: a
# donor's value is written as it was read). Prints the failures.
compare() {
  awk -F, -v OFS=, -v col="$3" -v allowed="$4" '
    # A value equal to an observed one to the last bit.
    function observed(x,   j) {
      for (j = 1; j <= nSeen; j++) if (x + 0 == seen[j] + 0) return 1
      return 0
    }
    FNR == 1 { if (FILENAME == ARGV[1]) { for (i = 1; i <= NF; i++) if ($i == col) c = i; next }
               else next }
    FILENAME == ARGV[1] {
      n++; for (i = 1; i <= NF; i++) v[n, i] = $i; nf = NF
      if ($c != "") seen[++nSeen] = $c
      next
    }
    {
      # A missing text is written NA (a text "NA" would be quoted; none is here).
      for (i = 1; i <= NF; i++) if ($i == "NA") $i = ""
      gsub(/"/, "")
      m = $1; k[m]++; r = k[m]
      if (r > n) { print "extra row " r " in imputation " m; bad++; next }
      for (i = 1; i <= nf; i++) {
        got = $(i + 1); want = v[r, i]
        if (i == c && want == "" && v[r, 1] == "") {
          if (got != "") { print "row " r " imputation " m ": imputed without x"; bad++ }
          kept++
        } else if (i == c && want == "") {
          if (got == "") { print "row " r " imputation " m ": not imputed"; bad++ }
          else if (allowed == "observed" ? !observed(got) : index(" " allowed " ", " " got " ") == 0) {
            print "row " r " imputation " m ": " got " is not allowed"; bad++
          }
          filled++
        } else if (got != want && got + 0 != want + 0) {
          print "row " r " column " i " imputation " m ": " got " != " want; bad++
        }
      }
    }
    END {
      for (m in k) if (k[m] != n) { print "imputation " m ": " k[m] " rows"; bad++ }
      if (filled == 0) { print "nothing imputed"; bad++ }
      if (kept == 0) { print "no record without x"; bad++ }
      print (bad + 0) " failures"
    }' "$1" "$2"
}

# name, CLASS statement, VAR list, method specification, imputed column, allowed values
run_case() {
  local name=$1 class=$2 vars=$3 spec=$4 col=$5 allowed=$6
  local prog="proc vu data=d out=o nimpute=3 seed=20261213; $class var $vars; monotone $spec; run;"
  rm -f "$work/o.csv"
  check "$name" 0 "$VU" --user "$work" -e "$prog"
  log_has "$name" "ended with return code 0"
  compare "$work/d.csv" "$work/o.csv" "$col" "$allowed" >"$work/cmp_$name"
  file_has "$name" "$work/cmp_$name" "0 failures"
  mv "$work/o.csv" "$work/first.csv"
  check "${name}Again" 0 "$VU" --user "$work" -e "$prog"
  check "${name}SameBytes" 0 cmp "$work/first.csv" "$work/o.csv"
}

run_case binary "class b;" "x b" "logistic(b)" b "0 1"
run_case ordinal "class o;" "x o" "logistic(o)" o "1 2 3"
run_case ordinalDescending "class o;" "x o" "logistic(o / descending order=internal)" o "1 2 3"
run_case glogit "class g;" "x g" "logistic(g / link=glogit)" g "red green blue"
run_case glogitAugmented "class g;" "x g" "logistic(g = x / link=glogit likelihood=augment)" g \
  "red green blue"
run_case propensity "" "x y" "propensity(y / ngroups=3)" y observed
run_case propensityDefault "" "x y" "method=propensity" y observed

# REG, REGPMM, LOGISTIC and DISCRIM with the records held in memory across the imputations
# against the records streamed through the utility files (a SORTSIZE of 1K is below the data
# set): the same bytes of OUT= and of the listing, for a CLASS covariate (read through the
# levelization in the first imputation), bounds, BY groups and MNAR adjustments. c is a complete
# CLASS variable made from b. The LOGISTIC and DISCRIM models impute binary, ordinal and nominal
# CLASS variables of mc, with and without CLASS covariates: the held records put each drawn CLASS
# value (raw field and formatted text) back as read before every imputation.
# Sorted by c for the BY group.
awk -F, 'BEGIN { OFS = "," } NR == 1 { print $0, "c"; next }
  { print $0, ($2 == "" ? NR % 2 : $2) | "sort -s -t, -k6,6" }' "$work/d.csv" >"$work/dc.csv"
cp "$VU_SOURCE_DIR/tests/data/monotone_class.csv" "$work/mc.csv"
held_programs=(
  "data=dc out=o nimpute=3 seed=31; class c; var c x y; monotone regpmm(y = x c / k=3);"
  "data=dc out=o nimpute=2 seed=32 minimum=0 round=0.01; by c; var x y; monotone reg(y);"
  "data=dc out=o nimpute=3 seed=33; var x y; monotone regpmm(y);"
  "data=dc out=o nimpute=2 seed=34; var x y; monotone reg(y); mnar adjust(y / shift=1 scale=2);"
  "data=many out=o nimpute=2 seed=35; var x y; monotone regpmm(y / k=3);"
  "data=many out=o nimpute=1 seed=36; var x y; monotone regpmm(y / k=1);"
  "data=many out=o nimpute=1 seed=37; var x y; monotone regpmm(y / k=40);"
  "data=mc out=o nimpute=3 seed=38; class b o g; var x b o g y; monotone logistic(b / details)
   logistic(o / details) logistic(g / link=glogit details) reg(y);"
  "data=mc out=o nimpute=3 seed=39; class b o g; var x b o g y; monotone discrim(b o g / details)
   regpmm(y / k=3);"
  "data=mc out=o nimpute=2 seed=40; by s; class b o g; var x b o g y; monotone discrim(b = x)
   logistic(o = x b / details) discrim(g = x o / classeffects=include details) reg(y = x b o g);"
  "data=mc out=o nimpute=2 seed=41; class b o g; var x b o g y; monotone logistic(b o g) reg(y);
   mnar adjust(b(event='s') / shift=1) adjust(y / shift=0.5);"
)
# More rows than REGPMM's draws take in one run of blocks of records (32,768 at K=3 or 1, 4,096
# at K=40), x on a grid of 200 levels so that the donors' predictions tie, y half missing.
awk 'BEGIN { srand(17); print "x,y"
  for (i = 1; i <= 40000; i++) {
    x = int(rand() * 200) / 10; y = x + rand() * 3
    print x "," (rand() < 0.5 ? "" : sprintf("%.3f", y)) } }' >"$work/many.csv"
for i in "${!held_programs[@]}"; do
  rm -f "$work/o.csv"
  check "held_$i" 0 "$VU" --user "$work" --listing "$work/held.lst" -e \
    "proc vu ${held_programs[$i]} run;"
  mv "$work/o.csv" "$work/held.csv"
  check "streamed_$i" 0 "$VU" --user "$work" --listing "$work/streamed.lst" \
    --option SORTSIZE=1K -e "proc vu ${held_programs[$i]} run;"
  check "heldSameBytes_$i" 0 cmp "$work/held.csv" "$work/o.csv"
  check "heldSameListing_$i" 0 cmp "$work/held.lst" "$work/streamed.lst"
done

# PROPENSITY over held records sorts its rows in memory when the budget grants them (the
# default SORTSIZE), else through the utility files with the held records merged in place (16K
# here), and streams when the records are not held (1K): the same bytes of OUT= and the listing,
# alone, beside LOGISTIC, DISCRIM and REG models and in BY groups.
cp "$VU_SOURCE_DIR/tests/data/mnar.csv" "$work/mnar.csv"
propensity_programs=(
  "data=mc out=o nimpute=3 seed=42; var x y; monotone propensity(y / ngroups=3 details);"
  "data=mc out=o nimpute=3 seed=43; class b; var x b y; monotone logistic(b)
   propensity(y / ngroups=4 details);"
  "data=mc out=o nimpute=2 seed=44; by s; class o; var x o y; monotone discrim(o)
   propensity(y / ngroups=2);"
  "data=mnar out=o nimpute=3 seed=45; class g; var x1 x2 g y z; monotone discrim(g) reg(y)
   propensity(z / ngroups=3 details);"
)
for i in "${!propensity_programs[@]}"; do
  for size in default 16K 1K; do
    options=()
    [[ $size == default ]] || options=(--option "SORTSIZE=$size")
    rm -f "$work/o.csv"
    check "propensity_${i}_$size" 0 "$VU" --user "$work" --listing "$work/$size.lst" \
      "${options[@]}" -e "proc vu ${propensity_programs[$i]} run;"
    mv "$work/o.csv" "$work/$size.csv"
  done
  for size in 16K 1K; do
    check "propensitySameBytes_${i}_$size" 0 cmp "$work/default.csv" "$work/$size.csv"
    check "propensitySameListing_${i}_$size" 0 cmp "$work/default.lst" "$work/$size.lst"
  done
done

finish "monotone models"
