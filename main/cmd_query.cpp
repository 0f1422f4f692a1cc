#include "cmd_query.h"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "query.h"

namespace cli {

namespace {

struct QueryArgs {
  std::string layer, map_dir, table, x_text, y_text, heading_text = "0", radius_text;
  CLI::Option* dir_opt = nullptr;
  CLI::Option* table_opt = nullptr;
  CLI::Option* radius_opt = nullptr;
};

int runQuery(const QueryArgs& a) {
  query::Options q;
  q.layer = a.layer;
  // Given counts, not emptiness: "--table ''" is a (missing) table, not a usage error.
  if (a.dir_opt->count() == a.table_opt->count()) {
    return usageError("query: give --map-dir DIR or --table FILE");
  }
  q.table = a.table_opt->count() > 0 ? a.table : a.map_dir + "/" + query::tableFileName(a.layer);
  struct Number {
    const char* name;
    const std::string& text;
    double& value;
  };
  for (const Number& n : {Number{"--x", a.x_text, q.x}, Number{"--y", a.y_text, q.y},
                          Number{"--heading", a.heading_text, q.heading}}) {
    if (!parseNumber(n.text, n.value))
      return usageError(std::string(n.name) + ": not a number: " + n.text);
  }
  if (query::takesRadius(a.layer)) {
    if (a.radius_opt->count() == 0)
      return usageError("query " + a.layer + ": --radius is required");
    double radius = 0.0;
    if (!parseNumber(a.radius_text, radius))
      return usageError("--radius: not a number: " + a.radius_text);
    q.radius = radius;
  } else if (a.radius_opt->count() > 0) {
    return usageError("query " + a.layer + ": --radius is not used by this layer");
  }
  const std::string json = query::run(q);
  std::cout << json << '\n' << std::flush;
  return 0;
}

}  // namespace

Command addQueryCommand(CLI::App& app) {
  CLI::App* cmd = app.add_subcommand(
      "query",
      "Runs one map-layer query and prints the returned records as a JSON array.\n"
      "Exit status: 0 when the query ran (whatever it found), 2 usage error.");
  auto a = std::make_shared<QueryArgs>();
  std::vector<std::string> layer_names(std::begin(query::LAYERS), std::end(query::LAYERS));
  cmd->add_option("layer", a->layer, "Map layer")->required()->check(CLI::IsMember(layer_names));
  a->dir_opt = cmd->add_option("--map-dir", a->map_dir,
                               "Map directory; the layer's table is DIR/hd_<layer>.csv");
  a->table_opt = cmd->add_option("--table", a->table, "The layer's table file");
  a->dir_opt->excludes(a->table_opt);
  a->table_opt->excludes(a->dir_opt);
  cmd->add_option("--x", a->x_text, "Map-frame x")->required();
  cmd->add_option("--y", a->y_text, "Map-frame y")->required();
  cmd->add_option("--heading", a->heading_text, "Heading in radians from +x towards +y")
      ->capture_default_str();
  a->radius_opt = cmd->add_option("--radius", a->radius_text,
                                  "Search radius in map units (all layers but link and lane)");
  return Command{cmd, [a]() { return runQuery(*a); }};
}

}  // namespace cli
