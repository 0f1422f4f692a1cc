"""egomap.annotate writes what the command line writes; read_egomap reads it back."""

import shutil
import subprocess
import sys
import types

import numpy as np
import pytest

import egomap
from conftest import SAMPLE_MAP, SAMPLE_RUN, run_egomap


def cli_output(egomap_bin, tmp_path, *extra):
    out = tmp_path / "cli.csv"
    done = run_egomap(egomap_bin, "--input", str(SAMPLE_RUN), "--output", str(out),
                      "--map-dir", str(SAMPLE_MAP), *extra)
    assert done.returncode == 0, done.stderr
    return out.read_bytes()


@pytest.mark.parametrize("jobs", [None, 1, 3])
def test_bytes_equal_the_command_line(egomap_bin, tmp_path, jobs):
    out = tmp_path / "py.csv"
    written = egomap.annotate(SAMPLE_RUN, out, map_dir=SAMPLE_MAP, jobs=jobs)
    assert written == str(out)
    assert out.read_bytes() == cli_output(egomap_bin, tmp_path)


@pytest.mark.parametrize("reader", ["fast", "reference"])
def test_both_readers_write_the_same_bytes(egomap_bin, tmp_path, reader):
    out = tmp_path / "py.csv"
    egomap.annotate(SAMPLE_RUN, out, map_dir=SAMPLE_MAP, jobs=2, reader=reader)
    assert out.read_bytes() == cli_output(egomap_bin, tmp_path, "--reader", "reference")


# The run-options group as keywords: another player, another frame, tuned
# matchers; each writes what the command line's options write.
@pytest.mark.parametrize(
    "kwargs,cli",
    [
        ({"ego_id": 3, "offset": (0.0, 0.0)}, ["--ego-id", "3", "--offset", "0", "0"]),
        ({"match": "route", "match_params": {"join_tolerance": 3, "jump_cost": 20.5}},
         ["--match", "route", "--match-param", "join_tolerance=3", "--match-param",
          "jump_cost=20.5"]),
        ({"match": "nearest", "match_params": {"max_candidates": 1, "sigma": 0.25},
          "details": True, "offset": [258110.5, 4149970.0], "ego_id": 2},
         ["--match", "nearest", "--match-param", "max_candidates=1", "--match-param",
          "sigma=0.25", "--details", "--offset", "258110.5", "4149970.0", "--ego-id", "2"]),
    ],
)
def test_run_options_equal_the_command_line(egomap_bin, tmp_path, kwargs, cli):
    out = tmp_path / "py.csv"
    egomap.annotate(SAMPLE_RUN, out, map_dir=SAMPLE_MAP, jobs=2, **kwargs)
    assert out.read_bytes() == cli_output(egomap_bin, tmp_path, *cli)
    assert out.read_bytes() != cli_output(egomap_bin, tmp_path)


def test_details_add_their_columns(tmp_path):
    out = tmp_path / "details.csv"
    egomap.annotate(SAMPLE_RUN, out, map_dir=SAMPLE_MAP, details=True)
    header = out.read_text().split("\n", 1)[0]
    assert header.endswith(",road_speed_min,match_distance,link_offset,lane_id,match_confidence")


def test_output_defaults_beside_the_input(tmp_path):
    shutil.copy(SAMPLE_RUN, tmp_path / "ObjState.csv")
    written = egomap.annotate(str(tmp_path / "ObjState.csv"), map_dir=str(SAMPLE_MAP))
    assert written == str(tmp_path / "EgoMap.csv")
    assert (tmp_path / "EgoMap.csv").is_file()
    # Any other input name gets its own output, as on the command line.
    shutil.copy(SAMPLE_RUN, tmp_path / "noisy.csv")
    written = egomap.annotate(str(tmp_path / "noisy.csv"), map_dir=str(SAMPLE_MAP))
    assert written == str(tmp_path / "noisy.EgoMap.csv")
    assert (tmp_path / "noisy.EgoMap.csv").read_bytes() == (tmp_path / "EgoMap.csv").read_bytes()


def test_failures_raise_the_runs_message_and_keep_the_output(egomap_bin, tmp_path, capfd):
    out = tmp_path / "EgoMap.csv"
    out.write_text("previous\n")
    missing = tmp_path / "none" / "ObjState.csv"
    cli = run_egomap(egomap_bin, "--input", str(missing), "--output", str(out),
                     "--map-dir", str(SAMPLE_MAP))
    assert cli.returncode == 1
    with pytest.raises(RuntimeError) as e:
        egomap.annotate(missing, out, map_dir=SAMPLE_MAP)
    assert str(e.value) + "\n" == cli.stderr

    empty_map = tmp_path / "map"
    empty_map.mkdir()
    capfd.readouterr()
    with pytest.raises(RuntimeError, match="^没有读取到道路信息。$"):
        egomap.annotate(SAMPLE_RUN, out, map_dir=empty_map)
    assert f"无法打开道路信息csv文件: {empty_map}/hd_link.csv" in capfd.readouterr().err
    assert out.read_text() == "previous\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["EgoMap.csv", "map"]


# The run's output guard: an output that is the input or a map table, by any
# name, is refused with the command line's message, and nothing is written.
@pytest.mark.parametrize("target", ["input", "map table"])
@pytest.mark.parametrize("via", ["path", "symlink", "hardlink"])
def test_an_output_that_is_what_the_run_reads_is_refused(tmp_path, target, via):
    run = tmp_path / "ObjState.csv"
    shutil.copy(SAMPLE_RUN, run)
    map_dir = tmp_path / "map"
    map_dir.mkdir()
    shutil.copy(SAMPLE_MAP / "hd_link.csv", map_dir / "hd_link.csv")
    kept = run if target == "input" else map_dir / "hd_link.csv"
    before = kept.read_bytes()
    out = kept
    if via == "symlink":
        out = tmp_path / "link.csv"
        out.symlink_to(kept)
    elif via == "hardlink":
        out = tmp_path / "hard.csv"
        out.hardlink_to(kept)
    with pytest.raises(RuntimeError) as e:
        egomap.annotate(run, out, map_dir=map_dir)
    assert str(e.value) == (f'Refusing to write "{out}": it is the same file as the '
                            f'{target} "{kept}".')
    assert kept.read_bytes() == before
    assert not [p for p in tmp_path.iterdir() if ".tmp." in p.name]


@pytest.mark.parametrize(
    "kwargs,message",
    [
        ({}, "map_dir is required"),
        ({"map_dir": SAMPLE_MAP, "match": "x"}, "unknown matcher"),
        ({"map_dir": SAMPLE_MAP, "jobs": 1025}, "^jobs must be at most 1024, got 1025$"),
        ({"map_dir": SAMPLE_MAP, "reader": "csv"}, r"^unknown reader 'csv' \(fast, reference\)$"),
        ({"map_dir": SAMPLE_MAP, "ego_id": 2**31}, "^ego_id must be a 32-bit integer"),
        ({"map_dir": SAMPLE_MAP, "offset": (0.0, float("nan"))}, "^offset: not a finite number"),
        ({"map_dir": SAMPLE_MAP, "match_params": {"nope": 1}},
         r"^unknown match parameter 'nope' \(parameters: lane_half_width, sigma, "),
        ({"map_dir": SAMPLE_MAP, "match_params": {"sigma": 0}},
         r"^match parameter sigma: want a number from 0\.001 to 1000, got 0$"),
        ({"map_dir": SAMPLE_MAP, "match_params": {"max_candidates": 2.5}},
         "^match parameter max_candidates: want a whole number from 1 to 127, got 2.5$"),
    ],
)
def test_bad_arguments_raise(tmp_path, kwargs, message):
    with pytest.raises(ValueError, match=message):
        egomap.annotate(SAMPLE_RUN, tmp_path / "o.csv", **kwargs)


@pytest.fixture
def details_csv(tmp_path):
    out = tmp_path / "EgoMap.csv"
    egomap.annotate(SAMPLE_RUN, out, map_dir=SAMPLE_MAP, details=True)
    return out


def test_read_egomap_columns(details_csv, monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)  # as when pandas is not installed
    cols = egomap.read_egomap(details_csv)
    assert isinstance(cols, dict)
    assert list(cols)[:7] == ["simTime", "simFrame", "playerId", "posX", "posY", "posH",
                              "road_link_id"]
    lines = details_csv.read_text().splitlines()
    assert all(len(a) == len(lines) - 1 for a in cols.values())
    for name in ("simFrame", "playerId", "road_link_id", "road_speed_max", "lane_id"):
        assert cols[name].dtype == np.int32, name
    for name in ("simTime", "posX", "match_distance", "link_offset"):
        assert cols[name].dtype == np.float64, name
    first = lines[1].split(",")
    assert cols["road_link_id"][0] == int(first[6]) and cols["posX"][0] == float(first[3])
    with pytest.raises(ImportError):
        egomap.read_egomap(details_csv, as_frame=True)


def test_read_egomap_makes_a_dataframe_when_pandas_is_there(details_csv, monkeypatch):
    fake = types.ModuleType("pandas")
    fake.DataFrame = lambda columns: ("frame", columns)
    monkeypatch.setitem(sys.modules, "pandas", fake)
    kind, cols = egomap.read_egomap(details_csv)
    assert kind == "frame" and cols["lane_id"].dtype == np.int32
    assert isinstance(egomap.read_egomap(details_csv, as_frame=False), dict)


def test_read_egomap_with_real_pandas(details_csv):
    pandas = pytest.importorskip("pandas", reason="pandas is not installed")
    frame = egomap.read_egomap(details_csv)
    assert isinstance(frame, pandas.DataFrame)
    assert frame["road_link_id"].dtype == np.int32


def test_read_egomap_of_a_run_without_ego_rows(tmp_path):
    empty = tmp_path / "EgoMap.csv"
    empty.write_text("simTime,simFrame,road_link_id\n")
    cols = egomap.read_egomap(empty, as_frame=False)
    assert list(cols) == ["simTime", "simFrame", "road_link_id"]
    assert cols["simTime"].shape == (0,) and cols["road_link_id"].dtype == np.int32


def test_read_egomap_rejects_malformed_files(tmp_path):
    bad = tmp_path / "bad.csv"
    for text, message in [("", "no header"), ("simTime,simFrame\n1.0\n", "bad.csv: "),
                          ("simTime,simFrame\n1.0,x\n", "bad.csv: "),
                          ("simTime,simFrame\n1.0,2\n1.0,2,3\n", "bad.csv: ")]:
        bad.write_text(text)
        with pytest.raises(ValueError, match=message):
            egomap.read_egomap(bad, as_frame=False)


def test_python_keeps_its_interrupt_handler_after_a_run(tmp_path):
    # The run's own SIGINT handler ends the process; Python's must be back
    # afterwards, also after first runs that overlapped on several threads.
    script = f"""
import os, signal, threading, time, egomap
def run(name):
    egomap.annotate({str(SAMPLE_RUN)!r}, os.path.join({str(tmp_path)!r}, name),
                    map_dir={str(SAMPLE_MAP)!r})
threads = [threading.Thread(target=run, args=(f"{{i}}.csv",)) for i in range(8)]
for t in threads: t.start()
for t in threads: t.join()
try:
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(5)
except KeyboardInterrupt:
    print("interrupted")
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert (done.returncode, done.stdout) == (0, "interrupted\n"), done.stderr
    assert len(list(tmp_path.glob("*.csv"))) == 8


# context and context_radius are --context and --context-radius.
@pytest.mark.parametrize(
    "kwargs,cli",
    [
        ({"context": "all", "match": "route"}, ["--context", "all", "--match", "route"]),
        ({"context": ["sign", "lane"], "context_radius": 20, "details": True},
         ["--context", "lane,sign", "--context-radius", "20", "--details"]),
    ],
)
def test_context_equals_the_command_line(egomap_bin, tmp_path, kwargs, cli):
    out = tmp_path / "py.csv"
    egomap.annotate(SAMPLE_RUN, out, map_dir=SAMPLE_MAP, jobs=2, **kwargs)
    assert out.read_bytes() == cli_output(egomap_bin, tmp_path, *cli)


@pytest.mark.parametrize(
    "kwargs,message",
    [
        ({"context": "lanes"}, r"^unknown context layer 'lanes' \(all, lane, intersection, "),
        ({"context": "all", "context_radius": -1.0},
         r"^context radius: want a number >= 0, got -1$"),
        ({"context": "all", "context_radius": float("nan")},
         r"^context radius: want a number >= 0, got nan$"),
    ],
)
def test_bad_context_raises(tmp_path, kwargs, message):
    with pytest.raises(ValueError, match=message):
        egomap.annotate(SAMPLE_RUN, tmp_path / "o.csv", map_dir=SAMPLE_MAP, **kwargs)
