#!/usr/bin/env bash
# egomap events on the city run's output: without the map, with it, and on a
# ten-fold copy of the rows.
#
#   bench/events_bench.sh [--build-dir DIR] [--city DIR] [--runs N] [--jobs N] [--keep]
#
# Builds egomap and egomap-gen (Release) when needed. The city run is DIR/map
# and DIR/traj/ObjState.csv when --city is given, else generated (seed 8,
# 200,000 links, 5,000,000 rows of which 500,000 ego rows: what
# parallel_bench.sh makes). It is annotated once with --details (lane_id), and
# with --context all when this build has that option, on --jobs threads. Then
# `egomap events` is timed --runs times each (median wall seconds, peak
# resident memory from /usr/bin/time):
#   plain     egomap events --run EgoMap.csv
#   map       egomap events --run EgoMap.csv --map-dir MAP (junctions, crosswalks, stop lines)
#   tenfold   the plain run on EgoMap.csv's rows repeated ten times
# Figures only: nothing here fails because a target is missed.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$repo/bench/lib.sh"
build="$repo/build/bench"
city=""
runs=5
jobs=8
keep=0

while [[ $# -gt 0 ]]; do
  case "$1" in
    --build-dir) build=$2; shift 2 ;;
    --city) city=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
    *) echo "events_bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

"$repo/scripts/install_deps.sh" time

bench_build "$build" egomap egomap-gen
egomap="$build/egomap"

bench_workdir events "$keep"
if [[ -n $city ]]; then
  map="$city/map"
  input="$city/traj/ObjState.csv"
else
  map="$work/map"
  input="$work/traj/ObjState.csv"
  "$build/egomap-gen" --map-dir "$map" --traj-dir "$work/traj" --seed 8 --links 200000 \
    --lanes 200000 --rows 5000000 --ego-rows 500000 >/dev/null 2>&1
fi
annotate=(--details)
if "$egomap" --help 2>/dev/null | grep -q -- '--context'; then annotate+=(--context all); fi
run="$work/EgoMap.csv"
s=$(bench_now)
"$egomap" --input "$input" --output "$run" --map-dir "$map" --jobs "$jobs" "${annotate[@]}" 2>/dev/null
annotated=$(bench_seconds "$s" "$(bench_now)" 2)
{ cat "$run"; for _ in 1 2 3 4 5 6 7 8 9; do tail -n +2 "$run"; done; } >"$work/tenfold.csv"
rows=$(($(wc -l <"$run") - 1))
printf 'cores available: %s; load average: %s\n' "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'EgoMap.csv: %d rows, %.1f MB, %d columns (annotated with %s in %s s)\n' "$rows" \
  "$(awk -v b="$(stat -c %s "$run")" 'BEGIN { print b / 1e6 }')" \
  "$(head -n 1 "$run" | awk -F, '{ print NF }')" "${annotate[*]}" "$annotated"

# time_it NAME COMMAND...: appends "wall_seconds peak_kib" to $work/NAME.
time_it() {
  local name=$1
  shift
  local s e
  s=$(bench_now)
  /usr/bin/time -f '%M' -o "$work/mem.txt" "$@" >/dev/null
  e=$(bench_now)
  echo "$(bench_seconds "$s" "$e" 4) $(tail -n 1 "$work/mem.txt")" >>"$work/$name"
}
for ((i = 1; i <= runs; i++)); do
  time_it plain "$egomap" events --run "$run" --output "$work/plain.csv"
  time_it map "$egomap" events --run "$run" --map-dir "$map" --output "$work/map.csv"
  time_it tenfold "$egomap" events --run "$work/tenfold.csv" --output "$work/tenfold_events.csv"
done

wall() { cut -d' ' -f1 "$work/$1" | bench_median; }
peak() { cut -d' ' -f2 "$work/$1" | sort -g | tail -n 1; }
events() { echo $(($(wc -l <"$1") - 1)); }

echo
echo "== medians of $runs runs (wall seconds) =="
printf 'events                 %s s   peak %d MiB   %d events   [target <= 1 s: %s]\n' "$(wall plain)" \
  $(($(peak plain) / 1024)) "$(events "$work/plain.csv")" "$(bench_verdict "$(wall plain) <= 1")"
printf 'events --map-dir       %s s   peak %d MiB   %d events   [target <= 1 s: %s]\n' "$(wall map)" \
  $(($(peak map) / 1024)) "$(events "$work/map.csv")" "$(bench_verdict "$(wall map) <= 1")"
printf 'events, ten-fold rows  %s s   peak %d MiB   %d events\n' "$(wall tenfold)" \
  $(($(peak tenfold) / 1024)) "$(events "$work/tenfold_events.csv")"
echo
echo "events by kind (with the map):"
tail -n +2 "$work/map.csv" | cut -d, -f1 | sort | uniq -c | sort -rn
