#!/usr/bin/env bash
# One run on every core: egomap --jobs 1 and --jobs N against the reader-only
# floor, on a generated city-sized map and a long trajectory.
#
#   bench/parallel_bench.sh [--build-dir DIR] [--seed N] [--runs N] [--jobs N]
#                           [--links N] [--rows N] [--keep]
#
# Builds egomap, egomap-gen and egomap-bench-floor (Release) when needed,
# generates (seeded) a map of 200,000 links and a trajectory of 5,000,000 rows,
# 10 % of them ego rows, then times in turn, --runs times each:
#   floor     egomap-bench-floor: the same file through the run's io::CSVReader
#             configuration, the six columns converted, nothing else;
#   map load  egomap on a header-only ObjState.csv (process start, reading and
#             indexing hd_link.csv, writing the header), with 1 and N jobs;
#   run       egomap --jobs 1 and --jobs N on the trajectory.
# It prints the medians (wall, peak resident memory from /usr/bin/time), the
# ratios to the floor with the map load and without it (run minus map load),
# checks that both runs wrote the same bytes, and the peak memory of --jobs N on
# half and on twice the trajectory (flat in its length). Figures only: nothing
# here fails because a target is missed.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$repo/bench/lib.sh"
build="$repo/build/bench"
seed=8
runs=5
jobs=8
links=200000
rows=5000000
keep=0

while [[ $# -gt 0 ]]; do
  case "$1" in
    --build-dir) build=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --links) links=$2; shift 2 ;;
    --rows) rows=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,21p' "$0"; exit 0 ;;
    *) echo "parallel_bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

"$repo/scripts/install_deps.sh" libbenchmark-dev time

# ---- Build ---------------------------------------------------------------------------
bench_build "$build" egomap egomap-gen egomap-bench-floor -- -DEGOMAP_BUILD_BENCH=ON
egomap="$build/egomap"
floor="$build/bench/egomap-bench-floor"

# ---- Data ----------------------------------------------------------------------------
bench_workdir parallel "$keep"
map="$work/map"
traj="$work/traj"
"$build/egomap-gen" --map-dir "$map" --traj-dir "$traj" --seed "$seed" --links "$links" \
  --lanes "$links" --rows "$rows" --ego-rows $((rows / 10)) >/dev/null 2>&1
input="$traj/ObjState.csv"
head -n 1 "$input" > "$traj/header_only.csv"
printf 'cores available: %s (of %s online); load average: %s\n' "$(nproc)" \
  "$(getconf _NPROCESSORS_ONLN)" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'hd_link.csv %.1f MB, %d links; ObjState.csv %.1f MB, %d rows, %d ego rows (seed %s)\n' \
  "$(awk -v b="$(stat -c %s "$map/hd_link.csv")" 'BEGIN { print b / 1e6 }')" "$links" \
  "$(awk -v b="$(stat -c %s "$input")" 'BEGIN { print b / 1e6 }')" "$rows" $((rows / 10)) "$seed"

# ---- Timing --------------------------------------------------------------------------
# time_it NAME COMMAND...: appends "wall_seconds peak_kib" to $work/NAME.
time_it() {
  local name=$1
  shift
  local s e
  s=$(bench_now)
  /usr/bin/time -f '%M' -o "$work/mem.txt" "$@" >/dev/null
  e=$(bench_now)
  echo "$(bench_seconds "$s" "$e" 4) $(tail -n 1 "$work/mem.txt")" >>"$work/$name"
}
run_args=(--output "$traj/EgoMap.csv" --map-dir "$map")
for ((i = 1; i <= runs; i++)); do
  time_it floor "$floor" "$input"
  time_it map1 "$egomap" --jobs 1 --input "$traj/header_only.csv" "${run_args[@]}"
  time_it run1 "$egomap" --jobs 1 --input "$input" "${run_args[@]}"
  cp "$traj/EgoMap.csv" "$traj/EgoMap.jobs1.csv"
  time_it mapN "$egomap" --jobs "$jobs" --input "$traj/header_only.csv" "${run_args[@]}"
  time_it runN "$egomap" --jobs "$jobs" --input "$input" "${run_args[@]}"
done
same=no
cmp -s "$traj/EgoMap.csv" "$traj/EgoMap.jobs1.csv" && same=yes

# Memory against the trajectory's length: half of it and twice it.
head -n $((rows / 2 + 1)) "$input" > "$traj/half.csv"
{ cat "$input"; tail -n +2 "$input"; } > "$traj/double.csv"
time_it half "$egomap" --jobs "$jobs" --input "$traj/half.csv" "${run_args[@]}"
time_it double "$egomap" --jobs "$jobs" --input "$traj/double.csv" "${run_args[@]}"

wall() { cut -d' ' -f1 "$work/$1" | bench_median; }
peak() { cut -d' ' -f2 "$work/$1" | sort -g | tail -n 1; }
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }

f=$(wall floor)
m1=$(wall map1)
r1=$(wall run1)
mn=$(wall mapN)
rn=$(wall runN)
echo
echo "== medians of $runs runs (wall seconds) =="
printf 'floor (reader only)        %s s\n' "$f"
printf 'map load, --jobs 1         %s s   peak %d MiB\n' "$m1" $(($(peak map1) / 1024))
printf 'map load, --jobs %-2s        %s s   peak %d MiB\n' "$jobs" "$mn" $(($(peak mapN) / 1024))
printf 'run --jobs 1               %s s   peak %d MiB\n' "$r1" $(($(peak run1) / 1024))
printf 'run --jobs %-2s              %s s   peak %d MiB\n' "$jobs" "$rn" $(($(peak runN) / 1024))
echo
echo "== summary =="
printf -- '--jobs 1 / floor, map load included:  %s   [target <= 1.3: %s]\n' \
  "$(calc "$r1 / $f")" "$(bench_verdict "$r1 <= 1.3 * $f")"
printf -- '--jobs %s / floor, map load included:  %s   [target <= 0.3: %s]\n' "$jobs" \
  "$(calc "$rn / $f")" "$(bench_verdict "$rn <= 0.3 * $f")"
printf -- '--jobs 1 / floor, map load taken out:  %s\n' "$(calc "($r1 - $m1) / $f")"
printf -- '--jobs %s / floor, map load taken out:  %s\n' "$jobs" "$(calc "($rn - $mn) / $f")"
printf -- 'rows part, --jobs 1 / --jobs %s:        %s x\n' "$jobs" \
  "$(calc "($r1 - $m1) / ($rn - $mn)")"
printf -- 'peak memory --jobs %s / --jobs 1:      %s   [target <= 1.5: %s]\n' "$jobs" \
  "$(calc "$(peak runN) / $(peak run1)")" "$(bench_verdict "$(peak runN) <= 1.5 * $(peak run1)")"
printf -- 'peak memory --jobs %s, half / full / twice the rows: %d / %d / %d MiB\n' "$jobs" \
  $(($(peak half) / 1024)) $(($(peak runN) / 1024)) $(($(peak double) / 1024))
printf -- 'EgoMap.csv of --jobs 1 and --jobs %s identical: %s\n' "$jobs" "$same"
