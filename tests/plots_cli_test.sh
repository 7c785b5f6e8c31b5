#!/usr/bin/env bash
# End-to-end: convergence plots through the `vu` command. Graph files beside the listing (or in
# the folder --graphs names) and named by the listing; the JSON document lists each graph with its
# file, title and axes; --graph-format png writes PNG files; an HTML page holds the graphs inline.
set -u
. "$(dirname "$0")/lib.sh"

cp "$VU_SOURCE_DIR/normal/testdata/airquality.csv" "$work/air.csv"
program='proc vu data=air nimpute=3 seed=11;
  var Ozone Solar_R Wind Temp;
  mcmc nbiter=10 niter=4 plots=(trace(mean(Ozone) cov(Ozone*Solar_R) wlf) acf(mean(Ozone) nlag=20));
run;'

# Default folder: "<listing name>-graphs" next to the listing.
check "files" 0 "$VU" --user "$work" --listing "$work/run.lst" --json "$work/run.json" -e "$program"
for f in 001-TracePlot-Mean_WLF_.svg 002-TracePlot-Mean_Ozone_.svg \
  003-TracePlot-Cov_Ozone_Solar_R_.svg 004-ACFPlot-Mean_Ozone_.svg; do
  if [[ -s $work/run-graphs/$f ]] && head -c 200 "$work/run-graphs/$f" | grep -q '<svg'; then
    pass=$((pass + 1))
  else
    fail=$((fail + 1))
    echo "FAIL files: $f was not written as SVG"
  fi
  file_has "listing names $f" "$work/run.lst" "$work/run-graphs/$f"
done
file_has "json file" "$work/run.json" "\"file\": \"$work/run-graphs/004-ACFPlot-Mean_Ozone_.svg\""
file_has "json title" "$work/run.json" '"title": "Autocorrelation plot of Mean(Ozone)"'
file_has "json ticks" "$work/run.json" '"ticks": ['

# A folder of one's own, PNG files.
check "png" 0 "$VU" --user "$work" --listing "$work/png.lst" --graphs "$work/pictures" \
  --graph-format png -e "$program"
if [[ $(head -c 4 "$work/pictures/004-ACFPlot-Mean_Ozone_.png" | od -An -c | tr -d ' ') == '211PNG' ]]; then
  pass=$((pass + 1))
else
  fail=$((fail + 1))
  echo "FAIL png: the ACF plot is not a PNG file"
fi

# With an HTML page the graphs are inline and no files are written.
check "html" 0 "$VU" --user "$work" --listing "$work/h.lst" --html "$work/h.html" -e "$program"
got=$(grep -o '<figure class="vu-graph"' "$work/h.html" | wc -l)
if [[ $got == 4 ]]; then pass=$((pass + 1)); else fail=$((fail + 1)); echo "FAIL html: $got graphs"; fi
if [[ -e $work/h-graphs ]]; then fail=$((fail + 1)); echo "FAIL html: files were written"; else pass=$((pass + 1)); fi

# --graphics off: no graphs at all.
check "off" 0 "$VU" --user "$work" --listing "$work/off.lst" --graphics off -e "$program"
if [[ -e $work/off-graphs ]]; then fail=$((fail + 1)); echo "FAIL off: graphs written"; else pass=$((pass + 1)); fi

# A graph folder that cannot be made: note 661/375, return code 4, exit status 0.
printf 'x\n' >"$work/blocker"
check "unwritable" 0 "$VU" --user "$work" --listing "$work/b.lst" --graphs "$work/blocker/g" -e "$program"
log_has "unwritable note" "A plot could not be made; the imputations go on."
log_has "unwritable code" "ended with return code 4"
finish "plots"
