#!/usr/bin/env bash
# The cluster recipe end to end on a one-node Slurm cluster started here
# (tests/slurm/local_slurm.sh: munged, slurmctld and slurmd on 127.0.0.1 only,
# in a temporary folder, stopped by their process ids at the end, also on
# failure). A generated campaign of 40 runs is annotated
# once by `egomap batch` on this machine and once by the job array
# scripts/slurm/egomap-array.sbatch in 4 shards (sbatch --wait); every
# EgoMap.csv must be the same, and the merged summary must list every run once.
#
#   tests/slurm/run_slurm_test.sh [BUILD_DIR]     (default: build/debug)
#
# Installs slurm-wlm, munge and python3 when missing (as root).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(realpath "${1:-$repo/build/debug}")  # absolute: the tasks run in their own folder
egomap=$build/egomap
gen=$build/egomap-gen
runs=40
shards=4
for f in "$egomap" "$gen"; do
  [[ -x "$f" ]] || { echo "run_slurm_test: $f not built" >&2; exit 1; }
done
# Installs what is missing (as root; lists it otherwise). python3 picks free
# ports and reads the merged summary.
"$repo/scripts/install_deps.sh" slurm-wlm munge python3

work=$(mktemp -d "${TMPDIR:-/tmp}/egomap-slurm-XXXXXX")
source "$repo/tests/slurm/local_slurm.sh"
cleanup() {
  local status=$?
  local_slurm_stop
  if [[ $status -ne 0 ]]; then
    echo "run_slurm_test: FAILED; daemon logs:" >&2
    local_slurm_logs "$work"
  fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

local_slurm_start "$work"

# ---- The campaign ------------------------------------------------------------------------
"$gen" --map-dir "$work/map" --traj-dir "$work/gen" --seed 11 --links 300 --lanes 600 \
  --rows $((runs * 1500)) --ego-rows $((runs * 300)) >/dev/null 2>&1
# Cut the trajectory into $runs runs of 1500 rows, each with the header.
awk -v dir="$work/cluster" -v rows=1500 '
  NR == 1 { header = $0; next }
  (NR - 2) % rows == 0 { if (out) close(out); n = (NR - 2) / rows
                         d = sprintf("%s/run-%03d", dir, n); system("mkdir -p " d)
                         out = d "/ObjState.csv"; print header > out }
  { print > out }' "$work/gen/ObjState.csv"
cp -r "$work/cluster" "$work/local"
(cd "$work/cluster" && ls -d "$PWD"/run-* > "$work/runs.txt")
[[ $(wc -l < "$work/runs.txt") -eq $runs ]] || { echo "run_slurm_test: campaign not generated" >&2; exit 1; }

# One machine.
"$egomap" batch --quiet --map-dir "$work/map" "$work"/local/run-*

# The cluster.
# A bound, so that a cluster that never runs the job fails the test instead of hanging it.
EGOMAP=$egomap timeout 300 sbatch --wait --quiet --array=0-$((shards - 1)) --cpus-per-task=2 \
  --output="$work/log/task-%a.out" --chdir="$work" \
  "$repo/scripts/slurm/egomap-array.sbatch" "$work/runs.txt" "$work/map" "$work/summaries"
"$egomap" batch --merge-summaries "$work/summaries/summary.json" "$work"/summaries/summary-*.json

# ---- Checks ------------------------------------------------------------------------------
failed=0
for d in "$work"/local/run-*; do
  name=$(basename "$d")
  if ! cmp -s "$d/EgoMap.csv" "$work/cluster/$name/EgoMap.csv"; then
    echo "run_slurm_test: $name: EgoMap.csv differs between the cluster and one machine" >&2
    failed=1
  fi
done
/usr/bin/python3 - "$work/summaries/summary.json" "$work/runs.txt" <<'PY' || failed=1
import json, sys
summary = json.load(open(sys.argv[1]))
runs = [l.rstrip("\n") for l in open(sys.argv[2])]
paths = [r["path"] for r in summary["runs"]]
assert paths == sorted(runs), "merged summary does not list every run once"
assert all(r["status"] == "annotated" for r in summary["runs"]), "a run did not succeed"
assert summary["totals"]["annotated"] == len(runs), summary["totals"]
PY
[[ $failed -eq 0 ]] || exit 1
echo "run_slurm_test: $runs runs in $shards array tasks: every EgoMap.csv equals the one-machine batch's"
