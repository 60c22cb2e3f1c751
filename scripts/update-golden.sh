#!/usr/bin/env bash
# Rewrites the golden outputs of the regression net (tests/corpus/README)
# from the current build: every case's golden/, or those of the cases
# named. Nothing is written unless every check passes first:
#   1. the relations (every test whose name begins with CorpusRelation, for
#      the cases named or all), which judge a run without golden files;
#   2. the golden test's own runs, which judge each run's files against
#      each other (run_bookkeeping.hpp) and write the new golden/ of the
#      case into a staging directory (LINAC_UPDATE_GOLDEN names it, and the
#      mark file in it says the script made it).
# Then each staged golden/ replaces the case's (so a file the run no longer
# writes leaves golden/), the new goldens are checked as they stand, and
# the script shows what moved: `git diff --stat` of tests/corpus and the
# first differing lines of every moved file.
# Usage: scripts/update-golden.sh [case ...]   (BUILD=dir, default build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}
cmake --build "$build" -j "${JOBS:-3}" --target linac_tests >/dev/null
tests=$build/tests/linac_tests
cases=("$@")
if [ ${#cases[@]} -eq 0 ]; then
  golden='Corpus/Golden.*'
  relations='CorpusRelation*'
else
  golden=''
  relations=''
  for c in "${cases[@]}"; do
    [ -f "$root/tests/corpus/$c/sclinac.dat" ] || { echo "no case tests/corpus/$c" >&2; exit 1; }
    golden="$golden${golden:+:}Corpus/Golden.EveryOutputFileMatches/${c//\//_}"
    relations="$relations${relations:+:}CorpusRelation*/${c//\//_}"
  done
fi

if ! "$tests" --gtest_filter="$relations" --gtest_brief=1; then
  echo "update-golden: a relation fails (above); no golden file is written" >&2
  exit 1
fi

staging=$(mktemp -d)
trap 'rm -rf "$staging"' EXIT
touch "$staging/update-golden.mark"
if ! LINAC_UPDATE_GOLDEN=$staging "$tests" --gtest_filter="$golden" --gtest_brief=1; then
  echo "update-golden: a run's files disagree (above); no golden file is written" >&2
  exit 1
fi
# A case's staged files stand under its path in the corpus (threads/<case>
# for a thread case).
(cd "$root/tests/corpus" && find . -name sclinac.dat -printf '%h\n') | sed 's|^\./||' | while read -r c; do
  [ -d "$staging/$c" ] || continue
  rm -rf "$root/tests/corpus/$c/golden"
  mv "$staging/$c" "$root/tests/corpus/$c/golden"
done

# The rewritten goldens must now pass as they stand.
"$tests" --gtest_filter="$golden" --gtest_brief=1

# What moved: the summary, then the first differing lines of each file.
git -C "$root" --no-pager diff --stat -- 'tests/corpus/*/golden'
git -C "$root" status --short --untracked-files=all -- 'tests/corpus/*/golden' | grep '^??' || true
git -C "$root" --no-pager diff --name-only -- 'tests/corpus/*/golden' | while read -r f; do
  echo "== $f"
  git -C "$root" --no-pager diff --unified=0 --no-color -- "$f" | grep -E '^(Binary|[-+][^-+])' | head -n 6
done
