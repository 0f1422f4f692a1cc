#!/usr/bin/env bash
# The link table of a city-sized map read and indexed on 1, 2, 4 and 8 threads.
#
#   bench/map_load_bench.sh [--build-dir DIR] [--links N] [--seed N] [--runs N] [MAP_DIR ...]
#
# Builds egomap-gen and egomap-bench-mapload (Release) when needed, writes two
# seeded maps of --links links (default 203,045) into a temporary directory --
# the benchmarks' synthetic grid (straight links, a vertex every 25 m) and
# egomap-gen's town (curved links, denser vertices) -- and times reading
# hd_link.csv (readMapTable) and indexing it (HdMap) on each, then on every
# MAP_DIR given. Prints the medians of --runs runs (default 7) and the core
# count. Figures only: nothing here fails because a target is missed.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$repo/bench/lib.sh"
build="$repo/build/bench"
links=203045
seed=8
runs=7
maps=()

while [[ $# -gt 0 ]]; do
  case "$1" in
    --build-dir) build=$2; shift 2 ;;
    --links) links=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    -*) echo "map_load_bench.sh: unknown option $1" >&2; exit 2 ;;
    *) maps+=("$1"); shift ;;
  esac
done

"$repo/scripts/install_deps.sh" libbenchmark-dev

bench_build "$build" egomap-gen egomap-bench-mapload -- -DEGOMAP_BUILD_BENCH=ON
bench="$build/bench/egomap-bench-mapload"

bench_workdir mapload 0

echo "cores available: $(nproc); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
"$bench" synthetic "$work/grid" "$links" "$seed"
"$build/egomap-gen" --map-dir "$work/town" --traj-dir "$work/traj" --seed "$seed" \
  --links "$links" --lanes "$links" --rows 100 --ego-rows 10
for dir in "$work/grid" "$work/town" "${maps[@]}"; do
  echo
  "$bench" time "$dir" "$runs"
done
