#!/usr/bin/env bash
# The two particle-file cases of the README's Speed section, run by one or
# two programs on one thread in scratch directories:
#   drift20k  20,000 protons read from lanl_ini.dat, one drift of one step
#   fodo100k  1e5 protons read from lanl_ini.dat, the FODO cell of
#             examples/fodo_matrix with lenses and two drifts of 105 steps
# Usage: bench/particle_cases.sh PROGRAM [OTHER_PROGRAM] [--callgrind] [--repeat N]
# Prints the processor and wall-clock time of every run (alternating the
# programs), with --callgrind the instruction count of one run each, and
# compares every output file of the two programs byte for byte (log.dat
# without its first and last line, which hold the clock time).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
programs=()
callgrind=0
repeat=3
while [[ $# -gt 0 ]]; do
  case $1 in
    --callgrind) callgrind=1 ;;
    --repeat) repeat=$2; shift ;;
    *) programs+=("$(realpath "$1")") ;;
  esac
  shift
done
[[ ${#programs[@]} -ge 1 ]] || { echo "usage: $0 PROGRAM [OTHER_PROGRAM] [--callgrind] [--repeat N]" >&2; exit 2; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

make_case() {  # name particles lattice
  local dir=$scratch/$1
  mkdir -p "$dir"
  python3 "$here/tools/make_lanl_beam.py" "$2" "$dir/lanl_ini.dat"
  cat > "$dir/velmo.dat" <<EOF
! Protons at 1000 keV/u and 100 MHz read from lanl_ini.dat
&TRAN
  QDESIGN = 1.0, ADESIGN = 1.0, WIN = 1.0D6, FREQB = 100.0D6,
  NQTOT = 1, NPAT = $2, QQ = 1.0, AMASS = 1.0, CURRENT = 0.0,
/
&INDEX
  IGRAPH = 0, ISRF = 1, IFLAG_DIS = 20
/
EOF
  printf '%s\n' "${@:3}" > "$dir/sclinac.dat"
}
make_case drift20k 20000 "1 prmtr harm=1" "1 drift 10.0 2.0 2.0 1" "stop"
make_case fodo100k 100000 "1 prmtr harm=1" "1 quad 2880.255 0.5 0.5 2.0" "1 drift 99.0 2.0 2.0 105" \
  "1 quad -2880.255 1.0 1.0 2.0" "1 drift 99.0 2.0 2.0 105" "1 quad 2880.255 0.5 0.5 2.0" "stop"

export OMP_NUM_THREADS=1 OMP_WAIT_POLICY=PASSIVE
for c in drift20k fodo100k; do
  for k in "${!programs[@]}"; do
    mkdir -p "$scratch/$c.$k"
    cp "$scratch/$c"/* "$scratch/$c.$k/"
  done
  for ((r = 0; r < repeat; ++r)); do
    for k in "${!programs[@]}"; do
      (cd "$scratch/$c.$k" && /usr/bin/time -f "$c program $((k + 1)): %U s user %S s system %e s wall" \
        "${programs[$k]}" > screen.txt)
    done
  done
  if [[ $callgrind == 1 ]]; then
    for k in "${!programs[@]}"; do
      (cd "$scratch/$c.$k" && valgrind --tool=callgrind --callgrind-out-file=/dev/null "${programs[$k]}" 2>&1 \
        > /dev/null | sed -n "s/.*Collected : /$c program $((k + 1)): instructions /p")
    done
  fi
  if [[ ${#programs[@]} -ge 2 ]]; then
    for f in "$scratch/$c.0"/*; do
      n=$(basename "$f")
      [[ $n == screen.txt ]] && continue
      if [[ $n == log.dat ]]; then
        cmp -s <(sed '1d;$d' "$f") <(sed '1d;$d' "$scratch/$c.1/$n") || echo "$c: $n differs"
      else
        cmp -s "$f" "$scratch/$c.1/$n" || echo "$c: $n differs"
      fi
    done
    echo "$c: outputs compared"
  fi
done
