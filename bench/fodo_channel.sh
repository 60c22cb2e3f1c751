#!/usr/bin/env bash
# A FODO channel without current, run by one or two programs on one thread:
# five cells of quadrupoles by transfer matrix (pole tip 2880.255 G at
# 2 cm, 1 cm long) and 40 cm drifts of 20 steps with 2 cm apertures, a
# generated beam of protons at 1 MeV/u (100,000 particles unless
# --particles says otherwise).
#   - processor and wall-clock time of every run, the programs alternating
#     (--repeat rounds, 5 by default), and the median of each;
#   - the instruction count of one run of each under callgrind;
#   - the peak resident memory of each with the space-charge grid of
#     velmo.dat at 33 x 33 x 65 nodes and at 129 x 129 x 257;
#   - with two programs, every output file of the two compared byte for
#     byte (log.dat without its first and last line, the clock times).
# The load average is printed before and after.
# Usage: bench/fodo_channel.sh PROGRAM [OTHER_PROGRAM] [--particles N] [--repeat N] [--no-callgrind]
set -euo pipefail
programs=()
particles=100000
repeat=5
callgrind=1
while [[ $# -gt 0 ]]; do
  case $1 in
    --particles) particles=$2; shift ;;
    --repeat) repeat=$2; shift ;;
    --no-callgrind) callgrind=0 ;;
    *) programs+=("$(realpath "$1")") ;;
  esac
  shift
done
[[ ${#programs[@]} -ge 1 ]] || {
  echo "usage: $0 PROGRAM [OTHER_PROGRAM] [--particles N] [--repeat N] [--no-callgrind]" >&2
  exit 2
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export OMP_NUM_THREADS=1 OMP_WAIT_POLICY=PASSIVE

make_case() {  # directory NX NY NZ
  mkdir -p "$1"
  cat > "$1/velmo.dat" <<EOF
! Protons at 1 MeV/u and 100 MHz through a FODO channel, no current
&TRAN
  QDESIGN = 1.0, ADESIGN = 1.0, WIN = 1.0D6, FREQB = 100.0D6,
  NQTOT = 1, NPAT = $particles, QQ = 1.0, AMASS = 1.0, CURRENT = 0.0,
  EPSNX = 0.1, ALPHX = 0.0, BETX = 100.0,
  EPSNY = 0.1, ALPHY = 0.0, BETY = 100.0,
  EPSNZ = 100.0, ALPHZ = 0.0, BETZ = 100.0
/
&INDEX
  IGRAPH = 0, ISRF = 1, IFLAG_DIS = 1, NXGRD = $2, NYGRD = $3, NZGRD = $4
/
EOF
  : > "$1/sclinac.dat"
  for c in 1 2 3 4 5; do
    printf '%s\n' "$c quad 2880.255 1.0 1.0 2.0" "$c drift 40.0 2.0 2.0 20" \
      "$c quad -2880.255 1.0 1.0 2.0" "$c drift 40.0 2.0 2.0 20" >> "$1/sclinac.dat"
  done
  echo stop >> "$1/sclinac.dat"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for k in "${!programs[@]}"; do
  make_case "$scratch/run.$k" 33 33 65
  make_case "$scratch/big.$k" 129 129 257
done
for ((r = 0; r < repeat; ++r)); do
  for k in "${!programs[@]}"; do
    (cd "$scratch/run.$k" && /usr/bin/time -f "%U %S %e" -o "$scratch/time.$k.$r" "${programs[$k]}" > screen.txt)
    read -r u s e < "$scratch/time.$k.$r"
    echo "program $((k + 1)) round $((r + 1)): $u s user, $s s system, $e s wall"
  done
done
for k in "${!programs[@]}"; do
  cpu=$(for ((r = 0; r < repeat; ++r)); do awk '{ print $1 + $2 }' "$scratch/time.$k.$r"; done | median)
  wall=$(for ((r = 0; r < repeat; ++r)); do awk '{ print $3 }' "$scratch/time.$k.$r"; done | median)
  echo "program $((k + 1)) ${programs[$k]}: median $cpu s processor (user + system), $wall s wall"
  echo "$cpu $wall" > "$scratch/median.$k"
done
if [[ ${#programs[@]} -ge 2 ]]; then
  read -r c0 w0 < "$scratch/median.0"
  read -r c1 w1 < "$scratch/median.1"
  awk -v a="$c0" -v b="$c1" -v c="$w0" -v d="$w1" \
    'BEGIN { printf "program 1 / program 2: %.3f of the processor time, %.3f of the wall time\n", a / b, c / d }'
fi
echo "load average after the timed runs: $(cut -d' ' -f1-3 /proc/loadavg)"
for k in "${!programs[@]}"; do
  for grid in run big; do
    (cd "$scratch/$grid.$k" && /usr/bin/time -f "%M" -o "$scratch/rss" "${programs[$k]}" > screen.txt)
    label=$([[ $grid == run ]] && echo "33 x 33 x 65" || echo "129 x 129 x 257")
    echo "program $((k + 1)): peak resident memory $(cat "$scratch/rss") kB with the grid $label"
  done
done
if [[ $callgrind == 1 ]]; then
  for k in "${!programs[@]}"; do
    n=$(cd "$scratch/run.$k" && valgrind --tool=callgrind --callgrind-out-file=/dev/null "${programs[$k]}" 2>&1 \
      > /dev/null | sed -n 's/.*Collected : //p')
    echo "program $((k + 1)): $n instructions"
    echo "$n" > "$scratch/ir.$k"
  done
  if [[ ${#programs[@]} -ge 2 ]]; then
    awk -v a="$(cat "$scratch/ir.0")" -v b="$(cat "$scratch/ir.1")" \
      'BEGIN { printf "program 1 / program 2: %.3f of the instructions\n", a / b }'
  fi
fi
if [[ ${#programs[@]} -ge 2 ]]; then
  for f in "$scratch/run.0"/*; do
    n=$(basename "$f")
    [[ $n == screen.txt ]] && continue
    if [[ $n == log.dat ]]; then
      cmp -s <(sed '1d;$d' "$f") <(sed '1d;$d' "$scratch/run.1/$n") || echo "$n differs"
    else
      cmp -s "$f" "$scratch/run.1/$n" || echo "$n differs"
    fi
  done
  echo "outputs compared"
fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
