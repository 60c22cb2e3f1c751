#!/usr/bin/env bash
# Rewrites the golden outputs of the regression net (tests/corpus/README)
# from the current build: every case's golden/, or those of the cases
# named. The runs are the golden test's own (the test binary with
# LINAC_UPDATE_GOLDEN=1), which empties golden/ first, so a file the run no
# longer writes leaves golden/ too.
# Usage: scripts/update-golden.sh [case ...]   (BUILD=dir, default build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}
cmake --build "$build" -j "${JOBS:-3}" --target linac_tests >/dev/null
tests=$build/tests/linac_tests
if [ $# -eq 0 ]; then
  filter='Corpus/Golden.*'
else
  filter=''
  for c in "$@"; do
    [ -f "$root/tests/corpus/$c/sclinac.dat" ] || { echo "no case tests/corpus/$c" >&2; exit 1; }
    filter="$filter${filter:+:}Corpus/Golden.EveryOutputFileMatches/${c//\//_}"
  done
fi
LINAC_UPDATE_GOLDEN=1 "$tests" --gtest_filter="$filter" --gtest_brief=1
# The rewritten goldens must now pass as they stand.
"$tests" --gtest_filter="$filter" --gtest_brief=1
git -C "$root" status --short -- tests/corpus
