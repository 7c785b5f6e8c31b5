#!/usr/bin/env bash
# FCS against R's mice on the same data, one sitting (run by hand, never in CI):
#   bench/fcs_peer.sh BUILD FOLDER ROWS COLS M NBITER METHOD
# writes FOLDER/fcs.csv with `bench_fcs gen` (ROWS x COLS), then times
# "fcs nbiter=NBITER METHOD" (reg or regpmm) with bench_fcs and mice (norm or pmm) with
# bench/fcs_peer_mice.R, one after the other. BUILD is the release build folder. The runs of
# bench/results/bench_fcs.txt: ROWS COLS M NBITER METHOD = 10000 10 5 20 reg (against mice norm)
# and 20000 5 5 10 regpmm (against mice pmm).
set -eu
build=$1 folder=$2 rows=$3 cols=$4 m=$5 nbiter=$6 method=$7
here=$(dirname "$0")
peer=norm
[[ $method == regpmm ]] && peer=pmm
mkdir -p "$folder"
"$build/bin/bench_fcs" gen "$folder" "$rows" "$cols" >/dev/null
echo "data $rows x $cols, m = $m, $nbiter cycles, vu $method, mice $peer; load: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bin/bench_fcs" run "$folder" "$m" "$nbiter" "$method"
Rscript "$here/fcs_peer_mice.R" "$folder/fcs.csv" "$peer" "$m" "$nbiter"
