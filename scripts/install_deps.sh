#!/usr/bin/env bash
# Installs the Debian packages egomap needs that are not present yet.
# Usage: scripts/install_deps.sh [extra-package ...]
# As root it runs apt-get itself (one `apt-get update`, then `apt-get install -y`);
# otherwise it lists what is missing and fails.
set -euo pipefail

# gdal-bin (ogrinfo), librsvg2-bin (rsvg-convert) and libxml2-utils (xmllint) read back what
# export geojson and plot write, in the tests and scripts/regen_picture.sh.
packages=(g++ make cmake ninja-build libfccp-dev libcli11-dev nlohmann-json3-dev libboost-dev
          libgtest-dev libgmock-dev libtbb-dev pybind11-dev python3-dev python3-numpy python3-pandas
          python3-pytest gdal-bin librsvg2-bin libxml2-utils "$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "egomap needs these Debian packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
