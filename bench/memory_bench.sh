#!/usr/bin/env bash
# Peak memory of the annotation run against the trajectory's length: the run
# streams its input and output, so the peak resident set size must stay the
# same whether the trajectory has one million rows or many more. Each length is
# run with the default matcher and with --match route (which holds only the
# rows it has not decided yet).
#
#   bench/memory_bench.sh                 # 1 M, 2 M and 4 M rows
#   bench/memory_bench.sh 1000000 8000000 # any row counts
#
# Environment: BUILD_DIR (default <repo>/build-memory-bench, a Release build),
# WORK_DIR (default a fresh temporary directory, removed at the end),
# MATCHERS (default "first route"), JOBS (--jobs for every run; default the program's own: all cores).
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

matchers=(${MATCHERS:-first route})
printf '%12s %12s %12s %8s %14s %10s\n' rows ego_rows input_MiB match peak_RSS_MiB seconds
declare -A peaks
for rows in "${rows_list[@]}"; do
  ego=$((rows / 5))
  dir="$work/r$rows"
  rm -rf "$dir"
  "$build/egomap-gen" --map-dir "$dir/map" --traj-dir "$dir/traj" --rows "$rows" --ego-rows "$ego" >/dev/null
  "$build/egomap" --version >/dev/null
  input_bytes=$(stat -c %s "$dir/traj/ObjState.csv")
  for match in "${matchers[@]}"; do
    /usr/bin/time -v -o "$dir/time.txt" "$build/egomap" --input "$dir/traj/ObjState.csv" \
      --output "$dir/traj/EgoMap.csv" --map-dir "$dir/map" --match "$match" \
      ${JOBS:+--jobs "$JOBS"} 2>"$dir/stderr.txt"
    kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$dir/time.txt")
    secs=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$dir/time.txt")
    lines=$(($(wc -l <"$dir/traj/EgoMap.csv") - 1))
    if [ "$lines" -ne "$ego" ]; then
      echo "memory_bench: $rows rows gave $lines output lines with $match, expected $ego" >&2
      exit 1
    fi
    awk -v r="$rows" -v e="$ego" -v b="$input_bytes" -v m="$match" -v k="$kib" -v s="$secs" \
      'BEGIN { printf "%12d %12d %12.1f %8s %14.1f %10s\n", r, e, b / 1048576, m, k / 1024, s }'
    peaks[$match]="${peaks[$match]:-} $kib"
  done
  rm -rf "$dir/traj"
done

for match in "${matchers[@]}"; do
  # shellcheck disable=SC2086
  set -- ${peaks[$match]}
  min=$1
  max=$1
  for p in "$@"; do
    [ "$p" -lt "$min" ] && min=$p
    [ "$p" -gt "$max" ] && max=$p
  done
  awk -v m="$match" -v lo="$min" -v hi="$max" -v all="$*" \
    'BEGIN { n = split(all, k, " "); line = ""; for (i = 1; i <= n; i++) line = line sprintf(" %.1f", k[i] / 1024)
             printf "%s: peak RSS MiB over the runs:%s; spread %.1f MiB (%.1f%% of the smallest)\n", m, line, (hi - lo) / 1024, 100 * (hi - lo) / lo }'
done
