#!/usr/bin/env bash
# End-to-end: `cmake --install` puts the user's documents in PREFIX/share/doc/vu, and the installed
# `vu --help` points there; the build tree's `vu` points to docs/.
set -u
. "$(dirname "$0")/lib.sh"

prefix="$(realpath "$work")/prefix"
check install 0 cmake --install "$VU_BUILD_DIR" --prefix "$prefix"
for doc in reference.md cookbook.md; do
  check "installed $doc" 0 cmp "$prefix/share/doc/vu/$doc" "$VU_SOURCE_DIR/docs/$doc"
done
check installedHelp 0 "$prefix/bin/vu" --help
file_has installedHelp "$work/out" "$prefix/share/doc/vu/reference.md"
file_has installedHelp "$work/out" "$prefix/share/doc/vu/cookbook.md"
check buildHelp 0 "$VU" --help
file_has buildHelp "$work/out" " docs/reference.md"

finish "install"
