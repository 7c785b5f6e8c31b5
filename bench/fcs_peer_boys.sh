#!/usr/bin/env bash
# FCS with REGPMM and LOGISTIC on the boys growth data stacked TIMES times, against R's mice with
# pmm, logreg and polyreg on the same file, one sitting (run by hand, never in CI):
#   bench/fcs_peer_boys.sh BUILD BOYS_CSV FOLDER TIMES M NBITER [REPS [LINK]]
# BOYS_CSV is the 748-row data set (age, hgt, wgt, bmi, hc, gen, phb, tv, reg), read from where
# it is kept; FOLDER receives the stacked copy. With REPS (default 1) the two runs alternate REPS
# times, and a last line gives the medians of their wall seconds and the ratio of the medians:
# one pair can fall on a moment when the machine is busy for one side only. LINK glogit fits the
# generalized logit for gen, phb and reg (LINK=GLOGIT, the like of mice's polyreg), and both sides
# then run on one thread (vu with THREADS=0, R's BLAS with one thread).
set -eu
build=$1 boys=$2 folder=$3 times=$4 m=$5 nbiter=$6 reps=${7:-1} link=${8:-}
here=$(dirname "$0")
mkdir -p "$folder"
awk -v t="$times" 'NR == 1 { print; next } { a[++n] = $0 }
  END { for (k = 0; k < t; k++) for (i = 1; i <= n; i++) print a[i] }' "$boys" >"$folder/boys.csv"
rows=$(($(wc -l <"$folder/boys.csv") - 1))
options= logistic="logistic(gen phb reg)"
if [[ $link == glogit ]]; then
  options="options threads=0;" logistic="logistic(gen phb reg / link=glogit)"
  export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
fi
echo "boys x $times ($rows rows), m = $m, $nbiter cycles${link:+, link $link}"
for ((r = 1; r <= reps; r++)); do
  echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
  "$build/bin/bench_fcs" prog "$folder" "$options proc vu data=boys noprint nimpute=$m seed=1;
    class gen phb reg; var age hgt wgt bmi hc gen phb tv reg;
    fcs nbiter=$nbiter regpmm(hgt wgt bmi hc tv) $logistic; run;"
  Rscript "$here/fcs_peer_mice.R" "$folder/boys.csv" boys "$m" "$nbiter"
done | tee "$folder/pairs.txt"
if ((reps > 1)); then
  awk '$1 == "prog" { v[++nv] = $3 } $1 == "mice" { p[++np] = $3 }
    function median(a, n,   i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) {
        t = a[j]; a[j] = a[j - 1]; a[j - 1] = t
      }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    END {
      mv = median(v, nv); mp = median(p, np)
      printf "median of %d pairs: vu wall %.3f  mice wall %.3f  ratio %.1f\n", nv, mv, mp, mp / mv
    }' "$folder/pairs.txt"
fi
