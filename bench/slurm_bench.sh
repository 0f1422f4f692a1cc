#!/usr/bin/env bash
# The Slurm job array on a compiled map against the same array on the tables.
#
#   bench/slurm_bench.sh --data DIR [--build-dir DIR] [--runs N] [--shards N]
#                        [--cpus N] [--repeat N] [--keep]
#
# DIR holds a run's ObjState.csv and its map's hd_*.csv tables (a sumo data
# folder). The tables are copied into a map folder and compiled beside them
# (`egomap map build`: map.egomap, which --map-dir uses while the tables are
# unchanged); --runs copies of ObjState.csv (default 8) make the run list.
# A one-node Slurm cluster on 127.0.0.1 (tests/slurm/local_slurm.sh, stopped
# by its process ids, also on failure) runs scripts/slurm/egomap-array.sbatch
# in --shards tasks (default 4) of --cpus each (default 2), --repeat rounds
# (default 3) of both: on the compiled map, and with --no-compiled on the
# tables, the two in turn first. Each task's egomap is timed by a wrapper
# (date before and after); the array's wall time is the first task's start to
# the last task's end (sbatch --wait itself polls in steps of seconds, its
# time is printed apart). Prints each round, the medians, rows per second and
# the ratio compiled/tables. Every EgoMap.csv must be the same byte for byte
# on both (checked with cmp).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$repo/bench/lib.sh"
source "$repo/tests/slurm/local_slurm.sh"
build="$repo/build/bench"
data=
runs=8
shards=4
cpus=2
repeat=3
keep=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --data) data=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --shards) shards=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
    *) echo "slurm_bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ -n "$data" && -f "$data/ObjState.csv" && -f "$data/hd_link.csv" ]] ||
  { echo "slurm_bench.sh: --data DIR with ObjState.csv and hd_*.csv needed" >&2; exit 2; }

"$repo/scripts/install_deps.sh" slurm-wlm munge python3

bench_build "$build" egomap
build=$(realpath "$build")  # absolute: the tasks run in their own folder
egomap=$build/egomap

# ---- Data ----------------------------------------------------------------------------
work=$(mktemp -d "${TMPDIR:-/tmp}/egomap-slurm-bench-XXXXXX")
cleanup() {
  local status=$?
  local_slurm_stop
  if [[ $status -ne 0 ]]; then
    echo "slurm_bench.sh: FAILED; daemon logs:" >&2
    local_slurm_logs "$work"
  fi
  if [[ $keep -eq 0 ]]; then rm -rf "$work"; else echo "data kept in $work"; fi
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

mkdir -p "$work/map"
cp "$data"/hd_*.csv "$work/map/"
"$egomap" map build --map-dir "$work/map" 2>/dev/null
for i in $(seq "$runs"); do
  mkdir -p "$work/runs/r$i"
  cp "$data/ObjState.csv" "$work/runs/r$i/"
done
ls -d "$work"/runs/r* > "$work/list"
rows=$(( ($(wc -l < "$data/ObjState.csv") - 1) * runs ))
printf 'campaign: %d runs of %s (%d rows in all), %d shards of %d cpus; %s cores\n' \
  "$runs" "$data/ObjState.csv" "$rows" "$shards" "$cpus" "$(nproc)"

local_slurm_start "$work/slurm"

# What the array tasks run: egomap between two clock readings, one file per task.
mkdir -p "$work/times"
cat > "$work/timed-egomap" <<WRAP
#!/usr/bin/env bash
t0=\$(date +%s%N)
status=0
"$egomap" "\$@" || status=\$?
echo "\$t0 \$(date +%s%N)" > "$work/times/task-\$SLURM_ARRAY_TASK_ID"
exit \$status
WRAP
chmod +x "$work/timed-egomap"

# array MODE: runs the whole array, prints the tasks' wall seconds (first
# start to last end) and sbatch's; its outputs are moved to $work/out-MODE.
array() {
  local mode=$1 extra=()
  [[ $mode == tables ]] && extra=(--no-compiled)
  find "$work/runs" -name 'EgoMap.csv*' -delete
  rm -rf "$work/summaries" "$work"/times/task-*
  local t0 t1
  t0=$(bench_now)
  EGOMAP=$work/timed-egomap timeout 900 sbatch --wait --quiet --array=0-$((shards - 1)) \
    --cpus-per-task="$cpus" --output="$work/slurm/log/task-%a.out" --chdir="$work" \
    "$repo/scripts/slurm/egomap-array.sbatch" "$work/list" "$work/map" "$work/summaries" \
    --quiet "${extra[@]}"
  t1=$(bench_now)
  rm -rf "$work/out-$mode"
  mkdir -p "$work/out-$mode"
  for i in $(seq "$runs"); do mv "$work/runs/r$i/EgoMap.csv" "$work/out-$mode/r$i.csv"; done
  local tasks
  tasks=$(cat "$work"/times/task-* | awk 'NR == 1 || $1 < s { s = $1 } NR == 1 || $2 > e { e = $2 }
    END { printf "%.3f", (e - s) / 1e9 }')
  echo "$tasks $(bench_seconds "$t0" "$t1" 3)"
}

compiled=() tables=() compiled_sbatch=() tables_sbatch=()
for round in $(seq "$repeat"); do
  c= t=
  if (( round % 2 )); then
    read -r c cs < <(array compiled); read -r t ts < <(array tables)
  else
    read -r t ts < <(array tables); read -r c cs < <(array compiled)
  fi
  [[ -n "${c:-}" && -n "${t:-}" ]] || { echo "slurm_bench.sh: an array failed" >&2; exit 1; }
  compiled+=("$c") tables+=("$t") compiled_sbatch+=("$cs") tables_sbatch+=("$ts")
  for i in $(seq "$runs"); do
    cmp -s "$work/out-compiled/r$i.csv" "$work/out-tables/r$i.csv" ||
      { echo "slurm_bench.sh: r$i: EgoMap.csv differs between compiled map and tables" >&2; exit 1; }
  done
  printf 'round %d: compiled %s s, tables %s s (sbatch --wait %s s, %s s; outputs identical)\n' \
    "$round" "$c" "$t" "$cs" "$ts"
done
mc=$(bench_median "${compiled[@]}")
mt=$(bench_median "${tables[@]}")
awk -v c="$mc" -v t="$mt" -v r="$rows" -v cs="$(bench_median "${compiled_sbatch[@]}")" \
  -v ts="$(bench_median "${tables_sbatch[@]}")" 'BEGIN {
  printf "compiled map: median %.3f s, %.0f rows/s (sbatch --wait median %.3f s)\n", c, r / c, cs
  printf "tables:       median %.3f s, %.0f rows/s (sbatch --wait median %.3f s)\n", t, r / t, ts
  printf "compiled/tables wall time: %.3f\n", c / t }'
