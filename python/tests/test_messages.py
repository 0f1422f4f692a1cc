"""The diagnostics' language: set_messages("en") gives the command line's English lines."""

import shutil

import pytest

import egomap
from conftest import SAMPLE_MAP, SAMPLE_RUN

LINK_HEADER = (
    "link_id,link_fc,link_type,link_speed_max,link_speed_min,link_direction,link_lanenum,link_coords"
)


@pytest.fixture
def english():
    egomap.set_messages("en")
    yield
    egomap.set_messages("zh")


def test_the_default_is_zh_and_names_are_checked():
    assert egomap.messages() == "zh"
    with pytest.raises(ValueError, match=r"^set_messages: want zh \(the default\) or en, got fr$"):
        egomap.set_messages("fr")
    assert egomap.messages() == "zh"


def test_english_names_the_table_and_line(tmp_path, capfd, english):
    assert egomap.messages() == "en"
    for name in ("hd_lane.csv", "hd_intersections.csv", "hd_crosswalks.csv", "hd_sign.csv",
                 "hd_trafficlight.csv", "hd_stopline.csv", "hd_arrow.csv"):
        shutil.copy(SAMPLE_MAP / name, tmp_path)
    link = tmp_path / "hd_link.csv"
    link.write_text(LINK_HEADER + '\n1,2,3,60,0,1,2,"[[0,0],[10,0]]"\nx,2,3,60,0,1,2,"[]"\n')
    egomap.HdMap(tmp_path)
    assert capfd.readouterr().err == (
        f'egomap: {link} line 3: skipped row: column "link_id": not an integer (stoi)\n'
    )


def test_english_annotate_failure(tmp_path, capfd, english):
    table = tmp_path / "hd_link.csv"
    with pytest.raises(RuntimeError, match=f"^egomap: {table}: no road links were read$"):
        egomap.annotate(SAMPLE_RUN, tmp_path / "EgoMap.csv", map_dir=tmp_path)
    assert capfd.readouterr().err == (
        f"egomap: {table}: cannot open the road link table: No such file or directory\n"
        f"egomap: {table}: no road links were read\n"
    )
