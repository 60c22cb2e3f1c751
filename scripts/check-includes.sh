#!/usr/bin/env bash
# Checks that every #include between the folders of src/ points down the
# layer order below: a file may include headers of its own folder and of the
# folders before it, never of a folder after it. An unknown folder, or a
# source file outside the folders, fails too, so a new folder has to be
# placed in the order. The element drivers (the functions the dispatcher
# registers for element keywords) are defined under elements/, the field
# tables under fieldtables/ and the push under transport/. Usage:
# check-includes.sh [source root] (default src/).
set -euo pipefail
root=${1:-"$(cd "$(dirname "$0")/.." && pwd)/src"}
order="platform common numerics beam transport fieldtables spacecharge elements matrices corrections control run"

cd "$root"
outside=$(find . -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' \) | sed 's#^\./##' |
  awk -v order="$order" 'BEGIN { n = split(order, names, " "); for (i = 1; i <= n; i++) rank[names[i]] = 1 }
    { top = $0; sub(/\/.*/, "", top); if (top == $0 || !(top in rank)) print }')
if [ -n "$outside" ]; then
  echo "check-includes: outside the layer folders ($order):" $outside
  exit 1
fi
find . -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' \) -print0 | sort -z |
  xargs -0 awk -v order="$order" '
    BEGIN { n = split(order, names, " "); for (i = 1; i <= n; i++) rank[names[i]] = i; bad = 0 }
    FNR == 1 { rel = substr(FILENAME, 3); top = rel; sub(/\/.*/, "", top) }
    /^[ \t]*#[ \t]*include[ \t]*"[^\/"]+\// {
      to = $0; sub(/^[^"]*"/, "", to); sub(/\/.*/, "", to)
      if ((to in rank) && rank[to] > rank[top]) {
        print "check-includes: " rel ":" FNR " includes " to "/, a layer above " top "/"; bad = 1
      }
    }
    END {
      if (bad) { print "check-includes: the layer order is " order; exit 1 }
    }'

# Every element driver the dispatcher registers is defined under elements/.
drivers=$(sed -n 's/^[ \t]*set(H::[a-z0-9_]*_element, *\([a-z0-9_]*\));.*/\1/p' control/dispatcher.cpp | sort -u)
[ -n "$drivers" ] || { echo "check-includes: no element driver registered in control/dispatcher.cpp"; exit 1; }
misplaced=0
for d in $drivers; do
  [ "$d" = no_action ] && continue
  where=$(grep -rlE "^void $d\(" --include='*.cpp' . | sed 's#^\./##')
  if [ -z "$where" ]; then
    echo "check-includes: element driver $d is defined nowhere"; misplaced=1
  fi
  for w in $where; do
    case "$w" in
      elements/*) ;;
      *) echo "check-includes: element driver $d is defined in $w, outside elements/"; misplaced=1 ;;
    esac
  done
done
# No field-table file stays in the push's folder.
tables=$(ls transport 2>/dev/null | grep -E '^(field_tables|table_|solenoid_table|.*_table_lanes|solenoid_lanes)' || true)
if [ -n "$tables" ]; then
  echo "check-includes: field-table files in transport/ (they belong in fieldtables/):" $tables; misplaced=1
fi
[ "$misplaced" -eq 0 ] || exit 1
