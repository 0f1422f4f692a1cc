#!/usr/bin/env bash
# Runs clang-tidy (the repository's .clang-tidy) over every project source, in
# parallel, and fails on any finding (.clang-tidy makes every warning an error).
# Each source is checked with the flags of the build that compiles it:
#   debug  main/ run/ views/ engine/ utils/ tools/ tests/ python/src/  (BUILD_DIR)
#   bench  bench/, only built with EGOMAP_BUILD_BENCH                  (BENCH_BUILD_DIR)
#   fuzz   fuzz/, only built by clang with EGOMAP_BUILD_FUZZ           (FUZZ_BUILD_DIR)
# A build directory without a compile database is configured first (configuring
# is enough: nothing is compiled), the fuzz one as fuzz/run_fuzzers.sh does.
#
#   scripts/run_clang_tidy.sh                  # every source
#   scripts/run_clang_tidy.sh run/run.cpp      # only the named sources
#
# Environment: BUILD_DIR (default <repo>/build/debug), BENCH_BUILD_DIR (default
# <repo>/build/bench), FUZZ_BUILD_DIR (default <repo>/build-fuzz), JOBS (default 4),
# EGOMAP_WERROR for the builds it configures.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"
debug_build="${BUILD_DIR:-$repo/build/debug}"
bench_build="${BENCH_BUILD_DIR:-$repo/build/bench}"
fuzz_build="${FUZZ_BUILD_DIR:-$repo/build-fuzz}"
jobs="${JOBS:-4}"
werror="-DEGOMAP_WERROR=${EGOMAP_WERROR:-OFF}"

scripts/install_deps.sh clang clang-tidy libbenchmark-dev

# Each build: its directory, the folders whose sources it checks, how it is configured.
debug_folders='main|run|views|engine|utils|tools|tests|python/src'
bench_folders='bench'
fuzz_folders='fuzz'
configure() {
  case "$1" in
    debug) cmake -S "$repo" -B "$debug_build" --preset debug "$werror" ;;
    bench) cmake -S "$repo" -B "$bench_build" --preset bench "$werror" ;;
    fuzz) CXX=clang++ cmake -S "$repo" -B "$fuzz_build" -G Ninja -DEGOMAP_BUILD_FUZZ=ON \
            -DEGOMAP_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo "$werror" ;;
  esac
}
dir_of() {
  case "$1" in debug) echo "$debug_build" ;; bench) echo "$bench_build" ;; fuzz) echo "$fuzz_build" ;; esac
}
folders_of() {
  case "$1" in debug) echo "$debug_folders" ;; bench) echo "$bench_folders" ;; fuzz) echo "$fuzz_folders" ;; esac
}

# The sources of one build's folders that its database names (absolute paths),
# restricted to the named files when there are any.
sources() {
  /usr/bin/python3 - "$(dir_of "$1")/compile_commands.json" "$repo" "$(folders_of "$1")" "${named[@]}" <<'EOF'
import json, os, re, sys
db, repo, folders, *named = sys.argv[1:]
pattern = re.compile("^" + re.escape(repo) + "/(" + folders + ")/.*\\.cpp$")
names = {os.path.join(e["directory"], e["file"]) for e in json.load(open(db))}
names = {os.path.normpath(n) for n in names if pattern.match(os.path.normpath(n))}
if named:
    names &= set(named)
for n in sorted(names):
    print(n)
EOF
}

# Named headers are checked through the sources that include them.
named=()
for f in "$@"; do
  case "$f" in
    *.cpp) named+=("$(realpath "$f")") ;;
    *) echo "clang-tidy: $f is checked where a source includes it" ;;
  esac
done
[ $# -eq 0 ] || [ ${#named[@]} -gt 0 ] || exit 0

# Headers are checked where the project's sources include them; system headers never.
header_filter="^$repo/(${debug_folders}|bench|fuzz|models)/"
builds=(debug bench fuzz)
if [ ${#named[@]} -gt 0 ]; then
  # Only the builds that hold a named source.
  builds=()
  for b in debug bench fuzz; do
    for f in "${named[@]}"; do
      if [[ $f =~ ^$repo/($(folders_of "$b"))/ ]]; then builds+=("$b"); break; fi
    done
  done
fi

status=0
checked=0
checked_named=()
for b in "${builds[@]}"; do
  dir=$(dir_of "$b")
  if [ ! -f "$dir/compile_commands.json" ]; then
    echo "clang-tidy: configuring $dir for its compile database"
    configure "$b" >/dev/null
  fi
  mapfile -t files < <(sources "$b")
  if [ ${#files[@]} -eq 0 ]; then
    [ ${#named[@]} -gt 0 ] && continue
    echo "no sources found in $dir/compile_commands.json" >&2
    exit 1
  fi
  checked=$((checked + ${#files[@]}))
  checked_named+=("${files[@]}")
  echo "clang-tidy: $b build ($dir): ${#files[@]} sources, $jobs jobs"
  log="$dir/clang-tidy.log"
  # run-clang-tidy takes its file arguments as regular expressions.
  patterns=()
  for f in "${files[@]}"; do patterns+=("^$(printf '%s' "$f" | sed 's/[].[^$*+?(){}|\\]/\\&/g')\$"); done
  run-clang-tidy -quiet -p "$dir" -j "$jobs" -header-filter="$header_filter" \
    "${patterns[@]}" >"$log" 2>&1 || { status=1; echo "clang-tidy: findings (full log: $log)" >&2; }
  # Keep the findings and their notes; drop the progress lines and the suppressed-count chatter.
  grep -v -E '^(clang-tidy|Suppressed|Use -header-filter|[0-9]+ warnings? (and [0-9]+ errors? )?generated|Running clang-tidy|Applying fixes)' \
    "$log" | sed '/^$/d' || true
done

missing=0
for f in "${named[@]}"; do
  if ! printf '%s\n' "${checked_named[@]}" | grep -qxF "$f"; then
    echo "clang-tidy: $f is in no compile database" >&2
    missing=1
  fi
done
if [ "$status" -ne 0 ]; then
  echo "clang-tidy: findings above" >&2
  exit 1
fi
[ "$missing" -eq 0 ] && [ "$checked" -gt 0 ] || exit 1
echo "clang-tidy: no findings"
