#!/usr/bin/env bash
# End-to-end: the HTML page of a small run opens in headless Chromium without console errors, its
# DOM holds every table the JSON document lists as shown, and screenshots of the tables, of the
# template graphs and of a device-graphics report are kept in $ARTEFACTS.
# Skipped (status 77) when Chromium is not installed; scripts/setup installs it.
set -u
. "$(dirname "$0")/lib.sh"

browser=$(command -v chromium || command -v chromium-browser || true)
if [[ -z $browser ]]; then
  echo "html: chromium is not installed; skipped"
  exit 77
fi
artefacts=${ARTEFACTS:-$work}
mkdir -p "$artefacts"
cp "$VU_SOURCE_DIR/tests/data/ten.csv" "$work/"

program='proc vu data=ten nimpute=2 seed=42 simple displaypattern=all;
  var x y z;
  em itprint;
  mcmc nbiter=5 niter=3 displayinit wlf;
run;'
check "run" 0 "$VU" --user "$work" --listing "$work/ten.lst" --html "$artefacts/ten.html" \
  --json "$work/ten.json" -e "$program"

# Every table the JSON shows (not hidden) is a <table class="vu"> of the DOM.
want=$(grep -c '"hidden": false' "$work/ten.json")
flags=(--headless --no-sandbox --disable-gpu --no-first-run --disable-extensions
  --user-data-dir="$work/profile" --enable-logging=stderr --v=0)
"$browser" "${flags[@]}" --dump-dom "file://$artefacts/ten.html" >"$work/dom.html" 2>"$work/console"
got=$(grep -o '<table class="vu"' "$work/dom.html" | wc -l)
if [[ $want -gt 0 && $got == "$want" ]]; then
  pass=$((pass + 1))
else
  fail=$((fail + 1))
  echo "FAIL dom: $got tables in the DOM, $want in the JSON"
fi
if grep -q 'CONSOLE' "$work/console"; then
  fail=$((fail + 1))
  echo "FAIL console: the page wrote to the console"
  grep 'CONSOLE' "$work/console" | sed 's/^/  /'
else
  pass=$((pass + 1))
fi
for title in "Model Information" "Missing Data Patterns" "Univariate Statistics" \
  "Pairwise Correlations" "Initial Parameter Estimates for MCMC"; do
  file_has "dom $title" "$work/dom.html" "$title"
done

"$browser" "${flags[@]}" --window-size=1280,2400 --screenshot="$artefacts/ten.png" \
  "file://$artefacts/ten.html" >/dev/null 2>&1
if [[ -s $artefacts/ten.png ]]; then
  pass=$((pass + 1))
else
  fail=$((fail + 1))
  echo "FAIL screenshot: $artefacts/ten.png was not made"
fi
# Convergence plots: every graph of the JSON document is an inline SVG figure of the page, and
# the page still writes nothing to the console.
cp "$VU_SOURCE_DIR/normal/testdata/airquality.csv" "$work/air.csv"
plots='proc vu data=air nimpute=3 seed=11; var Ozone Solar_R Wind Temp;
  mcmc nbiter=10 niter=4 plots=(trace(mean(Ozone) cov(Ozone*Solar_R) wlf) acf(mean(Ozone) nlag=20));
run;'
check "plots run" 0 "$VU" --user "$work" --listing "$work/plots.lst" --html "$artefacts/plots.html" \
  --json "$work/plots.json" -e "$plots"
"$browser" "${flags[@]}" --dump-dom "file://$artefacts/plots.html" >"$work/pdom.html" 2>"$work/pconsole"
got=$(grep -o '<figure class="vu-graph"' "$work/pdom.html" | wc -l)
svgs=$(grep -o '<svg' "$work/pdom.html" | wc -l)
if [[ $got == 4 && $svgs == 4 ]]; then
  pass=$((pass + 1))
else
  fail=$((fail + 1))
  echo "FAIL plots dom: $got figures, $svgs svg elements, 4 wanted"
fi
if grep -q 'CONSOLE' "$work/pconsole"; then
  fail=$((fail + 1))
  echo "FAIL plots console: the page wrote to the console"
else
  pass=$((pass + 1))
fi
"$browser" "${flags[@]}" --window-size=1280,4000 --screenshot="$artefacts/plots.png" \
  "file://$artefacts/plots.html" >/dev/null 2>&1
if [[ -s $artefacts/plots.png ]]; then pass=$((pass + 1)); else fail=$((fail + 1)); fi

# Device graphics: the report of TIMEPLOT and ACFPLOT over four variables holds eight inline
# graphs with their catalog files beside it, opens without console output, and is kept as a
# screenshot.
device='proc vu data=air nimpute=3 seed=5; var Ozone Solar_R Wind Temp;
  mcmc timeplot acfplot nbiter=10 niter=5;
run;'
check "device run" 0 "$VU" --user "$work" --listing "$work/device.lst" --graphics device \
  --html "$artefacts/device.html" -e "$device"
"$browser" "${flags[@]}" --dump-dom "file://$artefacts/device.html" >"$work/ddom.html" 2>"$work/dconsole"
got=$(grep -o '<figure class="vu-graph"' "$work/ddom.html" | wc -l)
svgs=$(grep -o '<svg' "$work/ddom.html" | wc -l)
if [[ $got == 8 && $svgs == 8 && -s $artefacts/gseg/VU7.svg ]]; then
  pass=$((pass + 1))
else
  fail=$((fail + 1))
  echo "FAIL device dom: $got figures, $svgs svg elements, 8 wanted, and the catalog files"
fi
if grep -q 'CONSOLE' "$work/dconsole"; then
  fail=$((fail + 1))
  echo "FAIL device console: the page wrote to the console"
else
  pass=$((pass + 1))
fi
"$browser" "${flags[@]}" --window-size=1280,6000 --screenshot="$artefacts/device.png" \
  "file://$artefacts/device.html" >/dev/null 2>&1
if [[ -s $artefacts/device.png ]]; then pass=$((pass + 1)); else fail=$((fail + 1)); fi
finish "html"
