"""egomap.events: the command line's events of an annotated run, as columns."""

import csv
import io
import os
import subprocess

import numpy as np
import pytest

import egomap

BINARY = os.environ.get("EGOMAP_BINARY", "egomap")
SOURCE = os.environ.get("EGOMAP_SOURCE_DIR", ".")


@pytest.fixture(scope="module")
def annotated(tmp_path_factory):
    out = tmp_path_factory.mktemp("events") / "EgoMap.csv"
    egomap.annotate(
        os.path.join(SOURCE, "data/processed/data/ObjState.csv"),
        out,
        map_dir=os.path.join(SOURCE, "models/map/data"),
        details=True,
    )
    return out


def test_events_are_the_command_lines(annotated):
    map_dir = os.path.join(SOURCE, "models/map/data")
    listed = subprocess.run(
        [BINARY, "events", "--run", str(annotated), "--map-dir", map_dir],
        check=True, capture_output=True, text=True,
    ).stdout
    rows = list(csv.DictReader(io.StringIO(listed)))
    cols = egomap.events(annotated, map_dir, as_frame=False)
    assert len(rows) == len(cols["kind"]) > 0
    assert set(cols["kind"]) >= {"link", "lane_change", "junction", "stopline"}
    assert cols["start_row"].dtype == np.int64 and cols["link_id"].dtype == np.int32
    for i, row in enumerate(rows):
        assert cols["kind"][i] == row["kind"]
        assert cols["start_row"][i] == int(row["start_row"])
        assert cols["end_frame"][i] == int(row["end_frame"])
        for name in ("id", "from_id"):
            if row[name] == "":
                assert cols[name].mask[i]
            else:
                assert not cols[name].mask[i] and cols[name][i] == int(row[name])
        if row["value"] == "":
            assert np.isnan(cols["value"][i])
        else:
            assert round(cols["value"][i], 3) == pytest.approx(float(row["value"]))
    # Without the map: the kinds that need its geometry are left out.
    plain = egomap.events(annotated, as_frame=False, jobs=1)
    assert "junction" not in set(plain["kind"])
    assert len(plain["kind"]) < len(rows)


def test_events_from_a_compiled_map_are_the_tables(annotated, tmp_path):
    map_dir = os.path.join(SOURCE, "models/map/data")
    compiled = tmp_path / "sample.egomap"
    subprocess.run([BINARY, "map", "build", "--map-dir", map_dir, "--output", str(compiled)],
                   check=True, capture_output=True)
    tables = egomap.events(annotated, map_dir, as_frame=False)
    from_file = egomap.events(annotated, compiled, as_frame=False)
    assert "stopline" in set(from_file["kind"])
    assert tables.keys() == from_file.keys()
    for name, column in tables.items():
        np.testing.assert_array_equal(from_file[name], column, err_msg=name)


def test_events_failures(tmp_path):
    bad = tmp_path / "bad.csv"
    bad.write_text("simTime,posX\n0,1\n")
    with pytest.raises(RuntimeError, match='Missing column "simFrame"'):
        egomap.events(bad)
    with pytest.raises(RuntimeError, match="Can not open file"):
        egomap.events(tmp_path / "none.csv")
    with pytest.raises(ValueError, match="jobs must be at least 1"):
        egomap.events(bad, jobs=0)


def test_events_and_context_as_data_frames(annotated):
    """With pandas, the same columns as a DataFrame: empty ids as <NA>, the rest alike."""
    pd = pytest.importorskip("pandas")
    map_dir = os.path.join(SOURCE, "models/map/data")
    cases = [
        (egomap.events, (annotated, map_dir), {}),
        (egomap.context, (os.path.join(SOURCE, "data/processed/data/ObjState.csv"), map_dir),
         {"context": "sign,stopline"}),
    ]
    for function, args, options in cases:
        cols = function(*args, as_frame=False, **options)
        frame = function(*args, **options)
        assert isinstance(frame, pd.DataFrame)
        assert list(frame.columns) == list(cols) and len(frame) == len(next(iter(cols.values())))
        for name, column in cols.items():
            if isinstance(column, np.ma.MaskedArray):
                assert frame[name].dtype == "Int32", name
                np.testing.assert_array_equal(frame[name].isna().to_numpy(), column.mask)
                kept = ~column.mask
                np.testing.assert_array_equal(frame[name][kept].to_numpy(dtype=np.int64),
                                              column[kept].astype(np.int64))
            else:
                np.testing.assert_array_equal(frame[name].to_numpy(), column, err_msg=name)
