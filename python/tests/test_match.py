"""HdMap.match_links matches as the annotation run does, on any number of threads."""

import numpy as np
import pytest

import egomap
from conftest import SAMPLE_MAP, SAMPLE_RUN, run_egomap

ROAD_COLUMNS = {
    "id": "road_link_id",
    "fc": "road_fc",
    "type": "road_type",
    "speed_max": "road_speed_max",
    "speed_min": "road_speed_min",
}


@pytest.fixture(scope="module")
def cli_egomap(egomap_bin, tmp_path_factory):
    out = tmp_path_factory.mktemp("cli") / "EgoMap.csv"
    done = run_egomap(egomap_bin, "--input", str(SAMPLE_RUN), "--output", str(out),
                      "--map-dir", str(SAMPLE_MAP))
    assert done.returncode == 0, done.stderr
    return egomap.read_egomap(out, as_frame=False)


def test_first_equals_the_run(sample_map, cli_egomap):
    x, y, h = cli_egomap["posX"], cli_egomap["posY"], cli_egomap["posH"]
    # posX/posY are printed with six decimals: match the exact positions instead.
    xs, ys, hs = np.array(x), np.array(y), np.array(h)
    ids = sample_map.match_links(xs, ys, hs)
    assert ids.dtype == np.int32 and ids.shape == xs.shape
    assert (ids != 40000).sum() > len(ids) // 2
    got = sample_map.match_links(xs, ys, hs, fields=tuple(ROAD_COLUMNS), jobs=3)
    assert list(got) == list(ROAD_COLUMNS)
    for field, column in ROAD_COLUMNS.items():
        np.testing.assert_array_equal(got[field], cli_egomap[column], err_msg=field)
    np.testing.assert_array_equal(got["id"], ids)


def test_exact_positions_equal_the_run(sample_map, ego_positions, cli_egomap):
    xs, ys, hs = (np.array(v) for v in ego_positions)
    np.testing.assert_array_equal(sample_map.match_links(xs, ys, hs), cli_egomap["road_link_id"])
    # The first-link rule ignores the heading; lists and other sequences are taken too.
    np.testing.assert_array_equal(sample_map.match_links(list(xs), ys), cli_egomap["road_link_id"])


def test_threads_give_the_same_answer(sample_map, ego_positions):
    xs, ys, hs = (np.tile(np.array(v), 20) for v in ego_positions)  # 72,000 points
    one = sample_map.match_links(xs, ys, hs, jobs=1, fields=("id", "distance", "lane_id"))
    many = sample_map.match_links(xs, ys, hs, jobs=4, fields=("id", "distance", "lane_id"))
    for field in one:
        np.testing.assert_array_equal(one[field], many[field], err_msg=field)
    assert one["distance"].dtype == np.float64 and one["lane_id"].dtype == np.int32


def test_every_matcher_name_runs(sample_map, ego_positions):
    xs, ys, hs = (np.array(v) for v in ego_positions)
    for match in ("first", "nearest", "route"):
        ids = sample_map.match_links(xs, ys, hs, match=match)
        assert ids.shape == xs.shape


def test_empty_input(sample_map):
    assert sample_map.match_links([], []).shape == (0,)
    assert sample_map.match_links([], [], match="route", fields=("offset",))["offset"].shape == (0,)


@pytest.mark.parametrize(
    "kwargs,error,message",
    [
        ({"match": "best"}, ValueError, "unknown matcher 'best'"),
        ({"fields": ("id", "colour")}, ValueError, "unknown field 'colour'"),
        ({"fields": "id"}, TypeError, "sequence of field names"),
        ({"jobs": 0}, ValueError, "jobs must be at least 1"),
        ({"jobs": 1025}, ValueError, "jobs must be at most 1024"),
        ({"match_params": {"jump": 1}}, ValueError, "unknown match parameter 'jump'"),
        ({"match_params": {"sigma": float("inf")}}, ValueError, "match parameter sigma: want"),
        ({"y": [1.0]}, ValueError, "x and y differ in length"),
        ({"heading": [0.0]}, ValueError, "heading differs in length"),
        ({"x": [[1.0, 2.0]]}, ValueError, "x must be one-dimensional"),
        ({"x": ["a", "b"]}, ValueError, ""),
    ],
)
def test_bad_arguments_raise(sample_map, kwargs, error, message):
    args = {"x": [1.0, 2.0], "y": [3.0, 4.0], **kwargs}
    x, y = args.pop("x"), args.pop("y")
    with pytest.raises(error, match=message):
        sample_map.match_links(x, y, **args)


def test_match_params_match_as_annotate_does(sample_map, ego_positions, tmp_path):
    params = {"max_candidates": 1, "reach_margin": 0.25, "heading_weight": 40}
    xs, ys, hs = (np.asarray(a) for a in ego_positions)
    out = tmp_path / "EgoMap.csv"
    egomap.annotate(SAMPLE_RUN, out, map_dir=SAMPLE_MAP, match="nearest", match_params=params)
    want = egomap.read_egomap(out, as_frame=False)["road_link_id"]
    got = sample_map.match_links(xs, ys, hs, match="nearest", match_params=params, jobs=4)
    assert np.array_equal(got, want)
    assert not np.array_equal(got, sample_map.match_links(xs, ys, hs, match="nearest"))
