#!/usr/bin/env bash
# The user documentation's examples: every fenced `vu` program of docs/*.md runs on the data it
# names and must end as the text says, and every keyword of the statement grammar is explained
# in docs/reference.md.
#
# The line before a ```vu fence is a comment that says how the program is checked, words
# separated by blanks (double quotes keep blanks inside a value):
#   <!-- run: data=examples/data status=0 set=shift=-5 rows=out:765 log="9 iterations" -->
#   data=FOLDER      the data sets, copied to a fresh folder that is the --user library
#   status=N         the exit status of `vu` (default 0)
#   set=NAME=VALUE   a macro variable (--set), repeatable
#   rows=MEMBER:N    the run writes MEMBER.csv with N observations, repeatable
#   log=TEXT         the log holds TEXT; listing=TEXT the listing does, repeatable
#   rerun=NAME=VALUE and meandiff=MEMBER:VAR:D  the program runs again on a fresh copy of the
#                    data with that macro variable instead; the mean of VAR in MEMBER.csv of the
#                    first run minus that of the second is D (to 1e-6)
# A ```vu block without this comment fails the test: no program of the docs goes unchecked.
set -u
. "$(dirname "$0")/lib.sh"

docs="$VU_SOURCE_DIR/docs"

# One record per program: file, line, the words of its comment; the program to $work/prog.N.vu.
awk -v out="$work" '
  /^<!-- run:/ { d = $0; sub(/^<!-- run:[ ]*/, "", d); sub(/[ ]*-->[ ]*$/, "", d); dl = FNR; next }
  /^```vu[ ]*$/ {
    n++; inside = 1; f = out "/prog." n ".vu"; printf "" > f
    printf "%s\t%d\t%s\n", FILENAME, FNR, (dl == FNR - 1 ? d : "-") > (out "/programs")
    next }
  inside && /^```/ { inside = 0; close(f); next }
  inside { print > f }
' "$docs"/*.md

# Runs program N as its comment says.
run_program() {  # n, file, line, words
  local n=$1 where="$(basename "$2"):$3" words=$4
  if [[ $words == "-" ]]; then
    fail=$((fail + 1))
    echo "FAIL $where: the program has no run: comment"
    return
  fi
  local data="" status=0 args=() rows=() logs=() listings=() rerun="" meandiff="" word
  while IFS= read -r word; do
    case $word in
      data=*) data=${word#data=} ;;
      status=*) status=${word#status=} ;;
      set=*) args+=(--set "${word#set=}") ;;
      rows=*) rows+=("${word#rows=}") ;;
      log=*) logs+=("${word#log=}") ;;
      listing=*) listings+=("${word#listing=}") ;;
      rerun=*) rerun=${word#rerun=} ;;
      meandiff=*) meandiff=${word#meandiff=} ;;
      *)
        fail=$((fail + 1))
        echo "FAIL $where: unknown word '$word' in the run: comment"
        return
        ;;
    esac
  done < <(xargs -n1 printf '%s\n' <<<"$words")
  local lib="$work/lib.$n"
  mkdir -p "$lib"
  if [[ -n $data ]]; then cp "$VU_SOURCE_DIR/$data"/*.csv "$lib/"; fi
  (cd "$lib" && "$VU" --user "$lib" "${args[@]}" "$work/prog.$n.vu" >"$work/listing.$n" \
    2>"$work/log.$n")
  local got=$?
  if [[ $got == "$status" ]]; then pass=$((pass + 1)); else
    fail=$((fail + 1))
    echo "FAIL $where: status $got, expected $status"
    sed 's/^/  log: /' "$work/log.$n"
  fi
  local r member want have
  for r in "${rows[@]}"; do
    member=${r%%:*}
    want=${r#*:}
    have="no"
    if [[ -f "$lib/$member.csv" ]]; then have=$(($(grep -c '' "$lib/$member.csv") - 1)); fi
    if [[ $have == "$want" ]]; then pass=$((pass + 1)); else
      fail=$((fail + 1))
      echo "FAIL $where: $member.csv has $have observations, expected $want"
    fi
  done
  local t
  for t in "${logs[@]}"; do file_has "$where log" "$work/log.$n" "$t"; done
  for t in "${listings[@]}"; do file_has "$where listing" "$work/listing.$n" "$t"; done
  if [[ -n $rerun && -n $meandiff ]]; then
    local again="$work/again.$n"
    mkdir -p "$again"
    if [[ -n $data ]]; then cp "$VU_SOURCE_DIR/$data"/*.csv "$again/"; fi
    local rerunArgs=(--set "$rerun") a
    for a in "${args[@]}"; do
      [[ $a == --set || $a == "${rerun%%=*}="* ]] || rerunArgs+=(--set "$a")
    done
    (cd "$again" && "$VU" --user "$again" "${rerunArgs[@]}" "$work/prog.$n.vu" >/dev/null 2>&1)
    IFS=: read -r member var want <<<"$meandiff"
    if awk -F, -v v="$var" -v want="$want" '
        FNR == 1 { gsub(/"/, ""); for (j = 1; j <= NF; j++) if ($j == v) c = j; next }
        NR == FNR { s1 += $c; n1++; next }
        { s2 += $c; n2++ }
        END { d = s1 / n1 - s2 / n2; if (c == 0 || d - want > 1e-6 || want - d > 1e-6) {
                print "  mean difference " d; exit 1 } }' \
      "$lib/$member.csv" "$again/$member.csv"; then
      pass=$((pass + 1))
    else
      fail=$((fail + 1))
      echo "FAIL $where: the mean of $var in $member.csv does not move by $want with $rerun"
    fi
  fi
}

n=0
while IFS=$'\t' read -r file line words; do
  n=$((n + 1))
  run_program "$n" "$file" "$line" "$words"
done <"$work/programs"
if ((n < 1)); then
  fail=$((fail + 1))
  echo "FAIL no vu program found in docs/"
fi

# Every keyword of the grammar, spelled as a user writes it (a trailing $ marks another spelling
# of a keyword), appears in the reference as code: `KEYWORD`.
keywords=$(awk '/^%terminals/ { on = 1; next } on { print } on && /;/ { exit }' \
  "$VU_SOURCE_DIR/frame/grammar/vu.grammar" | tr ' ' '\n' | grep -E '^[A-Z_][A-Z0-9_]*\$?$' |
  grep -vxE 'ENDJB|NAMEX|QS|INT|NBR|COMPOUND|FMT|DATE|TIME|DATETIME|MISSING|VLITERAL|CATNAME|QELDS|RESERVED[0-9]' |
  sed 's/\$$//')
missing=""
for k in $keywords; do
  grep -qE "\`[^\`]*\\b$k\\b[^\`]*\`" "$docs/reference.md" || missing="$missing $k"
done
if [[ -z $missing ]]; then pass=$((pass + 1)); else
  fail=$((fail + 1))
  echo "FAIL keywords not in docs/reference.md:$missing"
fi

# Every table the system can write is in the reference's table list by its JSON name: the programs
# of tests/golden, one with MNAR tables and one with plots write every template of
# runtime/output/templates.cpp (a template none of them writes fails too, so a new table gets a
# program here), and each table's name must appear as code in the Tables section.
tables="$work/tables"
mkdir -p "$tables"
cp "$VU_SOURCE_DIR"/tests/data/*.csv "$tables/"
cat "$VU_SOURCE_DIR"/tests/golden/*.vu >"$tables/all.vu"
cat >>"$tables/all.vu" <<'VU'
proc vu data=mnar nimpute=3 seed=4;
  class k;
  var k x1 x2 y;
  fcs nbiter=2 reg(y = x1 x2) plots=trace;
  mnar model(y / modelobs=(k='v')) adjust(y / shift=1 sigma=0.5 adjustobs=(k='u'));
run;
proc vu data=ten nimpute=2 seed=3;
  var x y z;
  mcmc nbiter=5 niter=3 displayinit plots=(trace acf);
run;
VU
(cd "$tables" && "$VU" --user "$tables" --json "$tables/all.json" --graphs "$tables" \
  "$tables/all.vu" >/dev/null 2>&1)
if python3 - "$tables/all.json" "$VU_SOURCE_DIR/runtime/output/templates.cpp" \
  "$docs/reference.md" <<'PY'; then pass=$((pass + 1)); else fail=$((fail + 1)); fi
import json, re, sys
doc = json.load(open(sys.argv[1]))
seen = {t["path"] for t in doc["tables"]}
names = {t["name"] for t in doc["tables"] if not t["hidden"]}
paths = set(re.findall(r'\{"(anlt\.vu\.[A-Za-z0-9]+)"', open(sys.argv[2]).read()))
ref = open(sys.argv[3]).read()
section = ref[ref.index("\n## Tables"):ref.index("\n## Output data sets")]
listed = set(re.findall(r"`([A-Za-z0-9]+)`", section))
bad = False
for path in sorted(paths - seen):
    print(f"FAIL table template {path}: no program of the table-name check writes it")
    bad = True
for name in sorted(names - listed):
    print(f"FAIL table {name}: not in the table list of docs/reference.md")
    bad = True
sys.exit(1 if bad else 0)
PY

finish "docs examples ($n programs)"
