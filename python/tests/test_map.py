"""HdMap's layer queries answer as `egomap query` prints, field by field; with raw=True as the
library does, which `egomap query --raw` prints."""

import math
import shutil

import pytest

import egomap
from conftest import SAMPLE_MAP, query_json, run_egomap

# (CLI layer, HdMap method, takes a radius)
LAYERS = [
    ("link", "link", False),
    ("lane", "lane", False),
    ("intersection", "intersections", True),
    ("crosswalk", "crosswalks", True),
    ("sign", "signs", True),
    ("trafficlight", "forward_trafficlights", True),
    ("stopline", "stoplines", True),
    ("arrow", "arrows", True),
]
RADIUS = 60.0
PLACEHOLDER_IDS = {10000, 20000, 30000, 40000, 50000, 60000, 70000, 80000}


def as_json(value):
    """A record field as `egomap query` prints it: tuples as lists, NaN as null."""
    if isinstance(value, (list, tuple)):
        return [as_json(v) for v in value]
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def query_points(ego_positions):
    xs, ys, hs = ego_positions
    points = [(xs[i], ys[i], hs[i]) for i in range(0, len(xs), 300)]
    points.append((0.0, 0.0, 0.0))  # far off the map: placeholders
    return points


@pytest.mark.parametrize("raw", [False, True])
@pytest.mark.parametrize("layer,method,radius", LAYERS)
def test_layer_equals_egomap_query(egomap_bin, sample_map, ego_positions, layer, method, radius,
                                   raw):
    found = placeholders = 0
    for x, y, h in query_points(ego_positions):
        args = [layer, "--map-dir", str(SAMPLE_MAP), "--x", repr(x), "--y", repr(y)]
        args += ["--heading", repr(h)] + (["--raw"] if raw else [])
        if radius:
            args += ["--radius", repr(RADIUS)]
            records = getattr(sample_map, method)(x, y, RADIUS, heading=h, raw=raw)
        else:
            records = getattr(sample_map, method)(x, y, heading=h, raw=raw)
        expected = query_json(egomap_bin, *args)
        got = [{k: as_json(v) for k, v in r.to_dict().items()} for r in records]
        assert got == expected, (layer, x, y, h)
        assert all(list(r.to_dict()) == list(e) for r, e in zip(records, expected))
        found += sum(1 for r in records if r.id not in PLACEHOLDER_IDS)
        placeholders += sum(1 for r in records if r.id in PLACEHOLDER_IDS)
    # The points run through the town: every layer yields real records, not only placeholders;
    # the point far off the map gets the placeholder with raw=True alone.
    assert found > 0
    assert (placeholders > 0) == raw


def test_records_read_as_python(sample_map, ego_positions):
    xs, ys, hs = ego_positions
    (link,) = sample_map.link(xs[0], ys[0], hs[0], raw=True)
    assert isinstance(link, egomap.RoadInfo)
    assert link._fields == ("id", "fc", "type", "speed_max", "speed_min", "direction", "lanenum",
                            "coords")
    assert all(isinstance(p, tuple) and len(p) == 2 for p in link.coords)
    assert repr(link).startswith(f"RoadInfo(id={link.id}, fc={link.fc}, ")
    assert link == sample_map.link(xs[0], ys[0], raw=True)[0]
    with pytest.raises(AttributeError):
        link.id = 3
    assert sample_map.signs(0.0, 0.0, radius=5.0) == []
    (placeholder,) = sample_map.signs(0.0, 0.0, 1.0, raw=True)
    assert repr(placeholder) == (
        "SignalInfo(id=60000, type=60001, type1=60002, ref_link=60003, coords=[(6.0, 6.0)])"
    )


def test_version_is_the_programs(egomap_bin):
    assert run_egomap(egomap_bin, "--version").stdout.split()[-1] == egomap.__version__


def test_help_explains():
    text = egomap.HdMap.__doc__ + egomap.HdMap.match_links.__doc__ + egomap.annotate.__doc__
    for words in ("indexed once", "int32", "map_dir", "EgoMap.csv"):
        assert words in text
    assert "(lanenum * 3.5) * 0.8" in egomap.HdMap.link.__doc__


def test_missing_tables_leave_empty_layers(tmp_path, capfd):
    shutil.copy(SAMPLE_MAP / "hd_link.csv", tmp_path)
    m = egomap.HdMap(tmp_path)
    err = capfd.readouterr().err
    assert f"无法打开车道信息csv文件: {tmp_path}/hd_lane.csv" in err
    assert f"无法打开箭头信息csv文件: {tmp_path}/hd_arrow.csv" in err
    for raw in (False, True):
        assert m.lane(0.0, 0.0, raw=raw) == []
        assert m.signs(0.0, 0.0, 1e9, raw=raw) == []
        assert m.arrows(0.0, 0.0, 1e9, raw=raw) == []
    # The library answers the forward traffic lights and stop lines with their placeholder.
    assert m.forward_trafficlights(0.0, 0.0, 1e9) == []
    assert m.stoplines(0.0, 0.0, 1e9) == []
    assert [r.id for r in m.forward_trafficlights(0.0, 0.0, 1e9, raw=True)] == [30000]
    assert [r.id for r in m.stoplines(0.0, 0.0, 1e9, raw=True)] == [80000]
    assert [r.id for r in m.link(0.0, 0.0, raw=True)] == [40000]
    assert m.link(0.0, 0.0) == []
    assert "links=40, lanes=0" in repr(m)


def test_map_dir_must_be_a_directory(tmp_path):
    with pytest.raises(FileNotFoundError, match="No such map directory"):
        egomap.HdMap(tmp_path / "nowhere")


def test_map_dir_without_tables(tmp_path, capfd):
    (tmp_path / "hd_links.csv").write_text("a misspelt table\n")
    with pytest.raises(FileNotFoundError) as e:
        egomap.HdMap(tmp_path)
    assert str(e.value) == (
        f"No map table in {tmp_path}: none of hd_link.csv, hd_lane.csv, hd_intersections.csv, "
        "hd_crosswalks.csv, hd_sign.csv, hd_trafficlight.csv, hd_stopline.csv, hd_arrow.csv exists")
    assert capfd.readouterr().err == ""  # nothing was read
