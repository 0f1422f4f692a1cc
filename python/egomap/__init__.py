"""egomap: HD-map layer queries and trajectory annotation.

HdMap(map_dir) loads and indexes a map directory of CSV tables once; its methods
link, lane, intersections, crosswalks, signs, forward_trafficlights, stoplines and
arrows answer as ``egomap query`` does ([] when nothing qualifies; with raw=True as the
library and ``egomap query --raw`` do, placeholder included), and match_links matches
NumPy arrays of positions to links on worker threads. annotate() runs the command line's
annotation of an ObjState.csv; read_egomap() reads the EgoMap.csv it writes and
events() lists its intervals (link visits, lane changes, junctions, stop lines, ...).
set_messages("en") switches the diagnostics on standard error to English.
"""

from __future__ import annotations

import os
import warnings
from typing import TYPE_CHECKING, Dict, Optional, Union

import numpy as np

from ._egomap import (
    ArrowInfo,
    CrosswalkInfo,
    HdMap,
    InterInfo,
    LaneInfo,
    RoadInfo,
    SignalInfo,
    StoplineInfo,
    TrafficlightInfo,
    __version__,
    _events,
    annotate,
    messages,
    set_messages,
)

if TYPE_CHECKING:
    import pandas

__all__ = [
    "ArrowInfo",
    "CrosswalkInfo",
    "HdMap",
    "InterInfo",
    "LaneInfo",
    "RoadInfo",
    "SignalInfo",
    "StoplineInfo",
    "TrafficlightInfo",
    "__version__",
    "annotate",
    "events",
    "messages",
    "read_egomap",
    "set_messages",
]

# EgoMap.csv's integer columns; every other column is read as float64.
_INT_COLUMNS = {
    "simFrame",
    "playerId",
    "road_link_id",
    "road_fc",
    "road_type",
    "road_speed_max",
    "road_speed_min",
    "lane_id",
}


def read_egomap(
    path: Union[str, os.PathLike], as_frame: Optional[bool] = None
) -> Union[Dict[str, np.ndarray], pandas.DataFrame]:
    """Reads an EgoMap.csv into its columns.

    Returns a pandas DataFrame when pandas is importable (as_frame None) or asked
    for (as_frame True), else a dict column name -> NumPy array, in file order:
    simFrame, playerId, road_* and lane_id as int32, the others as float64.
    Raises ValueError for a file without header or with a malformed row.
    """
    with open(path) as f:
        header = f.readline().rstrip("\r\n")
    if not header:
        raise ValueError(f"{os.fspath(path)}: no header line")
    names = header.split(",")
    dtype = [(n, np.int32 if n in _INT_COLUMNS else np.float64) for n in names]
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # a header without rows is an empty table
            table = np.loadtxt(path, delimiter=",", skiprows=1, dtype=dtype, ndmin=1)
    except ValueError as e:
        raise ValueError(f"{os.fspath(path)}: {e}") from None
    columns: Dict[str, np.ndarray] = {n: np.ascontiguousarray(table[n]) for n in names}
    if as_frame is False:
        return columns
    try:
        import pandas
    except ImportError:
        if as_frame:
            raise
        return columns
    return pandas.DataFrame(columns)


def events(
    run: Union[str, os.PathLike],
    map_dir: Optional[Union[str, os.PathLike]] = None,
    *,
    jobs: Optional[int] = None,
    as_frame: Optional[bool] = None,
) -> Union[Dict[str, np.ndarray], pandas.DataFrame]:
    """The events of the annotated run in run (an EgoMap.csv), as ``egomap events`` lists them.

    map_dir: the map's directory (hd_intersections.csv, hd_crosswalks.csv, hd_stopline.csv):
    with it also the junction, crosswalk and stopline events. jobs: threads (None: the
    cores available to the process); the result is the same for any.

    Returns a pandas DataFrame when pandas is importable (as_frame None) or asked for
    (as_frame True), else a dict column name -> NumPy array, in the events' order:
    kind (str), start_row, end_row (int64, 0-based data rows), start_time, end_time
    (float64), start_frame, end_frame, link_id (int32), id, from_id (int32; masked where
    there is none: numpy.ma arrays, or pandas' nullable Int32) and value (float64, NaN
    where there is none). Raises RuntimeError with the command line's message when the
    run cannot be read or lacks a column.
    """
    raw = _events(run, map_dir=map_dir, jobs=jobs)
    columns: Dict[str, np.ndarray] = {"kind": np.array(raw["kind"], dtype=str)}
    for name in ("start_row", "end_row", "start_time", "end_time", "start_frame", "end_frame",
                 "link_id"):
        columns[name] = raw[name]
    frame = as_frame is not False
    pandas_module = None
    if frame:
        try:
            import pandas as pandas_module
        except ImportError:
            if as_frame:
                raise
            frame = False
    for name in ("id", "from_id"):
        if frame:
            columns[name] = pandas_module.arrays.IntegerArray(raw[name], raw[name + "_mask"])
        else:
            columns[name] = np.ma.MaskedArray(raw[name], mask=raw[name + "_mask"])
    columns["value"] = raw["value"]
    if not frame:
        return columns
    return pandas_module.DataFrame(columns)
