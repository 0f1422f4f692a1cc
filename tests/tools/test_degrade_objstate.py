"""tools/degrade_objstate.py: only the ego rows change, seeded, and the models' statistics hold."""

import io
import math
import os
import pathlib
import statistics
import subprocess
import sys

import pytest

SOURCE_DIR = pathlib.Path(
    os.environ.get("EGOMAP_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2])
)
TOOL = SOURCE_DIR / "tools" / "degrade_objstate.py"
sys.path.insert(0, str(TOOL.parent))
import degrade_objstate as dg  # noqa: E402

# A byte order mark, columns in another order than usual, an extra column, blanks around fields,
# CR LF line ends, a line that is no row, numbers written in several ways, the last line without a
# line end.
MIXED = (
    "\ufeffplayerId, simFrame ,posH,extra,simTime,posX,posY\r\n"
    "1,1,0.5,a,0.05,10.0000,20.0000\r\n"
    "2,1,1.5e0,b,0.05,  7.25 ,8\r\n"
    " 1 , 2 ,  0.500000 ,c,0.10,10.05,20\r\n"
    "\r\n"
    "3,2,-3.14,d,0.10,1,2\r\n"
    "1,3,3.141,e,0.15,1.0e1,20.00\r\n"
    "2,3,0,f,0.15,7.2,8.1\r\n"
    "short,row\r\n"
    "2,4,0.25,h,0.20,7.3,8.2\n"
    "1,4,-3.141593,g,0.20,10.1,20.1"
)


def run_tool(*args, stdin=None):
    return subprocess.run([sys.executable, str(TOOL), *map(str, args)], input=stdin,
                          capture_output=True, check=False)


def rows_of(data, player):
    """The lines (line ends kept) whose playerId field is `player`."""
    out = []
    for line in data.splitlines(keepends=True):
        fields = line.split(b",")
        if len(fields) == 7 and fields[0].strip() == player:
            out.append(line)
    return out


def others(data, player):
    return [line for line in data.splitlines(keepends=True) if line not in rows_of(data, player)]


@pytest.mark.parametrize("preset", list(dg.PRESETS))
@pytest.mark.parametrize("ego", ["1", "2"])
def test_only_ego_position_fields_change(tmp_path, preset, ego):
    src = tmp_path / "ObjState.csv"
    src.write_bytes(MIXED.encode())
    dst = tmp_path / "out.csv"
    # Jumps and gaps sped up so that they reach the fixture's few rows.
    args = ["--preset", preset, "--ego-id", ego, "--seed", 5]
    if preset == "multipath":
        args += ["--jump-every-s", 0.05, "--jump-min-s", 0.1, "--jump-max-s", 0.1]
    if preset == "dropout":
        args += ["--gap-every-s", 0.05, "--gap-s", 0.1]
    done = run_tool(src, dst, *args)
    assert done.returncode == 0, done.stderr
    before, after = src.read_bytes(), dst.read_bytes()
    player = ego.encode()
    assert others(after, player) == others(before, player)
    if preset == "clean":
        assert after == before
        return
    kept, original = rows_of(after, player), rows_of(before, player)
    by_frame = {line.split(b",")[1].strip(): line for line in original}
    changed = 0
    for line in kept:
        new, old = line.split(b","), by_frame[line.split(b",")[1].strip()].split(b",")
        assert [f for i, f in enumerate(new) if i not in (2, 5, 6)] == \
            [f for i, f in enumerate(old) if i not in (2, 5, 6)]
        for i in (2, 5, 6):
            n, o = new[i].decode(), old[i].decode()
            # Blanks kept, no fewer decimals than before, the heading within [-pi, pi].
            assert n[: len(n) - len(n.lstrip())] == o[: len(o) - len(o.lstrip())]
            assert n[len(n.rstrip()):] == o[len(o.rstrip()):]
            if "." in o and "e" not in o:
                assert len(n.strip().split(".")[1]) >= len(o.strip().split(".")[1])
            changed += n != o
        assert abs(float(new[2])) <= 3.141593
    if preset in ("dropout", "hz10", "hz1"):
        assert changed == 0 and len(kept) < len(original)
    else:
        assert changed > 0 and len(kept) == len(original)


def test_seeded(tmp_path):
    src = tmp_path / "ObjState.csv"
    src.write_text(track(20, 60))
    outs = []
    for seed in (1, 1, 2):
        dst = tmp_path / ("out%d.csv" % len(outs))
        done = run_tool(src, dst, "--preset", "drift", "--seed", seed, "--jump-m", 5)
        assert done.returncode == 0, done.stderr
        outs.append(dst.read_bytes())
    assert outs[0] == outs[1] != outs[2]
    # Standard input to standard output gives the same bytes as files.
    piped = run_tool("-", "-", "--preset", "drift", "--seed", 1, "--jump-m", 5,
                     stdin=src.read_bytes())
    assert piped.returncode == 0 and piped.stdout == outs[0]


def track(hz, seconds, player=1):
    """An ego standing at (0, 0) facing +x, sampled at hz for `seconds`, and one other player."""
    lines = ["simTime,simFrame,playerId,posX,posY,posH\n"]
    for k in range(1, int(hz * seconds) + 1):
        t = "%.3f" % (k / hz)
        lines.append("%s,%d,%d,0.0000,0.0000,0.000000\n" % (t, k, player))
        lines.append("%s,%d,9,5.0000,5.0000,0.000000\n" % (t, k))
    return "".join(lines)


def degraded(text, preset, seed=1, **overrides):
    """(simTime, dx, dy, dh) of every ego row kept."""
    out = io.StringIO(newline="")
    dg.degrade(io.StringIO(text, newline=""), out, dg.parameters(preset, **overrides), seed)
    rows = []
    for line in out.getvalue().splitlines()[1:]:
        f = line.split(",")
        if f[2] == "1":
            rows.append((float(f[0]), float(f[3]), float(f[4]), float(f[5])))
    return rows


def autocorrelation(xs, lag):
    m = statistics.fmean(xs)
    v = statistics.fmean((x - m) ** 2 for x in xs)
    return statistics.fmean((a - m) * (b - m) for a, b in zip(xs, xs[lag:])) / v


def test_drift_statistics():
    # 8,000 s at 5 Hz: 1,600 correlation times of 5 s.
    rows = degraded(track(5, 8000), "drift", seed=3)
    xs, ys, hs = [r[1] for r in rows], [r[2] for r in rows], [r[3] for r in rows]
    for axis in (xs, ys):
        assert statistics.pstdev(axis) == pytest.approx(1.0, rel=0.1)
        assert autocorrelation(axis, 25) == pytest.approx(math.exp(-1.0), abs=0.08)
        assert autocorrelation(axis, 1) == pytest.approx(math.exp(-0.04), abs=0.01)
    assert math.degrees(statistics.pstdev(hs)) == pytest.approx(3.0, rel=0.05)
    assert abs(autocorrelation(hs, 1)) < 0.02
    # Other values of the AR(1) model.
    rows = degraded(track(5, 8000), "clean", seed=3, ar_sigma=3, ar_tau=1)
    xs = [r[1] for r in rows]
    assert statistics.pstdev(xs) == pytest.approx(3.0, rel=0.1)
    assert autocorrelation(xs, 5) == pytest.approx(math.exp(-1.0), abs=0.08)
    assert all(r[3] == 0 for r in rows)


def test_bias_statistics():
    # 40,000 s at 1 Hz: a 2 m bias with 60 s correlation under 0.5 m of white noise.
    rows = degraded(track(1, 40000), "bias", seed=4)
    xs = [r[1] for r in rows]
    assert statistics.pstdev(xs) == pytest.approx(math.sqrt(4.25), rel=0.12)
    # Between rows 1 s apart the bias barely moves: the steps are mostly the white noise's.
    steps = [b - a for a, b in zip(xs, xs[1:])]
    assert statistics.pstdev(steps) == pytest.approx(math.sqrt(2 * 0.25 + 2 * 4 * (1 - math.exp(
        -1 / 60))), rel=0.05)
    assert all(r[3] == 0 for r in rows)


def episodes(times, inside):
    """[start, end] of each run of consecutive rows where inside(row) holds."""
    runs, start, prev = [], None, None
    for t, flag in zip(times, inside):
        if flag and start is None:
            start = t
        if not flag and start is not None:
            runs.append((start, prev))
            start = None
        prev = t
    return runs


def test_multipath_jumps():
    rows = degraded(track(10, 3600), "multipath", seed=6)
    jump = [math.hypot(r[1], r[2]) for r in rows]
    assert all(j == 0 or abs(j - 5.0) < 2e-4 for j in jump)
    runs = episodes([r[0] for r in rows], [j > 0 for j in jump])
    assert 45 <= len(runs) <= 75
    for start, end in runs:
        assert 2.0 - 0.1 - 1e-6 <= end - start <= 5.0
    onsets = [s for s, _ in runs]
    gaps = [b - a for a, b in zip(onsets, onsets[1:])]
    assert min(gaps) >= 30 - 0.1 and max(gaps) <= 90 + 0.1
    assert statistics.fmean(gaps) == pytest.approx(60, rel=0.1)
    # The direction differs from jump to jump; the position is otherwise untouched.
    direction = {r[0]: math.atan2(r[2], r[1]) for r, j in zip(rows, jump) if j}
    per_run = [{round(d, 3) for t, d in direction.items() if s <= t <= e} for s, e in runs]
    assert all(len(d) == 1 for d in per_run)
    assert len(set(round(direction[s], 6) for s, _ in runs)) == len(runs)


def test_dropouts():
    rows = degraded(track(10, 3600), "dropout", seed=7)
    times = [r[0] for r in rows]
    holes = [(a, b) for a, b in zip(times, times[1:]) if b - a > 0.101]
    assert 45 <= len(holes) <= 75
    for a, b in holes:
        # 10 s of rows missing: the row after the hole is 10 s (one row more or less) later.
        assert 10.0 - 0.001 <= b - a <= 10.2 + 0.001
    assert all(r[1:] == (0, 0, 0) for r in rows)
    assert len(rows) == pytest.approx(36000 * (1 - 10 / 60), rel=0.05)


@pytest.mark.parametrize("hz, kept", [(10, 2), (1, 20), (4, 5), (20, 1)])
def test_down_sampling(hz, kept):
    rows = degraded(track(20, 100), "clean", rate_hz=hz)
    times = [r[0] for r in rows]
    assert len(times) == 2000 // kept
    assert all(abs(b - a - 1.0 / hz) < 1e-9 for a, b in zip(times, times[1:]))
    assert times[0] == 0.05
    # On a 20 Hz run with 10 s dropouts, the slots keep their grid.
    for preset in ("hz1", "hz10"):
        both = [r[0] for r in degraded(track(20, 600), preset, gap_s=10)]
        grid = 1.0 if preset == "hz1" else 0.1
        assert all(abs((t - 0.05) / grid - round((t - 0.05) / grid)) < 1e-6 for t in both)


def test_errors(tmp_path):
    src = tmp_path / "ObjState.csv"
    src.write_text("simTime,simFrame,playerId,posX,posH\n0.05,1,1,1,0\n")
    done = run_tool(src, tmp_path / "out.csv")
    assert done.returncode == 1
    assert b'has no column "posY"' in done.stderr
    src.write_text(track(20, 1, player=4))
    done = run_tool(src, tmp_path / "out.csv", "--preset", "drift")
    assert done.returncode == 1 and b"no row has playerId 1" in done.stderr
    src.write_text("simTime,simFrame,playerId,posX,posY,posH\n0.05,1,1,x,0,0\n")
    done = run_tool(src, tmp_path / "out.csv", "--preset", "drift")
    assert done.returncode == 1 and b"line 2:" in done.stderr
    done = run_tool(src, tmp_path / "out.csv", "--ar-sigma", -1)
    assert done.returncode == 1 and b"ar-sigma must be" in done.stderr
