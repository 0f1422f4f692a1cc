#!/usr/bin/env bash
# Times the views of a run on a city-sized generated map.
#
#   bench/export_bench.sh [--build-dir DIR] [--links N] [--runs N] [--keep]
#
# Builds egomap and egomap-gen (Release) when needed, generates a map of
# 200,000 links (one lane each, with its point layers) and a 100,000-row
# trajectory, annotates it, then times (medians of --runs, wall and user+sys
# CPU from /usr/bin/time):
#   - `query link` on the link table: what reading hd_link.csv alone costs;
#   - `export geojson --layers link`: the link layer as GeoJSON;
#   - `export geojson --run`: every layer and the run;
#   - `plot` of the run, framed on the trajectory.
# Figures only: nothing here fails because a figure is high.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$repo/bench/lib.sh"
build="$repo/build/bench"
links=200000
runs=3
keep=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build-dir) build=$2; shift 2 ;;
    --links) links=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) echo "export_bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

"$repo/scripts/install_deps.sh" time

bench_build "$build" egomap egomap-gen
egomap=$build/egomap

bench_workdir export "$keep"
"$build/egomap-gen" --map-dir "$work/map" --traj-dir "$work/traj" --links "$links" \
  --lanes "$links" --rows 100000 --ego-rows 100000
"$egomap" --input "$work/traj/ObjState.csv" --output "$work/traj/EgoMap.csv" --map-dir "$work/map"
printf 'map: %d links, hd_link.csv %.1f MB, all tables %.1f MB; run: %d rows\n' "$links" \
  "$(awk "BEGIN { print $(wc -c < "$work/map/hd_link.csv") / 1e6 }")" \
  "$(awk "BEGIN { print $(cat "$work"/map/hd_*.csv | wc -c) / 1e6 }")" \
  $(($(wc -l < "$work/traj/EgoMap.csv") - 1))

# Runs "$@" --runs times; prints the median wall and CPU seconds.
measure() {
  local name=$1 out=$2
  shift 2
  local walls=() cpus=()
  for ((i = 1; i <= runs; i++)); do
    /usr/bin/time -f '%e %U %S' -o "$work/time.txt" "$@" >/dev/null
    read -r wall user sys < "$work/time.txt"
    walls+=("$wall")
    cpus+=("$(awk "BEGIN { print $user + $sys }")")
  done
  local size=""
  [[ -n $out ]] && size=$(awk "BEGIN { printf \", output %.1f MB\", $(wc -c < "$out") / 1e6 }")
  printf '%-34s median wall %.2f s, cpu %.2f s%s\n' "$name" "$(bench_median "${walls[@]}")" \
    "$(bench_median "${cpus[@]}")" "$size"
}

measure "query link (reads hd_link.csv)" "" \
  "$egomap" query link --map-dir "$work/map" --x 0 --y 0
measure "export geojson --layers link" "$work/links.geojson" \
  "$egomap" export geojson --map-dir "$work/map" --layers link --output "$work/links.geojson"
measure "export geojson (all layers, run)" "$work/all.geojson" \
  "$egomap" export geojson --map-dir "$work/map" --run "$work/traj/EgoMap.csv" \
  --output "$work/all.geojson"
measure "plot" "$work/traj/EgoMap.svg" \
  "$egomap" plot --map-dir "$work/map" --run "$work/traj/EgoMap.csv"
