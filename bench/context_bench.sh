#!/usr/bin/env bash
# What the context columns cost: the run with `--context all` against the plain
# run, at the same --jobs, with the first and the route matcher.
#
#   bench/context_bench.sh [--build-dir DIR] [--jobs N] [--repeat N] [--city DIR]
#                          [--data DIR]... [--keep]
#
# --city DIR: a folder holding map/ (the eight tables) and traj/ObjState.csv;
# without it the 4.8 M-row / 200,000-link city of bench/parallel_bench.sh is
# generated (egomap-gen, seed 8; some 400 MB). --data DIR (repeatable): a folder
# holding its tables and ObjState.csv side by side (a simulated city). Each
# command runs --repeat times (default 3), the two in turn; the script prints
# the median wall seconds of each, the ratio context / plain and the verdict on
# the target (<= 2). Figures only: nothing fails on a target.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$repo/bench/lib.sh"
build="$repo/build/bench"
jobs=4
repeat=3
city=""
data=()
keep=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build-dir) build=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --city) city=$2; shift 2 ;;
    --data) data+=("$2"); shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) echo "context_bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

bench_build "$build" egomap egomap-gen
egomap=$build/egomap
bench_workdir context-bench "$keep"

if [[ -z $city ]]; then
  city=$work/city
  "$build/egomap-gen" --map-dir "$city/map" --traj-dir "$city/traj" --seed 8 --links 200000 \
    --lanes 200000 --rows 5000000 --ego-rows 500000 >/dev/null 2>&1
fi

# time_once INPUT MAP_DIR ARG...: the wall seconds of one run into $work/out.csv.
time_once() {
  local input=$1 map=$2 t0
  shift 2
  t0=$(bench_now)
  "$egomap" --input "$input" --map-dir "$map" --output "$work/out.csv" --jobs "$jobs" "$@"
  bench_seconds "$t0" "$(bench_now)" 3
}

# compare NAME INPUT MAP_DIR MATCHER: the plain run and the one with --context all.
compare() {
  local name=$1 input=$2 map=$3 match=$4 plain=() context=() i
  for ((i = 0; i < repeat; i++)); do
    plain+=("$(time_once "$input" "$map" --match "$match")")
    context+=("$(time_once "$input" "$map" --match "$match" --context all)")
  done
  local p c ratio
  p=$(bench_median "${plain[@]}")
  c=$(bench_median "${context[@]}")
  ratio=$(awk -v c="$c" -v p="$p" 'BEGIN { printf "%.2f", c / p }')
  printf '%-12s --match %-5s --jobs %-3s plain %7.3f s  --context all %7.3f s  ratio %s (<= 2: %s)\n' \
    "$name" "$match" "$jobs" "$p" "$c" "$ratio" "$(bench_verdict "$ratio <= 2")"
}

echo "$(nproc) cores available; median of $repeat runs each"
for match in first route; do
  compare city "$city/traj/ObjState.csv" "$city/map" "$match"
  for d in "${data[@]}"; do compare "$(basename "$d")" "$d/ObjState.csv" "$d" "$match"; done
done
