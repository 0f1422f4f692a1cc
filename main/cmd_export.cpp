/*
 * Writes the map, and an annotated run if one is named, as GeoJSON by preparing a geojson::Options
 * for the exporter. Most of the code deals with the layer list, which is checked against
 * query::LAYERS here, before the exporter starts. The command has two levels, `export` and the
 * format below it, but both fill the same ExportArgs, so settle needs no case for the format.
 */
#include "cmd_export.h"

#include <egomap/run.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "geojson_export.h"
#include "query.h"

namespace cli {

namespace {

// The layer text is kept apart from the options because it must be split and checked first, and
// the pointer records whether --layers was given at all.
struct ExportArgs {
  geojson::Options options;
  std::string layers;
  CLI::Option* layers_opt = nullptr;
};

// "link,lane" -> {"link", "lane"}; an empty text names no layer. Duplicates
// are kept once, in the order first named.
bool parseLayers(const std::string& text, std::vector<std::string>& out, std::string& bad) {
  // On failure `out` may already hold the names before the bad one, so a caller should use it only
  // when the result is true.
  out.clear();
  if (text.empty()) return true;
  std::size_t start = 0;
  for (;;) {
    // For "link,lane" the first comma is at 4, giving "link" and a new start of 5. The second
    // search finds none, and substr cuts the oversized length off at the end of the text, giving
    // "lane".
    const std::size_t comma = text.find(',', start);
    const std::string name = text.substr(start, comma - start);
    if (std::find(std::begin(query::LAYERS), std::end(query::LAYERS), name) ==
        std::end(query::LAYERS)) {
      bad = name;
      return false;
    }
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// Used for both the help text and the error message, so the two follow query::LAYERS when a layer
// is added.
std::string layerList() {
  std::string s;
  for (const char* l : query::LAYERS) s.append(s.empty() ? "" : ", ").append(l);
  return s;
}

geojson::Options settle(const ExportArgs& a) {
  geojson::Options o = a.options;
  // An absent --layers means all layers, while an empty text given on purpose means none. The text
  // is empty in both cases, so only count() can tell them apart.
  if (a.layers_opt->count() == 0) {
    o.layers.assign(std::begin(query::LAYERS), std::end(query::LAYERS));
  } else if (std::string bad; !parseLayers(a.layers, o.layers, bad)) {
    throw usageError("export geojson: --layers: unknown layer \"" + bad +
                     "\" (layers: " + layerList() + ")");
  }
  // Each table is read on every core; the output is the same for any number.
  o.threads = run::availableCores();
  return o;
}

int execute(const geojson::Options& o) {
  runReportingFailure("export geojson", [&o] { geojson::exportMap(o); });
  return 0;
}

// Returns the app of `export` and not that of `geojson`, because the top level knows the command
// by that name. Requiring one subcommand makes a bare `egomap export` a usage error.
CLI::App* addExportArgs(CLI::App& app, ExportArgs& a) {
  CLI::App* cmd = app.add_subcommand(
      "export", "Writes the map, and optionally an annotated run, for other tools.");
  cmd->require_subcommand(1);
  CLI::App* gj = cmd->add_subcommand(
      "geojson",
      "Writes the map's layers, and with --run an annotated run, as one GeoJSON\n"
      "FeatureCollection. Coordinates stay in the map frame (the tables name no CRS;\n"
      "--crs records one). Each record is a feature: its table's columns as properties,\n"
      "plus \"layer\". Geometry: link, lane, stopline LineString; intersection,\n"
      "crosswalk, arrow Polygon (ring closed, counter-clockwise) from 3 points on;\n"
      "sign, trafficlight MultiPoint; one point Point; none, or a NaN/infinite\n"
      "coordinate, null. The run (layer \"run\") is one LineString per stretch of rows on\n"
      "one link, with road_link_id, road_fc, road_type, road_speed_max, road_speed_min,\n"
      "first_row/last_row (0-based data rows), first/last_sim_time and _sim_frame.\n"
      "A missing or unusable table is reported on standard error and its layer is empty.\n"
      "Exit status: 0 written, 1 unreadable run or output, 2 usage error.");
  // Must come before capture_default_str, which records the value the field has at that moment for
  // the help text.
  a.options.map_dir = EGOMAP_MAP_DIR;
  addMapOptions(*gj, a.options.map_dir, a.options.map_file, a.options.no_compiled,
                "Directory holding the hd_*.csv tables")
      .dir->capture_default_str();
  a.layers_opt = gj->add_option(
      "--layers", a.layers,
      "Comma-separated layers to write (default all: " + layerList() + "); empty for none");
  gj->add_option("--run", a.options.run, "An EgoMap.csv to add as layer \"run\"");
  gj->add_option("--output", a.options.output,
                 "File to write (replaced only when complete); - for standard output")
      ->capture_default_str();
  gj->add_option("--crs", a.options.crs,
                 "Coordinate reference system to record, e.g. EPSG:32650 (nothing is converted)");
  return cmd;
}

}  // namespace

Command addExportCommand(CLI::App& app) {
  return makeCommand<ExportArgs>(app, addExportArgs, settle, execute);
}

// The words still include the format, as in {"geojson", "--layers", "link"}; only "export" is put
// in front of them.
geojson::Options settleExport(const std::vector<std::string>& args) {
  return settleWords<ExportArgs>("export", args, addExportArgs, settle);
}

}  // namespace cli
