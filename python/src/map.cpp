// HdMap: a map directory loaded and indexed once, and its eight layer queries.
#include <egomap/layers.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bindings.h"

namespace egomap_python {

namespace {

// Quotes the path through Python's own repr, so quotes and backslashes in it come out escaped, and
// asks the map for each layer's size by name. The result looks like HdMap('maps/a', links=12,
// lanes=30, ...).
std::string mapRepr(const MapHandle& h) {
  const auto n = [&h](const char* layer) { return std::to_string(h.map.size(layer)); };
  return "HdMap(" + std::string(py::repr(py::str(h.map_dir))) + ", links=" + n("link") +
         ", lanes=" + n("lane") + ", intersections=" + n("intersection") +
         ", crosswalks=" + n("crosswalk") + ", signs=" + n("sign") +
         ", trafficlights=" + n("trafficlight") + ", stoplines=" + n("stopline") +
         ", arrows=" + n("arrow") + ")";
}

// The query's answer as `egomap query` gives it: [] for the layer's
// placeholder alone, unless `raw` (the library's answer as it stands).
template <class R>
std::vector<R> answer(std::vector<R> found, bool raw) {
  // found is this function's own copy, so it can be emptied in place. With raw set the placeholder
  // test is not made at all.
  if (!raw && layers::isPlaceholderAnswer(found)) found.clear();
  return found;
}

// A nearest-feature query bound as method(x, y, heading=0, *, raw=False).
template <class R>
void defPoint(MapClass& cls, const char* name, std::vector<R> (HdMap::*query)(const Point&) const,
              const char* doc) {
  // The member pointer is captured by value because the lambda outlives this call: Python invokes
  // it long after defPoint has returned.
  cls.def(
      name,
      [query](const MapHandle& h, double x, double y, double heading, bool raw) {
        // The heading travels as the z of the query point, which is where the geometry code looks
        // for it (see isAhead).
        return answer((h.map.*query)(Point(x, y, heading)), raw);
      },
      py::arg("x"), py::arg("y"), py::arg("heading") = 0.0, py::kw_only(), py::arg("raw") = false,
      doc);
}

// A radius query bound as method(x, y, radius, heading=0, *, raw=False).
template <class R>
void defRadius(MapClass& cls, const char* name,
               std::vector<R> (HdMap::*query)(const Point&, double) const, const char* doc) {
  // Differs from defPoint in the radius, which is required and comes before heading, so a third
  // positional argument is the radius here and the heading there. A heading left out is 0, the
  // direction of +x.
  cls.def(
      name,
      [query](const MapHandle& h, double x, double y, double radius, double heading, bool raw) {
        return answer((h.map.*query)(Point(x, y, heading), radius), raw);
      },
      py::arg("x"), py::arg("y"), py::arg("radius"), py::arg("heading") = 0.0, py::kw_only(),
      py::arg("raw") = false, doc);
}

// Whether `dir` holds at least one of the eight tables.
bool holdsATable(const std::string& dir) {
  // forEachLayer visits each layer, but once a table is found the || skips the remaining file
  // checks. The argument l serves only for its type, whose Record selects the table's path.
  bool any = false;
  layers::forEachLayer([&](auto l) {
    any = any || std::filesystem::exists(layers::tablePath<typename decltype(l)::Record>(dir));
  });
  return any;
}

// "hd_link.csv, hd_lane.csv, ..., hd_arrow.csv"
std::string tableList() {
  // Built from the layers' own TABLE_FILE names, so the error message follows any change to the
  // set of tables.
  std::string list;
  layers::forEachLayer(
      [&](auto l) { list.append(list.empty() ? "" : ", ").append(decltype(l)::TABLE_FILE); });
  return list;
}

}  // namespace

// Registers the constructor, the map_dir property, the repr and the layer queries on the class.
// The constructor sorts its path in order: a regular file is opened as a compiled map, anything
// else must be a directory holding at least one table, and only then is it loaded.
void bindMap(MapClass& cls) {
  cls.def(py::init([](const std::filesystem::path& map_dir) {
            const std::string dir = map_dir.string();
            // Must precede the directory test, which would turn a compiled map file away.
            if (std::filesystem::is_regular_file(map_dir)) {
              // A compiled map (egomap map build); an unsound file raises RuntimeError.
              py::gil_scoped_release unlocked;
              // The handle is built without the GIL, which is allowed because its members are
              // plain C++ objects; the lock is retaken on leaving the block, also when open
              // throws.
              return MapHandle{HdMap::open(dir), dir};
            }
            if (!std::filesystem::is_directory(map_dir)) {
              // FileNotFoundError is raised through the C API: the Python error has to be set
              // first, since error_already_set picks up the pending one. Both steps need the GIL,
              // so these checks stand before its release.
              PyErr_SetString(PyExc_FileNotFoundError, ("No such map directory: " + dir).c_str());
              throw py::error_already_set();
            }
            // A missing table merely leaves its layer empty, so without this test a wrong
            // directory would load as a map with nothing in it. Only the tables count: a directory
            // holding just a map.egomap is refused.
            if (!holdsATable(dir)) {
              PyErr_SetString(
                  PyExc_FileNotFoundError,
                  ("No map table in " + dir + ": none of " + tableList() + " exists").c_str());
              throw py::error_already_set();
            }
            py::gil_scoped_release unlocked;
            // Reading and indexing can take long, so the GIL is released for it; dir is a C++
            // string and stays usable.
            return MapHandle{run::openMap(run::MapSource{dir, "", false}), dir};
          }),
          py::arg("map_dir"),
          "Reads the eight tables of map_dir (hd_link.csv, hd_lane.csv, ...) and indexes them,\n"
          "or opens a compiled map: a file made by `egomap map build`, or map_dir/map.egomap\n"
          "while the tables it was built from are unchanged (a stale one is said on standard\n"
          "error and the tables are read). RuntimeError for a file that is not a sound\n"
          "compiled map.\n\n"
          "A missing or unusable table leaves its layer empty; the table readers report it\n"
          "(and every bad row) on standard error. Raises FileNotFoundError when map_dir is\n"
          "not a directory or holds none of the eight tables.\n\n"
          "The layer queries answer as `egomap query` does: [] when nothing qualifies;\n"
          "with raw=True as the library does, the layer's placeholder record alone then.");
  // For a compiled map given as a file, this is the path of that file.
  cls.def_property_readonly(
      "map_dir", [](const MapHandle& h) { return h.map_dir; },
      "The directory the map was read from.");
  cls.def("__repr__", &mapRepr);

  // For a link with lanenum 2 the limit described is (2 * 3.5) * 0.8 = 5.6 map units.
  defPoint<RoadInfo>(
      cls, "link", &HdMap::link,
      "The first link in table order whose polyline lies within (lanenum * 3.5) * 0.8 of\n"
      "(x, y), as a one-element list; [] when none does (raw=True: the link placeholder,\n"
      "id 40000) and when the map has no links.");
  defPoint<LaneInfo>(
      cls, "lane", &HdMap::lane,
      "The first lane in table order of at least two points whose polyline lies within its\n"
      "width of (x, y), as a one-element list; [] when none does (raw=True: the lane\n"
      "placeholder, id 50000) and when the map has no lanes.");
  // The template argument must match the record type the HdMap method returns, or the member
  // pointer will not convert.
  defRadius<InterInfo>(
      cls, "intersections", &HdMap::inters,
      "Every intersection whose centroid lies within radius of (x, y), nearest\n"
      "first (ties in table order); [] when none does (raw=True: the placeholder,\n"
      "id 10000, alone) and when the map has no intersections.");
  defRadius<CrosswalkInfo>(cls, "crosswalks", &HdMap::crosswalks,
                           "Every crosswalk whose centroid lies within radius of (x, y), nearest\n"
                           "first; [] when none does (raw=True: the placeholder, id 20000, alone)\n"
                           "and when the map has no crosswalks.");
  defRadius<SignalInfo>(cls, "signs", &HdMap::signals,
                        "Every sign whose centroid lies within radius of (x, y), nearest first;\n"
                        "[] when none does (raw=True: the placeholder, id 60000, alone) and when\n"
                        "the map has no signs.");
  // With raw=True an empty layer and a search without a hit look alike here, both giving the
  // placeholder; without raw, answer() turns both into [].
  defRadius<TrafficlightInfo>(
      cls, "forward_trafficlights", &HdMap::forwardTrafficlights,
      "Every traffic light within radius of (x, y) and ahead of heading (radians from +x\n"
      "towards +y), nearest first; [] when none qualifies (raw=True: the placeholder,\n"
      "id 30000, alone, also when the map has no traffic lights).");
  defRadius<StoplineInfo>(
      cls, "stoplines", &HdMap::stoplines,
      "Every stop line within radius of (x, y) and ahead of heading, nearest first; [] when\n"
      "none qualifies (raw=True: the placeholder, id 80000, alone, also when the map has none).");
  // Unlike traffic lights and stop lines, a map without arrows gives [] even with raw=True, so a
  // raw caller must handle both an empty list and a lone placeholder.
  defRadius<ArrowInfo>(cls, "arrows", &HdMap::arrows,
                       "Every arrow within radius of (x, y) and ahead of heading, nearest first;\n"
                       "[] when none qualifies (raw=True: the placeholder, id 70000, alone) and\n"
                       "when the map has no arrows.");
}

}  // namespace egomap_python
