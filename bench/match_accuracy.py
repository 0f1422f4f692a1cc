#!/usr/bin/python3
"""Accuracy, speed and memory of the link matchers against a simulator's ground truth.

  bench/match_accuracy.py [DATA_DIR ...] [--egomap BIN] [--matchers first,nearest,route]
      [--degradations clean,drift,...] [--seeds 1,2,3] [--jobs N] [--match-param NAME=VALUE]...
      [--reference BIN] [--csv FILE] [--no-timing] [--runs 5] [--repeat 20]

Each DATA_DIR (default ../shared/data/sumo-small and ../shared/data/sumo-train relative to the
repository) holds the map tables, ObjState.csv and truth.csv (one row per ego row: link_id is the
link the ego really was on, edge_function "normal" on a road section, "internal" on a junction
connector).

Prints, per city, for every matcher on every degradation of tools/degrade_objstate.py (its
presets clean, drift, drift09, bias, multipath, dropout, hz10, hz1, heading; see tools/README.md):
  - the exact link rate overall / on road sections / on junction connectors, in % of the ego
    rows the degraded run keeps (each scored against the truth of its simFrame), the median over
    the seeds (one run for the degradations that draw nothing: clean, hz10, hz1) with the range
    of the overall rate, and route's target beside it (met or short); dropout and heading are
    held to route's clean rate of the same run less 0.1 point;
  - whole-process wall time (median of --runs) on the clean run and on a long run made of
    --repeat copies of it (times shifted), with the ratio to first;
  - peak memory (/usr/bin/time -v) of each matcher on ego rows alone (two lengths) and on the
    long run among the other players' rows, with the bytes per ego row above first.
--reference BIN scores a second binary on the same degraded inputs beside it (overall and
connector rates; nearest's clean target is the reference's rate). --csv writes every accuracy
figure (binary, city, degradation, seed, matcher, rows, rates) as CSV.
Figures only: nothing here fails because a target is missed.
"""

import argparse
import csv
import os
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tools"))
sys.dont_write_bytecode = True
import degrade_objstate as dg  # noqa: E402

MATCHERS = ("first", "nearest", "route")
DEGRADATIONS = tuple(dg.PRESETS)
RANDOM_MODELS = ("ar_sigma", "white_sigma", "heading_deg", "jump_m", "gap_s")
EGO = "1"

# Route's targets: (overall, connectors) minimums in %; "clean" means route's clean rate of the
# same city in the same run less 0.1 point.
TARGETS = {
    "clean": (99.95, 99.7),
    "drift": (99.3, 95.0),
    "drift09": (99.3, 95.0),
    "bias": (98.5, None),
    "multipath": (99.0, None),
    "hz1": (99.8, None),
    "dropout": ("clean", None),
    "heading": ("clean", None),
}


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


class Runner:
    """The egomap program with the options every invocation shares."""

    def __init__(self, egomap, jobs, match_params):
        self.egomap = egomap
        self.extra = (["--jobs", str(jobs)] if jobs else []) + [
            a for p in match_params for a in ("--match-param", p)]

    def command(self, data, inp, out, match):
        return [self.egomap, "--input", inp, "--output", out, "--map-dir", data, "--match",
                match, *self.extra]

    def run(self, data, inp, out, match):
        done = subprocess.run(self.command(data, inp, out, match), stderr=subprocess.PIPE,
                              text=True, check=False)
        if done.returncode != 0:
            sys.exit("match_accuracy: egomap --match %s on %s failed (%d):\n%s"
                     % (match, inp, done.returncode, done.stderr))

    def wall(self, data, inp, out, match, runs):
        times = []
        for _ in range(runs + 1):  # the first is a warm-up
            start = time.perf_counter()
            self.run(data, inp, out, match)
            times.append(time.perf_counter() - start)
        return statistics.median(times[1:])

    def peak_kib(self, data, inp, out, match):
        r = subprocess.run(["/usr/bin/time", "-v", *self.command(data, inp, out, match)],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        for line in r.stderr.splitlines():
            if "Maximum resident set size" in line:
                return int(line.split(":")[1])
        sys.exit("match_accuracy: /usr/bin/time -v printed no peak memory")


def load_truth(path):
    """simFrame -> (link_id, edge_function) of every ego row."""
    truth = {}
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            truth[int(row["simFrame"])] = (int(row["link_id"]), row["edge_function"])
    return truth


def rate(hit, n):
    return 100.0 * hit / n if n else float("nan")


def score(out, truth, expected_rows):
    """(rows, overall, road, connector) of an EgoMap.csv, each row judged by its simFrame."""
    hit = {"normal": 0, "internal": 0}
    total = {"normal": 0, "internal": 0}
    with open(out) as f:
        f.readline()
        for line in f:
            v = line.split(",", 7)
            frame = int(v[1])
            if frame not in truth:
                sys.exit("match_accuracy: %s: simFrame %d has no truth" % (out, frame))
            link, kind = truth[frame]
            total[kind] = total.get(kind, 0) + 1
            hit[kind] = hit.get(kind, 0) + (int(v[6]) == link)
    n = sum(total.values())
    if n != expected_rows:
        sys.exit("match_accuracy: %s has %d rows, the degraded run %d ego rows"
                 % (out, n, expected_rows))
    return (n, rate(sum(hit.values()), n), rate(hit["normal"], total["normal"]),
            rate(hit["internal"], total["internal"]))


def draws(preset):
    p = dg.parameters(preset)
    return any(p[k] > 0 for k in RANDOM_MODELS)


def target_text(degradation, matcher, fig, clean_route, ref):
    """Route's target for this degradation with its verdict; nearest's on the clean run."""
    if matcher == "nearest" and degradation == "clean":
        if ref is None:
            return "not below today's (give --reference)"
        return ">= %.2f (reference): %s" % (ref[1], "met" if fig[1] >= ref[1] - 1e-9 else "short")
    if matcher != "route" or degradation not in TARGETS:
        return ""
    overall, connector = TARGETS[degradation]
    if overall == "clean":
        if clean_route is None:
            return ">= clean - 0.1 (no clean run)"
        overall = clean_route - 0.1
    met = fig[1] >= overall - 1e-9 and (connector is None or fig[3] >= connector - 1e-9)
    text = ">= %.2f" % overall
    if connector is not None:
        text += ", conn >= %.2f" % connector
    return "%s: %s" % (text, "met" if met else "short")


def median_figures(figs):
    return tuple(statistics.median(f[i] for f in figs) for i in range(4))


def accuracy(runners, data, work, degradations, matchers, seeds, sink):
    """Scores every matcher on every degradation of one city; prints its table.

    runners: the binary measured, then the reference (if any) on the same degraded inputs.
    """
    truth = load_truth(os.path.join(data, "truth.csv"))
    clean = os.path.join(data, "ObjState.csv")
    out = os.path.join(work, "EgoMap.csv")
    city = os.path.basename(os.path.normpath(data))
    print("\n%s (%d ego rows): exact link rate, %% of the ego rows kept; median over seeds %s"
          % (city, len(truth), ",".join(map(str, seeds))))
    ref_head = " %-13s" % "ref all/conn" if len(runners) > 1 else ""
    print("%-10s %-8s %6s %7s %7s %7s  %-15s%s %s" % ("degraded", "matcher", "rows", "overall",
                                                     "road", "conn", "overall range", ref_head,
                                                     "target"))
    clean_route = None
    for d in degradations:
        figs = [{m: [] for m in matchers} for _ in runners]
        for seed in (seeds if draws(d) else seeds[:1]):
            path = os.path.join(work, "ObjState.csv")
            _, kept = dg.degrade_file(clean, path, dg.parameters(d), seed)
            for k, (label, runner) in enumerate(runners):
                for m in matchers:
                    runner.run(data, path, out, m)
                    fig = score(out, truth, kept)
                    figs[k][m].append(fig)
                    if sink:
                        sink.writerow([label, city, d, seed if draws(d) else "", m, fig[0],
                                       *("%.4f" % x for x in fig[1:])])
        for m in matchers:
            med = median_figures(figs[0][m])
            ref = median_figures(figs[1][m]) if len(runners) > 1 else None
            if d == "clean" and m == "route":
                clean_route = med[1]
            overall = [f[1] for f in figs[0][m]]
            spread = ("%.2f-%.2f" % (min(overall), max(overall))) if len(overall) > 1 else ""
            ref_cell = " %-13s" % ("%.2f/%.2f" % (ref[1], ref[3])) if ref else ""
            print("%-10s %-8s %6d %7.2f %7.2f %7.2f  %-15s%s %s"
                  % (d, m, med[0], med[1], med[2], med[3], spread, ref_cell,
                     target_text(d, m, med, clean_route, ref)))


def timing(runner, data, work, matchers, runs, repeat):
    clean = os.path.join(data, "ObjState.csv")
    out = os.path.join(work, "EgoMap.csv")
    long_run = os.path.join(work, "long.csv")
    long_ego = repeated_copy(clean, long_run, repeat)
    with open(long_run) as f:
        long_rows = sum(1 for _ in f) - 1
    base = matchers[0]
    print("\nwhole-process wall time, median of %d runs (ratio to %s)" % (runs, base))
    for label, path in (("the run", clean), ("%dx the run (%d ego rows)" % (repeat, long_ego),
                                              long_run)):
        t = {m: runner.wall(data, path, out, m, runs) for m in matchers}
        print("%-34s " % label + "  ".join("%s %.3f s (%.2fx)" % (m, t[m], t[m] / t[base])
                                          for m in matchers))

    # The CSV reader's read-ahead buffer (about 48 MiB) is touched as the input grows, so
    # every matcher's peak grows with the input up to that size: the matcher's own memory
    # is its peak less that of the first matcher on the same input.
    print("\npeak memory (maximum resident set size); per ego row: above %s on the same input"
          % base)
    sized = []
    for k in (repeat, 4 * repeat):
        path = os.path.join(work, "ego%d.csv" % k)
        ego = repeated_copy(clean, path, k, ego_only=True)
        sized.append(("%d ego rows alone" % ego, path, ego))
    sized.append(("%d ego rows among %d rows" % (long_ego, long_rows), long_run, long_ego))
    for label, path, ego in sized:
        peak = {m: runner.peak_kib(data, path, out, m) for m in matchers}
        print("%-34s " % label + "  ".join(
            "%s %.1f MiB (%+.0f B/row)" % (m, peak[m] / 1024.0,
                                           (peak[m] - peak[base]) * 1024.0 / ego)
            for m in matchers))
    for name in ("long.csv", "ego%d.csv" % repeat, "ego%d.csv" % (4 * repeat)):
        os.remove(os.path.join(work, name))


def names(text, allowed, what):
    chosen = [n for n in text.split(",") if n]
    bad = [n for n in chosen if n not in allowed]
    if bad or not chosen:
        sys.exit("match_accuracy: unknown %s %s (choose from %s)"
                 % (what, ",".join(bad) or "(none)", ",".join(allowed)))
    return [n for n in allowed if n in chosen]  # clean first: the later targets refer to it


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    shared = os.path.join(REPO, "..", "shared", "data")
    ap.add_argument("data", nargs="*", help="data directories (default sumo-small and sumo-train)")
    ap.add_argument("--egomap", help="egomap binary (default: build it into build/bench)")
    ap.add_argument("--matchers", default=",".join(MATCHERS), help="matchers, comma-separated")
    ap.add_argument("--degradations", default=",".join(DEGRADATIONS),
                    help="degradations (tools/degrade_objstate.py presets), comma-separated")
    ap.add_argument("--seeds", default="1,2,3", help="degradation seeds, comma-separated")
    ap.add_argument("--reference", metavar="BIN",
                    help="also score this egomap binary (e.g. the last landing's) on the same "
                         "inputs, without --match-param; nearest's clean target is its rate")
    ap.add_argument("--jobs", type=int, help="egomap --jobs for every run (default: egomap's)")
    ap.add_argument("--match-param", action="append", default=[], metavar="NAME=VALUE",
                    help="egomap --match-param for every run (repeatable)")
    ap.add_argument("--csv", help="also write every accuracy figure to this CSV file")
    ap.add_argument("--no-timing", action="store_true", help="accuracy only: no time or memory")
    ap.add_argument("--runs", type=int, default=5, help="timed runs per figure (median)")
    ap.add_argument("--repeat", type=int, default=20, help="copies of the run in the long run")
    args = ap.parse_args()
    dirs = [os.path.abspath(d) for d in (args.data or [os.path.join(shared, "sumo-small"),
                                                      os.path.join(shared, "sumo-train")])]
    for data in dirs:
        for name in ("hd_link.csv", "ObjState.csv", "truth.csv"):
            if not os.path.isfile(os.path.join(data, name)):
                sys.exit("match_accuracy: %s has no %s" % (data, name))
    matchers = names(args.matchers, MATCHERS, "matcher")
    degradations = names(args.degradations, DEGRADATIONS, "degradation")
    seeds = [int(s) for s in args.seeds.split(",") if s] or [1]
    if not args.no_timing and not os.path.exists("/usr/bin/time"):
        subprocess.run([os.path.join(REPO, "scripts", "install_deps.sh"), "time"], check=True)
    runner = Runner(os.path.abspath(args.egomap) if args.egomap else build(), args.jobs,
                    args.match_param)
    runners = [("egomap", runner)]
    if args.reference:
        runners.append(("reference", Runner(os.path.abspath(args.reference), args.jobs, [])))
    for label, r in runners:
        print("%s %s%s" % (label, r.egomap, "".join(" " + a for a in r.extra)))

    sink_file = open(args.csv, "w", newline="") if args.csv else None
    sink = csv.writer(sink_file, lineterminator="\n") if sink_file else None
    if sink:
        sink.writerow(["binary", "city", "degradation", "seed", "matcher", "rows", "overall",
                       "road", "connector"])
    try:
        with tempfile.TemporaryDirectory(prefix="egomap-match-") as work:
            for data in dirs:
                accuracy(runners, data, work, degradations, matchers, seeds, sink)
                if not args.no_timing:
                    timing(runner, data, work, matchers, args.runs, args.repeat)
                sys.stdout.flush()
    finally:
        if sink_file:
            sink_file.close()


if __name__ == "__main__":
    main()
