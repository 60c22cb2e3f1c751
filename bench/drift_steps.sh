#!/usr/bin/env bash
# Instructions per particle-step of the field-free push, counted by
# callgrind on one thread: a drift-only lattice (two charge states of 2000
# argon ions at 1 MeV/u, ten 10 cm drifts with square apertures of 5 cm
# half size) run with 50 steps per drift and again with 1 step per drift;
# the difference of the two counts over the particle-steps between them is
# the cost of one step of one particle, the set-up, the first step of each
# drift and the outputs cancelling out. A drift takes at least two steps,
# so the runs are 2 x 2000 x 10 x 48 particle-steps apart; the figure over
# 49 (as if the second run took one step) is printed beside it.
# Usage: bench/drift_steps.sh PROGRAM [OTHER_PROGRAM ...]
set -euo pipefail
[[ $# -ge 1 ]] || { echo "usage: $0 PROGRAM [OTHER_PROGRAM ...]" >&2; exit 2; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export OMP_NUM_THREADS=1 OMP_WAIT_POLICY=PASSIVE

make_case() {  # directory steps-per-drift
  mkdir -p "$1"
  cat > "$1/velmo.dat" <<EOF
! Two charge states of argon at 1 MeV/u and 80.5 MHz through drifts
&TRAN
  QDESIGN = 8.0, ADESIGN = 40.0, WIN = 1.0D6, FREQB = 80.5D6,
  NQTOT = 2, NPAT = 2000, 2000, QQ = 8.0, 9.0, AMASS = 40.0, 40.0, CURRENT = 0.0, 0.0,
  EPSNX = 0.1, ALPHX = 0.0, BETX = 100.0,
  EPSNY = 0.1, ALPHY = 0.0, BETY = 100.0,
  EPSNZ = 100.0, ALPHZ = 0.0, BETZ = 100.0
/
&INDEX
  IGRAPH = 0, ISRF = 1, IFLAG_DIS = 1
/
EOF
  : > "$1/sclinac.dat"
  for d in 1 2 3 4 5 6 7 8 9 10; do echo "$d drift 10.0 5.0 5.0 $2" >> "$1/sclinac.dat"; done
  echo stop >> "$1/sclinac.dat"
}

count() {  # program directory
  (cd "$2" && valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" 2>&1 >/dev/null |
    sed -n 's/.*Collected : //p')
}

for program in "$@"; do
  program=$(realpath "$program")
  make_case "$scratch/s50" 50
  make_case "$scratch/s1" 1
  i50=$(count "$program" "$scratch/s50")
  i1=$(count "$program" "$scratch/s1")
  awk -v p="$program" -v a="$i50" -v b="$i1" 'BEGIN {
    printf "%s: %d instructions at 50 steps per drift, %d at 1 (2): %.1f per particle-step (%.1f over 49)\n",
      p, a, b, (a - b) / (2 * 2000 * 10 * 48), (a - b) / (2 * 2000 * 10 * 49) }'
  rm -rf "$scratch/s50" "$scratch/s1"
done
