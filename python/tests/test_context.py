"""egomap.context: the context columns of a run, as ``egomap --context`` writes them."""

import csv

import numpy as np
import pytest

import egomap
from conftest import SAMPLE_MAP, SAMPLE_RUN, run_egomap


# The route matcher adds the route distances; the compiled map answers as its tables.
@pytest.mark.parametrize("match, compiled", [("first", False), ("route", True)])
def test_context_is_what_the_command_line_writes(egomap_bin, tmp_path, match, compiled):
    out = tmp_path / "EgoMap.csv"
    done = run_egomap(egomap_bin, "--input", str(SAMPLE_RUN), "--output", str(out), "--map-dir",
                      str(SAMPLE_MAP), "--context", "all", "--match", match, "--jobs", "2")
    assert done.returncode == 0, done.stderr
    with open(out, newline="") as f:
        reader = csv.reader(f)
        header = next(reader)
        rows = list(reader)
    map_source = SAMPLE_MAP
    if compiled:
        map_source = tmp_path / "sample.egomap"
        built = run_egomap(egomap_bin, "map", "build", "--map-dir", str(SAMPLE_MAP), "--output",
                           str(map_source))
        assert built.returncode == 0, built.stderr
    cols = egomap.context(SAMPLE_RUN, map_source, match=match, as_frame=False)
    names = list(cols)
    context_names = names[2:]
    assert names[:2] == ["simTime", "simFrame"]
    assert header[-len(context_names):] == context_names
    assert ("stopline_route_distance" in names) == (match == "route")
    assert cols["simFrame"].dtype == np.int32 and cols["inter_id"].dtype == np.int32
    assert isinstance(cols["sign_id"], np.ma.MaskedArray)
    assert len(cols["simTime"]) == len(rows) > 0
    empty = {name: 0 for name in context_names}
    for i, row in enumerate(rows):
        assert format(cols["simTime"][i], ".6f") == row[0] and cols["simFrame"][i] == int(row[1])
        for name, text in zip(context_names, row[-len(context_names):]):
            value = cols[name][i]
            if isinstance(cols[name], np.ma.MaskedArray):
                if text == "":
                    assert cols[name].mask[i], (name, i)
                    empty[name] += 1
                else:
                    assert not cols[name].mask[i] and value == int(text), (name, i, text)
            elif text == "":
                assert np.isnan(value), (name, i)
                empty[name] += 1
            else:
                assert format(value, ".6f") == text, (name, i, text)
    # Both forms of an empty field occur in the sample run.
    assert empty["sign_id"] > 0 and empty["sign_distance"] > 0


def test_context_failures(tmp_path):
    with pytest.raises(ValueError, match=r"^unknown context layer 'lanes'"):
        egomap.context(SAMPLE_RUN, SAMPLE_MAP, context="lanes")
    bad = tmp_path / "ObjState.csv"
    bad.write_text("simTime,simFrame\n")
    with pytest.raises(RuntimeError, match="playerId"):
        egomap.context(bad, SAMPLE_MAP)
