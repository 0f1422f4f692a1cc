"""egomap: HD-map layer queries and trajectory annotation.

HdMap(map_dir) loads and indexes a map directory of CSV tables once; its methods
link, lane, intersections, crosswalks, signs, forward_trafficlights, stoplines and
arrows answer as ``egomap query`` does ([] when nothing qualifies; with raw=True as the
library and ``egomap query --raw`` do, placeholder included), and match_links matches
NumPy arrays of positions to links on worker threads. annotate() runs the command line's
annotation of an ObjState.csv; read_egomap() reads the EgoMap.csv it writes and
events() lists its intervals (link visits, lane changes, junctions, stop lines, ...);
context() gives a run's context columns (the map around every ego row) as arrays.
set_messages("en") switches the diagnostics on standard error to English.
"""

from __future__ import annotations

import os
import warnings
from typing import TYPE_CHECKING, Dict, Mapping, Optional, Sequence, Tuple, Union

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
    _context,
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
    "context",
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


def _pandas(as_frame: Optional[bool]):
    """pandas when the result is a DataFrame (as_frame None: when pandas imports), else None."""
    if as_frame is False:
        return None
    try:
        import pandas
    except ImportError:
        if as_frame:
            raise
        return None
    return pandas


def context(
    input: Union[str, os.PathLike],
    map_dir: Union[str, os.PathLike],
    *,
    context: Union[str, Sequence[str]] = "all",
    context_radius: float = 50.0,
    match: str = "first",
    ego_id: int = 1,
    offset: Tuple[float, float] = (258109.4239876, 4149969.964821),
    match_params: Optional[Mapping[str, float]] = None,
    jobs: Optional[int] = None,
    as_frame: Optional[bool] = None,
) -> Union[Dict[str, np.ndarray], pandas.DataFrame]:
    """The context columns of the run in input (an ObjState.csv), one row per ego row.

    The values are those that ``egomap --context ...`` writes into EgoMap.csv with the
    same options (annotate()'s words: context, context_radius, match, ego_id, offset,
    match_params, jobs), unrounded: per context layer its columns, and with
    match="route" stopline_route_distance and trafficlight_route_distance. map_dir: the
    map's directory (its tables, or its map.egomap while they are unchanged) or a compiled
    map file, as HdMap takes it.

    Returns a pandas DataFrame when pandas is importable (as_frame None) or asked for
    (as_frame True), else a dict column name -> NumPy array, in row order: simTime
    (float64), simFrame (int32), then the context columns: ids, counts and lane_turn as
    int32, masked where the field is empty (numpy.ma arrays, or pandas' nullable Int32),
    distances and lane_width as float64, NaN where empty. Raises RuntimeError with the
    run's message when the input cannot be read or the map yields no links; ValueError
    for bad options, as annotate() does.
    """
    raw, integers = _context(input, map_dir, match=match, jobs=jobs, ego_id=ego_id,
                             offset=offset, match_params=match_params, context=context,
                             context_radius=context_radius)
    pandas_module = _pandas(as_frame)
    columns: Dict[str, np.ndarray] = {}
    for name, values in raw.items():
        if name == "simFrame":
            columns[name] = values.astype(np.int32)
        elif name in integers:
            mask = np.isnan(values)
            ints = np.where(mask, 0, values).astype(np.int32)
            if pandas_module is not None:
                columns[name] = pandas_module.arrays.IntegerArray(ints, mask)
            else:
                columns[name] = np.ma.MaskedArray(ints, mask=mask)
        else:
            columns[name] = values
    if pandas_module is None:
        return columns
    return pandas_module.DataFrame(columns)


def events(
    run: Union[str, os.PathLike],
    map_dir: Optional[Union[str, os.PathLike]] = None,
    *,
    jobs: Optional[int] = None,
    as_frame: Optional[bool] = None,
) -> Union[Dict[str, np.ndarray], pandas.DataFrame]:
    """The events of the annotated run in run (an EgoMap.csv), as ``egomap events`` lists them.

    map_dir: the map's directory (hd_intersections.csv, hd_crosswalks.csv, hd_stopline.csv,
    or its map.egomap while those are unchanged) or a compiled map file (egomap map build),
    as HdMap takes it: with it also the junction, crosswalk and stopline events, the same
    from either. jobs: threads (None: the cores available to the process); the result is
    the same for any.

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
    pandas_module = _pandas(as_frame)
    for name in ("id", "from_id"):
        if pandas_module is not None:
            columns[name] = pandas_module.arrays.IntegerArray(raw[name], raw[name + "_mask"])
        else:
            columns[name] = np.ma.MaskedArray(raw[name], mask=raw[name + "_mask"])
    columns["value"] = raw["value"]
    if pandas_module is None:
        return columns
    return pandas_module.DataFrame(columns)
