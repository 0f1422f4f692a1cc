#!/usr/bin/python3
"""Whole-process wall time of --match route against the default matcher (first), paired.

  bench/route_ratio.py --egomap BIN --input ObjState.csv (--map FILE | --map-dir DIR)
      [--runs 7] [--pin CPU] [--jobs 1,0] [-- EXTRA_ARGS...]

For each --jobs value (0: egomap's own default, all cores) runs first and route in turn,
first route first route ..., after one warm-up of each, and prints the median wall time of
each and the median of the per-pair ratios route/first (pairing keeps the ratio meaningful
when the machine's speed drifts). --pin CPU runs the --jobs 1 figures on that one processor.
The outputs go to a temporary directory. Figures only: nothing here fails on a slow run.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def timed(cmd, cpu):
    def pin():
        if cpu is not None:
            os.sched_setaffinity(0, {cpu})

    start = time.perf_counter()
    done = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                          preexec_fn=pin, check=False)
    wall = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit("route_ratio: %s failed (%d):\n%s" % (" ".join(cmd), done.returncode, done.stderr))
    return wall


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--egomap", required=True, help="egomap binary")
    ap.add_argument("--input", required=True, help="the run (ObjState.csv)")
    where = ap.add_mutually_exclusive_group(required=True)
    where.add_argument("--map", help="a compiled map file or a map directory")
    where.add_argument("--map-dir", help="a directory of map tables (read with --no-compiled)")
    ap.add_argument("--runs", type=int, default=7, help="timed pairs per figure (median)")
    ap.add_argument("--pin", type=int, metavar="CPU", help="the processor of the --jobs 1 runs")
    ap.add_argument("--jobs", default="1,0", help="--jobs values, comma-separated; 0: the default")
    ap.add_argument("extra", nargs="*", help="further egomap options for both matchers")
    args = ap.parse_args()

    map_args = ["--map", args.map] if args.map else ["--map-dir", args.map_dir, "--no-compiled"]
    with tempfile.TemporaryDirectory() as work:
        print("%-10s %12s %12s %14s" % ("jobs", "first s", "route s", "route/first"))
        for jobs in (int(j) for j in args.jobs.split(",") if j):
            cpu = args.pin if jobs == 1 else None
            base = [args.egomap, "--input", args.input, *map_args, *args.extra]
            if jobs:
                base += ["--jobs", str(jobs)]
            first = base + ["--output", os.path.join(work, "first.csv")]
            route = base + ["--output", os.path.join(work, "route.csv"), "--match", "route"]
            timed(first, cpu)  # warm-up
            timed(route, cpu)
            pairs = [(timed(first, cpu), timed(route, cpu)) for _ in range(args.runs)]
            f = statistics.median(p[0] for p in pairs)
            r = statistics.median(p[1] for p in pairs)
            ratio = statistics.median(p[1] / p[0] for p in pairs)
            print("%-10s %12.3f %12.3f %13.2fx" % (jobs if jobs else "default", f, r, ratio))


if __name__ == "__main__":
    main()
