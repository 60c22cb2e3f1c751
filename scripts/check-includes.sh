#!/usr/bin/env bash
# Checks that every #include between the folders of src/ points down the
# layer order below: a file may include headers of its own folder and of the
# folders before it, never of a folder after it. An unknown folder, or a
# source file outside the folders, fails too, so a new folder has to be
# placed in the order. The element drivers (the functions the dispatcher
# registers for element keywords) are defined under elements/, each in the
# file named after its keyword (elements/<keyword>.cpp) or after its
# family (the map below), the field tables under fieldtables/ and the push
# under transport/. Usage: check-includes.sh [source root] (default src/).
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

# Every element driver the dispatcher registers is defined under elements/,
# in the file of its keyword: elements/<keyword>.cpp, or the family file
# this map gives for a keyword that shares its file or whose file is named
# after its physics.
declare -A family=([bmag]=bend [cav]=cavity [bunch]=buncher [strip]=stripper [mhb4]=mhb
  [equad]=quad [m5]=mult [rfq]=rfq/rfq_element)
# handler id -> driver function, and handler id -> keyword (the dispatcher's
# table; a keyword may have several handlers, e.g. sol and its matrix model).
handlers=$(sed -n 's/^[ \t]*set(H::\([a-z0-9_]*_element\), *\([a-z0-9_]*\));.*/\1 \2/p' control/dispatcher.cpp | sort -u)
keywords=$(sed -n 's/^[ \t]*{"\([a-z0-9]*\) *", *C::[a-z0-9_]*, *H::\([a-z0-9_]*_element\),.*/\2 \1/p' control/dispatcher.cpp | sort -u)
[ -n "$handlers" ] || { echo "check-includes: no element driver registered in control/dispatcher.cpp"; exit 1; }
misplaced=0
while read -r h d; do
  [ "$d" = no_action ] && continue
  where=$(grep -rlE "^void $d\(" --include='*.cpp' . | sed 's#^\./##')
  if [ -z "$where" ]; then
    echo "check-includes: element driver $d is defined nowhere"; misplaced=1
  fi
  kw=$(awk -v h="$h" '$1 == h { print $2; exit }' <<<"$keywords")
  [ -n "$kw" ] || { echo "check-includes: element driver $d has no keyword in the dispatcher's table"; misplaced=1; }
  for w in $where; do
    case "$w" in
      elements/*) ;;
      *) echo "check-includes: element driver $d is defined in $w, outside elements/"; misplaced=1; continue ;;
    esac
    [ -n "$kw" ] || continue
    file="elements/${family[$kw]:-$kw}.cpp"
    if [ "$w" != "$file" ]; then
      echo "check-includes: element driver $d of keyword $kw is defined in $w, not in its keyword's file $file"
      misplaced=1
    fi
  done
done <<<"$handlers"
# No field-table file stays in the push's folder.
tables=$(ls transport 2>/dev/null | grep -E '^(field_tables|table_|solenoid_table|.*_table_lanes|solenoid_lanes)' || true)
if [ -n "$tables" ]; then
  echo "check-includes: field-table files in transport/ (they belong in fieldtables/):" $tables; misplaced=1
fi
[ "$misplaced" -eq 0 ] || exit 1
