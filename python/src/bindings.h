// The pieces of the extension module egomap._egomap, one source per bound area.
#pragma once

#include <egomap/hd_map.h>
#include <egomap/run.h>
#include <pybind11/pybind11.h>

#include <string>

namespace egomap_python {

namespace py = pybind11;

//! What a Python HdMap holds: the indexed map and the directory it came from.
struct MapHandle {
  HdMap map;
  std::string map_dir;
};

using MapClass = py::class_<MapHandle>;

//! The match options for `match` (a matcher name), `params` (None or a dict
//! NAME -> number, see run::setMatchParam) and `details`; throws
//! py::value_error for an unknown matcher, parameter name or a bad value.
run::MatchOptions matchOptions(const std::string& match, const py::object& params, bool details);

void bindRecords(py::module_& m);   // records.cpp: RoadInfo, LaneInfo, ...
void bindMap(MapClass& cls);        // map.cpp: HdMap and its layer queries
void bindMatch(MapClass& cls);      // match.cpp: HdMap.match_links
void bindAnnotate(py::module_& m);  // annotate.cpp: annotate
void bindEvents(py::module_& m);    // events.cpp: _events

//! The worker count for `jobs` (None: run::defaultJobs()); throws
//! py::value_error for a count outside 1..run::MAX_JOBS.
unsigned jobCount(const py::object& jobs);

}  // namespace egomap_python
