#!/usr/bin/env bash
# The compiled map against its targets, on the city map (200,000 links by
# default, generated as bench/parallel_bench.sh generates it):
#   - whole-process `egomap query link --map FILE`         target <= 30 ms
#   - Python egomap.HdMap(FILE) and one query, in process  target <= 20 ms
#   - `egomap map build` on every core                     target <= 1.5 s
#   - compiled file size / the eight tables' size          target <= 1.5
# and, for comparison, `query link --map-dir DIR --no-compiled`.
#
#   bench/compiled_map_bench.sh [--build-dir DIR] [--map-dir DIR] [--rounds N] [--keep]
#
# Builds egomap, egomap-gen and the Python module (Release) into build/bench
# when needed. Medians of --rounds runs (default 7). Figures only: nothing
# fails on a missed target.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$repo/bench/lib.sh"
build="$repo/build/bench"
map=""
rounds=7
keep=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build-dir) build=$2; shift 2 ;;
    --map-dir) map=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h | --help) sed -n '2,14p' "$0"; exit 0 ;;
    *) echo "$bench_name: unknown argument: $1" >&2; exit 2 ;;
  esac
done

bench_build "$build" egomap egomap-gen egomap_python -- -DEGOMAP_BUILD_PYTHON=ON \
  -DEGOMAP_BUILD_TESTS=OFF
bench_workdir compiled-map "$keep"
if [[ -z "$map" ]]; then
  map="$work/map"
  "$build/egomap-gen" --map-dir "$map" --traj-dir "$work/traj" --seed 8 --links 200000 \
    --lanes 200000 --rows 1000 --ego-rows 100 >/dev/null
fi
egomap="$build/egomap"
file="$work/city.egomap"

# The first link's first point: a query that finds it.
read -r x y < <(awk -F'"' 'NR == 2 { gsub(/[][]/, "", $2); split($2, c, ","); print c[1], c[2]; exit }' \
  "$map/hd_link.csv")

# wall SECONDS of one command, its output dropped.
wall() {
  local t0
  t0=$(bench_now)
  "$@" >/dev/null 2>&1
  bench_seconds "$t0" "$(bench_now)" 4
}

builds=()
for ((i = 0; i < rounds; i++)); do
  builds+=("$(wall "$egomap" map build --map-dir "$map" --output "$file")")
done
"$egomap" map build --map-dir "$map" --output "$file" 2>/dev/null
queries=()
tables=()
pythons=()
export PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}"
for ((i = 0; i < rounds; i++)); do
  queries+=("$(wall "$egomap" query link --map "$file" --x "$x" --y "$y")")
  # Timed inside the process, from after the import to after the first query.
  pythons+=("$(/usr/bin/python3 -c "import time, egomap
t = time.perf_counter(); egomap.HdMap('$file').link($x, $y); print('%.4f' % (time.perf_counter() - t))")")
done
for ((i = 0; i < 3; i++)); do
  tables+=("$(wall "$egomap" query link --map-dir "$map" --no-compiled --x "$x" --y "$y")")
done

table_bytes=$(cat "$map"/hd_*.csv | wc -c)
file_bytes=$(wc -c <"$file")
q=$(bench_median "${queries[@]}")
b=$(bench_median "${builds[@]}")
p=$(bench_median "${pythons[@]}")
t=$(bench_median "${tables[@]}")
ratio=$(awk -v a="$file_bytes" -v b="$table_bytes" 'BEGIN { printf "%.3f", a / b }')
cores=$(nproc)

printf 'map: %s (%s links), %s rounds, %s cores\n' "$map" "$(($(wc -l <"$map/hd_link.csv") - 1))" \
  "$rounds" "$cores"
printf '%-44s %10s  %s\n' "figure" "median" "target"
printf '%-44s %9.4fs  <= 0.030 %s\n' "query link --map FILE (whole process)" "$q" \
  "$(bench_verdict "$q <= 0.030")"
printf '%-44s %9.4fs  (for comparison)\n' "query link --map-dir DIR --no-compiled" "$t"
printf '%-44s %9.4fs  <= 0.020 %s\n' "Python HdMap(FILE) + link(), after the import" "$p" \
  "$(bench_verdict "$p <= 0.020")"
printf '%-44s %9.4fs  <= 1.5 %s\n' "map build, every core" "$b" "$(bench_verdict "$b <= 1.5")"
printf '%-44s %10s  <= 1.5 %s\n' "compiled size / tables' size" "$ratio" \
  "$(bench_verdict "$ratio <= 1.5")"
printf '%-44s %10s\n' "compiled bytes" "$file_bytes" "tables' bytes" "$table_bytes"
