#!/usr/bin/env bash
# Peak memory of the annotation run against the trajectory's length: the run
# streams its input and output, so the peak resident set size must stay the
# same whether the trajectory has one million rows or many more.
#
#   bench/memory_bench.sh                 # 1 M, 2 M and 4 M rows
#   bench/memory_bench.sh 1000000 8000000 # any row counts
#
# Environment: BUILD_DIR (default <repo>/build-memory-bench, a Release build),
# WORK_DIR (default a fresh temporary directory, removed at the end).
# Trajectories and the map come from egomap-gen (one player in five is the ego).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$repo/bench/lib.sh"
build="${BUILD_DIR:-$repo/build-memory-bench}"
rows_list=("$@")
[ ${#rows_list[@]} -eq 0 ] && rows_list=(1000000 2000000 4000000)

# /usr/bin/time measures the peak (installed when missing, as root; listed otherwise).
"$repo/scripts/install_deps.sh" time
bench_build "$build" egomap egomap-gen -- -DEGOMAP_BUILD_TESTS=OFF

if [ -n "${WORK_DIR:-}" ]; then
  work="$WORK_DIR"
  mkdir -p "$work"
else
  bench_workdir memory 0
fi

printf '%12s %12s %12s %14s %10s\n' rows ego_rows input_MiB peak_RSS_MiB seconds
peaks=()
for rows in "${rows_list[@]}"; do
  ego=$((rows / 5))
  dir="$work/r$rows"
  rm -rf "$dir"
  "$build/egomap-gen" --map-dir "$dir/map" --traj-dir "$dir/traj" --rows "$rows" --ego-rows "$ego" >/dev/null
  "$build/egomap" --version >/dev/null
  /usr/bin/time -v -o "$dir/time.txt" "$build/egomap" --input "$dir/traj/ObjState.csv" \
    --output "$dir/traj/EgoMap.csv" --map-dir "$dir/map" 2>"$dir/stderr.txt"
  kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$dir/time.txt")
  secs=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$dir/time.txt")
  input_bytes=$(stat -c %s "$dir/traj/ObjState.csv")
  lines=$(($(wc -l <"$dir/traj/EgoMap.csv") - 1))
  if [ "$lines" -ne "$ego" ]; then
    echo "memory_bench: $rows rows gave $lines output lines, expected $ego" >&2
    exit 1
  fi
  awk -v r="$rows" -v e="$ego" -v b="$input_bytes" -v k="$kib" -v s="$secs" \
    'BEGIN { printf "%12d %12d %12.1f %14.1f %10s\n", r, e, b / 1048576, k / 1024, s }'
  peaks+=("$kib")
  rm -rf "$dir/traj"
done

min=${peaks[0]}
max=${peaks[0]}
for p in "${peaks[@]}"; do
  [ "$p" -lt "$min" ] && min=$p
  [ "$p" -gt "$max" ] && max=$p
done
awk -v lo="$min" -v hi="$max" \
  'BEGIN { printf "peak RSS spread over the runs: %.1f MiB (%.1f%% of the smallest)\n", (hi - lo) / 1024, 100 * (hi - lo) / lo }'
