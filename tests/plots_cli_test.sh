#!/usr/bin/env bash
# End-to-end: convergence plots through the `vu` command. Graph files go to the folder --graphs
# names, else beside the HTML report, else into the current folder (never beside the listing);
# the JSON document lists each graph with its file, title, caption and axes; --graph-format png
# writes PNG files; an HTML page holds the graphs inline; graphs of BY groups name their group.
# Device graphics draw every TIMEPLOT and ACFPLOT plot in the graph format, the log naming each
# file, know the usual colour names and leave return code 4.
set -u
. "$(dirname "$0")/lib.sh"

cp "$VU_SOURCE_DIR/normal/testdata/airquality.csv" "$work/air.csv"
program='proc vu data=air nimpute=3 seed=11;
  var Ozone Solar_R Wind Temp;
  mcmc nbiter=10 niter=4 plots=(trace(mean(Ozone) cov(Ozone*Solar_R) wlf) acf(mean(Ozone) nlag=20));
run;'

# Every "file" of a JSON document names a file that exists.
json_files_exist() {  # name, JSON file, expected count
  local n=0 missing=0 f
  while IFS= read -r f; do
    n=$((n + 1))
    [[ -s $f ]] || { missing=$((missing + 1)); echo "  missing: $f"; }
  done < <(grep -o '"file": "[^"]*"' "$2" | sed 's/^"file": "//; s/"$//')
  if [[ $n == "$3" && $missing == 0 ]]; then
    pass=$((pass + 1))
  else
    fail=$((fail + 1))
    echo "FAIL $1: $n files in the JSON ($3 wanted), $missing missing"
  fi
}

# No listing beside a device: with --listing /dev/null and no --html the files go into the
# current folder, not into a folder named after the listing.
mkdir -p "$work/here"
check "files" 0 env -C "$work/here" "$VU" --user "$work" --listing /dev/null --json "$work/run.json" \
  -e "$program"
for f in 001-TracePlot-WLF.svg 002-TracePlot-Mean_Ozone_.svg \
  003-TracePlot-Cov_Ozone_Solar_R_.svg 004-ACFPlot-Mean_Ozone_.svg; do
  if [[ -s $work/here/$f ]] && head -c 200 "$work/here/$f" | grep -q '<svg'; then
    pass=$((pass + 1))
  else
    fail=$((fail + 1))
    echo "FAIL files: $f was not written as SVG in the current folder"
  fi
done
if compgen -G "$work/here/*-graphs" >/dev/null; then
  fail=$((fail + 1))
  echo "FAIL files: a folder named after the listing was made"
else
  pass=$((pass + 1))
fi
file_has "json file" "$work/run.json" '"file": "004-ACFPlot-Mean_Ozone_.svg"'
(cd "$work/here" && json_files_exist "json files" "$work/run.json" 4)
file_has "json title" "$work/run.json" '"title": "Autocorrelation plot of Mean(Ozone)"'
file_has "json trace title" "$work/run.json" '"title": "Trace plot of Mean(Ozone)"'
file_has "json caption" "$work/run.json" \
  '"caption": "The autocorrelations of Mean(Ozone) at lags 0 to 20, within a 95% confidence band for the lags above 0."'
file_has "json ticks" "$work/run.json" '"ticks": ['
# Whole-number lags and iterations, and tick values free of float noise (no 3.9000000000000004).
tr -d ' \n' <"$work/run.json" >"$work/run.flat"
file_has "json lag ticks" "$work/run.flat" '"label":"Lag","max":20.0,"min":0.0,"step":5.0,"ticks":[0.0,5.0,10.0,15.0,20.0]'
if grep -Eq '[0-9]\.[0-9]*(0000000000|9999999999)[0-9]' "$work/run.json"; then
  fail=$((fail + 1))
  echo "FAIL json noise: $(grep -Eo '[0-9.-]*(0000000000|9999999999)[0-9]*' "$work/run.json" | head -3)"
else
  pass=$((pass + 1))
fi

# A folder of one's own, PNG files.
check "png" 0 "$VU" --user "$work" --listing "$work/png.lst" --graphs "$work/pictures" \
  --graph-format png -e "$program"
if [[ $(head -c 4 "$work/pictures/004-ACFPlot-Mean_Ozone_.png" | od -An -c | tr -d ' ') == '211PNG' ]]; then
  pass=$((pass + 1))
else
  fail=$((fail + 1))
  echo "FAIL png: the ACF plot is not a PNG file"
fi
file_has "png listing" "$work/png.lst" "$work/pictures/004-ACFPlot-Mean_Ozone_.png"

# With an HTML page the graphs are inline and no files are written; the captions say what each
# graph shows, in one capitalisation style, and never repeat its title.
mkdir -p "$work/page"
check "html" 0 env -C "$work/page" "$VU" --user "$work" --listing "$work/h.lst" \
  --html "$work/h.html" -e "$program"
got=$(grep -o '<figure class="vu-graph"' "$work/h.html" | wc -l)
if [[ $got == 4 ]]; then pass=$((pass + 1)); else fail=$((fail + 1)); echo "FAIL html: $got graphs"; fi
if compgen -G "$work/page/*" >/dev/null || compgen -G "$work/*.svg" >/dev/null; then
  fail=$((fail + 1))
  echo "FAIL html: files were written"
else
  pass=$((pass + 1))
fi
file_has "html caption" "$work/h.html" \
  '<figcaption>The value of Cov(Ozone,Solar_R) at iterations 1 to 21 of the chain; dashed lines mark where the imputations were drawn.</figcaption>'
grep -o '<figcaption>[^<]*' "$work/h.html" | sed 's/<figcaption>//' >"$work/captions"
grep -o '<title>[^<]*' "$work/h.html" | sed 's/<title>//' >"$work/titles"
if grep -qxFf "$work/titles" "$work/captions"; then
  fail=$((fail + 1))
  echo "FAIL html captions: a caption repeats a title"
else
  pass=$((pass + 1))
fi

# --graphics off: no graphs at all.
mkdir -p "$work/off"
check "off" 0 env -C "$work/off" "$VU" --user "$work" --listing "$work/off.lst" --graphics off \
  -e "$program"
if compgen -G "$work/off/*" >/dev/null; then
  fail=$((fail + 1))
  echo "FAIL off: graphs written"
else
  pass=$((pass + 1))
fi

# A graph folder that cannot be made: note 661/375, return code 4, exit status 0.
printf 'x\n' >"$work/blocker"
check "unwritable" 0 "$VU" --user "$work" --listing "$work/b.lst" --graphs "$work/blocker/g" -e "$program"
log_has "unwritable note" "A plot could not be made; the imputations go on."
log_has "unwritable code" "ended with return code 4"

# Device graphics: every TIMEPLOT and ACFPLOT plot of the four variables is drawn (8 graphs, no
# note), the WORK catalog beside the HTML report, every JSON file there after the run, the whole
# descriptions as captions, and return code 4 as device graphics leave it.
device='proc vu data=air nimpute=3 seed=5; var Ozone Solar_R Wind Temp;
  mcmc timeplot acfplot nbiter=10 niter=5;
run;'
mkdir -p "$work/dev" "$work/devrun"
check "device" 0 env -C "$work/devrun" "$VU" --user "$work" --graphics device \
  --html "$work/dev/r.html" --json "$work/dev/r.json" --listing /dev/null -e "$device"
got=$(grep -o '<figure class="vu-graph"' "$work/dev/r.html" | wc -l)
if [[ $got == 8 ]]; then pass=$((pass + 1)); else fail=$((fail + 1)); echo "FAIL device: $got graphs"; fi
if grep -q "A plot could not" "$work/log"; then
  fail=$((fail + 1))
  echo "FAIL device: a plot was noted"
  sed 's/^/  log: /' "$work/log"
else
  pass=$((pass + 1))
fi
log_has "device code" "ended with return code 4."
json_files_exist "device json files" "$work/dev/r.json" 8
file_has "device beside the report" "$work/dev/r.json" "\"file\": \"$work/dev/gseg/VU.svg\""
file_has "device caption" "$work/dev/r.html" \
  '<figcaption>The autocorrelations of Mean(Solar_R) at lags 0 to 20, within a 95% confidence band for the lags above 0.</figcaption>'
if compgen -G "$work/devrun/*" >/dev/null; then
  fail=$((fail + 1))
  echo "FAIL device: files written into the current folder beside an HTML report"
else
  pass=$((pass + 1))
fi

# The log names each graph file written; --graph-format png holds for device graphics too.
log_has "device file note" "NOTE: The graph \"Autocorrelation plot of Temp\" was written to $work/dev/gseg/VU7.svg."
check "device png" 0 "$VU" --user "$work" --graphics device --graphs "$work/dpng" --graph-format png \
  --listing /dev/null \
  -e "$device"
if [[ $(head -c 4 "$work/dpng/gseg/VU7.png" | od -An -c | tr -d ' ') == '211PNG' ]] &&
  ! compgen -G "$work/dpng/gseg/*.svg" >/dev/null; then
  pass=$((pass + 1))
else
  fail=$((fail + 1))
  echo "FAIL device png: $(ls "$work/dpng/gseg" 2>&1 | tr '\n' ' ')"
fi
log_has "device png note" "was written to $work/dpng/gseg/VU7.png."

# The graphs of BY groups can be told apart: the file name, the caption (also in the drawing's
# description) and the listing carry the group.
check "by graphs" 0 "$VU" --user "$work" --graphs "$work/bygraphs" --listing "$work/by.lst" \
  --json "$work/by.json" -e 'proc vu data=air nimpute=2 seed=5; by Month; var Ozone Wind;
    fcs plots=trace(mean(Ozone)) nbiter=3; run;'
f="$work/bygraphs/005-TracePlot-Mean_Ozone_-Month_9.svg"
file_has "by graph desc" "$f" '<desc>Month=9: The value of Mean(Ozone) at iterations 0 to 4,'
file_has "by graph json" "$work/by.json" '"caption": "Month=6: The value of Mean(Ozone)'
tr '\n' '|' <"$work/by.lst" >"$work/by.flat"
file_has "by graph listing" "$work/by.flat" \
  "Month=7||Graph \"Trace plot of Mean(Ozone)\": $work/bygraphs/003-TracePlot-Mean_Ozone_-Month_7.svg"

# Colours: LTGRAY is known (no note); an unknown name is noted once and drawn in the default.
check "colour known" 0 "$VU" --user "$work" --graphics device --graphs "$work/c1" --listing /dev/null \
  -e "proc vu data=air nimpute=2 seed=5; var Ozone Wind;
      mcmc timeplot(mean(Ozone) / cframe=ltgray csymbol=dkgreen) nbiter=5 niter=2; run;"
if grep -q "is not known" "$work/log"; then
  fail=$((fail + 1))
  echo "FAIL colour known: a known colour was noted"
else
  pass=$((pass + 1))
fi
file_has "colour frame" "$work/c1/gseg/VU.svg" 'rgb(82.7'
check "colour unknown" 0 "$VU" --user "$work" --graphics device --graphs "$work/c2" \
  --listing /dev/null -e "proc vu data=air nimpute=2 seed=5; var Ozone Wind;
      mcmc timeplot(mean(Ozone) / cframe=greyish) nbiter=5 niter=2; run;"
log_has "colour note" "NOTE: The colour greyish of CFRAME= is not known; the default colour is used."
check "colour default" 0 "$VU" --user "$work" --graphics device --graphs "$work/c3" \
  --listing /dev/null -e "proc vu data=air nimpute=2 seed=5; var Ozone Wind;
      mcmc timeplot(mean(Ozone)) nbiter=5 niter=2; run;"
if cmp -s "$work/c2/gseg/VU.svg" "$work/c3/gseg/VU.svg"; then
  pass=$((pass + 1))
else
  fail=$((fail + 1))
  echo "FAIL colour unknown: not drawn as without CFRAME="
fi

# An unassigned GOUT= library: one WARNING in the catalogue's style, not a line per plot; no
# graph is drawn, the imputations go on and the step ends with return code 4.
check "gout" 0 "$VU" --user "$work" --graphics device --graphs "$work/g" --listing /dev/null \
  -e "proc vu data=air nimpute=2 seed=5; var Ozone Wind; mcmc timeplot acfplot gout=nolib.cat
      nbiter=5 niter=2; run;"
errors=$(grep -c '^ERROR' "$work/log")
warnings=$(grep -c '^WARNING' "$work/log")
if [[ $errors == 0 && $warnings == 1 ]]; then
  pass=$((pass + 1))
else
  fail=$((fail + 1))
  echo "FAIL gout: $errors errors, $warnings warnings"
fi
log_has "gout warning" "WARNING: The graphics catalog NOLIB.CAT cannot be used: the library NOLIB is not assigned (LIBNAME or --lib); its graphs are not drawn."
log_has "gout code" "ended with return code 4."

# The drawing backend (cairo and its libraries) is loaded by the first plot: a run without plots
# never maps it, a run with plots does.
loads "no plots, no backend" no libvucanvas.so --user "$work" --listing /dev/null \
  -e 'proc vu data=air nimpute=2 seed=5; var Ozone Wind; run;'
loads "plots load the backend" yes libvucanvas.so --user "$work" --graphs "$work/ld" \
  --listing /dev/null -e "$program"

# Without the backend beside the executable a run without plots is untouched, and each plot
# fails with the loader's reason while the imputations go on.
mkdir -p "$work/bare"
cp "$VU" "$(dirname "$VU")/libqelvu.so" "$work/bare/"
check "bare no plots" 0 "$work/bare/vu" --user "$work" --listing /dev/null \
  -e 'proc vu data=air nimpute=2 seed=5; var Ozone Wind; run;'
file_lacks "bare no plots quiet" "$work/log" "drawing backend"
check "bare template" 0 "$work/bare/vu" --user "$work" --graphs "$work/bare" --listing /dev/null \
  -e "$program"
log_has "bare template reason" "the drawing surface could not be made: the drawing backend could not be loaded: "
log_has "bare template names it" "libvucanvas.so"
check "bare device" 0 "$work/bare/vu" --user "$work" --graphics device --graphs "$work/bare" \
  --listing /dev/null -e "$device"
errors=$(grep -c '^ERROR: No graph can be drawn: the drawing backend could not be loaded: ' "$work/log")
if [[ $errors == 1 ]]; then
  pass=$((pass + 1))
else
  fail=$((fail + 1))
  echo "FAIL bare device: $errors errors naming the backend, expected 1"
  sed 's/^/  log: /' "$work/log"
fi
log_has "bare device code" "ended with return code 4."
# A catalog folder that is another user's link in a sticky folder every user may write is not
# followed: one WARNING for the catalog (not an ERROR for each graph), nothing written where the
# link points, return code 4. Root gives the link to another user (chown -h); others cannot.
if [[ $(id -u) == 0 ]]; then
  mkdir -p "$work/sticky" "$work/victim"
  chmod 1777 "$work/sticky"
  ln -s "$work/victim" "$work/sticky/gseg"
  chown -h 4242:4242 "$work/sticky/gseg"
  check "planted catalog" 0 "$VU" --user "$work" --graphics device --graphs "$work/sticky" \
    --listing /dev/null -e "$device"
  log_has "planted catalog" "WARNING: The graphics catalog WORK.GSEG cannot be used:"
  file_lacks "planted catalog" "$work/log" "ERROR"
  log_has "planted catalog code" "ended with return code 4."
  if [[ -z $(ls -A "$work/victim") ]]; then pass=$((pass + 1)); else
    fail=$((fail + 1))
    echo "FAIL planted catalog: written through the link: $(ls "$work/victim" | tr '\n' ' ')"
  fi
else
  echo "note: the planted catalog link needs root, to give a link to another user; skipped"
fi
finish "plots"
