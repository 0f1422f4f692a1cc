"""egomap.HdMap on a compiled map (egomap map build): the same answers as on the tables."""

import shutil
import subprocess

import pytest

from conftest import SAMPLE_MAP

LAYERS = [
    ("link", None), ("lane", None), ("intersections", 200.0), ("crosswalks", 200.0),
    ("signs", 300.0), ("forward_trafficlights", 300.0), ("stoplines", 300.0), ("arrows", 300.0),
]


def build(egomap_bin, tables, output):
    done = subprocess.run([egomap_bin, "map", "build", "--map-dir", str(tables),
                           "--output", str(output)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return output


def answers(m, positions):
    out = []
    for x, y, heading in positions:
        for method, radius in LAYERS:
            args = (x, y) if radius is None else (x, y, radius)
            out.append(repr(getattr(m, method)(*args, heading, raw=True)))
    return out


def test_compiled_file_answers_as_the_tables(egomap_bin, sample_map, ego_positions, tmp_path):
    import egomap

    compiled = egomap.HdMap(build(egomap_bin, SAMPLE_MAP, tmp_path / "city.egomap"))
    assert repr(compiled).replace(str(tmp_path / "city.egomap"), "X") == \
        repr(sample_map).replace(str(SAMPLE_MAP), "X")
    xs, ys, hs = ego_positions
    positions = list(zip(xs, ys, hs))[::5]
    assert answers(compiled, positions) == answers(sample_map, positions)


def test_directory_uses_its_current_compiled_map(egomap_bin, tmp_path, capfd):
    import egomap

    for table in SAMPLE_MAP.glob("hd_*.csv"):
        shutil.copy(table, tmp_path)
    build(egomap_bin, tmp_path, tmp_path / "map.egomap")
    capfd.readouterr()
    assert egomap.HdMap(tmp_path).link(0.0, 0.0) == []
    assert capfd.readouterr().err == ""
    (tmp_path / "hd_sign.csv").write_text((tmp_path / "hd_sign.csv").read_text() + "\n")
    egomap.HdMap(tmp_path)
    assert "the tables changed since it was built" in capfd.readouterr().err


def test_unsound_file_raises(tmp_path):
    import egomap

    bad = tmp_path / "bad.egomap"
    bad.write_bytes(b"\x89EGOMAP\n" + b"\0" * 100)
    with pytest.raises(RuntimeError, match="bad.egomap: "):
        egomap.HdMap(bad)


def test_annotate_on_a_compiled_map_writes_the_tables_bytes(egomap_bin, tmp_path):
    import egomap
    from conftest import SAMPLE_RUN
    compiled = build(egomap_bin, SAMPLE_MAP, tmp_path / "sample.egomap")
    for details in (False, True):
        tables = egomap.annotate(SAMPLE_RUN, tmp_path / "tables.csv", map_dir=SAMPLE_MAP,
                                 details=details)
        from_file = egomap.annotate(SAMPLE_RUN, tmp_path / "file.csv", map_dir=compiled,
                                    details=details)
        with open(tables, "rb") as a, open(from_file, "rb") as b:
            assert a.read() == b.read(), details
