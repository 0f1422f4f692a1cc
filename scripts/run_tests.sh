#!/usr/bin/env bash
# Builds egomap and its tests (preset debug by default, or the one named: asan, release,
# clang) and runs the whole suite with ctest. EGOMAP_WERROR=ON makes every compiler
# warning an error (CI).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-debug}"
extra=()
[ "$preset" = clang ] && extra=(clang)
scripts/install_deps.sh "${extra[@]}"
cmake --preset "$preset" -DEGOMAP_WERROR="${EGOMAP_WERROR:-OFF}"
cmake --build --preset "$preset"
ctest --preset "$preset"
