// egomap.annotate: the command line's annotation run, ObjState.csv to EgoMap.csv.
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <optional>
#include <string>

#include "bindings.h"

namespace egomap_python {

namespace {

// What run::annotate reports with status 1 (it is also on standard error).
constexpr const char* NO_LINKS = "没有读取到道路信息。";

std::string annotateRun(const std::filesystem::path& input,
                        const std::optional<std::filesystem::path>& output,
                        const std::optional<std::filesystem::path>& map_dir,
                        const std::string& match, const py::object& jobs, bool details) {
  if (!map_dir) throw py::value_error("annotate: map_dir is required");
  run::Options options;
  options.input = input.string();
  options.output = output ? output->string() : (input.parent_path() / "EgoMap.csv").string();
  options.map_dir = map_dir->string();
  options.match = parseMatch(match);
  options.jobs = jobCount(jobs);
  options.details = details;
  int status = 0;
  {
    py::gil_scoped_release unlocked;
    status = run::annotate(options);
  }
  if (status != 0) throw std::runtime_error(NO_LINKS);
  return options.output;
}

}  // namespace

void bindAnnotate(py::module_& m) {
  m.def("annotate", &annotateRun, py::arg("input"), py::arg("output") = py::none(), py::kw_only(),
        py::arg("map_dir") = py::none(), py::arg("match") = "first", py::arg("jobs") = py::none(),
        py::arg("details") = false,
        "Annotates the run in input (an ObjState.csv) as the egomap command line does and\n"
        "returns the path written.\n\n"
        "output: the EgoMap.csv to write (None: EgoMap.csv beside input); it is replaced\n"
        "only when the whole run succeeds.\n"
        "map_dir: the directory holding hd_link.csv (and hd_lane.csv for details); required.\n"
        "match: \"first\" (default), \"nearest\" or \"route\".\n"
        "jobs: worker threads (None: the cores available to the process); the output is the same "
        "for any.\n"
        "details: also write match_distance, link_offset and lane_id.\n\n"
        "Raises RuntimeError with the run's message when the input cannot be read or is\n"
        "malformed, the link table yields no links, or the output cannot be written;\n"
        "ValueError for a bad match name or jobs.");
}

}  // namespace egomap_python
