"""Shared fixtures: the built egomap program and the sample data of the source tree.

ctest sets EGOMAP_BINARY and EGOMAP_SOURCE_DIR (python/CMakeLists.txt) and puts the
build tree's package first on PYTHONPATH.
"""

import csv
import json
import os
import pathlib
import subprocess

import pytest

SOURCE_DIR = pathlib.Path(
    os.environ.get("EGOMAP_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2])
)
SAMPLE_MAP = SOURCE_DIR / "models" / "map" / "data"
SAMPLE_RUN = SOURCE_DIR / "data" / "processed" / "data" / "ObjState.csv"
X_OFFSET = 258109.4239876
Y_OFFSET = 4149969.964821


@pytest.fixture(scope="session")
def egomap_bin():
    path = os.environ.get("EGOMAP_BINARY")
    if not path:
        pytest.fail("EGOMAP_BINARY is not set: run the tests through ctest")
    return path


@pytest.fixture(scope="session")
def sample_map():
    import egomap

    return egomap.HdMap(SAMPLE_MAP)


@pytest.fixture(scope="session")
def ego_positions():
    """(x, y, heading) of every ego row of the sample run, shifted into the map frame."""
    xs, ys, hs = [], [], []
    with open(SAMPLE_RUN, newline="") as f:
        for row in csv.DictReader(f):
            if int(row["playerId"]) == 1:
                xs.append(X_OFFSET + float(row["posX"]))
                ys.append(Y_OFFSET + float(row["posY"]))
                hs.append(float(row["posH"]))
    return xs, ys, hs


def run_egomap(egomap_bin, *args):
    """Runs the built program; returns the completed process (text output)."""
    return subprocess.run([egomap_bin, *args], capture_output=True, text=True, check=False)


def query_json(egomap_bin, *args):
    done = run_egomap(egomap_bin, "query", *args)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)
