#!/usr/bin/env bash
# Timed examples on a busy host: starts as many CPU-bound helper processes as
# the machine has cores, runs every example lattice (or those named) with the
# program of BUILD on one thread (OMP_NUM_THREADS=1) and at the default
# thread count, ends the helpers by their process ids and prints the wall
# times and the ratio default / one thread (medians of REPEAT runs each, the
# runs alternating). With --idle no helpers are started; with --against
# OTHER_BUILD the default-thread run with the program of OTHER_BUILD is timed
# too and the ratio BUILD / OTHER_BUILD printed (an older build, to see what
# a change costs). With --threads N the program is also timed with
# OMP_NUM_THREADS=N (a team asked for, as job scripts set it) and the ratio
# to one thread printed. With --pin CPUS (a list such as 0-3) every run of the
# program is held to those processors (taskset) and the helpers run one on
# each processor outside them, held there: a job given its own processors
# on a node whose other processors are busy, where the default should be
# about as fast as the set's processor count allows. Not run by the tests.
#
# Usage: bench/busy_host.sh BUILD [--idle] [--pin CPUS] [--against OTHER_BUILD]
#                                 [--threads N] [--repeat N] [example ...]
# An example is the name of a directory of examples/ or the path of a
# directory holding one (its own velmo.dat, say with more particles).
# The load average is printed before and after the runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=""
other=""
idle=0
pin=""
threads=""
repeat=3
examples=()
while [ $# -gt 0 ]; do
  case $1 in
    --idle) idle=1 ;;
    --against) other=$(cd "$2" && pwd); shift ;;
    --pin) pin=$2; shift ;;
    --threads) threads=$2; shift ;;
    --repeat) repeat=$2; shift ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) if [ -z "$build" ]; then build=$(cd "$1" && pwd); else examples+=("$1"); fi ;;
  esac
  shift
done
if [ -z "$build" ]; then
  echo "usage: $0 BUILD [--idle] [--pin CPUS] [--against OTHER_BUILD] [--threads N] [--repeat N] [example ...]" >&2
  exit 2
fi
if [ ${#examples[@]} -eq 0 ]; then
  for d in "$root"/examples/*/; do examples+=("$(basename "$d")"); done
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/linac-busy.XXXXXX")
helpers=()
stop_helpers() {
  for pid in "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${helpers[@]}"; do wait "$pid" 2>/dev/null || true; done
  helpers=()
}
cleanup() {
  stop_helpers
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A copy of each example with its field tables, made once per build (the
# tables are written by that build's table tool).
prepare() {
  local b=$1 ex=$2 dir=$3
  mkdir -p "$dir"
  if [[ $ex == */* ]]; then cp -r "$ex/." "$dir/"; else cp -r "$root/examples/$ex/." "$dir/"; fi
  if [ -f "$dir/make_tables.sh" ]; then
    (cd "$dir" && bash make_tables.sh "$b/make_field_table" >/dev/null)
  fi
}

# Wall time in seconds of one run of the program of build $1 in $2, with
# the environment assignments that follow.
run_once() {
  local b=$1 dir=$2
  shift 2
  local t0 t1
  local hold=()
  [ -n "$pin" ] && hold=(taskset -c "$pin")
  t0=$(date +%s.%N)
  (cd "$dir" && env "$@" "${hold[@]}" "$b/linac" </dev/null >/dev/null 2>&1)
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {printf "%.3f", a[int((NR + 1) / 2)]}'; }

# The processor numbers of a list such as 0-3,6.
expand_cpus() {
  local part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}

cores=$(getconf _NPROCESSORS_ONLN)
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
# The scratch copy of each example, by its position in the list.
for i in "${!examples[@]}"; do
  prepare "$build" "${examples[$i]}" "$work/new/$i"
  [ -n "$other" ] && prepare "$other" "${examples[$i]}" "$work/old/$i"
done
if [ $idle -eq 0 ] && [ -n "$pin" ]; then
  held=" $(expand_cpus "$pin" | tr '\n' ' ')"
  for ((c = 0; c < cores; ++c)); do
    [[ $held == *" $c "* ]] && continue
    taskset -c "$c" bash -c 'while :; do :; done' &
    helpers+=($!)
  done
  echo "program on processors $pin; started ${#helpers[@]} CPU-bound helpers on the other processors"
elif [ $idle -eq 0 ]; then
  for ((c = 0; c < cores; ++c)); do
    (while :; do :; done) &
    helpers+=($!)
  done
  echo "started $cores CPU-bound helpers"
elif [ -n "$pin" ]; then
  echo "program on processors $pin; no helpers"
fi

printf '%-20s %10s %10s %8s' example "1 thread" default ratio
[ -n "$other" ] && printf ' %10s %8s' "other" "vs other"
[ -n "$threads" ] && printf ' %10s %8s' "$threads asked" ratio
printf '\n'
# The runs of one example alternate (one thread, default, other build, team
# asked for) so that a change of the load in between affects them alike,
# and their order turns by one place every round (a run just after another
# one is measurably slower or faster on some hosts); the medians are
# compared.
modes=(one default)
[ -n "$other" ] && modes+=(other)
[ -n "$threads" ] && modes+=(asked)
for i in "${!examples[@]}"; do
  ex=${examples[$i]}
  one=() def=() old=() asked=()
  for ((r = 0; r < repeat; ++r)); do
    for ((k = 0; k < ${#modes[@]}; ++k)); do
      case ${modes[$(((k + r) % ${#modes[@]}))]} in
        one) one+=("$(run_once "$build" "$work/new/$i" OMP_NUM_THREADS=1)") ;;
        default) def+=("$(run_once "$build" "$work/new/$i")") ;;
        other) old+=("$(run_once "$other" "$work/old/$i")") ;;
        asked) asked+=("$(run_once "$build" "$work/new/$i" OMP_NUM_THREADS="$threads")") ;;
      esac
    done
  done
  t1=$(median "${one[@]}")
  td=$(median "${def[@]}")
  printf '%-20s %10s %10s %8.3f' "$(basename "$ex")" "$t1" "$td" "$(echo "$td / $t1" | bc -l)"
  if [ -n "$other" ]; then
    to=$(median "${old[@]}")
    printf ' %10s %8.3f' "$to" "$(echo "$td / $to" | bc -l)"
  fi
  if [ -n "$threads" ]; then
    ta=$(median "${asked[@]}")
    printf ' %10s %8.3f' "$ta" "$(echo "$ta / $t1" | bc -l)"
  fi
  printf '\n'
done
stop_helpers
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
