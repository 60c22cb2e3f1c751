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
cp -r "$here/src" "$scratch/src"
echo '#include "control/dispatcher.hpp"' >>"$scratch/src/beam/stats.hpp"
if out=$(bash "$check" "$scratch/src"); then
  echo "an upward include from beam/ to control/ passed the check"; exit 1
fi
grep -q 'beam/stats.hpp:[0-9]* includes control/, a layer above beam/' <<<"$out" ||
  { echo "unexpected message: $out"; exit 1; }

rm -rf "$scratch/src" && cp -r "$here/src" "$scratch/src"
touch "$scratch/src/stray.cpp"
if out=$(bash "$check" "$scratch/src"); then
  echo "a source file outside the layer folders passed the check"; exit 1
fi
grep -q 'stray.cpp' <<<"$out" || { echo "unexpected message: $out"; exit 1; }
# The push may not include the field tables, a layer above it.
rm -rf "$scratch/src" && cp -r "$here/src" "$scratch/src"
echo '#include "fieldtables/field_tables.hpp"' >>"$scratch/src/transport/push_z.cpp"
if out=$(bash "$check" "$scratch/src"); then
  echo "an include of fieldtables/ from transport/ passed the check"; exit 1
fi
grep -q 'transport/push_z.cpp:[0-9]* includes fieldtables/, a layer above transport/' <<<"$out" ||
  { echo "unexpected message: $out"; exit 1; }

# An element driver defined outside elements/ fails, naming it and its file.
rm -rf "$scratch/src" && cp -r "$here/src" "$scratch/src"
sed -n '/^void drift_element(/,/^}/p' "$scratch/src/elements/drift.cpp" >"$scratch/drift_body"
sed -i 's/^void drift_element(/void moved_drift_element(/' "$scratch/src/elements/drift.cpp"
cat "$scratch/drift_body" >>"$scratch/src/transport/reference.cpp"
if out=$(bash "$check" "$scratch/src"); then
  echo "an element driver in transport/ passed the check"; exit 1
fi
grep -q 'element driver drift_element is defined in transport/reference.cpp, outside elements/' <<<"$out" ||
  { echo "unexpected message: $out"; exit 1; }

# An element driver in another keyword's file of elements/ fails, naming it,
# its file and its keyword's file (the family files, as m5 in mult.cpp,
# pass on src/ above).
rm -rf "$scratch/src" && cp -r "$here/src" "$scratch/src"
sed -n '/^void einz_element(/,/^}/p' "$scratch/src/elements/einz.cpp" >"$scratch/einz_body"
grep -q einz_element "$scratch/einz_body" || { echo "no einz_element in elements/einz.cpp"; exit 1; }
sed -i '/^void einz_element(/d' "$scratch/src/elements/einz.cpp"
sed -i 's/^}  \/\/ namespace linac$//' "$scratch/src/elements/eq3d.cpp"
{ cat "$scratch/einz_body"; echo '}  // namespace linac'; } >>"$scratch/src/elements/eq3d.cpp"
if out=$(bash "$check" "$scratch/src"); then
  echo "an einz driver in elements/eq3d.cpp passed the check"; exit 1
fi
grep -q 'element driver einz_element of keyword einz is defined in elements/eq3d.cpp, not in its keyword.s file elements/einz.cpp' <<<"$out" ||
  { echo "unexpected message: $out"; exit 1; }
rm -rf "$scratch/src" && cp -r "$here/src" "$scratch/src"
# The multipoles' file named after m5 alone: m5 belongs to the mult family.
mv "$scratch/src/elements/mult.cpp" "$scratch/src/elements/m5.cpp"
if out=$(bash "$check" "$scratch/src"); then
  echo "the mult driver in elements/m5.cpp passed the check"; exit 1
fi
grep -q 'element driver mult_element of keyword mult is defined in elements/m5.cpp, not in its keyword.s file elements/mult.cpp' <<<"$out" ||
  { echo "unexpected message: $out"; exit 1; }
grep -q 'element driver m5_element of keyword m5 is defined in elements/m5.cpp, not in its keyword.s file elements/mult.cpp' <<<"$out" ||
  { echo "unexpected message: $out"; exit 1; }

# A field-table file in transport/ fails.
rm -rf "$scratch/src" && cp -r "$here/src" "$scratch/src"
touch "$scratch/src/transport/table_extra.cpp"
if out=$(bash "$check" "$scratch/src"); then
  echo "a field-table file in transport/ passed the check"; exit 1
fi
grep -q 'field-table files in transport/' <<<"$out" || { echo "unexpected message: $out"; exit 1; }
echo "include check: passes on src/, fails on a planted upward include, a stray file, an element driver outside elements/ or outside its keyword's file, and a table file in transport/"
