// egomap.annotate: the command line's annotation run, ObjState.csv to EgoMap.csv;
// egomap._context: the context columns of a run as arrays.
#include <egomap/layers.h>
#include <egomap/messages.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings.h"

namespace egomap_python {

namespace {

// The run options of annotate() and context(): the command line's words as
// keyword arguments, checked as the command line checks them (ValueError).
run::Options runOptions(const std::filesystem::path& input, const std::string& match,
                        const py::object& jobs, bool details, long long ego_id,
                        const std::pair<double, double>& offset, const py::object& match_params,
                        const std::string& reader, const py::object& context,
                        double context_radius) {
  // The parameter is a long long so that a value past 32 bits still reaches this check and becomes
  // a ValueError naming the number; the cast to int below would otherwise change it silently. For
  // example 2147483647 passes and 2147483648 is rejected.
  if (ego_id < std::numeric_limits<int>::min() || ego_id > std::numeric_limits<int>::max()) {
    throw py::value_error("ego_id must be a 32-bit integer, got " + std::to_string(ego_id));
  }
  run::Options options;
  options.read.input = input.string();
  options.read.ego_id = static_cast<int>(ego_id);
  options.read.x_offset = offset.first;
  options.read.y_offset = offset.second;
  // matchOptions and jobCount read Python objects and throw py::value_error themselves, so they
  // need no try block; the GIL must be held here.
  options.match = matchOptions(match, match_params, details);
  options.exec.jobs = jobCount(jobs);
  try {
    options.read.reader = run::parseReader(reader);
  } catch (const std::invalid_argument& e) {
    throw py::value_error(e.what());
  }
  // None skips the parsing and leaves the layers at their default, while an empty sequence still
  // goes to parseContextLayers, as an empty text.
  if (!context.is_none()) {
    // "all", "lane,sign" or a sequence of names, as --context takes them.
    std::string text;
    // A str has to be tested for first because it is iterable too: "lane" would otherwise be
    // joined letter by letter into "l,a,n,e".
    if (py::isinstance<py::str>(context)) {
      text = context.cast<std::string>();
    } else {
      for (const py::handle name : context) {
        // The comma goes in front of each name after the first, so ["lane", "sign"] becomes
        // "lane,sign" and both spellings share one parser.
        text.append(text.empty() ? "" : ",").append(py::cast<std::string>(name));
      }
    }
    try {
      options.context.layers = run::parseContextLayers(text);
    } catch (const std::invalid_argument& e) {
      throw py::value_error(e.what());
    }
  }
  options.context.radius = context_radius;
  // validate returns a message, empty when the options are acceptable. It runs after the last
  // field set here but before the callers fill in the map and the output path, so it cannot judge
  // those.
  if (std::string problem = options.validate(); !problem.empty()) throw py::value_error(problem);
  return options;
}

// The map of annotate() and context(): a compiled map file, or a map directory
// (its tables, or its current map.egomap).
void setMap(run::Options& options, const std::filesystem::path& map) {
  // Just one of map_file and map_dir is set, and linkSource relies on that. A path that does not
  // exist is no regular file either, so it is taken as a directory and any complaint about it
  // comes from the later loading.
  if (std::filesystem::is_regular_file(map)) {
    options.map_file = map.string();
  } else {
    options.map_dir = map.string();
  }
}

// What the no-links message names: the link table, or the compiled map.
std::string linkSource(const run::Options& options) {
  // Valid only after setMap: an empty map_file is what marks the map as a directory.
  return options.map_file.empty() ? layers::tablePath<RoadInfo>(options.map_dir) : options.map_file;
}

// Turns the Python arguments into run::Options while the GIL is held, runs the annotation without
// it, and returns the path written. A nonzero status becomes a RuntimeError; exceptions thrown by
// the run pass through to pybind11 for translation.
std::string annotateRun(const std::filesystem::path& input,
                        const std::optional<std::filesystem::path>& output,
                        const std::optional<std::filesystem::path>& map_dir,
                        const std::string& match, const py::object& jobs, bool details,
                        long long ego_id, const std::pair<double, double>& offset,
                        const py::object& match_params, const std::string& reader,
                        const py::object& context, double context_radius) {
  // map_dir is keyword-only with a default of None, so leaving it out is caught here as a
  // ValueError rather than by the argument parser.
  if (!map_dir) throw py::value_error("annotate: map_dir is required");
  run::Options options = runOptions(input, match, jobs, details, ego_id, offset, match_params,
                                    reader, context, context_radius);
  // The path is settled here in both cases, so the return value names the real file even when the
  // caller gave no output.
  options.output = output ? output->string() : run::defaultOutputFor(input.string());
  setMap(options, *map_dir);
  int status = 0;
  {
    // Other Python threads can proceed during the run, so nothing in this block may touch a Python
    // object; options holds plain C++ values by now. The inner scope takes the GIL back before the
    // status is examined, and also when run::annotate throws.
    py::gil_scoped_release unlocked;
    status = run::annotate(options);
  }
  // What run::annotate reports with status 1 (it is also on standard error).
  if (status != 0) throw std::runtime_error(diag::noLinksText(linkSource(options)));
  return options.output;
}

// The context columns of a run, as `egomap --context ...` writes them: simTime,
// simFrame, then run::contextColumnNames, each a float64 array (NaN: empty),
// and the names of the integer columns (ids, counts, turn codes).
py::tuple contextRun(const std::filesystem::path& input, const std::filesystem::path& map,
                     const std::string& match, const py::object& jobs, long long ego_id,
                     const std::pair<double, double>& offset, const py::object& match_params,
                     const py::object& context, double context_radius) {
  // Details are switched off and the reader is fixed to "reference", since _context offers neither
  // as an argument.
  run::Options options = runOptions(input, match, jobs, false, ego_id, offset, match_params,
                                    "reference", context, context_radius);
  setMap(options, map);
  // names[c] is later paired with columns[c] by index, so the names and the columns must come from
  // the same, unchanged options.
  const std::vector<std::string> names = run::contextColumnNames(options);
  std::vector<run::EgoRow> rows;
  std::vector<std::vector<double>> columns;
  {
    // rows and columns are declared outside this block because the arrays are built from them once
    // the GIL is back; the map and the matches are needed only inside and are freed at its end.
    py::gil_scoped_release unlocked;
    const HdMap hd_map = run::loadRunMap(options, run::threadsFor(options.exec.jobs));
    // Stops before the run's rows are read, with the same text annotate raises. A plain C++
    // exception may be thrown without the GIL, which is retaken as the stack unwinds.
    if (hd_map.links().empty()) {
      throw std::runtime_error(diag::noLinksText(linkSource(options)));
    }
    rows = run::readEgoRows(options);
    std::vector<run::RowMatch> matches;
    // matchRows fills matches from rows, and contextColumns takes both, so this order is fixed and
    // rows must not be changed in between.
    run::matchRows(hd_map, options, rows, matches);
    columns = run::contextColumns(hd_map, options, rows, matches);
  }
  // Builds one float64 array with an element per row. The new array's memory is uninitialised, so
  // the loop has to write each element; no rows give an array of length zero. It creates Python
  // objects, hence its place after the unlocked block.
  const auto array = [&rows](auto field) {
    py::array_t<double> a(static_cast<py::ssize_t>(rows.size()));
    double* out = a.mutable_data();
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = field(rows[i]);
    return a;
  };
  py::dict d;
  d["simTime"] = array([](const run::EgoRow& r) { return r.sim_time; });
  // The frame is widened to double so that it has the same type as the other columns; its name
  // goes into integers so the caller can tell it holds whole numbers.
  d["simFrame"] = array([](const run::EgoRow& r) { return static_cast<double>(r.sim_frame); });
  py::list integers;
  integers.append("simFrame");
  for (std::size_t c = 0; c < names.size(); ++c) {
    // Without a base object array_t copies the data, so the arrays stay valid after columns is
    // destroyed on return.
    d[py::str(names[c])] =
        py::array_t<double>(static_cast<py::ssize_t>(columns[c].size()), columns[c].data());
    const std::string& n = names[c];
    // The length test comes first because the unsigned subtraction would wrap for a name shorter
    // than the tail. For "lane_id" and "_id" the comparison starts at 7 - 3 = 4 and matches.
    const auto ends = [&n](std::string_view tail) {
      return n.size() >= tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0;
    };
    // Integer columns are recognised by name alone: a new one must end in _id or _count, or be
    // added to this test, to be listed as integer.
    if (ends("_id") || ends("_count") || n == "lane_turn") integers.append(n);
  }
  return py::make_tuple(d, integers);
}

}  // namespace

// The py::arg entries are matched to the parameters of the bound function by position, so a
// parameter added there needs its entry at the same place here. Defaults such as ego_id, offset
// and context_radius are read from the run constants and so follow them.
void bindAnnotate(py::module_& m) {
  m.def("annotate", &annotateRun, py::arg("input"), py::arg("output") = py::none(), py::kw_only(),
        py::arg("map_dir") = py::none(), py::arg("match") = "first", py::arg("jobs") = py::none(),
        py::arg("details") = false, py::arg("ego_id") = run::EGO_PLAYER_ID,
        py::arg("offset") = std::make_pair(run::X_OFFSET, run::Y_OFFSET),
        py::arg("match_params") = py::none(), py::arg("reader") = "fast",
        py::arg("context") = py::none(), py::arg("context_radius") = run::ContextOptions{}.radius,
        "Annotates the run in input (an ObjState.csv) as the egomap command line does and\n"
        "returns the path written.\n\n"
        "output: the EgoMap.csv to write (None: beside input, EgoMap.csv for ObjState.csv and\n"
        "X.EgoMap.csv for any other X.csv); it is replaced\n"
        "only when the whole run succeeds.\n"
        "map_dir: the directory holding hd_link.csv (and hd_lane.csv for details; its\n"
        "map.egomap while its tables are unchanged), or a compiled map file; required.\n"
        "match: \"first\" (default), \"nearest\" or \"route\".\n"
        "jobs: worker threads, 1 to 1024 (None: the cores available to the process); the output\n"
        "is the same for any.\n"
        "details: also write match_distance, link_offset, lane_id and match_confidence.\n"
        "ego_id: playerId of the ego rows (--ego-id).\n"
        "offset: (x, y) added to every ego posX and posY to reach the map frame (--offset).\n"
        "match_params: dict NAME -> number of matcher parameters (--match-param NAME=VALUE).\n"
        "reader: \"fast\" (default) or \"reference\" (--reader).\n"
        "context: the context layers (--context): \"all\", \"lane,sign\" or a list of names\n"
        "(lane, intersection, crosswalk, sign, trafficlight, stopline, arrow); None: none.\n"
        "context_radius: map units, >= 0 (--context-radius, default 50).\n\n"
        "Raises RuntimeError with the run's message when the input cannot be read or is\n"
        "malformed, the link table yields no links, or the output cannot be written;\n"
        "ValueError for a bad match name, reader, jobs, ego_id, offset, match parameter,\n"
        "context layer or context_radius.");
  // Here map_dir is positional and has no default, and context defaults to "all", because the
  // context columns are the result itself; in annotate they are an optional addition.
  m.def("_context", &contextRun, py::arg("input"), py::arg("map_dir"), py::kw_only(),
        py::arg("match") = "first", py::arg("jobs") = py::none(),
        py::arg("ego_id") = run::EGO_PLAYER_ID,
        py::arg("offset") = std::make_pair(run::X_OFFSET, run::Y_OFFSET),
        py::arg("match_params") = py::none(), py::arg("context") = "all",
        py::arg("context_radius") = run::ContextOptions{}.radius,
        "The context columns of the run in input as float64 arrays (NaN: empty) and the\n"
        "names of the integer ones. Use egomap.context().");
}

}  // namespace egomap_python
