// egomap._events: the intervals of an annotated run (run::events) as NumPy
// columns; the package's events() turns them into a DataFrame or masked arrays.
#include <egomap/events.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bindings.h"

namespace egomap_python {

namespace {

// Builds a NumPy array of T with one element per event, in event order. The cast to T is made
// here, so the field functions can return the member's own type. The GIL must be held.
template <class T, class Field>
py::array_t<T> column(const std::vector<run::Event>& events, Field field) {
  py::array_t<T> a(static_cast<py::ssize_t>(events.size()));
  T* out = a.mutable_data();
  for (std::size_t i = 0; i < events.size(); ++i) out[i] = static_cast<T>(field(events[i]));
  return a;
}

// Works in three steps: the job count is checked with the GIL held, the map and events are read
// without it, and the columns are built after it is retaken.
py::dict eventColumns(const std::filesystem::path& run,
                      const std::optional<std::filesystem::path>& map_dir, const py::object& jobs) {
  // This reads a Python object, so it must come before the GIL is released.
  const unsigned threads = jobCount(jobs);
  std::vector<run::Event> events;
  {
    py::gil_scoped_release unlocked;
    // A map directory (its tables, or its current map.egomap) or a compiled map file.
    run::MapSource source;
    // A path that is not a regular file, even a missing one, is passed on as a directory. Without
    // map_dir both fields stay unset and source is not used.
    if (map_dir && std::filesystem::is_regular_file(*map_dir)) {
      source.map_file = map_dir->string();
    } else if (map_dir) {
      source.map_dir = map_dir->string();
    }
    // With no map given, the events are computed against a default-constructed EventMap.
    const run::EventMap map =
        map_dir ? run::EventMap::fromSource(source, threads) : run::EventMap();
    // Assigned to the outer vector so that the events outlive this block and its map.
    events = run::events(run.string(), map, threads);
  }
  py::list kinds;
  // The list keeps the order of events, as each column does, so index i means the same event
  // throughout the dict.
  for (const run::Event& e : events) kinds.append(run::eventKindName(e.kind));
  py::dict d;
  d["kind"] = kinds;
  d["start_row"] = column<std::int64_t>(events, [](const run::Event& e) { return e.start_row; });
  d["end_row"] = column<std::int64_t>(events, [](const run::Event& e) { return e.end_row; });
  d["start_time"] = column<double>(events, [](const run::Event& e) { return e.start_time; });
  d["end_time"] = column<double>(events, [](const run::Event& e) { return e.end_time; });
  d["start_frame"] =
      column<std::int32_t>(events, [](const run::Event& e) { return e.start_frame; });
  d["end_frame"] = column<std::int32_t>(events, [](const run::Event& e) { return e.end_frame; });
  d["link_id"] = column<std::int32_t>(events, [](const run::Event& e) { return e.link_id; });
  // NO_ID is replaced by 0 and flagged in id_mask, so the sentinel does not reach Python. A 0 with
  // mask False is a real id; a 0 with mask True means none.
  d["id"] = column<std::int32_t>(events,
                                 [](const run::Event& e) { return e.id == run::NO_ID ? 0 : e.id; });
  d["id_mask"] = column<bool>(events, [](const run::Event& e) { return e.id == run::NO_ID; });
  // The same value and mask pair as for id; the two tests must stay in step or a replaced 0 would
  // look like a real id.
  d["from_id"] = column<std::int32_t>(
      events, [](const run::Event& e) { return e.from_id == run::NO_ID ? 0 : e.from_id; });
  d["from_id_mask"] =
      column<bool>(events, [](const run::Event& e) { return e.from_id == run::NO_ID; });
  d["value"] = column<double>(events, [](const run::Event& e) { return e.value; });
  return d;
}

}  // namespace

// map_dir and jobs are keyword-only, and both accept None: no map, and the default worker count.
void bindEvents(py::module_& m) {
  m.def("_events", &eventColumns, py::arg("run"), py::kw_only(), py::arg("map_dir") = py::none(),
        py::arg("jobs") = py::none(),
        "The events of the annotated run (an EgoMap.csv) as columns, as `egomap events` lists\n"
        "them; id and from_id come with masks (True: none). Use egomap.events().");
}

}  // namespace egomap_python
