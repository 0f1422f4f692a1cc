#!/usr/bin/env bash
# A campaign benchmark: many small runs against one map.
#
#   bench/batch_bench.sh [--build-dir DIR] [--runs N] [--rows N] [--links N] [--jobs N]
#                        [--repeat N] [--seed N] [--keep]
#
# Generates (seeded, with egomap-gen) a map of 20,000 links and a trajectory cut
# into 500 runs of 10,000 rows each (20 % ego rows), then times, on the same
# files:
#   batch  egomap batch --jobs 8 RUN...                      (the map read once)
#   xargs  xargs -P 8 of one `egomap --input ... --output ...` per run
#   loop   a plain shell loop of those single calls
# and prints the wall times (batch: median of --repeat, default 3; xargs and the
# loop, some 30 s and 110 s on 15 cores: once each),
# rows/s and the speed-ups batch/xargs and batch/loop. Every way must write
# the same EgoMap.csv files (checked). Figures only: nothing fails on a target.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$repo/bench/lib.sh"
build="$repo/build/bench"
runs=500
rows=10000
links=20000
jobs=8
repeat=3
seed=8
keep=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build-dir) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --rows) rows=$2; shift 2 ;;
    --links) links=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) echo "batch_bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

"$repo/scripts/install_deps.sh" libbenchmark-dev

# ---- Build ---------------------------------------------------------------------------
bench_build "$build" egomap egomap-gen -- -DEGOMAP_BUILD_BENCH=ON
egomap=$build/egomap

# ---- Data ----------------------------------------------------------------------------
bench_workdir batch-bench "$keep"
"$build/egomap-gen" --map-dir "$work/map" --traj-dir "$work/gen" --seed "$seed" \
  --links "$links" --lanes "$links" --rows $((runs * rows)) --ego-rows $((runs * rows / 5)) \
  >/dev/null 2>&1
awk -v dir="$work/runs" -v rows="$rows" '
  NR == 1 { header = $0; next }
  (NR - 2) % rows == 0 { if (out) close(out); n = (NR - 2) / rows
                         d = sprintf("%s/run-%04d", dir, n); system("mkdir -p " d)
                         out = d "/ObjState.csv"; print header > out }
  { print > out }' "$work/gen/ObjState.csv"
rm -rf "$work/gen"
ls -d "$work"/runs/run-* > "$work/list"
total_rows=$((runs * rows))
printf 'campaign: %d runs of %d rows (%d ego), map of %d links (hd_link.csv %.1f MB); %s cores available, --jobs %d\n' \
  "$runs" "$rows" $((rows / 5)) "$links" "$(awk "BEGIN{print $(wc -c < "$work/map/hd_link.csv")/1e6}")" \
  "$(nproc)" "$jobs"

clean() { find "$work/runs" -name EgoMap.csv -delete; }
snapshot() { (cd "$work/runs" && find . -name EgoMap.csv | sort | xargs cat | md5sum | cut -d' ' -f1); }

time_batch() {
  clean; local t0; t0=$(bench_now)
  "$egomap" batch --quiet --jobs "$jobs" --map-dir "$work/map" --runs-from "$work/list"
  echo "$(( $(bench_now) - t0 ))"
}
time_xargs() {
  clean; local t0; t0=$(bench_now)
  xargs -P "$jobs" -I{} "$egomap" --input {}/ObjState.csv --output {}/EgoMap.csv \
    --map-dir "$work/map" < "$work/list"
  echo "$(( $(bench_now) - t0 ))"
}
time_loop() {
  clean; local t0; t0=$(bench_now)
  while read -r d; do
    "$egomap" --input "$d/ObjState.csv" --output "$d/EgoMap.csv" --map-dir "$work/map"
  done < "$work/list"
  echo "$(( $(bench_now) - t0 ))"
}

batch_ns=()
for ((i = 0; i < repeat; ++i)); do
  batch_ns+=("$(time_batch)")
  sum_batch=$(snapshot)
done
x=$(time_xargs)
sum_xargs=$(snapshot)
loop_ns=$(time_loop)
sum_loop=$(snapshot)
if [[ "$sum_batch" != "$sum_xargs" || "$sum_batch" != "$sum_loop" ]]; then
  echo "batch_bench.sh: the EgoMap.csv files differ between the ways of running" >&2
  exit 1
fi

b=$(bench_median "${batch_ns[@]}")
report() {  # name ns
  awk -v n="$1" -v t="$2" -v r="$total_rows" \
    'BEGIN { printf "%-6s %8.3f s  %12.0f rows/s\n", n, t / 1e9, r / (t / 1e9) }'
}
echo "wall time (batch: median of $repeat; xargs and loop: one each), all EgoMap.csv identical:"
report batch "$b"
report xargs "$x"
report loop "$loop_ns"
awk -v b="$b" -v x="$x" -v l="$loop_ns" \
  'BEGIN { printf "batch is %.1fx faster than xargs -P and %.1fx faster than the loop\n", x / b, l / b }'
