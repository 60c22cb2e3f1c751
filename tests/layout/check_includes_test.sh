#!/usr/bin/env bash
# The include-direction check passes on the source tree and fails, naming the
# file, on a copy with one upward include planted, and on a copy with a
# source file outside the layer folders.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
check="$here/scripts/check-includes.sh"
bash "$check" "$here/src"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# A fresh copy of the source tree to plant a fault in.
fresh_copy() { rm -rf "$scratch/src" && cp -r "$here/src" "$scratch/src"; }

# The check must fail on the planted copy (what: the fault, for the message
# when it passes) and its output hold each pattern given.
must_fail() {
  local what=$1 pattern out
  shift
  if out=$(bash "$check" "$scratch/src"); then
    echo "$what passed the check"; exit 1
  fi
  for pattern in "$@"; do
    grep -q "$pattern" <<<"$out" || { echo "unexpected message: $out"; exit 1; }
  done
}

fresh_copy
echo '#include "control/dispatcher.hpp"' >>"$scratch/src/beam/stats.hpp"
must_fail "an upward include from beam/ to control/" 'beam/stats.hpp:[0-9]* includes control/, a layer above beam/'

fresh_copy
touch "$scratch/src/stray.cpp"
must_fail "a source file outside the layer folders" 'stray.cpp'

# The push may not include the field tables, a layer above it.
fresh_copy
echo '#include "fieldtables/field_tables.hpp"' >>"$scratch/src/transport/push_z.cpp"
must_fail "an include of fieldtables/ from transport/" \
  'transport/push_z.cpp:[0-9]* includes fieldtables/, a layer above transport/'

# An element driver defined outside elements/ fails, naming it and its file.
fresh_copy
sed -n '/^void drift_element(/,/^}/p' "$scratch/src/elements/drift.cpp" >"$scratch/drift_body"
sed -i 's/^void drift_element(/void moved_drift_element(/' "$scratch/src/elements/drift.cpp"
cat "$scratch/drift_body" >>"$scratch/src/transport/reference.cpp"
must_fail "an element driver in transport/" \
  'element driver drift_element is defined in transport/reference.cpp, outside elements/'

# An element driver in another keyword's file of elements/ fails, naming it,
# its file and its keyword's file (the family files, as m5 in mult.cpp,
# pass on src/ above).
fresh_copy
sed -n '/^void einz_element(/,/^}/p' "$scratch/src/elements/einz.cpp" >"$scratch/einz_body"
grep -q einz_element "$scratch/einz_body" || { echo "no einz_element in elements/einz.cpp"; exit 1; }
sed -i '/^void einz_element(/d' "$scratch/src/elements/einz.cpp"
sed -i 's/^}  \/\/ namespace linac$//' "$scratch/src/elements/eq3d.cpp"
{ cat "$scratch/einz_body"; echo '}  // namespace linac'; } >>"$scratch/src/elements/eq3d.cpp"
must_fail "an einz driver in elements/eq3d.cpp" \
  'element driver einz_element of keyword einz is defined in elements/eq3d.cpp, not in its keyword.s file elements/einz.cpp'

# The multipoles' file named after m5 alone: m5 belongs to the mult family.
fresh_copy
mv "$scratch/src/elements/mult.cpp" "$scratch/src/elements/m5.cpp"
must_fail "the mult driver in elements/m5.cpp" \
  'element driver mult_element of keyword mult is defined in elements/m5.cpp, not in its keyword.s file elements/mult.cpp' \
  'element driver m5_element of keyword m5 is defined in elements/m5.cpp, not in its keyword.s file elements/mult.cpp'

# A field-table file in transport/ fails.
fresh_copy
touch "$scratch/src/transport/table_extra.cpp"
must_fail "a field-table file in transport/" 'field-table files in transport/'
echo "include check: passes on src/, fails on a planted upward include, a stray file, an element driver outside elements/ or outside its keyword's file, and a table file in transport/"
