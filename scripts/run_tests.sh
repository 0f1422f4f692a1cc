#!/usr/bin/env bash
# Builds egomap and its tests (preset debug by default, or the one named: asan, release)
# and runs the whole suite with ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-debug}"
scripts/install_deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset"
