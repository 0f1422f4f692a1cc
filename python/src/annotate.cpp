// egomap.annotate: the command line's annotation run, ObjState.csv to EgoMap.csv.
#include <egomap/layers.h>
#include <egomap/messages.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "bindings.h"

namespace egomap_python {

namespace {

std::string annotateRun(const std::filesystem::path& input,
                        const std::optional<std::filesystem::path>& output,
                        const std::optional<std::filesystem::path>& map_dir,
                        const std::string& match, const py::object& jobs, bool details,
                        long long ego_id, const std::pair<double, double>& offset,
                        const py::object& match_params, const std::string& reader,
                        const py::object& context, double context_radius) {
  if (!map_dir) throw py::value_error("annotate: map_dir is required");
  if (ego_id < std::numeric_limits<int>::min() || ego_id > std::numeric_limits<int>::max()) {
    throw py::value_error("ego_id must be a 32-bit integer, got " + std::to_string(ego_id));
  }
  run::Options options;
  options.read.input = input.string();
  options.read.ego_id = static_cast<int>(ego_id);
  options.read.x_offset = offset.first;
  options.read.y_offset = offset.second;
  options.output = output ? output->string() : run::defaultOutputFor(input.string());
  options.map_dir = map_dir->string();
  options.match = matchOptions(match, match_params, details);
  options.exec.jobs = jobCount(jobs);
  try {
    options.read.reader = run::parseReader(reader);
  } catch (const std::invalid_argument& e) {
    throw py::value_error(e.what());
  }
  if (!context.is_none()) {
    // "all", "lane,sign" or a sequence of names, as --context takes them.
    std::string text;
    if (py::isinstance<py::str>(context)) {
      text = context.cast<std::string>();
    } else {
      for (const py::handle name : context) {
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
  if (std::string problem = options.validate(); !problem.empty()) throw py::value_error(problem);
  int status = 0;
  {
    py::gil_scoped_release unlocked;
    status = run::annotate(options);
  }
  // What run::annotate reports with status 1 (it is also on standard error).
  if (status != 0)
    throw std::runtime_error(diag::noLinksText(layers::tablePath<RoadInfo>(options.map_dir)));
  return options.output;
}

}  // namespace

void bindAnnotate(py::module_& m) {
  m.def("annotate", &annotateRun, py::arg("input"), py::arg("output") = py::none(), py::kw_only(),
        py::arg("map_dir") = py::none(), py::arg("match") = "first", py::arg("jobs") = py::none(),
        py::arg("details") = false, py::arg("ego_id") = run::EGO_PLAYER_ID,
        py::arg("offset") = std::make_pair(run::X_OFFSET, run::Y_OFFSET),
        py::arg("match_params") = py::none(), py::arg("reader") = "fast",
        py::arg("context") = py::none(),
        py::arg("context_radius") = run::ContextOptions{}.radius,
        "Annotates the run in input (an ObjState.csv) as the egomap command line does and\n"
        "returns the path written.\n\n"
        "output: the EgoMap.csv to write (None: beside input, EgoMap.csv for ObjState.csv and\n"
        "X.EgoMap.csv for any other X.csv); it is replaced\n"
        "only when the whole run succeeds.\n"
        "map_dir: the directory holding hd_link.csv (and hd_lane.csv for details); required.\n"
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
}

}  // namespace egomap_python
