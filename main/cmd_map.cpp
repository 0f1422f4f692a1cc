/*
 * Builds a compiled map from a directory of tables, or prints what an existing one holds. Both
 * actions share one MapOptions: settle sets its action from the subcommand that was parsed, and
 * runMap branches on it. Building writes to a temporary path, reads the result back and commits it
 * only if it holds at least one record, so a failed build does not replace an earlier map.
 * Printing takes its facts from the compiled file alone and does not open the tables.
 */
#include "cmd_map.h"

#include <egomap/compiled_map.h>
#include <egomap/layers.h>
#include <egomap/output_file.h>
#include <egomap/run.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

namespace cli {

namespace {

// The two app pointers tell settle which subcommand was used. The job count stays text until
// settle, which can then refuse it with a message of its own.
struct MapArgs {
  MapOptions options;
  std::string jobs_text;
  CLI::App* build = nullptr;
  CLI::App* info = nullptr;
  CLI::Option* output_opt = nullptr;
  CLI::Option* jobs_opt = nullptr;
};

MapOptions settle(const MapArgs& a) {
  MapOptions o = a.options;
  // One of the two subcommands is required, so if it is not `info` it is `build`. The early return
  // keeps the build checks away from `info`.
  if (a.info->parsed()) {
    o.action = MapOptions::Action::INFO;
    return o;
  }
  o.action = MapOptions::Action::BUILD;
  // The default can only be formed after parsing, since it follows --map-dir: `--map-dir maps`
  // gives maps/map.egomap.
  if (a.output_opt->count() == 0) {
    o.output = o.map_dir + "/" + std::string(compiled::FILE_NAME);
  }
  // Standard output is refused because build() reads the written file back by its path. An empty
  // text given to --output ends here too.
  if (o.output == "-" || o.output.empty()) {
    throw usageError("map build: --output: give a file to write");
  }
  o.jobs = run::availableCores();
  if (a.jobs_opt->count() > 0) {
    double jobs = 0;
    // Written as !(jobs >= 1) so that "nan", which fails every comparison, is refused as well. The
    // range is tested before the cast, because converting a double that does not fit into unsigned
    // is undefined. The last test refuses fractions: 1.5 becomes 1, which differs, while "1.0"
    // passes as 1.
    if (!parseNumber(a.jobs_text, jobs) || !(jobs >= 1) || jobs > run::MAX_JOBS ||
        jobs != static_cast<double>(static_cast<unsigned>(jobs))) {
      throw usageError("map build: --jobs: a whole number from 1 to " +
                       std::to_string(run::MAX_JOBS) + ": " + a.jobs_text);
    }
    o.jobs = static_cast<unsigned>(jobs);
  }
  return o;
}

// The time as "2026-12-21T10:00:00.123456789Z".
std::string utcTime(std::int64_t ns) {
  // Whole seconds and the remainder are formatted separately, as strftime knows no fractions.
  // 1500000000 ns gives 1 s and 500000000 ns, so "1970-01-01T00:00:01.500000000Z"; the padding to
  // nine digits keeps 5 ns from reading as half a second.
  const std::time_t s = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%09" PRId64 "Z", ns % 1000000000);
  return std::string(buf) + frac;
}

// Pads to 16 digits so that hashes line up and compare as text: 255 gives "00000000000000ff". The
// buffer has one more place for the terminating zero.
std::string hex(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, v);
  return buf;
}

void build(const MapOptions& o) {
  // Comes before the output file is set up, so that the build's own source tables are considered
  // before anything is written.
  run::OutputGuard().keepMapTables(o.map_dir).check(o.output);
  run::OutputFile file(o.output);
  compiled::writeCompiledMapFile(o.map_dir, file.writePath(), o.output, o.jobs);
  // Reading the new file back through readInfo also shows that it can be opened as a compiled map
  // before it replaces anything.
  const compiled::Info info = compiled::readInfo(file.writePath());
  std::uint64_t records = 0;
  for (const std::uint64_t n : info.counts) records += n;
  // Single missing or empty tables are accepted, but if every count is 0 the build fails. The
  // throw comes before commit(), so a mistyped directory does not leave an empty map at the output
  // path.
  if (records == 0) throw std::runtime_error("no map table of " + o.map_dir + " holds a record");
  file.commit();
}

void info(const MapOptions& o) {
  const compiled::Info info = compiled::readInfo(o.file);
  if (o.json) {
    // The ordered type keeps the keys in the order they are added here; the plain json type would
    // sort them by name.
    nlohmann::ordered_json j;
    j["format_version"] = info.version;
    j["size"] = info.file_size;
    j["map_dir"] = info.map_dir;
    nlohmann::ordered_json tables = nlohmann::ordered_json::array();
    // One index serves the layer names, the source tables and the counts, so the three must keep
    // the same order.
    for (std::size_t i = 0; i < layers::COUNT; ++i) {
      const compiled::SourceTable& t = info.tables[i];
      nlohmann::ordered_json e;
      e["layer"] = std::string(layers::NAMES[i]);
      e["table"] = t.name;
      e["present"] = t.present;
      e["size"] = t.size;
      e["mtime"] = utcTime(t.mtime_ns);
      e["mtime_ns"] = t.mtime_ns;
      // Written as text because many JSON readers hold numbers as doubles, which are exact only up
      // to 2^53, and the hash uses all 64 bits.
      e["hash"] = hex(t.hash);
      e["records"] = info.counts[i];
      tables.push_back(e);
    }
    j["tables"] = tables;
    std::cout << j.dump(2) << '\n';
    return;
  }
  std::cout << "format version: " << info.version << '\n'
            << "size: " << info.file_size << " bytes\n"
            << "built from: " << info.map_dir << '\n';
  for (std::size_t i = 0; i < layers::COUNT; ++i) {
    const compiled::SourceTable& t = info.tables[i];
    std::cout << layers::NAMES[i] << ": " << info.counts[i] << " records from " << t.name;
    // A table that was absent at build time has no size, time or hash worth showing. The JSON form
    // keeps those keys for every table and marks the case with "present".
    if (t.present) {
      std::cout << " (" << t.size << " bytes, modified " << utcTime(t.mtime_ns) << ", hash "
                << hex(t.hash) << ")\n";
    } else {
      std::cout << " (missing)\n";
    }
  }
}

CLI::App* addMapArgs(CLI::App& app, MapArgs& a) {
  CLI::App* cmd = app.add_subcommand(
      "map", "Compiles a map directory into one file that opens in milliseconds.");
  cmd->require_subcommand(1);
  a.build = cmd->add_subcommand(
      "build",
      "Reads the eight hd_*.csv tables of --map-dir (their messages on standard error as a\n"
      "run writes them) and writes the compiled map: the records, the trees of every\n"
      "layer, the link graph and the lanes of each link, with the tables' sizes, times\n"
      "and messages. --map FILE uses it; --map-dir DIR uses DIR/map.egomap while its\n"
      "tables are unchanged. Written to a temporary file and renamed when complete.\n"
      "Exit status: 0 written, 1 failed (nothing written), 2 usage error.");
  a.options.map_dir = EGOMAP_MAP_DIR;
  a.build->add_option("--map-dir", a.options.map_dir, "Directory holding the hd_*.csv tables")
      ->capture_default_str();
  a.output_opt = a.build->add_option("--output", a.options.output,
                                     "File to write (default: MAP_DIR/map.egomap)");
  a.jobs_opt = a.build->add_option("--jobs", a.jobs_text,
                                   "Threads reading and indexing (default: every core)");
  a.info = cmd->add_subcommand(
      "info",
      "Prints what a compiled map holds: its format version, size, the tables it was\n"
      "built from (size, modification time, content hash) and the records per layer.\n"
      "Exit status: 0 printed, 1 not a sound compiled map, 2 usage error.");
  // Required only once `info` itself is used, so `map build` does not ask for it.
  a.info->add_option("file", a.options.file, "The compiled map")->required();
  a.info->add_flag("--json", a.options.json, "Print one JSON object");
  return cmd;
}

int execute(const MapOptions& o) { return runMap(o); }

}  // namespace

// Both branches report failures under their full name, "map info" or "map build", and return
// normally only on success.
int runMap(const MapOptions& o) {
  if (o.action == MapOptions::Action::INFO) {
    runReportingFailure("map info", [&o] { info(o); });
  } else {
    runReportingFailure("map build", [&o] { build(o); });
  }
  return 0;
}

Command addMapCommand(CLI::App& app) {
  return makeCommand<MapArgs>(app, addMapArgs, settle, execute);
}

MapOptions settleMap(const std::vector<std::string>& args) {
  return settleWords<MapArgs>("map", args, addMapArgs, settle);
}

}  // namespace cli
