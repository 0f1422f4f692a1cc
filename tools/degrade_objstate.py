#!/usr/bin/python3
"""Degrades the ego rows of a simulator run (ObjState.csv) as a real receiver would.

  tools/degrade_objstate.py INPUT OUTPUT [--preset NAME] [--seed N] [--ego-id N] [model options]

Only the rows of the ego's playerId change: their posX, posY and posH fields get the errors,
or the whole row (line end included) is left out. Every other byte stays as it is: the header,
the other players' rows, lines that are not rows, line ends (LF or CR LF), the blanks around
fields and every field the models do not touch. A changed field keeps its blanks and its number
of decimals (at least 4 for positions, 6 for headings); headings stay in [-pi, pi].

The models (all off unless a preset or an option turns them on) follow simTime; a step back in
simTime starts every model afresh. The errors are drawn for every ego row, the dropped ones too,
so a model's errors on the rows kept do not depend on which rows are dropped.
  --ar-sigma M --ar-tau S     AR(1) position error per axis: stationary standard deviation M,
                              correlation time S (e^-dt/S from one row to the next)
  --white-sigma M             white position noise per axis, standard deviation M
  --heading-deg D             white heading noise, standard deviation D degrees
  --jump-m M                  multipath: the position jumps M metres (a random direction per jump)
  --jump-min-s/--jump-max-s   for a duration drawn uniformly in that range, seconds
  --jump-every-s S            one jump about every S seconds (onset to onset 0.5 S .. 1.5 S)
  --gap-s S --gap-every-s E   dropouts: the ego rows of S-second gaps are left out, one gap about
                              every E seconds (onset to onset 0.5 E .. 1.5 E)
  --rate-hz F                 down-sampling: keeps the first ego row of every 1/F-second slot
                              (slots counted from the first ego row); with dropouts too, a row is
                              kept when neither drops it

Presets (options given beside one override its values):
  clean      nothing changes: the output is the input
  drift      --ar-sigma 1 --ar-tau 5 --heading-deg 3
  drift09    --ar-sigma 1 --ar-tau 0.4746 --heading-deg 3 (0.9 from row to row at 20 Hz)
  bias       --ar-sigma 2 --ar-tau 60 --white-sigma 0.5
  multipath  --jump-m 5 --jump-min-s 2 --jump-max-s 5 --jump-every-s 60
  dropout    --gap-s 10 --gap-every-s 60
  hz10       --rate-hz 10
  hz1        --rate-hz 1
  heading    --heading-deg 10

The same input, preset, options and seed always give the same bytes; every model draws from its
own stream of the seed, so adding one model leaves the others' errors as they were.
"""

import argparse
import math
import os
import random
import sys

PRESETS = {
    "clean": {},
    "drift": {"ar_sigma": 1.0, "ar_tau": 5.0, "heading_deg": 3.0},
    # The same drift correlated 0.9 from one row to the next at 20 Hz (e^(-0.05/0.4746)).
    "drift09": {"ar_sigma": 1.0, "ar_tau": 0.4746, "heading_deg": 3.0},
    "bias": {"ar_sigma": 2.0, "ar_tau": 60.0, "white_sigma": 0.5},
    "multipath": {"jump_m": 5.0, "jump_min_s": 2.0, "jump_max_s": 5.0, "jump_every_s": 60.0},
    "dropout": {"gap_s": 10.0, "gap_every_s": 60.0},
    "hz10": {"rate_hz": 10.0},
    "hz1": {"rate_hz": 1.0},
    "heading": {"heading_deg": 10.0},
}

# Every model parameter with its value when neither a preset nor an option sets it.
DEFAULTS = {
    "ar_sigma": 0.0,
    "ar_tau": 5.0,
    "white_sigma": 0.0,
    "heading_deg": 0.0,
    "jump_m": 0.0,
    "jump_min_s": 2.0,
    "jump_max_s": 5.0,
    "jump_every_s": 60.0,
    "gap_s": 0.0,
    "gap_every_s": 60.0,
    "rate_hz": 0.0,
}

REQUIRED = ("simTime", "playerId", "posX", "posY", "posH")
EPS = 1e-6  # seconds: slack when comparing simTime to a slot or an episode boundary


class Failure(Exception):
    """A message for the user: the input or the options cannot be used."""


def parameters(preset="clean", **overrides):
    """The full parameter set of a preset with some values replaced (None leaves a value)."""
    if preset not in PRESETS:
        raise Failure("unknown preset %r (one of %s)" % (preset, ", ".join(PRESETS)))
    p = dict(DEFAULTS)
    p.update(PRESETS[preset])
    for k, v in overrides.items():
        if k not in DEFAULTS:
            raise Failure("unknown parameter %r" % k)
        if v is not None:
            p[k] = float(v)
    for k, v in p.items():
        if not math.isfinite(v) or v < 0:
            raise Failure("%s must be a finite number >= 0, not %g" % (k.replace("_", "-"), v))
    for k in ("ar_tau", "jump_every_s", "gap_every_s"):
        if p[k] <= 0:
            raise Failure("%s must be > 0" % k.replace("_", "-"))
    if p["jump_min_s"] > p["jump_max_s"]:
        raise Failure("jump-min-s must not exceed jump-max-s")
    return p


class Episodes:
    """Intervals [onset, onset + length) along simTime, one about every `every` seconds.

    The first onset lies 0.5..1.5 `every` after the start, each next one 0.5..1.5 `every` after
    the previous onset but never before the previous interval ends.
    """

    def __init__(self, rng, every, length, start):
        self.rng, self.every, self.length = rng, every, length
        self.onset = start + every * rng.uniform(0.5, 1.5)
        self._draw()

    def _draw(self):
        """The current episode's end and its direction (radians, used by the jumps)."""
        self.end = self.onset + self.length(self.rng)
        self.direction = self.rng.uniform(0.0, 2.0 * math.pi)

    def at(self, t):
        """The episode covering t (its direction) or None; t never decreases between calls."""
        while t >= self.end - EPS:
            self.onset = max(self.onset + self.every * self.rng.uniform(0.5, 1.5), self.end)
            self._draw()
        return self.direction if t >= self.onset - EPS else None


class Models:
    """The error of every model at the ego rows, row after row in simTime order."""

    def __init__(self, p, seed):
        self.p = p
        self.rngs = {
            name: random.Random("egomap-degrade:%d:%s" % (seed, name))
            for name in ("ar", "white", "heading", "jump", "gap")
        }
        self.last = None

    def _restart(self, t):
        p, r = self.p, self.rngs
        self.ex = r["ar"].gauss(0.0, p["ar_sigma"]) if p["ar_sigma"] > 0 else 0.0
        self.ey = r["ar"].gauss(0.0, p["ar_sigma"]) if p["ar_sigma"] > 0 else 0.0
        self.jumps = self.gaps = None
        if p["jump_m"] > 0:
            lo, hi = p["jump_min_s"], p["jump_max_s"]
            self.jumps = Episodes(r["jump"], p["jump_every_s"], lambda g: g.uniform(lo, hi), t)
        if p["gap_s"] > 0:
            gap = p["gap_s"]
            self.gaps = Episodes(r["gap"], p["gap_every_s"], lambda g: gap, t)
        self.slot0 = t
        self.next_slot = t

    def step(self, t):
        """(dx, dy, dh, keep) for the ego row at simTime t."""
        p, r = self.p, self.rngs
        if self.last is None or t < self.last:
            self._restart(t)
        elif p["ar_sigma"] > 0:
            phi = math.exp(-(t - self.last) / p["ar_tau"])
            s = p["ar_sigma"] * math.sqrt(1.0 - phi * phi)
            self.ex = phi * self.ex + r["ar"].gauss(0.0, s)
            self.ey = phi * self.ey + r["ar"].gauss(0.0, s)
        self.last = t
        dx, dy = self.ex, self.ey
        if p["white_sigma"] > 0:
            dx += r["white"].gauss(0.0, p["white_sigma"])
            dy += r["white"].gauss(0.0, p["white_sigma"])
        dh = 0.0
        if p["heading_deg"] > 0:
            dh = math.radians(r["heading"].gauss(0.0, p["heading_deg"]))
        if self.jumps is not None:
            direction = self.jumps.at(t)
            if direction is not None:
                dx += p["jump_m"] * math.cos(direction)
                dy += p["jump_m"] * math.sin(direction)
        keep = True
        if self.gaps is not None and self.gaps.at(t) is not None:
            keep = False
        if p["rate_hz"] > 0:
            if t >= self.next_slot - EPS:
                period = 1.0 / p["rate_hz"]
                slot = math.floor((t - self.slot0) / period + EPS)
                self.next_slot = self.slot0 + period * (slot + 1)
            else:
                keep = False
        return dx, dy, dh, keep


def _split_blanks(field):
    core = field.strip(" \t")
    lead = field[: len(field) - len(field.lstrip(" \t"))]
    return lead, core, field[len(lead) + len(core):]


def _decimals(core, least):
    if "e" in core or "E" in core:
        return None
    dot = core.find(".")
    return max(least, len(core) - dot - 1 if dot >= 0 else 0)


def _shifted(field, delta, least, wrap=False):
    lead, core, trail = _split_blanks(field)
    value = float(core) + delta
    if wrap:
        value = math.atan2(math.sin(value), math.cos(value))
    d = _decimals(core, least)
    text = repr(value) if d is None else "%.*f" % (d, value)
    return lead + text + trail


def _line_end(line):
    if line.endswith("\r\n"):
        return line[:-2], "\r\n"
    if line.endswith("\n"):
        return line[:-1], "\n"
    return line, ""


def degrade(src, dst, p, seed=1, ego_id=1, name="input"):
    """Reads src (a text stream, newline=''), writes dst; returns (ego rows read, ego rows kept)."""
    header = src.readline()
    if not header:
        raise Failure("%s is empty" % name)
    dst.write(header)
    names = [n.strip(" \t") for n in _line_end(header)[0].split(",")]
    if names[0].startswith("\xef\xbb\xbf"):  # a UTF-8 byte order mark, read as latin-1
        names[0] = names[0][3:].strip(" \t")
    col = {}
    for i, n in enumerate(names):
        col.setdefault(n, i)
    missing = [n for n in REQUIRED if n not in col]
    if missing:
        raise Failure("%s has no column %s" % (name, ", ".join('"%s"' % n for n in missing)))
    need = max(col[n] for n in REQUIRED)
    ix, iy, ih, it, ip = col["posX"], col["posY"], col["posH"], col["simTime"], col["playerId"]
    models = Models(p, seed)
    read = kept = 0
    for number, line in enumerate(src, start=2):
        body, end = _line_end(line)
        fields = body.split(",")
        if len(fields) <= need:
            dst.write(line)
            continue
        try:
            player = int(fields[ip].strip(" \t"))
        except ValueError:
            player = None
        if player != ego_id:
            dst.write(line)
            continue
        try:
            t = float(fields[it].strip(" \t"))
            for i in (ix, iy, ih):
                float(fields[i].strip(" \t"))
        except ValueError:
            raise Failure("%s line %d: the ego row's simTime, posX, posY and posH must be numbers"
                          % (name, number)) from None
        read += 1
        dx, dy, dh, keep = models.step(t)
        if not keep:
            continue
        kept += 1
        if dx or dy:
            fields[ix] = _shifted(fields[ix], dx, 4)
            fields[iy] = _shifted(fields[iy], dy, 4)
        if dh:
            fields[ih] = _shifted(fields[ih], dh, 6, wrap=True)
        dst.write(",".join(fields) + end)
    return read, kept


def degrade_file(inp, out, p, seed=1, ego_id=1):
    """degrade() on files ('-' for standard input or output); every byte passes through latin-1."""
    def opened(path, mode):
        if path == "-":
            std = sys.stdin if "r" in mode else sys.stdout
            return open(std.fileno(), mode, encoding="latin-1", newline="", closefd=False)
        return open(path, mode, encoding="latin-1", newline="")

    with opened(inp, "r") as src, opened(out, "w") as dst:
        return degrade(src, dst, p, seed, ego_id, "standard input" if inp == "-" else inp)


def main(argv=None):
    ap = argparse.ArgumentParser(
        prog="degrade_objstate.py", description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("input", help="ObjState.csv to read ('-': standard input)")
    ap.add_argument("output", help="degraded copy to write ('-': standard output)")
    ap.add_argument("--preset", default="clean", choices=list(PRESETS))
    ap.add_argument("--seed", type=int, default=1, help="seed of every model (default 1)")
    ap.add_argument("--ego-id", type=int, default=1, help="playerId of the ego rows (default 1)")
    ap.add_argument("--quiet", action="store_true", help="no summary on standard error")
    for k, v in DEFAULTS.items():
        ap.add_argument("--" + k.replace("_", "-"), type=float, dest=k,
                        help="default %g unless the preset sets it" % v)
    args = ap.parse_args(argv)
    try:
        p = parameters(args.preset, **{k: getattr(args, k) for k in DEFAULTS})
        if "-" not in (args.input, args.output) and os.path.exists(args.output) and \
                os.path.samefile(args.input, args.output):
            raise Failure("the output must not be the input")
        read, kept = degrade_file(args.input, args.output, p, args.seed, args.ego_id)
    except (Failure, OSError) as e:
        print("degrade_objstate: %s" % e, file=sys.stderr)
        return 1
    if not read:
        print("degrade_objstate: no row has playerId %d" % args.ego_id, file=sys.stderr)
        return 1
    if not args.quiet:
        print("degrade_objstate: %s, seed %d: %d of %d ego rows kept"
              % (args.preset, args.seed, kept, read), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
