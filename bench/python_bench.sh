#!/usr/bin/env bash
# Speed of the Python module's match_links against the C++ indexed query.
#
#   bench/python_bench.sh [--build-dir DIR] [python_bench.py options: --points N --links N --runs N --jobs N ...]
#
# Builds egomap-gen, egomap-bench-matchlinks and the Python module (Release)
# into build/bench-python when needed, then runs bench/python_bench.py with
# Debian's /usr/bin/python3. Figures only.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$repo/bench/lib.sh"
build="$repo/build/bench-python"
if [[ "${1:-}" == "--build-dir" ]]; then
  build=$2
  shift 2
fi
if [[ "${1:-}" == "-h" || "${1:-}" == "--help" ]]; then
  sed -n '2,8p' "$0"
  exit 0
fi

"$repo/scripts/install_deps.sh" libbenchmark-dev
bench_build "$build" egomap-gen egomap-bench-matchlinks egomap_python -- -DEGOMAP_BUILD_BENCH=ON \
  -DEGOMAP_BUILD_PYTHON=ON -DEGOMAP_BUILD_TESTS=OFF
/usr/bin/python3 "$repo/bench/python_bench.py" --build-dir "$build" "$@"
