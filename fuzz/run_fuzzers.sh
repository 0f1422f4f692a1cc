#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UBSan) and runs each
# one: first over its seed corpus once (the regression inputs), then fuzzing for
# a bounded time. Exits non-zero if any target reports a crash, a leak, a
# timeout, running out of memory or a sanitizer error.
#
#   fuzz/run_fuzzers.sh                      # every target, 20 s each (CI)
#   fuzz/run_fuzzers.sh 600                  # every target, 10 min each
#   fuzz/run_fuzzers.sh 3600 fuzz_annotate_run fuzz_table_readers
#
# Environment: BUILD_DIR (default <repo>/build-fuzz), CXX (default clang++),
# FUZZ_JOBS (parallel fuzzing processes per target, default 1), EGOMAP_WERROR=ON
# to make every compiler warning an error (CI).
#
# The growing corpus is kept in $BUILD_DIR/corpus/<target>/ between runs; the
# committed seeds in fuzz/corpus/<target>/ are only read. Inputs that fail are
# written to $BUILD_DIR/artifacts/ and can be replayed with
#   $BUILD_DIR/fuzz/<target> <file>
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(dirname "$here")"
build="${BUILD_DIR:-$repo/build-fuzz}"
seconds="${1:-20}"
shift || true
all_targets=(fuzz_table_readers fuzz_parse_coords fuzz_parse_ref fuzz_field_conversions fuzz_annotate_run
             fuzz_parallel_run fuzz_fast_reader fuzz_compiled_open fuzz_compiled_tables)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")
jobs="${FUZZ_JOBS:-1}"

CXX="${CXX:-clang++}" cmake -S "$repo" -B "$build" -G Ninja -DEGOMAP_BUILD_FUZZ=ON \
  -DEGOMAP_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DEGOMAP_WERROR="${EGOMAP_WERROR:-OFF}" >/dev/null
cmake --build "$build" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-8}" --target "${targets[@]}"

dict_for() {
  case "$1" in
    fuzz_table_readers) echo "$here/dict/map_table.dict" ;;
    fuzz_annotate_run | fuzz_parallel_run | fuzz_fast_reader) echo "$here/dict/objstate.dict" ;;
    *) echo "$here/dict/fields.dict" ;;
  esac
}

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
mkdir -p "$build/artifacts" "$build/logs"
failed=()

for t in "${targets[@]}"; do
  bin="$build/fuzz/$t"
  corpus="$build/corpus/$t"
  log="$build/logs/$t.log"
  mkdir -p "$corpus"
  opts=(-timeout=10 -rss_limit_mb=4096 -malloc_limit_mb=512 -dict="$(dict_for "$t")"
        -artifact_prefix="$build/artifacts/$t-" -print_final_stats=1)

  echo "== $t: seed inputs"
  if ! "$bin" "${opts[@]}" -runs=0 "$here/corpus/$t" >"$log" 2>&1; then
    echo "!! $t failed on a seed input; see $log"
    tail -n 40 "$log"
    failed+=("$t")
    continue
  fi

  echo "== $t: fuzzing for $seconds s"
  status=0
  if [ "$jobs" -gt 1 ]; then
    # Each job writes fuzz-<n>.log in the working directory; they join the log.
    jobdir="$build/logs/$t.jobs"
    rm -rf "$jobdir"
    mkdir -p "$jobdir"
    (cd "$jobdir" && "$bin" "${opts[@]}" -max_total_time="$seconds" -jobs="$jobs" -workers="$jobs" \
       "$corpus" "$here/corpus/$t" >"$log" 2>&1) || status=$?
    cat "$jobdir"/fuzz-*.log >>"$log" 2>/dev/null || true
  else
    "$bin" "${opts[@]}" -max_total_time="$seconds" "$corpus" "$here/corpus/$t" >"$log" 2>&1 ||
      status=$?
  fi
  if [ "$status" -ne 0 ] || grep -q -E 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|fuzz check failed' "$log"; then
    echo "!! $t failed (exit $status); see $log"
    grep -E 'ERROR:|runtime error:|fuzz check failed|SUMMARY:|Test unit written' "$log" | head -n 20 || true
    failed+=("$t")
  else
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$log" | sed "s/^/   /" || true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all fuzz targets passed"
