#!/usr/bin/env bash
# FCS with REGPMM and LOGISTIC on the boys growth data stacked TIMES times, against R's mice with
# pmm, logreg and polyreg on the same file, one sitting (run by hand, never in CI):
#   bench/fcs_peer_boys.sh BUILD BOYS_CSV FOLDER TIMES M NBITER
# BOYS_CSV is the 748-row data set (age, hgt, wgt, bmi, hc, gen, phb, tv, reg), read from where
# it is kept; FOLDER receives the stacked copy.
set -eu
build=$1 boys=$2 folder=$3 times=$4 m=$5 nbiter=$6
here=$(dirname "$0")
mkdir -p "$folder"
awk -v t="$times" 'NR == 1 { print; next } { a[++n] = $0 }
  END { for (k = 0; k < t; k++) for (i = 1; i <= n; i++) print a[i] }' "$boys" >"$folder/boys.csv"
rows=$(($(wc -l <"$folder/boys.csv") - 1))
echo "boys x $times ($rows rows), m = $m, $nbiter cycles; load: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bin/bench_fcs" prog "$folder" "proc vu data=boys noprint nimpute=$m seed=1;
  class gen phb reg; var age hgt wgt bmi hc gen phb tv reg;
  fcs nbiter=$nbiter regpmm(hgt wgt bmi hc tv) logistic(gen phb reg); run;"
Rscript "$here/fcs_peer_mice.R" "$folder/boys.csv" boys "$m" "$nbiter"
