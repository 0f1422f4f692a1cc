"""Times the Python module's HdMap.match_links against HdMap::matchLink in C++.

    python_bench.py --build-dir DIR [--points N] [--links N] [--runs N] [--seed N] [--jobs N ...]

Generates (egomap-gen, seeded) a map of --links links and a drive of --points ego
positions into a temporary directory, then times, on the same points:
  - the C++ loop over HdMap::matchLink (egomap-bench-matchlinks) and
    match_links(x, y, heading, jobs=1) in turn, pinned to the same core;
  - match_links with each --jobs count, unpinned.
Prints medians of --runs passes, points/s and the ratio to C++, and checks that
both sides matched the same ids. Figures only: nothing fails because a target
is missed. Run it through bench/python_bench.sh, which builds what it needs.
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

X_OFFSET = 258109.4239876
Y_OFFSET = 4149969.964821


def read_ego_positions(path):
    with open(path) as f:
        names = f.readline().strip().split(",")
    cols = [names.index(c) for c in ("playerId", "posX", "posY", "posH")]
    data = np.loadtxt(path, delimiter=",", skiprows=1, usecols=cols)
    ego = data[data[:, 0] == 1]
    return X_OFFSET + ego[:, 1], Y_OFFSET + ego[:, 2], np.ascontiguousarray(ego[:, 3])


def median_seconds(fn, runs):
    walls = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        walls.append(time.perf_counter() - t0)
    return statistics.median(walls)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build-dir", required=True, type=pathlib.Path)
    ap.add_argument("--points", type=int, default=1_000_000)
    ap.add_argument("--links", type=int, default=50_000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--seed", type=int, default=4)
    ap.add_argument("--jobs", type=int, nargs="*", default=[2, 4])
    args = ap.parse_args()

    sys.path.insert(0, str(args.build_dir / "python"))
    import egomap

    cpu = min(os.sched_getaffinity(0))
    everywhere = os.sched_getaffinity(0)
    with tempfile.TemporaryDirectory(prefix="egomap-pybench-") as work:
        work = pathlib.Path(work)
        t0 = time.perf_counter()
        subprocess.run([str(args.build_dir / "egomap-gen"), "--map-dir", str(work / "map"),
                        "--traj-dir", str(work / "traj"), "--seed", str(args.seed),
                        "--links", str(args.links), "--lanes", str(3 * args.links),
                        "--rows", str(args.points), "--ego-rows", str(args.points)], check=True)
        x, y, h = read_ego_positions(work / "traj" / "ObjState.csv")
        print(f"generated {args.links} links and {len(x)} ego points in "
              f"{time.perf_counter() - t0:.1f} s (seed {args.seed})")

        points = work / "points.bin"
        np.column_stack([x, y, h]).astype(np.float64).tofile(points)
        ids_file = work / "ids.bin"

        t0 = time.perf_counter()
        m = egomap.HdMap(work / "map")
        print(f"HdMap loaded and indexed in {time.perf_counter() - t0:.2f} s: {m!r}")

        # C++ and Python in turn on the same core, so that a pair shares the
        # machine's load; the ratio is taken pair by pair.
        def cpp_once():
            out = subprocess.run(["taskset", "-c", str(cpu),
                                  str(args.build_dir / "bench" / "egomap-bench-matchlinks"),
                                  str(work / "map"), str(points), "1", str(ids_file)],
                                 check=True, capture_output=True, text=True).stdout
            return float(dict(line.split(" ", 1) for line in out.splitlines())["seconds_median"])

        os.sched_setaffinity(0, {cpu})
        py_ids = m.match_links(x, y, h, jobs=1)
        cpp_walls, py_walls = [], []
        for _ in range(args.runs):
            cpp_walls.append(cpp_once())
            py_walls.append(median_seconds(lambda: m.match_links(x, y, h, jobs=1), 1))
        os.sched_setaffinity(0, everywhere)
        cpp_ids = np.fromfile(ids_file, dtype=np.int32)
        cpp_s = statistics.median(cpp_walls)
        py_s = statistics.median(py_walls)
        ratio = statistics.median(p / c for p, c in zip(py_walls, cpp_walls))

        n = len(x)
        print(f"\n== match_links on {n} points, {args.links}-link map (median of {args.runs}) ==")
        print(f"C++ HdMap::matchLink loop, one core: {cpp_s:.3f} s, {n / cpp_s:,.0f} points/s")
        target = "met" if n / py_s >= 1e6 and ratio <= 1.5 else "MISSED"
        print(f"match_links jobs=1, one core:       {py_s:.3f} s, {n / py_s:,.0f} points/s, "
              f"{ratio:.2f}x the C++ time (median of pair ratios)   "
              f"[target >= 1,000,000 points/s and <= 1.5x: {target}]")
        for jobs in args.jobs:
            s = median_seconds(lambda: m.match_links(x, y, h, jobs=jobs), args.runs)
            print(f"match_links jobs={jobs}:                {s:.3f} s, {n / s:,.0f} points/s, "
                  f"{py_s / s:.2f}x jobs=1")
        fields = ("id", "fc", "type", "speed_max", "speed_min")
        s = median_seconds(lambda: m.match_links(x, y, h, jobs=1, fields=fields), args.runs)
        print(f"match_links jobs=1 fields={len(fields)}:       {s:.3f} s, {n / s:,.0f} points/s")
        print(f"ids equal C++: {'yes' if np.array_equal(py_ids, cpp_ids) else 'NO'}; "
              f"on the link placeholder: {(py_ids == 40000).sum()}")


if __name__ == "__main__":
    main()
