// HdMap.match_links: the run's link matcher over NumPy arrays of positions,
// outside the GIL and on worker threads.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings.h"

namespace egomap_python {

namespace {

// Rows one worker converts and matches at a time: their EgoRow and RowMatch
// buffers stay in the core's cache.
constexpr std::size_t CHUNK_ROWS = 1024;
// Fewer rows than this per worker are not worth a thread.
constexpr std::size_t MIN_ROWS_PER_THREAD = 16384;

using Reals = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The enumerators index FIELD_NAMES and both pointer arrays of Columns, so a new field needs its
// name at the same position in FIELD_NAMES and must stand before FIELD_COUNT, which sizes all
// three.
enum FieldIndex { ID, FC, TYPE, SPEED_MAX, SPEED_MIN, DISTANCE, OFFSET, LANE_ID, FIELD_COUNT };
constexpr const char* FIELD_NAMES[FIELD_COUNT] = {"id",        "fc",       "type",   "speed_max",
                                                  "speed_min", "distance", "offset", "lane_id"};

// Decides whether matchLinks allocates a float64 or an int32 array for a field. It must agree with
// Columns::write, which looks for DISTANCE and OFFSET in reals and for the others in ints.
bool isReal(int field) { return field == DISTANCE || field == OFFSET; }

// Where each requested field's values go (null when not requested).
struct Columns {
  // Each field uses one of the two arrays, at its FieldIndex. The pointers are borrowed from NumPy
  // arrays that matchLinks holds until matching is over.
  std::int32_t* ints[FIELD_COUNT] = {};
  double* reals[FIELD_COUNT] = {};

  // Stores matches[i] at row at + i. Slices cover separate rows, so workers write the same columns
  // without a lock. The link is dereferenced for every row, so even a position on no link needs a
  // match with a non-null link.
  void write(std::size_t at, const std::vector<run::RowMatch>& matches) const {
    for (std::size_t i = 0; i < matches.size(); ++i) {
      const run::RowMatch& m = matches[i];
      const RoadInfo& link = *m.link;
      const std::size_t k = at + i;
      if (ints[ID]) ints[ID][k] = link.id;
      if (ints[FC]) ints[FC][k] = link.fc;
      if (ints[TYPE]) ints[TYPE][k] = link.type;
      if (ints[SPEED_MAX]) ints[SPEED_MAX][k] = link.speed_max;
      if (ints[SPEED_MIN]) ints[SPEED_MIN][k] = link.speed_min;
      if (ints[LANE_ID]) ints[LANE_ID][k] = m.lane_id;
      if (reals[DISTANCE]) reals[DISTANCE][k] = m.distance;
      if (reals[OFFSET]) reals[OFFSET][k] = m.offset;
    }
  }
};

struct Positions {
  const double* x;
  const double* y;
  const double* heading;  // null: heading 0
};

// Matches rows [begin, end) chunk by chunk through run::matchRows.
void matchRange(const HdMap& map, const run::Options& options, const Positions& p,
                std::size_t begin, std::size_t end, std::size_t chunk, const Columns& out) {
  // Both buffers are local to the call, so each slice has its own, and they are reused from chunk
  // to chunk.
  std::vector<run::EgoRow> rows;
  std::vector<run::RowMatch> matches;
  rows.reserve(std::min(chunk, end - begin));
  // chunk must be at least 1, or b would not advance. Rows 0 to 2500 with chunk 1024 become [0,
  // 1024), [1024, 2048) and [2048, 2500).
  for (std::size_t b = begin; b < end; b += chunk) {
    const std::size_t e = std::min(end, b + chunk);
    rows.clear();
    for (std::size_t i = b; i < e; ++i) {
      rows.push_back(run::EgoRow{0.0, 0, p.x[i], p.y[i], p.heading ? p.heading[i] : 0.0});
    }
    // The write below places results by position alone, so it relies on matches holding one entry
    // per row in the order of rows.
    run::matchRows(map, options, rows, matches);
    out.write(b, matches);
  }
}

// first and nearest decide each row alone: contiguous slices on the run
// library's threads. route decides the whole sequence at once.
void matchAll(const HdMap& map, const run::Options& options, const Positions& p, std::size_t n,
              unsigned workers, const Columns& out) {
  // One chunk spans the whole array here, because a cut would make the matcher see two separate
  // drives. workers has no effect on this path, and the max keeps the chunk size above zero for
  // empty input.
  if (options.match.matcher == run::Match::ROUTE) {
    matchRange(map, options, p, 0, n, std::max<std::size_t>(n, 1), out);
    return;
  }
  run::forSlices(workers, n, MIN_ROWS_PER_THREAD, [&](std::size_t begin, std::size_t end) {
    matchRange(map, options, p, begin, end, CHUNK_ROWS, out);
  });
}

// Gives a C-contiguous double array, converting the input where needed, so data() can be indexed
// plainly. The result may be a temporary conversion, so the caller must keep it alive while using
// its pointer.
Reals oneDimensional(const py::handle& values, const char* name) {
  // Conversion errors (strings, objects) come from NumPy itself.
  Reals a(py::reinterpret_borrow<py::object>(values));
  // A plain number arrives as an array of 0 dimensions and is rejected here as well, before
  // shape(0) is read.
  if (a.ndim() != 1) {
    throw py::value_error(std::string(name) + " must be one-dimensional, got " +
                          std::to_string(a.ndim()) + " dimensions");
  }
  return a;
}

int fieldIndex(const std::string& name) {
  for (int f = 0; f < FIELD_COUNT; ++f) {
    if (name == FIELD_NAMES[f]) return f;
  }
  std::string known;
  for (const char* n : FIELD_NAMES) known.append(known.empty() ? "" : ", ").append(n);
  throw py::value_error("unknown field '" + name + "' (fields: " + known + ")");
}

py::object matchLinks(const MapHandle& h, const py::object& x_in, const py::object& y_in,
                      const py::object& heading_in, const std::string& match,
                      const py::object& fields, const py::object& jobs,
                      const py::object& match_params) {
  run::Options options;
  // The details start switched off; the loop over the wanted fields below turns them on.
  options.match = matchOptions(match, match_params, false);
  const unsigned workers = jobCount(jobs);
  const Reals x = oneDimensional(x_in, "x");
  const Reals y = oneDimensional(y_in, "y");
  const std::size_t n = static_cast<std::size_t>(x.shape(0));
  if (static_cast<std::size_t>(y.shape(0)) != n) {
    throw py::value_error("x and y differ in length: " + std::to_string(n) + " and " +
                          std::to_string(y.shape(0)));
  }
  // Without a heading this stays an empty array, not a null one. That is why the pointer in
  // Positions is chosen by testing heading_in for None.
  Reals heading;
  if (!heading_in.is_none()) {
    heading = oneDimensional(heading_in, "heading");
    if (static_cast<std::size_t>(heading.shape(0)) != n) {
      throw py::value_error("heading differs in length from x: " +
                            std::to_string(heading.shape(0)) + " and " + std::to_string(n));
    }
  }

  std::vector<int> wanted;
  if (fields.is_none()) {
    wanted.push_back(ID);
  } else if (py::isinstance<py::str>(fields)) {
    // A str is itself iterable: "id" would be taken as the fields "i" and "d" and end in a
    // confusing unknown field error.
    throw py::type_error("fields must be a sequence of field names, not a str");
  } else {
    // All names are resolved before an array is allocated, so an unknown one raises at once.
    for (const py::handle f : fields) wanted.push_back(fieldIndex(py::cast<std::string>(f)));
  }
  Columns columns;
  py::dict arrays;
  for (int f : wanted) {
    // A repeated name keeps its first array, so the pointer in columns and the array in the dict
    // stay the same buffer.
    if (arrays.contains(FIELD_NAMES[f])) continue;
    if (isReal(f)) {
      py::array_t<double> a(static_cast<py::ssize_t>(n));
      // The dict entry made next holds a reference to the array, which keeps this pointer valid
      // after a goes out of scope.
      columns.reals[f] = a.mutable_data();
      arrays[FIELD_NAMES[f]] = a;
    } else {
      py::array_t<std::int32_t> a(static_cast<py::ssize_t>(n));
      columns.ints[f] = a.mutable_data();
      arrays[FIELD_NAMES[f]] = a;
    }
    // The match details are computed only when asked for.
    options.match.details = options.match.details || f == DISTANCE || f == OFFSET || f == LANE_ID;
  }

  // The pointers are taken while the GIL is still held; x, y and heading are locals that outlive
  // the matching.
  const Positions p{x.data(), y.data(), heading_in.is_none() ? nullptr : heading.data()};
  {
    // No Python object may be touched inside this scope. If matching throws, the destructor takes
    // the GIL back before pybind11 translates the exception.
    py::gil_scoped_release unlocked;
    matchAll(h.map, options, p, n, workers, columns);
  }
  if (fields.is_none()) return arrays["id"];
  // The requested order, each field once.
  py::dict ordered;
  for (int f : wanted) ordered[FIELD_NAMES[f]] = arrays[FIELD_NAMES[f]];
  return ordered;
}

}  // namespace

// Turns the matcher's name and parameters into options. The run library reports bad names and
// values as std::invalid_argument, which becomes a ValueError with the same text.
run::MatchOptions matchOptions(const std::string& match, const py::object& params, bool details) {
  run::MatchOptions options;
  options.details = details;
  try {
    options.matcher = run::parseMatcher(match);
    if (!params.is_none()) {
      for (const auto& [name, value] : py::cast<py::dict>(params)) {
        run::setMatchParam(options.params, py::cast<std::string>(name), py::cast<double>(value));
      }
    }
  } catch (const std::invalid_argument& e) {
    throw py::value_error(e.what());
  }
  return options;
}

// The range is checked on the signed value before the cast to unsigned, where -1 would turn into a
// huge count.
unsigned jobCount(const py::object& jobs) {
  if (jobs.is_none()) return run::defaultJobs();
  const long n = py::cast<long>(jobs);
  if (n < 1) throw py::value_error("jobs must be at least 1, got " + std::to_string(n));
  if (n > static_cast<long>(run::MAX_JOBS)) {
    throw py::value_error("jobs must be at most " + std::to_string(run::MAX_JOBS) + ", got " +
                          std::to_string(n));
  }
  return static_cast<unsigned>(n);
}

void bindMatch(MapClass& cls) {
  cls.def(
      "match_links", &matchLinks, py::arg("x"), py::arg("y"), py::arg("heading") = py::none(),
      py::kw_only(), py::arg("match") = "first", py::arg("fields") = py::none(),
      py::arg("jobs") = py::none(), py::arg("match_params") = py::none(),
      "Matches every position (x[i], y[i], heading[i]) to a link as the annotation run does.\n\n"
      "x, y, heading: one-dimensional arrays (anything numpy.asarray takes) of map-frame\n"
      "coordinates and headings in radians from +x towards +y (heading None: 0).\n"
      "match: \"first\" (the run's default: the first link in table order within\n"
      "(lanenum * 3.5) * 0.8), \"nearest\" or \"route\" (the whole array as one drive).\n"
      "fields: None returns the link ids as an int32 array; a sequence of names among\n"
      "id, fc, type, speed_max, speed_min (int32), distance, offset (float64), lane_id\n"
      "(int32) returns a dict name -> array. A position on no link gets the link\n"
      "placeholder (id 40000).\n"
      "jobs: worker threads, 1 to 1024 (None: the cores available to the process). The GIL is\n"
      "released while matching.\n"
      "match_params: dict NAME -> number of matcher parameters, as annotate takes them.");
}

}  // namespace egomap_python
