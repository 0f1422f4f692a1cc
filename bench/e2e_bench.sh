#!/usr/bin/env bash
# End-to-end benchmark of the annotation run on a city-sized generated map.
#
#   bench/e2e_bench.sh [--build-dir DIR] [--seed N] [--runs N] [--keep]
#
# Builds egomap, egomap-gen and egomap-bench-getlink (Release) when needed,
# generates a map of 50,000 links and 150,000 lanes with its point layers and
# a trajectory of 1,000,000 rows (200,000 ego rows) into a temporary directory,
# then times egomap on it (wall, rows/s, peak memory from /usr/bin/time -v),
# pinned to one core. It also times the literal per-row algorithm, the free
# getLink(path, point) per ego row, on the first 200 ego rows, checks that its
# lines are the first lines of the run's EgoMap.csv, and prints the speed-up.
# Figures only: nothing here fails because a target is missed.
#
# Environment: EGOMAP overrides the egomap binary that is timed.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$repo/bench/lib.sh"
build="$repo/build/bench"
seed=4
runs=3
keep=0
links=50000
lanes=150000
rows=1000000
ego_rows=200000
literal_rows=200

while [[ $# -gt 0 ]]; do
  case "$1" in
    --build-dir) build=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "e2e_bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

# What the benchmarks need beyond the build: Google Benchmark and /usr/bin/time
# (installed when missing, as root; listed otherwise).
"$repo/scripts/install_deps.sh" libbenchmark-dev time

calc() { awk "BEGIN { printf \"%.9f\", $1 }"; }

# ---- Build ---------------------------------------------------------------------------
bench_build "$build" egomap egomap-gen egomap-bench-getlink -- -DEGOMAP_BUILD_BENCH=ON
egomap=${EGOMAP:-$build/egomap}

# ---- One core ------------------------------------------------------------------------
pin=()
if command -v taskset >/dev/null; then
  cpu=$(taskset -pc $$ | sed 's/.*: *//; s/[,-].*//')
  pin=(taskset -c "$cpu")
  echo "pinned to CPU $cpu"
else
  echo "taskset not found: running unpinned"
fi

# ---- Data ----------------------------------------------------------------------------
bench_workdir e2e "$keep"
map="$work/map"
traj="$work/traj"

t0=$(bench_now)
"$build/egomap-gen" --map-dir "$map" --traj-dir "$traj" --seed "$seed" --links "$links" \
  --lanes "$lanes" --rows "$rows" --ego-rows "$ego_rows"
t1=$(bench_now)
map_bytes=$(cat "$map"/hd_*.csv | wc -c)
link_bytes=$(wc -c < "$map/hd_link.csv")
input_bytes=$(wc -c < "$traj/ObjState.csv")
input_rows=$(($(wc -l < "$traj/ObjState.csv") - 1))
printf 'generated in %.2f s (seed %s): map tables %.1f MB (hd_link.csv %.1f MB), ObjState.csv %.1f MB, %d rows\n' \
  "$(bench_seconds "$t0" "$t1")" "$seed" "$(calc "$map_bytes / 1e6")" \
  "$(calc "$link_bytes / 1e6")" "$(calc "$input_bytes / 1e6")" "$input_rows"

# ---- The run -------------------------------------------------------------------------
walls=()
peak_kb=0
for ((i = 1; i <= runs; i++)); do
  s=$(bench_now)
  "${pin[@]}" /usr/bin/time -v -o "$work/time.txt" "$egomap" --input "$traj/ObjState.csv" \
    --output "$traj/EgoMap.csv" --map-dir "$map"
  e=$(bench_now)
  wall=$(bench_seconds "$s" "$e")
  kb=$(sed -n 's/.*Maximum resident set size (kbytes): *//p' "$work/time.txt")
  cpu_s=$(awk -F': ' '/User time/ {u = $2} /System time/ {s = $2} END {print u + s}' "$work/time.txt")
  printf 'run %d: wall %.3f s, cpu %.2f s, peak RSS %.1f MiB\n' "$i" "$wall" "$cpu_s" "$(calc "$kb / 1024")"
  walls+=("$wall")
  ((kb > peak_kb)) && peak_kb=$kb
done
median=$(bench_median "${walls[@]}")
out_rows=$(($(wc -l < "$traj/EgoMap.csv") - 1))
placeholders=$(grep -c ',40000,40001,40002,' "$traj/EgoMap.csv" || true)
printf 'EgoMap.csv: %d ego rows, %d on the link placeholder\n' "$out_rows" "$placeholders"

# ---- Literal getLink per ego row, and HdMap::matchLink per query ---------------------
"${pin[@]}" "$build/bench/egomap-bench-getlink" "$map" "$traj/ObjState.csv" "$literal_rows" \
  "$traj/EgoMap.csv" > "$work/getlink.txt" || true
value() { sed -n "s/^$1 //p" "$work/getlink.txt"; }
literal_us=$(value literal_us_per_row)
run_us=$(calc "$median * 1e6 / $out_rows")

# ---- Summary -------------------------------------------------------------------------
budget_mb=$(calc "2 * $map_bytes / 1048576 + 64")
peak_mb=$(calc "$peak_kb / 1024")
echo
echo "== summary =="
printf 'whole run (median of %d): %.3f s wall, %.0f rows/s, %.0f ego rows/s   [target <= 1.0 s: %s]\n' \
  "$runs" "$median" "$(calc "$input_rows / $median")" "$(calc "$out_rows / $median")" \
  "$(bench_verdict "$median <= 1.0")"
printf 'peak memory: %.1f MiB; budget 2 x %.1f MiB tables + 64 MiB = %.1f MiB   [%s]\n' \
  "$peak_mb" "$(calc "$map_bytes / 1048576")" "$budget_mb" "$(bench_verdict "$peak_mb <= $budget_mb")"
printf 'link table: read %.3f s (%.0f MB/s), indexed in %.3f s\n' "$(value link_read_seconds)" \
  "$(calc "$link_bytes / 1e6 / $(value link_read_seconds)")" "$(value link_index_seconds)"
printf 'indexed matchLink over all %s ego rows: median %s ns, mean %s ns, p99 %s ns   [target median <= 1000 ns: %s]\n' \
  "$(value indexed_queries)" "$(value indexed_median_ns)" "$(value indexed_mean_ns)" "$(value indexed_p99_ns)" \
  "$(bench_verdict "$(value indexed_median_ns) <= 1000")"
printf 'literal getLink(path, point), first %s ego rows: %.1f ms per row\n' "$(value literal_rows)" \
  "$(calc "$literal_us / 1000")"
printf 'egomap per ego row (whole run / ego rows): %.2f us\n' "$run_us"
printf 'speed-up of the run over the literal per-row algorithm: %.0fx\n' "$(calc "$literal_us / $run_us")"
printf 'literal lines equal the first lines of EgoMap.csv: %s; indexed equals literal: %s\n' \
  "$(value literal_equals_egomap_csv)" "$(value indexed_equals_literal)"
