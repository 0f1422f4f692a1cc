#!/usr/bin/env bash
# Builds egomap (release) and annotates the sample run shipped in the repository:
# data/processed/data/ObjState.csv against models/map/data -> data/processed/data/EgoMap.csv
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh
cmake --preset release
cmake --build --preset release --target egomap
build/release/egomap
out=data/processed/data/EgoMap.csv
echo "wrote $out: $(($(wc -l < "$out") - 1)) annotated ego rows"
