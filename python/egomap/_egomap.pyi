"""Type stubs of the extension module egomap._egomap (re-exported by egomap)."""

import os
from typing import ClassVar, Dict, List, Mapping, Optional, Sequence, Tuple, Union, overload

import numpy as np
import numpy.typing as npt

_Path = Union[str, os.PathLike]
_Coords = List[Tuple[float, float]]
_Reals = npt.ArrayLike

__version__: str

class RoadInfo:
    """One road link of hd_link.csv."""
    _fields: ClassVar[Tuple[str, ...]]
    @property
    def id(self) -> int: ...
    @property
    def fc(self) -> int: ...
    @property
    def type(self) -> int: ...
    @property
    def speed_max(self) -> int: ...
    @property
    def speed_min(self) -> int: ...
    @property
    def direction(self) -> int: ...
    @property
    def lanenum(self) -> int: ...
    @property
    def coords(self) -> _Coords: ...
    def to_dict(self) -> Dict[str, object]: ...

class LaneInfo:
    """One lane of hd_lane.csv."""
    _fields: ClassVar[Tuple[str, ...]]
    @property
    def id(self) -> int: ...
    @property
    def length(self) -> float: ...
    @property
    def type(self) -> int: ...
    @property
    def width(self) -> float: ...
    @property
    def turn(self) -> int: ...
    @property
    def ref_link(self) -> int: ...
    @property
    def speed_max(self) -> int: ...
    @property
    def speed_min(self) -> int: ...
    @property
    def coords(self) -> _Coords: ...
    def to_dict(self) -> Dict[str, object]: ...

class InterInfo:
    """One intersection of hd_intersections.csv."""
    _fields: ClassVar[Tuple[str, ...]]
    @property
    def id(self) -> int: ...
    @property
    def ref_link(self) -> List[int]: ...
    @property
    def type(self) -> int: ...
    @property
    def in_shape(self) -> int: ...
    @property
    def coords(self) -> _Coords: ...
    def to_dict(self) -> Dict[str, object]: ...

class CrosswalkInfo:
    """One crosswalk of hd_crosswalks.csv."""
    _fields: ClassVar[Tuple[str, ...]]
    @property
    def id(self) -> int: ...
    @property
    def coords(self) -> _Coords: ...
    def to_dict(self) -> Dict[str, object]: ...

class SignalInfo:
    """One traffic sign of hd_sign.csv."""
    _fields: ClassVar[Tuple[str, ...]]
    @property
    def id(self) -> int: ...
    @property
    def type(self) -> int: ...
    @property
    def type1(self) -> int: ...
    @property
    def ref_link(self) -> int: ...
    @property
    def coords(self) -> _Coords: ...
    def to_dict(self) -> Dict[str, object]: ...

class TrafficlightInfo:
    """One traffic light of hd_trafficlight.csv."""
    _fields: ClassVar[Tuple[str, ...]]
    @property
    def id(self) -> int: ...
    @property
    def ref_link(self) -> int: ...
    @property
    def ref_lane(self) -> List[int]: ...
    @property
    def type(self) -> int: ...
    @property
    def head(self) -> List[int]: ...
    @property
    def coords(self) -> _Coords: ...
    def to_dict(self) -> Dict[str, object]: ...

class StoplineInfo:
    """One stop line of hd_stopline.csv."""
    _fields: ClassVar[Tuple[str, ...]]
    @property
    def id(self) -> int: ...
    @property
    def ref_link(self) -> int: ...
    @property
    def ref_lane(self) -> List[int]: ...
    @property
    def color(self) -> int: ...
    @property
    def type(self) -> int: ...
    @property
    def coords(self) -> _Coords: ...
    def to_dict(self) -> Dict[str, object]: ...

class ArrowInfo:
    """One road arrow of hd_arrow.csv."""
    _fields: ClassVar[Tuple[str, ...]]
    @property
    def id(self) -> int: ...
    @property
    def ref_lane(self) -> int: ...
    @property
    def direction(self) -> List[int]: ...
    @property
    def coords(self) -> _Coords: ...
    def to_dict(self) -> Dict[str, object]: ...

class HdMap:
    """An HD map read from a directory of CSV tables, indexed once, then only queried.

    The layer queries answer as ``egomap query`` does: [] when nothing qualifies. With
    raw=True they answer as the library does: the layer's placeholder record alone then.
    """
    def __init__(self, map_dir: _Path) -> None:
        """Reads and indexes the eight tables; a missing table leaves its layer empty.

        Raises FileNotFoundError when map_dir is not a directory or holds none of them.
        """
    @property
    def map_dir(self) -> str: ...
    def link(
        self, x: float, y: float, heading: float = 0.0, *, raw: bool = False
    ) -> List[RoadInfo]:
        """The first link within (lanenum * 3.5) * 0.8 of (x, y), or []."""
    def lane(
        self, x: float, y: float, heading: float = 0.0, *, raw: bool = False
    ) -> List[LaneInfo]:
        """The first lane within its width of (x, y), or []."""
    def intersections(
        self, x: float, y: float, radius: float, heading: float = 0.0, *, raw: bool = False
    ) -> List[InterInfo]:
        """Intersections whose centroid lies within radius, nearest first."""
    def crosswalks(
        self, x: float, y: float, radius: float, heading: float = 0.0, *, raw: bool = False
    ) -> List[CrosswalkInfo]:
        """Crosswalks whose centroid lies within radius, nearest first."""
    def signs(
        self, x: float, y: float, radius: float, heading: float = 0.0, *, raw: bool = False
    ) -> List[SignalInfo]:
        """Signs whose centroid lies within radius, nearest first."""
    def forward_trafficlights(
        self, x: float, y: float, radius: float, heading: float = 0.0, *, raw: bool = False
    ) -> List[TrafficlightInfo]:
        """Traffic lights within radius and ahead of heading, nearest first."""
    def stoplines(
        self, x: float, y: float, radius: float, heading: float = 0.0, *, raw: bool = False
    ) -> List[StoplineInfo]:
        """Stop lines within radius and ahead of heading, nearest first."""
    def arrows(
        self, x: float, y: float, radius: float, heading: float = 0.0, *, raw: bool = False
    ) -> List[ArrowInfo]:
        """Arrows within radius and ahead of heading, nearest first."""
    @overload
    def match_links(
        self,
        x: _Reals,
        y: _Reals,
        heading: Optional[_Reals] = None,
        *,
        match: str = "first",
        fields: None = None,
        jobs: Optional[int] = None,
        match_params: Optional[Mapping[str, float]] = None,
    ) -> npt.NDArray[np.int32]:
        """The link id matched to every position, as the annotation run matches."""
    @overload
    def match_links(
        self,
        x: _Reals,
        y: _Reals,
        heading: Optional[_Reals] = None,
        *,
        match: str = "first",
        fields: Sequence[str],
        jobs: Optional[int] = None,
        match_params: Optional[Mapping[str, float]] = None,
    ) -> Dict[str, np.ndarray]:
        """The requested fields (id, fc, type, speed_max, speed_min, distance, offset,
        lane_id) of the link matched to every position."""

def annotate(
    input: _Path,
    output: Optional[_Path] = None,
    *,
    map_dir: _Path,
    match: str = "first",
    jobs: Optional[int] = None,
    details: bool = False,
    ego_id: int = 1,
    offset: Tuple[float, float] = (258109.4239876, 4149969.964821),
    match_params: Optional[Mapping[str, float]] = None,
    reader: str = "fast",
    context: Union[None, str, Sequence[str]] = None,
    context_radius: float = 50.0,
) -> str:
    """Annotates an ObjState.csv as the egomap command line does; returns the path written.

    map_dir (a map directory or a compiled map file) is required; output defaults to
    EgoMap.csv beside input. ego_id, offset,
    match_params, reader, context ("all", "lane,sign" or a list of layer names) and
    context_radius are --ego-id, --offset, --match-param, --reader, --context and
    --context-radius; jobs is 1 to 1024."""

def set_messages(language: str) -> None:
    """Sets the diagnostics' language in this process: "zh" (the default) or "en"
    (English lines with the table's path and the line of a bad row)."""

def messages() -> str:
    """The diagnostics' language: "zh" or "en"."""

def _context(
    input: _Path,
    map_dir: _Path,
    *,
    match: str = "first",
    jobs: Optional[int] = None,
    ego_id: int = 1,
    offset: Tuple[float, float] = (258109.4239876, 4149969.964821),
    match_params: Optional[Mapping[str, float]] = None,
    context: Union[str, Sequence[str]] = "all",
    context_radius: float = 50.0,
) -> Tuple[Dict[str, object], List[str]]:
    """The context columns of a run as float64 arrays (NaN: empty) and the names of the
    integer ones; egomap.context() is the public form."""

def _events(
    run: _Path, *, map_dir: Optional[_Path] = None, jobs: Optional[int] = None
) -> Dict[str, object]:
    """The events of an annotated run as raw columns (id and from_id with masks);
    egomap.events() is the public form."""
