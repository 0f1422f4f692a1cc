# What the bench scripts share: the optimised build, a scratch directory, the
# clock, the median and the verdict on a target. Sourced by bench/*.sh after
# `set -euo pipefail`:
#
#   source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
#   bench_build "$build" egomap egomap-gen -- -DEGOMAP_BUILD_BENCH=ON
#   bench_workdir e2e "$keep"                      # sets $work
#   t0=$(bench_now); ...; wall=$(bench_seconds "$t0" "$(bench_now)")
#   median=$(bench_median "${walls[@]}")
#
# Environment: BENCH_BUILD_JOBS, the build's parallel jobs (default 4).

bench_name=$(basename "$0")

# bench_build DIR TARGET... [-- CACHE_ARG...]: configures DIR as a Release build
# (Ninja) with the cache arguments when it has none yet, warns when DIR holds
# another build type, then builds the targets (the build's output is dropped).
bench_build() {
  local dir=$1
  shift
  local targets=() args=()
  while [[ $# -gt 0 && $1 != -- ]]; do
    targets+=("$1")
    shift
  done
  [[ $# -gt 0 ]] && shift
  args=("$@")
  local repo
  repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  if [[ ! -f "$dir/CMakeCache.txt" ]]; then
    cmake -S "$repo" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "${args[@]}" >/dev/null
  fi
  if ! grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$dir/CMakeCache.txt"; then
    echo "$bench_name: warning: $dir is not a Release build; figures will be slow" >&2
  fi
  cmake --build "$dir" --target "${targets[@]}" -- -j"${BENCH_BUILD_JOBS:-4}" >/dev/null
}

# bench_workdir NAME KEEP: makes a fresh temporary directory $work, removed when
# the script exits unless KEEP is 1 (then its path is printed).
bench_workdir() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/egomap-$1-XXXXXX")
  if [[ ${2:-0} -eq 0 ]]; then
    trap 'rm -rf "$work"' EXIT
  else
    echo "data kept in $work"
  fi
}

# bench_now: the wall clock in nanoseconds.
bench_now() { date +%s%N; }

# bench_seconds START_NS END_NS [DIGITS]: the seconds between two bench_now
# readings, with DIGITS decimals (default 9).
bench_seconds() {
  awk -v s="$1" -v e="$2" -v d="${3:-9}" 'BEGIN { printf "%." d "f\n", (e - s) / 1e9 }'
}

# bench_median [VALUE...]: the median of the values given, or of standard input's
# lines when none are: the middle value as written for an odd count, the mean of
# the two middle ones for an even count.
bench_median() {
  if [[ $# -gt 0 ]]; then printf '%s\n' "$@" | bench_median; return; fi
  sort -g | awk '{ a[NR] = $1 }
    END { if (NR % 2) print a[(NR + 1) / 2]; else printf "%.15g\n", (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

# bench_verdict CONDITION: "met" when the awk expression holds, else "MISSED"
# (a figure against its target; nothing fails on it).
bench_verdict() { if awk "BEGIN { exit !($1) }"; then echo met; else echo MISSED; fi; }
