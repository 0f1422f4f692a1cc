// HdMap: a map directory loaded and indexed once, and its eight layer queries.
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bindings.h"

namespace egomap_python {

namespace {

std::string mapRepr(const MapHandle& h) {
  const MapLayers& l = h.map.layers();
  return "HdMap(" + std::string(py::repr(py::str(h.map_dir))) +
         ", links=" + std::to_string(l.links.size()) + ", lanes=" + std::to_string(l.lanes.size()) +
         ", intersections=" + std::to_string(l.inters.size()) +
         ", crosswalks=" + std::to_string(l.crosswalks.size()) +
         ", signs=" + std::to_string(l.signals.size()) +
         ", trafficlights=" + std::to_string(l.trafficlights.size()) +
         ", stoplines=" + std::to_string(l.stoplines.size()) +
         ", arrows=" + std::to_string(l.arrows.size()) + ")";
}

// A nearest-feature query bound as method(x, y, heading=0).
template <class R>
void defPoint(MapClass& cls, const char* name, std::vector<R> (HdMap::*query)(const Point&) const,
              const char* doc) {
  cls.def(
      name,
      [query](const MapHandle& h, double x, double y, double heading) {
        return (h.map.*query)(Point(x, y, heading));
      },
      py::arg("x"), py::arg("y"), py::arg("heading") = 0.0, doc);
}

// A radius query bound as method(x, y, radius, heading=0).
template <class R>
void defRadius(MapClass& cls, const char* name,
               std::vector<R> (HdMap::*query)(const Point&, double) const, const char* doc) {
  cls.def(
      name,
      [query](const MapHandle& h, double x, double y, double radius, double heading) {
        return (h.map.*query)(Point(x, y, heading), radius);
      },
      py::arg("x"), py::arg("y"), py::arg("radius"), py::arg("heading") = 0.0, doc);
}

}  // namespace

void bindMap(MapClass& cls) {
  cls.def(py::init([](const std::filesystem::path& map_dir) {
            const std::string dir = map_dir.string();
            if (!std::filesystem::is_directory(map_dir)) {
              PyErr_SetString(PyExc_FileNotFoundError, ("No such map directory: " + dir).c_str());
              throw py::error_already_set();
            }
            py::gil_scoped_release unlocked;
            return MapHandle{HdMap::fromDirectory(dir), dir};
          }),
          py::arg("map_dir"),
          "Reads the eight tables of map_dir (hd_link.csv, hd_lane.csv, ...) and indexes them.\n\n"
          "A missing or unusable table leaves its layer empty; the table readers report it\n"
          "(and every bad row) on standard error. Raises FileNotFoundError when map_dir is\n"
          "not a directory.");
  cls.def_property_readonly(
      "map_dir", [](const MapHandle& h) { return h.map_dir; },
      "The directory the map was read from.");
  cls.def("__repr__", &mapRepr);

  defPoint<RoadInfo>(
      cls, "link", &HdMap::link,
      "The first link in table order whose polyline lies within (lanenum * 3.5) * 0.8 of\n"
      "(x, y), as a one-element list; the link placeholder (id 40000) when none does;\n"
      "an empty list when the map has no links.");
  defPoint<LaneInfo>(
      cls, "lane", &HdMap::lane,
      "The first lane in table order of at least two points whose polyline lies within its\n"
      "width of (x, y), as a one-element list; the lane placeholder (id 50000) when none\n"
      "does; an empty list when the map has no lanes.");
  defRadius<InterInfo>(cls, "intersections", &HdMap::inters,
                       "Every intersection whose centroid lies within radius of (x, y), nearest\n"
                       "first (ties in table order); the placeholder (id 10000) alone when none\n"
                       "does; an empty list when the map has no intersections.");
  defRadius<CrosswalkInfo>(cls, "crosswalks", &HdMap::crosswalks,
                           "Every crosswalk whose centroid lies within radius of (x, y), nearest\n"
                           "first; the placeholder (id 20000) alone when none does; an empty list\n"
                           "when the map has no crosswalks.");
  defRadius<SignalInfo>(cls, "signs", &HdMap::signals,
                        "Every sign whose centroid lies within radius of (x, y), nearest first;\n"
                        "the placeholder (id 60000) alone when none does; an empty list when the\n"
                        "map has no signs.");
  defRadius<TrafficlightInfo>(
      cls, "forward_trafficlights", &HdMap::forwardTrafficlights,
      "Every traffic light within radius of (x, y) and ahead of heading (radians from +x\n"
      "towards +y), nearest first; the placeholder (id 30000) alone when none qualifies,\n"
      "also when the map has no traffic lights.");
  defRadius<StoplineInfo>(
      cls, "stoplines", &HdMap::stoplines,
      "Every stop line within radius of (x, y) and ahead of heading, nearest first; the\n"
      "placeholder (id 80000) alone when none qualifies, also when the map has none.");
  defRadius<ArrowInfo>(cls, "arrows", &HdMap::arrows,
                       "Every arrow within radius of (x, y) and ahead of heading, nearest first;\n"
                       "the placeholder (id 70000) alone when none qualifies; an empty list when\n"
                       "the map has no arrows.");
}

}  // namespace egomap_python
