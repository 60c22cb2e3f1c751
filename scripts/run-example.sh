#!/usr/bin/env bash
# Installs what is missing, builds the program (Release) and runs an example
# lattice in a scratch directory, then lists every file the run wrote there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
example=${1:-drift_channel}
bash "$root/scripts/install-deps.sh"
build="$root/build-release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLINAC_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target linac_program
work=$(mktemp -d "${TMPDIR:-/tmp}/linac-${example}.XXXXXX")
cp -r "$root/examples/$example/." "$work/"
# Examples with field tables write them at run time.
if [ -f "$work/make_tables.sh" ]; then
  cmake --build "$build" -j "$(nproc)" --target make_field_table
  (cd "$work" && bash make_tables.sh "$build/make_field_table")
fi
# What the directory holds before the run: the example's own files and the
# tables written for it. Everything else afterwards is the run's output.
before=$(cd "$work" && find . -type f | sort)
echo "running examples/$example in $work"
# Unattended: without a terminal the step viewer never stops the run.
status=0
(cd "$work" && "$build/linac" < /dev/null) || status=$?
echo "files the run wrote in $work:"
after=$(cd "$work" && find . -type f | sort)
comm -13 <(printf '%s\n' "$before") <(printf '%s\n' "$after") | sed 's|^\./||' | while IFS= read -r f; do
  echo "  $f"
done
exit "$status"
