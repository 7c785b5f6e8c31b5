#!/usr/bin/env bash
# End-to-end: `cmake --install` puts the user's documents in PREFIX/share/doc/vu, and the installed
# `vu --help` points there, with the cookbook's data sets in PREFIX/share/doc/vu/data; the build
# tree's `vu` points to docs/.
set -u
. "$(dirname "$0")/lib.sh"

prefix="$(realpath "$work")/prefix"
check install 0 cmake --install "$VU_BUILD_DIR" --prefix "$prefix"
for doc in reference.md cookbook.md; do
  check "installed $doc" 0 cmp "$prefix/share/doc/vu/$doc" "$VU_SOURCE_DIR/docs/$doc"
done
# The cookbook's data sets are installed beside it, so that its tasks run without a clone.
for data in "$VU_SOURCE_DIR"/tests/data/*.csv; do
  check "installed data $(basename "$data")" 0 cmp "$prefix/share/doc/vu/data/$(basename "$data")" "$data"
done
check installedHelp 0 "$prefix/bin/vu" --help
file_has installedHelp "$work/out" "$prefix/share/doc/vu/reference.md"
file_has installedHelp "$work/out" "$prefix/share/doc/vu/cookbook.md"
check buildHelp 0 "$VU" --help
file_has buildHelp "$work/out" " docs/reference.md"

# A first build is `vu` alone: the demo builds the `vu` preset, whose one target needs no test or
# benchmark program (the tree has about twice as many targets).
check demoPreset 0 grep -qE 'cmake --build --preset vu( |$)' "$VU_SOURCE_DIR/scripts/demo"
check vuPresetTargets 0 python3 -c '
import json, sys
presets = {p["name"]: p for p in json.load(open(sys.argv[1]))["buildPresets"]}
sys.exit(0 if presets["vu"].get("targets") == ["vu"] else 1)' "$VU_SOURCE_DIR/CMakePresets.json"
if [[ -f $VU_BUILD_DIR/build.ninja ]]; then
  ninja -C "$VU_BUILD_DIR" -t inputs vu > "$work/inputs" 2> /dev/null
  file_has vuInputs "$work/inputs" "cli/CMakeFiles/vu.dir/main.cpp.o"
  file_lacks vuInputsNoTests "$work/inputs" "_test"
  file_lacks vuInputsNoBench "$work/inputs" "bench_"
fi

finish "install"
