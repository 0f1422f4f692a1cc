#!/usr/bin/env bash
# Installs egomap into temporary prefixes, moves each prefix elsewhere (the
# package is relocatable), then builds and runs the consumer (tests/consumer)
# against it:
#   static  the map library alone (EGOMAP_BUILD_PROGRAM=OFF), configured with
#           the program's dependencies made unfindable: no egomap::run;
#   shared  BUILD_SHARED_LIBS=ON with the program: both libraries' sonames and
#           links, the run library's headers, the consumer's run program, the
#           installed program running from the prefix, and its man page (no
#           path of this source tree, no core count of this machine).
# Also checks that find_package refuses other minor versions and that no build
# flag of the project (warnings, -ffp-contract) reaches a consumer.
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD
jobs=${EGOMAP_JOBS:-4}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "consumer_test: $*" >&2
  exit 1
}

# install NAME CMAKE_ARGS...: configures, builds and installs into $work/NAME/prefix,
# then moves the prefix to $work/NAME/moved.
install_into() {
  local name=$1
  shift
  cmake -S "$src" -B "$work/$name/build" -G Ninja --no-warn-unused-cli -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$work/$name/prefix" -DEGOMAP_BUILD_TESTS=OFF "$@" >"$work/$name.log"
  cmake --build "$work/$name/build" -j "$jobs" >>"$work/$name.log"
  cmake --install "$work/$name/build" >>"$work/$name.log"
  mv "$work/$name/prefix" "$work/$name/moved"
}

# consume NAME: builds the consumer against $work/NAME/moved and runs it, and its
# run program when the package has egomap::run.
consume() {
  local name=$1
  local prefix="$work/$name/moved"
  cmake -S "$src/tests/consumer" -B "$work/$name/consumer" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" >>"$work/$name.log"
  cmake --build "$work/$name/consumer" --verbose >"$work/$name/consumer.log"
  if grep -E -- '-Wall|-Wextra|-ffp-contract' "$work/$name/consumer.log"; then
    fail "$name: the project's build flags reach the consumer"
  fi
  [ "$("$work/$name/consumer/egomap_consumer" "$src/tests/consumer/map")" = ok ] ||
    fail "$name: the consumer's checks failed"
  if [ -e "$work/$name/consumer/egomap_run_consumer" ]; then
    mkdir -p "$work/$name/run"
    [ "$("$work/$name/consumer/egomap_run_consumer" "$src/tests/consumer/map" "$work/$name/run")" = ok ] ||
      fail "$name: the consumer's run program failed"
  fi
}

# shared_lib PREFIX NAME: checks PREFIX's lib<NAME>.so.<version>, its soname
# lib<NAME>.so.0.2 and the two links to it.
shared_lib() {
  local lib soname libdir
  lib=$(find "$1" -name "lib$2.so.*.*.*")
  [ -n "$lib" ] || fail "shared: no lib$2.so.<version>"
  soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "lib$2.so.0.2" ] || fail "shared: soname '$soname', expected lib$2.so.0.2"
  libdir=$(dirname "$lib")
  [ "$(readlink "$libdir/lib$2.so")" = "lib$2.so.0.2" ] || fail "shared: lib$2.so link"
  [ "$(readlink "$libdir/lib$2.so.0.2")" = "$(basename "$lib")" ] || fail "shared: lib$2.so.0.2 link"
}

# find_version PREFIX VERSION: whether find_package(egomap VERSION) accepts PREFIX's package.
find_version() {
  mkdir -p "$work/version"
  cat >"$work/version/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(egomap_version LANGUAGES CXX)
find_package(egomap $2 CONFIG)
if(NOT egomap_FOUND)
  message(FATAL_ERROR "not found")
endif()
CMAKE
  rm -rf "$work/version/build"
  cmake -S "$work/version" -B "$work/version/build" -DCMAKE_PREFIX_PATH="$1" >/dev/null 2>&1
}

echo "-- static library alone"
install_into static -DEGOMAP_BUILD_PROGRAM=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
if grep -E '^(CLI11_DIR|nlohmann_json_DIR|GTest_DIR|FCCP_INCLUDE_DIR)[:=]' "$work/static/build/CMakeCache.txt"; then
  fail "static: the library alone looked for the program's dependencies"
fi
prefix="$work/static/moved"
for f in include/egomap/hd_map.h include/egomap/engine.h include/egomap/utils.h \
  include/egomap/map_types.h include/egomap/csv_writer.h; do
  [ -f "$prefix/$f" ] || fail "static: $f not installed"
done
[ -n "$(find "$prefix" -name libegomap.a)" ] || fail "static: no libegomap.a"
[ -z "$(find "$prefix" -name 'libegomap.so*')" ] || fail "static: a shared library was installed"
[ ! -e "$prefix/bin/egomap" ] || fail "static: the program was installed without EGOMAP_BUILD_PROGRAM"
[ -z "$(find "$prefix" -name 'libegomap_run*')" ] || fail "static: the run library was installed"
for f in run.h batch.h output_file.h; do
  [ ! -e "$prefix/include/egomap/$f" ] || fail "static: the run library's $f was installed"
done
config=$(find "$prefix" -name egomapConfig.cmake)
[ -n "$config" ] || fail "static: no egomapConfig.cmake"
[ -f "$(dirname "$config")/egomapConfigVersion.cmake" ] || fail "static: no egomapConfigVersion.cmake"
if grep -E 'egomap_options|-Wall|ffp-contract|'"$src" "$(dirname "$config")"/egomapTargets*.cmake; then
  fail "static: the exported targets carry build-tree details"
fi
if grep -q 'egomap::run' "$(dirname "$config")"/egomapTargets*.cmake; then
  fail "static: the package of the library alone has egomap::run"
fi
consume static
[ ! -e "$work/static/consumer/egomap_run_consumer" ] || fail "static: the consumer found egomap::run"
find_version "$prefix" 0.2 || fail "find_package(egomap 0.2) refused 0.2"
find_version "$prefix" 0.2.0 || fail "find_package(egomap 0.2.0) refused 0.2"
! find_version "$prefix" 0.3 || fail "find_package(egomap 0.3) accepted 0.2"
! find_version "$prefix" 0.1 || fail "find_package(egomap 0.1) accepted 0.2"

echo "-- shared library with the program"
install_into shared -DBUILD_SHARED_LIBS=ON -DEGOMAP_MAN_PAGE=ON
prefix="$work/shared/moved"
shared_lib "$prefix" egomap
shared_lib "$prefix" egomap_run
[ -z "$(find "$prefix" -name 'libegomap*.a')" ] || fail "shared: a static library was installed"
for f in run.h batch.h output_file.h hd_map.h; do
  [ -f "$prefix/include/egomap/$f" ] || fail "shared: include/egomap/$f not installed"
done
consume shared
readelf -d "$work/shared/consumer/egomap_consumer" | grep -q 'NEEDED.*\[libegomap.so.0.2\]' ||
  fail "shared: the consumer does not need libegomap.so.0.2"
[ -e "$work/shared/consumer/egomap_run_consumer" ] || fail "shared: the consumer did not find egomap::run"
readelf -d "$work/shared/consumer/egomap_run_consumer" | grep -q 'NEEDED.*\[libegomap_run.so.0.2\]' ||
  fail "shared: the run consumer does not need libegomap_run.so.0.2"
version=$(env -u LD_LIBRARY_PATH "$prefix/bin/egomap" --version)
[ "$version" = "egomap 0.2.0" ] || fail "shared: installed egomap --version printed '$version'"
"$prefix/bin/egomap" query link --map-dir "$src/tests/consumer/map" --x 5 --y 5.5 |
  grep -q '"id": *7' || fail "shared: installed egomap query link did not answer link 7"
# The built-in directories are this source tree's, outside the prefix: the man
# page names them and says how to see them, and shows no core count.
zcat "$prefix/share/man/man1/egomap.1.gz" >"$work/shared/egomap.1" || fail "shared: no man page"
! grep -F -e "$src" -e "${src//-/\\-}" "$work/shared/egomap.1" || fail "shared: the man page shows a source-tree path"
! grep -E '1024\]=' "$work/shared/egomap.1" || fail "shared: the man page shows a number of cores as --jobs' default"
grep -q '^\.I <trajectory dir>/ObjState.csv$' "$work/shared/egomap.1" ||
  fail "shared: the man page does not name the built-in trajectory directory"
grep -q 'CMake cache variable EGOMAP_MAP_DIR' "$work/shared/egomap.1" ||
  fail "shared: the man page does not explain the built-in map directory"

echo "consumer_test: ok"
