/*
 * Answers one map-layer question from the command line and prints the matching records as JSON on
 * standard output. addQueryArgs binds the options to a QueryArgs, settle checks them and builds
 * query::Options, and execute runs the query and prints its answer. The checks are split: CLI11
 * rejects unknown layers and clashing table sources while parsing, and settle relies on that for
 * the layer name, then handles what depends on the layer, such as whether --radius is required or
 * refused.
 */
#include "cmd_query.h"

#include <egomap/output_file.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "query.h"

namespace cli {

namespace {

// Numbers stay as text here so that settle can convert them with parseNumber and quote the
// offending word in its error. heading_text starts at "0", so a missing --heading goes through the
// same conversion as a given one.
struct QueryArgs {
  std::string layer, map_dir, table, map_file, x_text, y_text, heading_text = "0", radius_text;
  bool raw = false;
  bool no_compiled = false;
  CLI::Option* dir_opt = nullptr;
  CLI::Option* map_opt = nullptr;
  CLI::Option* table_opt = nullptr;
  CLI::Option* radius_opt = nullptr;
};

query::Options settle(const QueryArgs& a) {
  query::Options q;
  q.layer = a.layer;
  q.raw = a.raw;
  // Given counts, not emptiness: "--table ''" is a (missing) table, not a usage error.
  if (a.dir_opt->count() + a.table_opt->count() + a.map_opt->count() != 1) {
    throw usageError("query: give --map-dir DIR or --table FILE");
  }
  if (a.table_opt->count() > 0) {
    q.table = a.table;
  } else if (a.map_opt->count() > 0) {
    // execute names q.table in its output guard and its error message, so it carries the compiled
    // map's path as well.
    q.table = a.map_file;
    q.map.map_file = a.map_file;
  } else {
    q.table = a.map_dir + "/" + query::tableFileName(a.layer);
    q.map = run::MapSource{a.map_dir, "", a.no_compiled};
  }
  // Holds references, so the loop reads from a and writes the converted value straight into q. For
  // --x abc the error reads "--x: not a number: abc".
  struct Number {
    const char* name;
    const std::string& text;
    double& value;
  };
  for (const Number& n : {Number{"--x", a.x_text, q.x}, Number{"--y", a.y_text, q.y},
                          Number{"--heading", a.heading_text, q.heading}}) {
    if (!parseNumber(n.text, n.value)) {
      throw usageError(std::string(n.name) + ": not a number: " + n.text);
    }
  }
  if (query::takesRadius(a.layer)) {
    if (a.radius_opt->count() == 0) throw usageError("query " + a.layer + ": --radius is required");
    double radius = 0.0;
    if (!parseNumber(a.radius_text, radius)) {
      throw usageError("--radius: not a number: " + a.radius_text);
    }
    if (radius < 0.0) throw usageError("--radius: must not be negative: " + a.radius_text);
    // A radius of 0 gets this far. For layers that take no radius q.radius stays empty.
    q.radius = radius;
  } else if (a.radius_opt->count() > 0) {
    throw usageError("query " + a.layer + ": --radius is not used by this layer");
  }
  return q;
}

int execute(const query::Options& q) {
  // `egomap query ... >> TABLE` would append the answer to the table it reads.
  runReportingFailure("query", [&q] { run::OutputGuard().keep("map table", q.table).check("-"); });
  const std::optional<std::string> json = query::run(q);
  // No value means the table gave no record at all and ends with status 1; a table with records
  // but no match is an answer like any other and ends with status 0.
  if (!json) throw Failure(1, "egomap: query: no " + q.layer + " record read from " + q.table);
  std::cout << *json << '\n' << std::flush;
  return 0;
}

// The layers, the table each reads from a map directory, and which of them
// look ahead of the heading, for --help.
std::string layerHelp() {
  std::string text = "Layers and the table each reads from --map-dir:\n";
  std::string ahead;
  for (const char* layer : query::LAYERS) {
    text.append("  ").append(layer);
    // Pads the name to 14 characters: "link" gets 10 spaces. The subtraction is unsigned, so a
    // longer layer name would wrap to a huge count; the file name column has the same limit at 22.
    text.append(14 - std::string(layer).size(), ' ');
    const std::string file = query::tableFileName(layer);
    text.append(file);
    if (query::takesRadius(layer)) text.append(22 - file.size(), ' ').append("--radius required");
    text += '\n';
    if (query::usesHeading(layer)) ahead.append(ahead.empty() ? "" : ", ").append(layer);
  }
  text += "--heading is used by " + ahead +
          ": only features less than 90 degrees off it count;\n"
          "the other layers ignore it.\n";
  return text;
}

CLI::App* addQueryArgs(CLI::App& app, QueryArgs& a) {
  CLI::App* cmd = app.add_subcommand(
      "query",
      "Runs one map-layer query and prints the qualifying records as a JSON array ([] when "
      "none qualifies).");
  cmd->footer(
      layerHelp() +
      "Exit status: 0 the query ran (also when nothing qualifies), 1 the table is missing,\n"
      "lacks a required column or holds no record (the cause is on standard error), 2\n"
      "usage error.");
  std::vector<std::string> layer_names(std::begin(query::LAYERS), std::end(query::LAYERS));
  cmd->add_option("layer", a.layer, "Map layer")->required()->check(CLI::IsMember(layer_names));
  a.dir_opt = cmd->add_option("--map-dir", a.map_dir,
                              "Map directory holding the layer's table (see the list below)");
  a.table_opt = cmd->add_option("--table", a.table, "The layer's table file");
  a.map_opt = cmd->add_option("--map", a.map_file,
                              "A compiled map (egomap map build) in place of --map-dir's tables");
  CLI::Option* tables = cmd->add_flag("--no-compiled", a.no_compiled,
                                      "Read --map-dir's table even beside a current map.egomap");
  // The three sources exclude one another, and --no-compiled clashes with --table and --map, which
  // leaves it usable with --map-dir. Giving no source at all is not caught here but by the count
  // in settle.
  a.dir_opt->excludes(a.table_opt)->excludes(a.map_opt);
  a.table_opt->excludes(a.dir_opt)->excludes(a.map_opt)->excludes(tables);
  a.map_opt->excludes(a.dir_opt)->excludes(a.table_opt)->excludes(tables);
  tables->excludes(a.table_opt)->excludes(a.map_opt);
  cmd->add_option("--x", a.x_text, "Map-frame x")->required();
  cmd->add_option("--y", a.y_text, "Map-frame y")->required();
  cmd->add_option("--heading", a.heading_text,
                  "Heading in radians from +x towards +y (trafficlight, stopline, arrow)")
      ->capture_default_str();
  a.radius_opt =
      cmd->add_option("--radius", a.radius_text,
                      "Search radius in map units, not negative (all layers but link and lane)");
  cmd->add_flag("--raw", a.raw,
                "Print the records exactly as the library returns them: the layer's placeholder "
                "record when nothing qualifies");
  return cmd;
}

}  // namespace

Command addQueryCommand(CLI::App& app) {
  return makeCommand<QueryArgs>(app, addQueryArgs, settle, execute);
}

query::Options settleQuery(const std::vector<std::string>& args) {
  return settleWords<QueryArgs>("query", args, addQueryArgs, settle);
}

}  // namespace cli
