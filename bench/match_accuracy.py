#!/usr/bin/python3
"""Accuracy, speed and memory of the link matchers against a simulator's ground truth.

  bench/match_accuracy.py [DATA_DIR] [--egomap BIN] [--seeds 1,2,3,4] [--runs 5] [--repeat 40]

DATA_DIR (default ../shared/data/sumo-small relative to the repository) holds the map tables,
ObjState.csv and truth.csv (one row per ego row: link_id is the link the ego really was on,
edge_function "normal" on a road section, "internal" on a junction connector).

Prints, for --match first, nearest and route:
  - the exact link rate overall / on road sections / on junction connectors, on the clean run
    and on noisy copies (one per seed): the ego rows get 1 m of slowly drifting position noise
    (an AR(1) process per axis, stationary standard deviation 1 m, correlation time 5 s) and
    3 degrees of white heading noise;
  - whole-process wall time (median of --runs) on the run and on a long run made of --repeat
    copies of it (times shifted), with the ratio to first;
  - peak memory (/usr/bin/time -v) of each matcher on ego rows alone (two lengths) and on the
    long run among the other players' rows, with the bytes per ego row above first.
Figures only: nothing here fails because a target is missed.
"""

import argparse
import csv
import math
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MATCHERS = ("first", "nearest", "route")
EGO = "1"


def build():
    out = os.path.join(REPO, "build", "bench")
    if not os.path.exists(os.path.join(out, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", REPO, "-B", out, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DEGOMAP_BUILD_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", out, "--target", "egomap", "--", "-j4"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(out, "egomap")


def columns(header):
    names = header.rstrip("\r\n").split(",")
    return {n.strip(): i for i, n in enumerate(names)}


def noisy_copy(src, dst, seed, sigma=1.0, tau=5.0, heading_deg=3.0):
    """The ego rows of src with AR(1) position noise and white heading noise."""
    rng = random.Random(seed)
    ex = ey = 0.0
    last = None
    with open(src) as f, open(dst, "w") as g:
        header = f.readline()
        g.write(header)
        c = columns(header)
        for line in f:
            v = line.rstrip("\r\n").split(",")
            if v[c["playerId"]].strip() != EGO:
                g.write(line)
                continue
            t = float(v[c["simTime"]])
            if last is None:
                ex, ey = rng.gauss(0.0, sigma), rng.gauss(0.0, sigma)
            else:
                phi = math.exp(-max(t - last, 0.0) / tau)
                step = sigma * math.sqrt(1.0 - phi * phi)
                ex = phi * ex + rng.gauss(0.0, step)
                ey = phi * ey + rng.gauss(0.0, step)
            last = t
            v[c["posX"]] = "%.4f" % (float(v[c["posX"]]) + ex)
            v[c["posY"]] = "%.4f" % (float(v[c["posY"]]) + ey)
            v[c["posH"]] = "%.6f" % (float(v[c["posH"]]) + math.radians(rng.gauss(0.0, heading_deg)))
            g.write(",".join(v) + "\n")


def repeated_copy(src, dst, copies, ego_only=False):
    """`copies` runs of src one after the other, each shifted by the run's duration."""
    with open(src) as f:
        header = f.readline()
        lines = f.readlines()
    c = columns(header)
    times = [float(l.split(",")[c["simTime"]]) for l in lines]
    span = max(times) + 0.05 if times else 0.0
    ego_rows = 0
    with open(dst, "w") as g:
        g.write(header)
        for k in range(copies):
            for line in lines:
                v = line.rstrip("\r\n").split(",")
                if v[c["playerId"]].strip() == EGO:
                    ego_rows += 1
                elif ego_only:
                    continue
                v[c["simTime"]] = "%.2f" % (float(v[c["simTime"]]) + k * span)
                g.write(",".join(v) + "\n")
    return ego_rows


def run(egomap, data, inp, out, match):
    subprocess.run([egomap, "--input", inp, "--output", out, "--map-dir", data, "--match", match],
                   check=True, stderr=subprocess.DEVNULL)


def score(out, truth):
    with open(out) as f:
        got = [row[6] for row in list(csv.reader(f))[1:]]
    with open(truth) as f:
        rows = list(csv.DictReader(f))
    if len(got) != len(rows):
        sys.exit("match_accuracy: %s has %d rows, truth.csv %d" % (out, len(got), len(rows)))
    hit = {"normal": 0, "internal": 0}
    total = {"normal": 0, "internal": 0}
    for link, t in zip(got, rows):
        kind = t["edge_function"]
        total[kind] = total.get(kind, 0) + 1
        hit[kind] = hit.get(kind, 0) + (int(link) == int(t["link_id"]))

    def rate(h, n):
        return 100.0 * h / n if n else float("nan")

    return (rate(sum(hit.values()), sum(total.values())), rate(hit["normal"], total["normal"]),
            rate(hit["internal"], total["internal"]))


def wall(egomap, data, inp, out, match, runs):
    times = []
    for _ in range(runs + 1):  # the first is a warm-up
        start = time.perf_counter()
        run(egomap, data, inp, out, match)
        times.append(time.perf_counter() - start)
    return statistics.median(times[1:])


def peak_kib(egomap, data, inp, out, match):
    r = subprocess.run(["/usr/bin/time", "-v", egomap, "--input", inp, "--output", out,
                        "--map-dir", data, "--match", match],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    for line in r.stderr.splitlines():
        if "Maximum resident set size" in line:
            return int(line.split(":")[1])
    sys.exit("match_accuracy: /usr/bin/time -v printed no peak memory")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("data", nargs="?", default=os.path.join(REPO, "..", "shared", "data", "sumo-small"))
    ap.add_argument("--egomap", help="egomap binary (default: build it into build/bench)")
    ap.add_argument("--seeds", default="1,2,3,4", help="noise seeds, comma-separated")
    ap.add_argument("--runs", type=int, default=5, help="timed runs per figure (median)")
    ap.add_argument("--repeat", type=int, default=40, help="copies of the run in the long run")
    args = ap.parse_args()
    data = os.path.abspath(args.data)
    for name in ("hd_link.csv", "ObjState.csv", "truth.csv"):
        if not os.path.isfile(os.path.join(data, name)):
            sys.exit("match_accuracy: %s has no %s" % (data, name))
    if not os.path.exists("/usr/bin/time"):
        subprocess.run([os.path.join(REPO, "scripts", "install_deps.sh"), "time"], check=True)
    egomap = args.egomap or build()
    seeds = [int(s) for s in args.seeds.split(",") if s]
    truth = os.path.join(data, "truth.csv")
    clean = os.path.join(data, "ObjState.csv")

    with tempfile.TemporaryDirectory(prefix="egomap-match-") as work:
        out = os.path.join(work, "EgoMap.csv")
        inputs = [("clean", clean)]
        for s in seeds:
            path = os.path.join(work, "noisy%d.csv" % s)
            noisy_copy(clean, path, s)
            inputs.append(("noise seed %d" % s, path))

        print("exact link rate, %% of ego rows (overall / road sections / junction connectors), %s"
              % data)
        print("%-14s %-26s %-26s %-26s" % ("input", *MATCHERS))
        noisy_overall = {m: [] for m in MATCHERS}
        for label, path in inputs:
            cells = []
            for m in MATCHERS:
                run(egomap, data, path, out, m)
                a, s_, c = score(out, truth)
                if label != "clean":
                    noisy_overall[m].append(a)
                cells.append("%6.2f / %6.2f / %6.2f" % (a, s_, c))
            print("%-14s %-26s %-26s %-26s" % (label, *cells))
        if seeds:
            print("%-14s %-26s %-26s %-26s" % ("noisy mean", *("%6.2f overall" % statistics.mean(
                noisy_overall[m]) for m in MATCHERS)))

        long_run = os.path.join(work, "long.csv")
        long_ego = repeated_copy(clean, long_run, args.repeat)
        with open(long_run) as f:
            long_rows = sum(1 for _ in f) - 1
        print("\nwhole-process wall time, median of %d runs (ratio to first)" % args.runs)
        for label, path in (("the run", clean), ("%dx the run (%d ego rows)" % (args.repeat, long_ego),
                                                  long_run)):
            t = {m: wall(egomap, data, path, out, m, args.runs) for m in MATCHERS}
            print("%-34s " % label + "  ".join("%s %.3f s (%.2fx)" % (m, t[m], t[m] / t["first"])
                                              for m in MATCHERS))

        # The CSV reader's read-ahead buffer (about 48 MiB) is touched as the input grows, so
        # every matcher's peak grows with the input up to that size: the matcher's own memory
        # is its peak less that of first on the same input.
        print("\npeak memory (maximum resident set size); per ego row: above first on the same input")
        sized = []
        for k in (args.repeat, 4 * args.repeat):
            path = os.path.join(work, "ego%d.csv" % k)
            ego = repeated_copy(clean, path, k, ego_only=True)
            sized.append(("%d ego rows alone" % ego, path, ego))
        sized.append(("%d ego rows among %d rows" % (long_ego, long_rows), long_run, long_ego))
        for label, path, ego in sized:
            peak = {m: peak_kib(egomap, data, path, out, m) for m in MATCHERS}
            print("%-34s " % label + "  ".join(
                "%s %.1f MiB (%+.0f B/row)" % (m, peak[m] / 1024.0,
                                               (peak[m] - peak["first"]) * 1024.0 / ego)
                for m in MATCHERS))

if __name__ == "__main__":
    main()
