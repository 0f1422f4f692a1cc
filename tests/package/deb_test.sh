#!/usr/bin/env bash
# Builds the Debian package (scripts/build_deb.sh), installs it with dpkg -i,
# checks the installed program, man page and sample (the run without arguments
# writes into the current directory, as root and as user nobody), builds and runs the
# consumer (tests/consumer) against /usr, its run program on the static
# egomap::run included, and removes the package again, also when a check fails. Needs root; refuses to run when a package egomap is
# installed already (it would be replaced and then removed).
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD

fail() {
  echo "deb_test: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || fail "needs root (dpkg -i)"
if dpkg-query -W -f='${Status}' egomap 2>/dev/null | grep -q ' installed$'; then
  fail "a package egomap is installed already; remove it first (dpkg -r egomap)"
fi

scripts/build_deb.sh
deb=$(ls build/deb/egomap_*_amd64.deb)
[ "$(basename "$deb")" = "egomap_0.2.0_amd64.deb" ] || fail "unexpected package file name $deb"

work=$(mktemp -d)
# A directory of nobody's own, outside $work (which nobody cannot enter).
nobody_dir=$(mktemp -d)
installed=0
cleanup() {
  if [ "$installed" -eq 1 ]; then dpkg -r egomap >/dev/null || echo "deb_test: dpkg -r egomap failed" >&2; fi
  rm -rf "$work" "$nobody_dir"
}
trap cleanup EXIT

dpkg-deb -c "$deb" >"$work/contents"
for f in ./usr/bin/egomap ./usr/share/man/man1/egomap.1.gz ./usr/share/doc/egomap/README.md \
  ./usr/include/egomap/hd_map.h ./usr/lib/x86_64-linux-gnu/libegomap.a \
  ./usr/include/egomap/run.h ./usr/include/egomap/batch.h ./usr/include/egomap/output_file.h \
  ./usr/lib/x86_64-linux-gnu/libegomap_run.a \
  ./usr/lib/x86_64-linux-gnu/cmake/egomap/egomapConfig.cmake \
  ./usr/lib/x86_64-linux-gnu/cmake/egomap/egomapConfigVersion.cmake \
  ./usr/share/egomap/map/hd_link.csv ./usr/share/egomap/sample/ObjState.csv; do
  grep -q " $f\$" "$work/contents" || fail "$f is not in the package"
done
dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "no Depends on libc6"
# A consumer of the static egomap::run links TBB itself.
dpkg-deb -f "$deb" Recommends | grep -q 'libtbb-dev' || fail "no Recommends of libtbb-dev"

installed=1
dpkg -i "$deb"

version=$(/usr/bin/egomap --version)
[ "$version" = "egomap 0.2.0" ] || fail "egomap --version printed '$version'"
zcat /usr/share/man/man1/egomap.1.gz >"$work/egomap.1"
grep -q '^\.TH EGOMAP "1"' "$work/egomap.1" || fail "no man page egomap(1)"
# The page states the rules: the installed directories, no core count of the
# build machine, no path of the build tree, egomap query's own table options.
! grep -E '1024\]=' "$work/egomap.1" || fail "the man page shows a number of cores as --jobs' default"
! grep -F -e "$src" -e "${src//-/\\-}" "$work/egomap.1" || fail "the man page shows a build-tree path"
grep -q '^\.I /usr/share/egomap/map/hd_link.csv$' "$work/egomap.1" || fail "the man page lacks the built-in map"
grep -q 'in the current directory' "$work/egomap.1" || fail "the man page does not say where EgoMap.csv goes"
grep -q 'it needs \\fB\\-\\-map\\-dir\\fR or \\fB\\-\\-table' "$work/egomap.1" ||
  fail "the man page does not say that egomap query needs --map-dir or --table"
/usr/bin/egomap --help | grep -q 'without --input, EgoMap.csv in the current directory' ||
  fail "egomap --help does not say where EgoMap.csv goes"

# The built-in map is the installed sample's; the run equals the build tree's.
/usr/bin/egomap --input /usr/share/egomap/sample/ObjState.csv --output "$work/EgoMap.csv"
build/deb/egomap --input data/processed/data/ObjState.csv --map-dir models/map/data --output "$work/expected.csv"
cmp "$work/EgoMap.csv" "$work/expected.csv" || fail "the installed run differs from the build tree's"
# Without arguments: the installed sample in, EgoMap.csv in the current
# directory out, never under /usr, for root and for a user alike.
mkdir "$work/root"
(cd "$work/root" && /usr/bin/egomap) || fail "the installed egomap without arguments failed as root"
cmp "$work/root/EgoMap.csv" "$work/expected.csv" || fail "the run without arguments wrote another EgoMap.csv"
chown nobody "$nobody_dir"
runuser -u nobody -- sh -c 'cd "$1" && exec /usr/bin/egomap' sh "$nobody_dir" ||
  fail "the installed egomap without arguments failed as user nobody"
cmp "$nobody_dir/EgoMap.csv" "$work/expected.csv" || fail "the run as nobody wrote another EgoMap.csv"
[ ! -e /usr/share/egomap/sample/EgoMap.csv ] || fail "the run without arguments wrote under /usr/share/egomap"

cmake -S "$src/tests/consumer" -B "$work/consumer" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$work/consumer.log"
cmake --build "$work/consumer" >>"$work/consumer.log"
grep -q "egomap_DIR:PATH=/usr/lib/x86_64-linux-gnu/cmake/egomap" "$work/consumer/CMakeCache.txt" ||
  fail "the consumer did not find the package under /usr"
[ "$("$work/consumer/egomap_consumer" "$src/tests/consumer/map")" = ok ] || fail "the consumer's checks failed"
[ -e "$work/consumer/egomap_run_consumer" ] || fail "the consumer did not find egomap::run"
mkdir "$work/run"
[ "$("$work/consumer/egomap_run_consumer" "$src/tests/consumer/map" "$work/run")" = ok ] ||
  fail "the consumer's run program failed"

dpkg -r egomap
installed=0
for f in /usr/bin/egomap /usr/include/egomap /usr/share/egomap /usr/share/man/man1/egomap.1.gz; do
  [ ! -e "$f" ] || fail "dpkg -r left $f behind"
done
echo "deb_test: ok"
