#!/bin/sh
# Rebuilds egomap-gen and regenerates the committed sample data:
#   models/map/data/hd_*.csv and data/processed/data/ObjState.csv.
# Builds with the release preset (build/release) unless $BUILD_DIR names a
# configured build directory.
set -eu

repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
if [ -n "${BUILD_DIR:-}" ]; then
  build=$BUILD_DIR
else
  build="$repo/build/release"
  [ -f "$build/CMakeCache.txt" ] || cmake --preset release
fi
cmake --build "$build" --target egomap-gen

"$build/egomap-gen" --map-dir "$repo/models/map/data" --traj-dir "$repo/data/processed/data"
echo "sample regenerated in $repo/models/map/data and $repo/data/processed/data"
