#!/usr/bin/env bash
# The run's readers against the reader-library floor, in one run: egomap with
# the fast reader (the default) and with --reader reference, at --jobs 1 and
# on every core, each as a ratio to egomap-bench-floor (the CSV library alone
# reading the same file), and the fast reader's peak memory on half, the whole,
# twice and four times the rows.
#
#   bench/reader_bench.sh [--build-dir DIR] [--map-dir DIR --input FILE]
#                         [--runs N] [--jobs N] [--seed N] [--links N] [--rows N] [--keep]
#
# Without --map-dir and --input it generates (seeded) the city bench/parallel_bench.sh
# uses: 200,000 links, 5,000,000 rows, 10 % of them ego rows. Each round times,
# in turn: the floor; the map load alone (egomap on a header-only ObjState.csv)
# at --jobs 1 and N; the run with each reader at --jobs 1 and N. It prints the
# medians of wall seconds (and peak resident memory, /usr/bin/time), the ratios
# to the floor with the map load and with it taken out, whether every run wrote
# the same bytes, and the memory rows. Figures only: nothing fails on a target.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$repo/bench/lib.sh"
build="$repo/build/bench"
map=""
input=""
runs=5
jobs=$(nproc)
seed=8
links=200000
rows=5000000
keep=0

while [[ $# -gt 0 ]]; do
  case "$1" in
    --build-dir) build=$2; shift 2 ;;
    --map-dir) map=$2; shift 2 ;;
    --input) input=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --links) links=$2; shift 2 ;;
    --rows) rows=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
    *) echo "reader_bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

bench_build "$build" egomap egomap-gen egomap-bench-floor -- -DEGOMAP_BUILD_BENCH=ON
egomap="$build/egomap"
floor="$build/bench/egomap-bench-floor"

bench_workdir reader "$keep"
if [[ -z $map || -z $input ]]; then
  map="$work/map"
  "$build/egomap-gen" --map-dir "$map" --traj-dir "$work/traj" --seed "$seed" --links "$links" \
    --lanes "$links" --rows "$rows" --ego-rows $((rows / 10)) >/dev/null 2>&1
  input="$work/traj/ObjState.csv"
fi
head -n 1 "$input" >"$work/header_only.csv"
printf 'cores available: %s; load average: %s\n' "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'ObjState.csv %.1f MB, %d lines; hd_link.csv %.1f MB; --jobs N = %s\n' \
  "$(awk -v b="$(stat -c %s "$input")" 'BEGIN { print b / 1e6 }')" "$(wc -l <"$input")" \
  "$(awk -v b="$(stat -c %s "$map/hd_link.csv")" 'BEGIN { print b / 1e6 }')" "$jobs"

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
run_with() {  # NAME READER JOBS INPUT
  time_it "$1" "$egomap" --reader "$2" --jobs "$3" --input "$4" --map-dir "$map" \
    --output "$work/$1.csv"
}
for ((i = 1; i <= runs; i++)); do
  time_it floor "$floor" "$input"
  run_with map1 fast 1 "$work/header_only.csv"
  run_with mapN fast "$jobs" "$work/header_only.csv"
  run_with fast1 fast 1 "$input"
  run_with fastN fast "$jobs" "$input"
  run_with ref1 reference 1 "$input"
  run_with refN reference "$jobs" "$input"
done
same=yes
for name in fastN ref1 refN; do cmp -s "$work/fast1.csv" "$work/$name.csv" || same=no; done

# Peak memory against the rows: half, twice and four times the trajectory.
lines=$(($(wc -l <"$input") - 1))
head -n $((lines / 2 + 1)) "$input" >"$work/x0.5.csv"
{ cat "$input"; tail -n +2 "$input"; } >"$work/x2.csv"
{ cat "$work/x2.csv"; tail -n +2 "$work/x2.csv"; } >"$work/x4.csv"
for n in 1 "$jobs"; do
  for x in 0.5 2 4; do run_with "mem$n.x$x" fast "$n" "$work/x$x.csv"; done
  rm -f "$work"/mem"$n".x*.csv
done
rm -f "$work"/x*.csv

wall() { cut -d' ' -f1 "$work/$1" | bench_median; }
peak() { cut -d' ' -f2 "$work/$1" | sort -g | tail -n 1; }
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }

f=$(wall floor)
m1=$(wall map1)
mn=$(wall mapN)
echo
echo "== medians of $runs rounds (wall seconds, peak MiB) =="
printf '%-28s %s s   peak %d MiB\n' "floor (CSV library only)" "$f" $(($(peak floor) / 1024))
printf '%-28s %s s   peak %d MiB\n' "map load, --jobs 1" "$m1" $(($(peak map1) / 1024))
printf '%-28s %s s   peak %d MiB\n' "map load, --jobs $jobs" "$mn" $(($(peak mapN) / 1024))
for r in fast ref; do
  printf '%-28s %s s   peak %d MiB\n' "run $r, --jobs 1" "$(wall ${r}1)" $(($(peak ${r}1) / 1024))
  printf '%-28s %s s   peak %d MiB\n' "run $r, --jobs $jobs" "$(wall ${r}N)" \
    $(($(peak ${r}N) / 1024))
done
echo
echo "== ratios to the floor =="
r1=$(wall fast1)
rn=$(wall fastN)
printf -- '--jobs 1, fast reader:          %s   [target <= 0.7: %s]\n' "$(calc "$r1 / $f")" \
  "$(bench_verdict "$r1 <= 0.7 * $f")"
printf -- '--jobs %s, fast reader:         %s   [target <= 0.2: %s]\n' "$jobs" \
  "$(calc "$rn / $f")" "$(bench_verdict "$rn <= 0.2 * $f")"
printf -- '--jobs 1, map load taken out:   %s (reference reader: %s)\n' \
  "$(calc "($r1 - $m1) / $f")" "$(calc "($(wall ref1) - $m1) / $f")"
printf -- '--jobs %s, map load taken out:  %s (reference reader: %s)\n' "$jobs" \
  "$(calc "($rn - $mn) / $f")" "$(calc "($(wall refN) - $mn) / $f")"
echo
echo "== peak memory of the fast reader against the rows (MiB: half / whole / twice / four times) =="
for n in 1 "$jobs"; do
  full=$(peak "fast$([[ $n == 1 ]] && echo 1 || echo N)")
  lo=$full
  hi=$full
  for x in 0.5 2 4; do
    p=$(peak "mem$n.x$x")
    ((p < lo)) && lo=$p
    ((p > hi)) && hi=$p
  done
  printf -- '--jobs %-3s %d / %d / %d / %d   spread %s %%   [target <= 5 %%: %s]\n' "$n" \
    $(($(peak "mem$n.x0.5") / 1024)) $((full / 1024)) $(($(peak "mem$n.x2") / 1024)) \
    $(($(peak "mem$n.x4") / 1024)) "$(calc "100 * ($hi - $lo) / $lo")" \
    "$(bench_verdict "$hi <= 1.05 * $lo")"
done
echo "EgoMap.csv identical for both readers at --jobs 1 and $jobs: $same"
