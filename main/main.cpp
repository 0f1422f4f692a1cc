// egomap: annotates the ego trajectory of a simulation run with the road link
// under each position, and answers single map-layer queries.
#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "query.h"
#include "run.h"

namespace {

constexpr int EXIT_USAGE = 2;

// Every usage error is one line on standard error and status 2.
int usageError(const std::string& message) {
  std::cerr << "egomap: " << message << std::endl;
  return EXIT_USAGE;
}

// Accepts any number std::stod reads ("nan", "-5.0", "1e3"), with nothing after it.
bool parseNumber(const std::string& text, double& value) {
  try {
    std::size_t used = 0;
    value = std::stod(text, &used);
    return used == text.size();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Annotates the ego vehicle's trajectory with the HD map's road links.\n"
      "Reads ObjState.csv, keeps the ego rows (playerId 1), shifts them into the map frame and\n"
      "writes EgoMap.csv: the ego state plus road_link_id, road_fc, road_type, road_speed_max\n"
      "and road_speed_min of the link under each position.\n"
      "Exit status: 0 success, 1 the run failed, 2 usage error.",
      "egomap"};
  app.set_version_flag("--version", EGOMAP_VERSION);

  run::Options run_options{std::string(EGOMAP_TRAJECTORY_DIR) + "/ObjState.csv",
                           std::string(EGOMAP_TRAJECTORY_DIR) + "/EgoMap.csv", EGOMAP_MAP_DIR};
  app.add_option("--input", run_options.input, "Object-state table to read")->capture_default_str();
  app.add_option("--output", run_options.output,
                 "Annotated table to write (replaced only when the run completes; - for stdout)")
      ->capture_default_str();
  app.add_option("--map-dir", run_options.map_dir, "Directory holding hd_link.csv")
      ->capture_default_str();

  CLI::App* query_cmd = app.add_subcommand(
      "query",
      "Runs one map-layer query and prints the returned records as a JSON array.\n"
      "Exit status: 0 when the query ran (whatever it found), 2 usage error.");
  std::string layer, map_dir, table, x_text, y_text, heading_text = "0", radius_text;
  std::vector<std::string> layer_names(std::begin(query::LAYERS), std::end(query::LAYERS));
  query_cmd->add_option("layer", layer, "Map layer")->required()->check(CLI::IsMember(layer_names));
  auto* dir_opt = query_cmd->add_option("--map-dir", map_dir,
                                        "Map directory; the layer's table is DIR/hd_<layer>.csv");
  auto* table_opt = query_cmd->add_option("--table", table, "The layer's table file");
  dir_opt->excludes(table_opt);
  table_opt->excludes(dir_opt);
  query_cmd->add_option("--x", x_text, "Map-frame x")->required();
  query_cmd->add_option("--y", y_text, "Map-frame y")->required();
  query_cmd->add_option("--heading", heading_text, "Heading in radians from +x towards +y")
      ->capture_default_str();
  auto* radius_opt = query_cmd->add_option(
      "--radius", radius_text, "Search radius in map units (all layers but link and lane)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return usageError(e.what());
  }

  if (query_cmd->parsed()) {
    query::Options q;
    q.layer = layer;
    // Given counts, not emptiness: "--table ''" is a (missing) table, not a usage error.
    if (dir_opt->count() == table_opt->count()) {
      return usageError("query: give --map-dir DIR or --table FILE");
    }
    q.table = table_opt->count() > 0 ? table : map_dir + "/" + query::tableFileName(layer);
    struct Number {
      const char* name;
      const std::string& text;
      double& value;
    };
    for (const Number& n : {Number{"--x", x_text, q.x}, Number{"--y", y_text, q.y},
                            Number{"--heading", heading_text, q.heading}}) {
      if (!parseNumber(n.text, n.value))
        return usageError(std::string(n.name) + ": not a number: " + n.text);
    }
    if (query::takesRadius(layer)) {
      if (radius_opt->count() == 0) return usageError("query " + layer + ": --radius is required");
      double radius = 0.0;
      if (!parseNumber(radius_text, radius))
        return usageError("--radius: not a number: " + radius_text);
      q.radius = radius;
    } else if (radius_opt->count() > 0) {
      return usageError("query " + layer + ": --radius is not used by this layer");
    }
    const std::string json = query::run(q);
    std::cout << json << '\n' << std::flush;
    return 0;
  }

  try {
    return run::annotate(run_options);
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
}
