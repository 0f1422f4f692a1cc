#!/usr/bin/env bash
# Regenerates docs/sample_run.png, the README's picture of the sample run:
# builds egomap (release), annotates the sample ObjState.csv against the sample
# map into a temporary directory, plots it and converts the SVG with rsvg-convert.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh
[ -f build/release/CMakeCache.txt ] || cmake --preset release
cmake --build --preset release --target egomap -j 4
work=$(mktemp -d "${TMPDIR:-/tmp}/egomap-picture-XXXXXX")
trap 'rm -rf "$work"' EXIT
build/release/egomap --input data/processed/data/ObjState.csv --output "$work/EgoMap.csv" \
  --map-dir models/map/data
build/release/egomap plot --map-dir models/map/data --run "$work/EgoMap.csv"
mkdir -p docs
rsvg-convert "$work/EgoMap.svg" -o docs/sample_run.png
echo "wrote docs/sample_run.png"
