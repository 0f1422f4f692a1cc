#!/usr/bin/env bash
# A campaign on a Slurm cluster: one array task per shard of the run list.
#
#   sbatch --array=0-$((N-1)) [--cpus-per-task=C] scripts/slurm/egomap-array.sbatch \
#          RUN_LIST MAP_DIR SUMMARY_DIR [egomap batch options...]
#
# Task K of N runs
#   egomap batch --shard K/N --runs-from RUN_LIST --map-dir MAP_DIR \
#                --summary SUMMARY_DIR/summary-K.json [options...]
# so the N tasks, given the same list, annotate every run exactly once. The
# array must be 0..N-1 (no step, no gaps). --jobs is the task's
# --cpus-per-task when set; `egomap` is taken from $EGOMAP or the PATH.
# When the array is done, merge the summaries:
#   egomap batch --merge-summaries SUMMARY_DIR/summary.json SUMMARY_DIR/summary-*.json
# A task exits 1 when one of its runs failed (see its summary), so
# `sbatch --wait` and afterok dependencies see failed runs.
#SBATCH --job-name=egomap-batch
#SBATCH --nodes=1
#SBATCH --ntasks=1
set -euo pipefail

if [[ $# -lt 3 ]]; then
  echo "usage: sbatch --array=0-\$((N-1)) $0 RUN_LIST MAP_DIR SUMMARY_DIR [egomap batch options...]" >&2
  exit 2
fi
run_list=$1 map_dir=$2 summary_dir=$3
shift 3

if [[ -z "${SLURM_ARRAY_TASK_ID:-}" || -z "${SLURM_ARRAY_TASK_COUNT:-}" ]]; then
  echo "$0: not an array task: submit with sbatch --array=0-\$((N-1))" >&2
  exit 2
fi
k=$SLURM_ARRAY_TASK_ID
n=$SLURM_ARRAY_TASK_COUNT
if [[ "${SLURM_ARRAY_TASK_MIN:-0}" != 0 || "${SLURM_ARRAY_TASK_MAX:-$((n - 1))}" != $((n - 1)) ]]; then
  echo "$0: the array must be 0-$((n - 1)) (got ${SLURM_ARRAY_TASK_MIN}-${SLURM_ARRAY_TASK_MAX})" >&2
  exit 2
fi

jobs=()
if [[ -n "${SLURM_CPUS_PER_TASK:-}" ]]; then jobs=(--jobs "$SLURM_CPUS_PER_TASK"); fi

mkdir -p "$summary_dir"
exec "${EGOMAP:-egomap}" batch --shard "$k/$n" --runs-from "$run_list" --map-dir "$map_dir" \
  "${jobs[@]}" --summary "$summary_dir/summary-$k.json" "$@"
