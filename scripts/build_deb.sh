#!/usr/bin/env bash
# Builds the Debian package build/deb/egomap_<version>_<arch>.deb: the program
# (built-in map and run: the sample installed under /usr/share/egomap), its man
# page, the library egomap::map with headers and CMake package, the README.
# Install it with: dpkg -i build/deb/egomap_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh help2man dpkg-dev file
cmake --preset deb
cmake --build --preset deb
rm -f build/deb/egomap_*.deb
(cd build/deb && cpack -G DEB)
ls build/deb/egomap_*.deb
