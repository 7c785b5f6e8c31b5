#!/usr/bin/env bash
# End-to-end: the STREAMS option and a study split by IMPUTATIONS= and GROUPS=, through the `vu`
# command on the small fixtures of tests/data. Per method (FCS and MONOTONE with each model, an
# MNAR adjustment with SIGMA=, MCMC with multiple chains and a single chain, BY groups): the
# outputs (OUT=, OUTEST=, OUTITER=, the listing and the JSON document) are the same bytes at
# THREADS=0 and CPUCOUNT=1, 2, 8 and 64; imputation i is the same under NIMPUTE=3 as under
# NIMPUTE=5; parts that run imputations 1-2, 3 and 4-5 (or BY groups apart) stacked in order are
# the one-process run's OUT=, OUTEST= and OUTITER=, byte for byte. Then the errors of a share.
set -u
. "$(dirname "$0")/lib.sh"

d="$work/data"
mkdir -p "$d"
for f in airquality nhanes2 groups mnar monotone_models; do
  cp "$VU_SOURCE_DIR/tests/data/$f.csv" "$d/$f.csv"
done

expect() {  # name, condition output ("ok" or a reason)
  if [[ $1 == ok ]]; then
    pass=$((pass + 1))
  else
    fail=$((fail + 1))
    echo "FAIL $2: $1"
  fi
}

# Runs "proc vu <head> streams <options>; <body> run;" into folder $work/<tag>: the data
# sets written, the listing and the JSON document.
run_into() {  # tag, head, body, extra step options, vu options...
  local tag=$1 head=$2 body=$3 opts=$4
  shift 4
  rm -rf "${d:?}"/o* "$work/$tag"
  mkdir -p "$work/$tag"
  check "$tag" 0 "$VU" --user "$d" --listing "$work/$tag/listing" --json "$work/$tag/json" "$@" \
    -e "proc vu $head streams $opts; $body run;"
  for f in "$d"/o*.csv; do [[ -e $f ]] && mv "$f" "$work/$tag/"; done
  cp "$work/log" "$work/$tag/log"
}

# Whether two folders hold the same files with the same bytes ($3: files to compare).
same_files() {  # folder, folder, files...
  local a=$1 b=$2 f
  shift 2
  for f in "$@"; do
    if [[ ! -e $a/$f ]]; then echo "no $f in $(basename "$a")"; return; fi
    cmp -s "$a/$f" "$b/$f" || { echo "$f differs between $(basename "$a") and $(basename "$b")"; return; }
  done
  echo ok
}

# The rows of imputations 1 to $2 of a data set (header kept).
first_imputations() { awk -F, -v m="$2" 'NR == 1 || $1 + 0 <= m' "$1"; }

# Cases: name | head (data set, seed, BY) | statements | data sets written (o..) | split
# imputations (yes/no) | split groups (yes/no). Each writes OUT= o and, where named, OUTEST= oe and
# OUTITER= oi.
cases=(
  "fcsReg|data=airquality seed=71|var Ozone Solar_R Wind Temp; fcs nbiter=3 outiter=oi reg; out=o|o oi|yes|no"
  "fcsPmm|data=airquality seed=72|var Ozone Solar_R Wind Temp; fcs regpmm(Ozone Solar_R / k=3); out=o|o|yes|no"
  "fcsLogistic|data=nhanes2 seed=73|class age hyp; var age bmi hyp chl; fcs reg(bmi chl) logistic(hyp); out=o|o|yes|no"
  "fcsDiscrim|data=groups seed=74|class g; var x1 x2 z g; fcs nbiter=4 reg(z) discrim(g); out=o|o|yes|no"
  "monoReg|data=mnar seed=75|class g; var x1 x2 g y z; monotone discrim(g) reg(y z); out=o|o|yes|no"
  "monoPmm|data=mnar seed=76|class g; var x1 x2 g y z; monotone discrim(g) regpmm(y z); out=o|o|yes|no"
  "monoLogistic|data=monotone_models seed=77|class o; var x o; monotone logistic(o); out=o|o|yes|no"
  "monoGlogit|data=monotone_models seed=78|class g; var x g; monotone logistic(g / link=glogit); out=o|o|yes|no"
  "monoPropensity|data=monotone_models seed=79|var x y; monotone propensity(y / ngroups=3); out=o|o|yes|no"
  "mnarSigma|data=mnar seed=80|class g; var x1 x2 g y z; monotone discrim(g) reg(y z); mnar adjust(y / shift=1 sigma=0.5) adjust(z / sigma=2); out=o|o|yes|no"
  "mcmcMultiple|data=airquality seed=81|var Ozone Solar_R Wind Temp; mcmc chain=multiple nbiter=20 outiter=oi outest=oe; out=o|o oe oi|yes|no"
  "mcmcSingle|data=airquality seed=82|var Ozone Solar_R Wind Temp; mcmc nbiter=20 niter=5 outiter=oi outest=oe; out=o|o oe oi|no|no"
  "byGroups|data=mnar seed=83|by s; class g; var x1 x2 g y z; fcs nbiter=3 reg(y z) discrim(g); mnar adjust(y / sigma=1); out=o|o|yes|yes"
)

for c in "${cases[@]}"; do
  IFS='|' read -r name head body files splitM splitG <<<"$c"
  byCol=0
  [[ $body == "by s;"* ]] && byCol=2
  # "out=o ..." moves from the statements to the VU statement.
  stmts=${body%%out=*}
  outs=${body#*out=}
  outs="out=$outs"
  read -r -a aFile <<<"$files"
  csvs=()
  for f in "${aFile[@]}"; do csvs+=("$f.csv"); done

  run_into "${name}_full" "$head nimpute=5 $outs" "$stmts" ""
  for opt in THREADS=0 CPUCOUNT=1 CPUCOUNT=2 CPUCOUNT=8 CPUCOUNT=64; do
    run_into "${name}_$opt" "$head nimpute=5 $outs" "$stmts" "" --option "$opt"
    expect "$(same_files "$work/${name}_full" "$work/${name}_$opt" "${csvs[@]}" listing json)" \
      "$name $opt"
  done

  # Imputation i's stream depends on SEED=, i and the BY group only.
  run_into "${name}_three" "$head nimpute=3 $outs" "$stmts" ""
  for f in "${csvs[@]}"; do
    first_imputations "$work/${name}_full/$f" 3 >"$work/${name}_three/$f.want"
    expect "$(cmp -s "$work/${name}_three/$f" "$work/${name}_three/$f.want" && echo ok ||
      echo "$f of NIMPUTE=3 is not the first three imputations of NIMPUTE=5")" "$name nimpute"
  done

  # Parts stacked in order: the header of the first, then each part's rows; with BY groups
  # (column $byCol of the rows) the parts' rows of one group after another, in the groups' order.
  stack() {  # byCol (0: none), parts...
    local by=$1 f p
    shift
    local into="$work/${name}_stacked_$1"
    mkdir -p "$into"
    for f in "${csvs[@]}"; do
      head -n 1 "$work/${name}_$1/$f" >"$into/$f"
      for p in "$@"; do tail -n +2 "$work/${name}_$p/$f"; done |
        awk -F, -v c="$by" '{ k = c ? $c : ""; if (!(k in seen)) { seen[k] = ++n; key[n] = k }
                             rows[k] = rows[k] $0 "\n" }
                           END { for (i = 1; i <= n; i++) printf "%s", rows[key[i]] }' >>"$into/$f"
    done
    expect "$(same_files "$work/${name}_full" "$into" "${csvs[@]}")" "$name stacked $*"
  }
  if [[ $splitM == yes ]]; then
    for share in 1-2 3 4-5; do
      run_into "${name}_m$share" "$head nimpute=5 $outs" "$stmts" "imputations=$share"
      file_has "$name part $share" "$work/${name}_m$share/log" \
        "This part of the study runs imputations $share of NIMPUTE=5"
      file_has "$name listing $share" "$work/${name}_m$share/listing" \
        "Imputations in This Part          ${share}"
    done
    stack "$byCol" m1-2 m3 m4-5
  fi
  if [[ $splitG == yes ]]; then
    for share in 1 2; do
      run_into "${name}_g$share" "$head nimpute=5 $outs" "$stmts" "groups=$share"
      file_has "$name groups $share" "$work/${name}_g$share/log" \
        "This part of the study runs BY groups $share."
      file_has "$name listing groups $share" "$work/${name}_g$share/listing" \
        "BY Groups in This Part            ${share}"
    done
    stack 0 g1 g2
  fi
done

# The "part" object of a share's metadata: the share, the seed, NIMPUTE= and the number of BY
# groups, and one study digest for the parts of one study whatever they name their outputs; a
# digest of its own for another seed, other data or another program; none without a share.
part_of() {  # data set name: its part object as one line of key=value
  python3 -c '
import json, sys
meta = json.load(open(sys.argv[1]))
p = meta.get("part")
if p is None:
    print("none")
else:
    print(" ".join(k + "=" + json.dumps(v, separators=(",", ":")) for k, v in p.items()))
' "$d/$1.meta.json"
}
prog='class g; var x1 x2 g y z; fcs nbiter=2 reg(y z) discrim(g); run;'
check partA 0 "$VU" --user "$d" -e "proc vu data=mnar seed=9 nimpute=4 streams imputations=1 3-4
  out=pa; by s; $prog"
check partB 0 "$VU" --user "$d" -e "proc vu  data=mnar  seed=9 nimpute=4 streams
  imputations=2 groups=2 out=pb(label='second'); by s; $prog"
check partSeed 0 "$VU" --user "$d" -e "proc vu data=mnar seed=10 nimpute=4 streams imputations=2
  out=pc; by s; $prog"
check partProgram 0 "$VU" --user "$d" -e "proc vu data=mnar seed=9 nimpute=4 streams imputations=2
  out=pd; by s; class g; var x1 x2 g y z; fcs nbiter=3 reg(y z) discrim(g); run;"
# The same program on other data: a copy of DATA= with one cell changed, in a library of its own.
mkdir -p "$work/other"
sed 's/3\.31/3.32/' "$d/mnar.csv" >"$work/other/mnar.csv"
check partData 0 "$VU" --user "$work/other" -e "proc vu data=mnar seed=9 nimpute=4 streams
  imputations=2 out=pe; by s; $prog"
cp "$work/other/pe.meta.json" "$d/pe.meta.json"
check partNone 0 "$VU" --user "$d" -e "proc vu data=mnar seed=9 nimpute=4 streams out=pf; by s;
  $prog"
a=$(part_of pa) b=$(part_of pb)
study() { sed 's/.*study="\([0-9a-f]*\)".*/\1/' <<<"$1"; }
expect "$([[ $a == 'version=1 study="'$(study "$a")'" seed=9 nimpute=4 imputations=[1,3,4] groups=null ngroups=2' ]] && echo ok || echo "$a")" partObject
expect "$([[ $b == *' imputations=[2] groups=[2] ngroups=2' ]] && echo ok || echo "$b")" partGroups
expect "$([[ $(study "$a") =~ ^[0-9a-f]{16}$ && $(study "$a") == $(study "$b") ]] && echo ok ||
  echo "$a / $b")" partOneStudy
for other in pc pd pe; do
  o=$(part_of $other)
  expect "$([[ $(study "$o") != $(study "$a") ]] && echo ok || echo "same study: $o")" "partStudy_$other"
done
expect "$([[ $(part_of pf) == none ]] && echo ok || echo "a part without a share")" partNone

# INEST= parameter sets: a part imputes from its own sets, with its imputations' streams.
air='var Ozone Solar_R Wind Temp;'
check inestSets 0 "$VU" --user "$d" -e "proc vu data=airquality seed=5 nimpute=4 noprint; $air
  mcmc chain=multiple outest=est; run;"
check inestWhole 0 "$VU" --user "$d" -e "proc vu data=airquality seed=7 nimpute=4 streams
  out=inw; $air mcmc inest=est; run;"
check inestPart 0 "$VU" --user "$d" -e "proc vu data=airquality seed=7 nimpute=4 streams
  imputations=2-3 out=inp; $air mcmc inest=est; run;"
expect "$(first_imputations "$d/inw.csv" 3 | awk -F, 'NR == 1 || $1 >= 2' | cmp -s - "$d/inp.csv" &&
  echo ok || echo "the part is not imputations 2-3 of the whole")" inestStacked

# Real parts pooled by `vu pool`: the one-process run's OUT= and metadata, byte for byte.
fcs='var Ozone Solar_R Wind Temp; fcs reg(Ozone Solar_R); run;'
check poolWhole 0 "$VU" --user "$d" -e "proc vu data=airquality nimpute=5 seed=41 streams
  out=whole; by Month; $fcs"
check poolPart1 0 "$VU" --user "$d" -e "proc vu data=airquality nimpute=5 seed=41 streams
  imputations=1-2 out=share1; by Month; $fcs"
check poolPart2 0 "$VU" --user "$d" -e "proc vu data=airquality nimpute=5 seed=41 streams
  imputations=3-5 out=share2; by Month; $fcs"
check pooled 0 "$VU" pool --user "$d" --by Month --out pooled share2 share1
check pooledOut 0 cmp "$d/whole.csv" "$d/pooled.csv"
check pooledMeta 0 cmp "$d/whole.meta.json" "$d/pooled.meta.json"

# A part draws the FCS trace plots of its imputations.
check partPlot 0 "$VU" --user "$d" --graphs "$work" -e 'proc vu data=airquality seed=5 nimpute=4
  streams imputations=2 4; var Ozone Solar_R Wind Temp; fcs nbiter=3 plots=trace reg; run;'
log_has partPlot 'The graph "Trace plot of Mean(Ozone)" was written'
log_has partPlot "ended with return code 0"

# Each BY group has streams of its own: two groups of the same rows are imputed apart.
awk -F, 'NR == 1 { print "s," $0; next } { a[NR] = $0 }
         END { for (s = 1; s <= 2; s++) for (i = 2; i <= NR; i++) print s "," a[i] }' \
  "$d/airquality.csv" >"$d/twice.csv"
check twiceRun 0 "$VU" --user "$d" -e 'proc vu data=twice seed=5 nimpute=2 streams out=tw; by s;
  var Ozone Solar_R Wind Temp; fcs reg; run;'
expect "$(awk -F, 'NR > 1 { sub(/^[^,]*,[^,]*,/, ""); row[$0]++ } END { for (r in row) if (row[r] == 1) n++; print (n > 0 ? "ok" : "the two groups drew the same values") }' "$d/tw.csv")" groupsApart

# STREAMS draws apart from the single stream: the same seed without it gives other values.
check plainRun 0 "$VU" --user "$d" -e \
  'proc vu data=airquality seed=71 nimpute=2 out=plain; var Ozone Solar_R Wind Temp; fcs reg; run;'
check streamsRun 0 "$VU" --user "$d" -e \
  'proc vu data=airquality seed=71 nimpute=2 streams out=streamed; var Ozone Solar_R Wind Temp;
   fcs reg; run;'
expect "$(cmp -s "$d/plain.csv" "$d/streamed.csv" && echo "the same draws" || echo ok)" streamsApart

# The errors of a share: each ends the step with exit code 3000 and its message.
errors=(
  "noStreams|seed=5 imputations=1|The IMPUTATIONS= option requires the STREAMS option"
  "noStreamsGroups|seed=5 groups=1|The GROUPS= option requires the STREAMS option"
  "noSeed|streams imputations=1|The IMPUTATIONS= option requires a SEED= value"
  "seedBeyond|seed=3000000000 streams imputations=1|The IMPUTATIONS= option requires a SEED= value from 1 to 2147483646, the same in every part of the study: 3000000000 is outside that range"
  "seedZeroGroups|seed=0 streams groups=1|The GROUPS= option requires a SEED= value from 1 to 2147483646, the same in every part of the study: 0 is outside that range"
  "beyond|seed=5 streams imputations=2-6|The IMPUTATIONS= value 6 is not an imputation number from 1 to NIMPUTE=5."
  "zero|seed=5 streams imputations=0 1|The IMPUTATIONS= value 0 is not an imputation number"
  "twice|seed=5 streams imputations=1-3 2|The IMPUTATIONS= value 2 is given more than once."
  "groupTwice|seed=5 streams groups=1 1|The GROUPS= value 1 is given more than once."
  "groupZero|seed=5 streams groups=0|The GROUPS= value 0 is not a BY group number"
  "singleChain|seed=5 streams imputations=1 mcmc|The IMPUTATIONS= option cannot split a single MCMC chain"
  "pctMissing|seed=5 streams imputations=1 pctmissing|The IMPUTATIONS= option requires a number of imputations given by NIMPUTE="
)
for e in "${errors[@]}"; do
  IFS='|' read -r name opts text <<<"$e"
  method="fcs reg;"
  nimpute="nimpute=5"
  [[ $opts == *" mcmc" ]] && { method="mcmc;"; opts=${opts% mcmc}; }
  [[ $opts == *" pctmissing" ]] && { nimpute="nimpute=pctmissing"; opts=${opts% pctmissing}; }
  check "$name" 2 "$VU" --user "$d" -e \
    "proc vu data=airquality $nimpute $opts out=bad; var Ozone Solar_R Wind Temp; $method run;"
  log_has "$name" "$text"
  log_has "$name" "exit code 3000"
done

# GROUPS= beyond the groups of DATA=: a warning, the groups there are run.
check groupBeyond 0 "$VU" --user "$d" -e \
  'proc vu data=mnar seed=5 nimpute=2 streams groups=2-3 out=o; by s; var x1 x2 y z; fcs reg; run;'
log_has groupBeyond "The GROUPS= option names BY group 3, but DATA= has 2 BY groups."
log_has groupBeyond "ended with return code 4"

finish "streams"
