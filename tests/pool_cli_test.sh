#!/usr/bin/env bash
# End-to-end: `vu pool`. Parts cut from one-process runs (tests/support/cut_parts.py writes each
# share with the "part" description that a share's run writes) are stacked back into the run's
# data sets byte for byte, with its combination tables; every refusal names what is wrong and
# writes nothing; users' own estimates pool as R's mice::pool and mitml::testEstimates do.
set -u
. "$(dirname "$0")/lib.sh"

d="$work/data"
mkdir -p "$d"
cp "$VU_SOURCE_DIR/tests/data/airquality.csv" "$d/air.csv"
cp "$VU_SOURCE_DIR/tests/data/monotone_models.csv" "$d/mm.csv"
# A FREQ variable of 1, 2, 0, 3, missing and 1.5 in turn (0 and missing leave the row out).
awk -F, 'BEGIN { split("1,2,0,3,,1.5", f, ",") } NR == 1 { print $0 ",f"; next }
  { print $0 "," f[(NR - 2) % 6 + 1] }' "$d/air.csv" >"$d/airf.csv"
cut_parts() { python3 "$VU_SOURCE_DIR/tests/support/cut_parts.py" "$@"; }
same() {  # name, file, file
  if cmp -s "$2" "$3"; then pass=$((pass + 1)); else fail=$((fail + 1)); echo "FAIL $1: $2 differs"; fi
}
# The combination tables of two JSON documents: the same columns and dynamics, and every value
# equal to 1e-11 relative (the one-process run combines on its standardised scale).
same_tables() {  # name, one-process JSON, pooled JSON
  local got
  got=$(python3 - "$2" "$3" <<'PY'
import json, sys
def tables(p):
    return [t for t in json.load(open(p))["tables"]
            if t["name"] in ("VarianceInfo", "ParameterEstimates")]
a, b = tables(sys.argv[1]), tables(sys.argv[2])
if len(a) != len(b) or not a:
    print(f"{len(a)} tables against {len(b)}"); sys.exit()
for x, y in zip(a, b):
    for key in ("name", "columns", "dynamics", "by"):
        if x[key] != y[key]:
            print(f"{x['name']}: {key} {x[key]} against {y[key]}"); sys.exit()
    for r, s in zip(x["rows"], y["rows"]):
        for p, q in zip(r, s):
            bad = p != q if not isinstance(p, float) else abs(p - q) > 1e-11 * max(abs(p), 1e-300)
            if bad:
                print(f"{x['name']} {r[1]}: {p} against {q}"); sys.exit()
    if len(x["rows"]) != len(y["rows"]):
        print(f"{x['name']}: {len(x['rows'])} rows against {len(y['rows'])}"); sys.exit()
print("ok")
PY
)
  if [[ $got == ok ]]; then pass=$((pass + 1)); else fail=$((fail + 1)); echo "FAIL $1: $got"; fi
}
pool() { check "$1" "$2" "$VU" pool --user "$d" "${@:3}"; cp "$work/log" "$work/$1.log"; }

# Stacked parts equal the one-process run: FCS without BY groups (shares given out of order),
# FCS with BY groups (the rows of each group interleaved back), shares of BY groups, shares of
# imputations of some groups beside a share of other groups, FCS with a FREQ variable, MONOTONE
# REG, MCMC with its fully observed analysis variables named by --var.
declare -a cases=(
  "fcs|5|proc vu data=air nimpute=5 seed=41 out=one; var Ozone Solar_R Wind Temp; fcs reg(Ozone Solar_R); run;|4-5 1-1 2-3||"
  "by|3|proc vu data=air nimpute=3 seed=42 out=one; by Month; var Ozone Solar_R Wind Temp; fcs regpmm(Ozone) reg(Solar_R); run;|3-3 1-2|--by Month|--groups 5"
  "groups|3|proc vu data=air nimpute=3 seed=46 out=one; by Month; var Ozone Solar_R Wind Temp; fcs reg(Ozone Solar_R); run;|1-3/4-5 1-3/1-1 1-3/2-3|--by Month|--groups 5 --by Month"
  "mixed|3|proc vu data=air nimpute=3 seed=47 out=one; by Month; var Ozone Solar_R Wind Temp; fcs reg(Ozone Solar_R); run;|1-2/1-3 3-3/1-3 1-3/4-5|--by Month|--groups 5 --by Month"
  "freq|4|proc vu data=airf nimpute=4 seed=45 out=one; freq f; var Ozone Solar_R Wind Temp; fcs reg(Ozone Solar_R); run;|1-3 4-4|--freq f|"
  "monotone|3|proc vu data=mm nimpute=3 seed=48 out=one; var x y; monotone reg(y); run;|2-3 1-1||"
  "mcmc|4|proc vu data=air nimpute=4 seed=43 out=one; var Ozone Solar_R Wind; run;|1-2 3-4|--var Ozone Solar_R Wind|"
)
for case in "${cases[@]}"; do
  IFS='|' read -r name m program shares options cutOptions <<<"$case"
  check "$name.run" 0 "$VU" --user "$d" --json "$work/$name.json" -e "$program"
  # shellcheck disable=SC2086
  cut_parts "$d/one.csv" "$d/${name}_part" 7 "$m" $shares $cutOptions
  parts=()
  for ((k = 1; k <= $(wc -w <<<"$shares"); k++)); do parts+=("${name}_part_$k"); done
  # shellcheck disable=SC2086
  pool "$name.pool" 0 --json "$work/$name.pooled.json" $options --out "$name" "${parts[@]}"
  same "$name.csv" "$d/one.csv" "$d/$name.csv"
  same "$name.meta" "$d/one.meta.json" "$d/$name.meta.json"
  same_tables "$name.tables" "$work/$name.json" "$work/$name.pooled.json"
done
# OUTEST= and OUTITER= of an MCMC run with BY groups stack as OUT= does, in one command.
check outest.run 0 "$VU" --user "$d" -e 'proc vu data=air nimpute=4 seed=44 out=mo; by Month;
  var Ozone Solar_R Wind; mcmc outest=me outiter=mi; run;'
for s in mo me mi; do cut_parts "$d/$s.csv" "$d/c$s" 44 4 3-4 1-2 --groups 5; done
pool outest.pool 0 --by Month --var Ozone Solar_R Wind --out so cmo_1 cmo_2 \
  --outest se cme_1 cme_2 --outiter si cmi_1 cmi_2
for s in o e i; do
  same "outest.m$s.csv" "$d/m$s.csv" "$d/s$s.csv"
  same "outest.m$s.meta" "$d/m$s.meta.json" "$d/s$s.meta.json"
done

# The listing shows the same digits as the one-process run's.
"$VU" --user "$d" -e 'proc vu data=air nimpute=5 seed=41 out=one; var Ozone Solar_R Wind Temp;
  fcs reg(Ozone Solar_R); run;' >"$work/one.lst" 2>/dev/null
"$VU" pool --user "$d" --out fcs2 fcs_part_1 fcs_part_2 fcs_part_3 >"$work/pool.lst" 2>/dev/null
if diff <(sed -n '/Variance Information/,$p' "$work/one.lst") "$work/pool.lst" >/dev/null; then
  pass=$((pass + 1))
else
  fail=$((fail + 1)); echo "FAIL listing: the pooled tables differ from the one-process run's"
fi
file_has fcs.note "$work/fcs.pool.log" "NOTE: The data set fcs has 765 observations and 7 variables: 5 imputations from 3 parts."

# The JSON document on standard output, named `-` or by a path to it (/dev/stdout, /dev/fd/1),
# read from a pipe (`| jq .`) or a file: standard output holds the document alone, and the
# listing goes to standard error. Before, a path to standard output got the listing too.
jsonAlone() { python3 -c 'import json, sys; json.load(sys.stdin)' 2>/dev/null; }
for target in - /dev/stdout /dev/fd/1; do
  "$VU" pool --user "$d" --out fcs3 fcs_part_1 fcs_part_2 fcs_part_3 --json "$target" \
    2>"$work/stdout.err" | jsonAlone
  if [[ ${PIPESTATUS[*]} == "0 0" ]]; then
    pass=$((pass + 1))
  else
    fail=$((fail + 1)); echo "FAIL jsonToPipe $target: standard output is not the JSON document alone"
  fi
  file_has "jsonToPipe $target" "$work/stdout.err" "Variance Information"
  "$VU" pool --user "$d" --out fcs3 fcs_part_1 fcs_part_2 fcs_part_3 --json "$target" \
    >"$work/stdout.json" 2>/dev/null
  if jsonAlone <"$work/stdout.json"; then
    pass=$((pass + 1))
  else
    fail=$((fail + 1)); echo "FAIL jsonToFile $target: the file is not the JSON document alone"
  fi
done

# Refusals: exit status 2, the reason named, no stacked data set written.
# (one.csv is the FCS run's again, of 5 imputations.)
cut_parts "$d/one.csv" "$d/s" 7 5 1-2 3-5
cut_parts "$d/one.csv" "$d/o" 7 5 2-3
cut_parts "$d/one.csv" "$d/seed" 8 5 3-5
cut_parts "$d/one.csv" "$d/study" 7 5 3-5 --study other
cp "$d/one.csv" "$d/plain.csv"
# A description of another version, and one that lists imputation 3 of rows of 1 and 2.
describe() {  # stem, Python statement on the description p
  python3 - "$d/$1.meta.json" "$2" <<'PY'
import json, sys
meta = json.load(open(sys.argv[1])); p = meta["part"]; exec(sys.argv[2])
json.dump(meta, open(sys.argv[1], "w"), indent=2)
PY
}
cut_parts "$d/one.csv" "$d/v2" 7 5 1-2 && describe v2_1 'p["version"] = 2'
cut_parts "$d/one.csv" "$d/lie" 7 5 1-2 && describe lie_1 'p["imputations"] = [1, 3]'
cut_parts "$d/one.csv" "$d/less" 7 5 1-2 && describe less_1 'p["imputations"] = [1, 2, 3]' 
declare -a refusals=(
  "missing|s_1|Imputations 3, 4 and 5 of 5 are in none of the parts (s_1)"
  "repeated|s_1 o_1 s_2|Imputation 2 is in more than one part: s_1 and o_1"
  "seed|s_1 seed_1|The parts s_1 and seed_1 were run with different seeds (7 and 8)"
  "study|s_1 study_1|The parts s_1 and study_1 are of different studies: their programs, options or input data differ"
  "undescribed|s_1 plain|The part plain has no part description in its metadata"
  "twice|s_1 s_1|The part s_1 is given twice"
  "version|v2_1 s_2|The part v2_1 has a part description that is not of version 1 or not whole"
  "rows|lie_1 s_2|The part lie_1 holds rows of imputation 2 (observation 154), which its description does not list"
  "norows|less_1 s_2|The part less_1 lists imputation 3 but holds no rows of it"
)
for case in "${refusals[@]}"; do
  IFS='|' read -r name parts reason <<<"$case"
  # shellcheck disable=SC2086
  pool "refuse.$name" 2 --out "r_$name" $parts
  log_has "refuse.$name.reason" "ERROR: $reason"
  [[ -e $d/r_$name.csv ]] && { fail=$((fail + 1)); echo "FAIL refuse.$name: r_$name.csv written"; }
done
# A share of BY groups missing: the group and its imputations named.
pool refuse.group 2 --by Month --out r_group groups_part_2 groups_part_3
log_has refuse.group.reason "ERROR: Imputations 1, 2 and 3 of 3 of BY group 4 are in none of the parts (groups_part_2, groups_part_3)."
# A BY study's parts without --by.
pool refuse.by 2 --out r_by by_part_1 by_part_2
log_has refuse.by.reason "name the BY variables of the study with --by"
# A part another process is still writing: a temporary of it, locked by its live writer.
temp="$d/.s_2.csv.vu$$.abcdef"
: >"$temp"
flock "$temp" sleep 30 &
holder=$!
sleep 0.2
pool refuse.writing 2 --out r_writing s_1 s_2
log_has refuse.writing.reason "ERROR: The part s_2 is still being written by process $$"
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null
rm -f "$temp"
pool writing.done 0 --out r_writing s_1 s_2
same writing.done.csv "$d/one.csv" "$d/r_writing.csv"

# Users' own estimates: lm(bmi ~ age + chl) on mice's nhanes imputed 5 times (mice 3.15, seed
# 20261216), written as broom::tidy writes them with the complete-data df (22). The reference is
# R's mice::pool (summary(pool(fit), conf.int = TRUE)); mitml::testEstimates(qhat, uhat,
# df.com = 22) gives the same estimate, df, RIV and FMI to 1e-15. Large-sample rows: pool(fit,
# dfcom = Inf), and testEstimates without df.com.
cp "$VU_SOURCE_DIR/tests/data/pool_estimates.csv" "$d/est.csv"
estimates() {  # name, reference rows (term estimate ubar b t df riv fmi se p lower upper), options...
  local name=$1 reference=$2
  shift 2
  check "$name" 0 "$VU" pool --json "$work/$name.json" "$@" --estimates "$d/est.csv"
  local got
  got=$(python3 - "$work/$name.json" "$reference" <<'PY'
import json, sys
info, est = json.load(open(sys.argv[1]))["tables"]
for line, vi, pe in zip(sys.argv[2].strip().splitlines(), info["rows"], est["rows"]):
    term, *want = line.split()
    got = [pe[2], vi[3], vi[2], vi[4], vi[5], vi[6], vi[7], pe[3], pe[11], pe[4], pe[5]]
    names = "estimate ubar b t df riv fmi se p lower upper".split()
    if vi[1] != term:
        print(f"term {vi[1]} against {term}"); sys.exit()
    for n, g, w in zip(names, got, map(float, want)):
        if abs(g - w) > 1e-10 * max(1.0, abs(w)):
            print(f"{term} {n}: {g!r} against {w!r}"); sys.exit()
print("ok")
PY
)
  if [[ $got == ok ]]; then pass=$((pass + 1)); else fail=$((fail + 1)); echo "FAIL $name: $got"; fi
}
estimates estimates.dfcom "
(Intercept) 21.711292394959162522 9.39432277178957342301 2.98342161989868825955 12.974428715667999 11.4585731887872928 0.38109249925169780 0.37609264769710782 3.602003430824018526 0.00007234062052834678 13.8218748172085117432 29.60070997270981508
age -2.886816006924280309 0.69360871848130600803 0.32132387180348648270 1.0791973646454898 9.1922108877353743 0.55591666582342136 0.46272132625514234 1.038844244651473181 0.02102685775852188715 -5.2293756286723889204 -0.54425638517617170
chl 0.051723463889997962 0.00028863727810900437 0.00019881365179648915 0.00052721366026479131 7.0701648207317538 0.82656122493536055 0.56125559446100026 0.022961133688578866 0.05859793131245886327 -0.0024619514726381825 0.10590887925263411"
# Without the df column the large-sample rule (mice's dfcom = Inf).
cut -d, -f1-4 "$d/est.csv" >"$d/est4.csv" && mv "$d/est4.csv" "$d/est.csv"
estimates estimates.large "
(Intercept) 21.711292394959162522 9.39432277178957342301 2.98342161989868825955 12.974428715667999 52.534514443762276 0.38109249925169780 0.30201173294625550 3.602003430824018526 1.6843855785271230e-07 14.4850937857702284361 28.937491004148096607
age -2.886816006924280309 0.69360871848130600803 0.32132387180348648270 1.0791973646454898 31.333814553717339 0.55591666582342136 0.39473082976512985 1.038844244651473181 9.1386923579840715e-03 -5.0046383285827671372 -0.768993685265793481
chl 0.051723463889997962 0.00028863727810900437 0.00019881365179648915 0.00052721366026479131 19.533425169930808 0.82656122493536055 0.50111556467552498 0.022961133688578866 3.5953781042034207e-02 0.0037539308062572163 0.099692996973738707"
# --dfcom gives the complete-data df the file lacks.
estimates estimates.option "
(Intercept) 21.711292394959162522 9.39432277178957342301 2.98342161989868825955 12.974428715667999 11.4585731887872928 0.38109249925169780 0.37609264769710782 3.602003430824018526 0.00007234062052834678 13.8218748172085117432 29.60070997270981508" --dfcom 22
# statsmodels' names: an unnamed index column, coef and std err.
awk -F, 'NR == 1 { print "\"\",\"imputation\",\"coef\",\"std err\""; next }
  { print $2 "," $1 "," $3 "," $4 }' "$d/est.csv" >"$d/sm.csv"
check estimates.statsmodels 0 "$VU" pool --estimates "$d/sm.csv"
file_has estimates.statsmodels.table "$work/out" "5  chl          0.05172346  0.02296113  0.00375393"
# A term without a row of one imputation is refused, naming it.
grep -v '^5,"age"' "$d/est.csv" >"$d/short.csv"
check estimates.short 2 "$VU" pool --estimates "$d/short.csv"
log_has estimates.short.reason "ERROR: The estimates $d/short.csv: the term age has no row of imputation 5."
# A UTF-8 byte order mark (a spreadsheet's "CSV UTF-8", pandas' utf-8-sig) is passed over.
check estimates.plain 0 "$VU" pool --estimates "$d/est.csv"
cp "$work/out" "$work/plain.lst"
{ printf '\xef\xbb\xbf'; cat "$d/est.csv"; } >"$d/bom.csv"
check estimates.bom 0 "$VU" pool --estimates "$d/bom.csv"
same estimates.bom.tables "$work/plain.lst" "$work/out"
# Files that cannot be pooled as they stand: each refused with exit status 2, naming why, not as
# a file without the columns it has.
sed 's/,/;/g; s/\([0-9]\)\.\([0-9]\)/\1,\2/g' "$d/est.csv" >"$d/semicolons.csv"
iconv -f utf-8 -t utf-16 "$d/est.csv" >"$d/utf16.csv"
awk -F, 'BEGIN { OFS = "," } NR == 3 { $3 = "Inf" } { print }' "$d/est.csv" >"$d/inf.csv"
awk -F, 'BEGIN { OFS = "," } NR == 4 { $4 = "NaN" } { print }' "$d/est.csv" >"$d/nan.csv"
awk -F, 'BEGIN { OFS = "," } NR == 5 { $1 = "1e20" } { print }' "$d/est.csv" >"$d/huge.csv"
awk -F, 'BEGIN { OFS = "," } NR == 7 { $4 = "-1" } { print }' "$d/est.csv" >"$d/negative.csv"
awk -F, 'BEGIN { OFS = "," } NR == 1 { print $0 ",\"df\""; next } { print $0 "," (NR == 6 ? 0 : 22) }' \
  "$d/est.csv" >"$d/df0.csv"
declare -a refused=(
  "semicolons|line 1: the header line separates its names by semicolons (;), not by commas"
  "utf16|line 1: the file is UTF-16 text (little-endian, by its byte order mark)"
  "inf|line 3: the estimate or its standard error is not a finite number (Inf, "
  "nan|line 4: the estimate or its standard error is not a finite number ("
  "huge|line 5: the imputation \"1e20\" is not a whole number"
  "negative|line 7: the standard error -1 is below 0"
  "df0|line 6: the complete-data df 0 is not a number above 0"
)
for case in "${refused[@]}"; do
  IFS='|' read -r file reason <<<"$case"
  check "estimates.$file" 2 "$VU" pool --estimates "$d/$file.csv"
  log_has "estimates.$file.reason" "ERROR: The estimates $d/$file.csv, $reason"
done

# A listing or JSON document that cannot be written ends with exit status 2 and says why.
check full.listing 2 bash -c '"$0" pool --estimates "$1" >/dev/full' "$VU" "$d/est.csv"
log_has full.listing.reason "ERROR: The listing could not be written (No space left on device)."
check full.json 2 bash -c '"$0" pool --estimates "$1" --json - >/dev/full' "$VU" "$d/est.csv"
log_has full.json.reason "ERROR: The JSON document could not be written (No space left on device)."

# Usage errors: exit status 64 and the reason.
declare -a usage=(
  "--out|--out needs a value"
  "--out so|--out so names no parts"
  "--bogus|unknown argument --bogus"
  "--alpha 1.5 --estimates e.csv|--alpha 1.5 is not a number between 0 and 1"
  "--dfcom 0 --estimates e.csv|--dfcom 0 is not a number above 0"
  "--mu0 Ozone --out so s_1|--mu0 Ozone is not VAR=VALUE"
  "--out so s_1 --estimates e.csv|give either --out"
  "--out a s_1 --out b s_2|--out is given twice"
)
for case in "${usage[@]}"; do
  IFS='|' read -r arguments reason <<<"$case"
  # shellcheck disable=SC2086
  check "usage: $arguments" 64 "$VU" pool $arguments
  log_has "usage: $arguments" "vu pool: $reason"
done

finish "pool_cli_test"
