#include <egomap/csv_writer.h>
#include <egomap/engine.h>
#include <egomap/layers.h>
#include <egomap/matching.h>
#include <egomap/output_file.h>
#include <egomap/run.h>
#include <egomap/utils.h>
#include <sched.h>
#include <sys/stat.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "diagnostics.h"
#include "objstate_input.h"
#include "ordered_output.h"
#include "range_reader.h"
#include "row_pipeline.h"
#include "sequential_source.h"
#include "sidecar.h"

namespace run {

namespace {

constexpr const char* OUTPUT_COLUMNS[] = {"simTime",   "simFrame",       "playerId",      "posX",
                                          "posY",      "posH",           "road_link_id",  "road_fc",
                                          "road_type", "road_speed_max", "road_speed_min"};
constexpr const char* DETAIL_COLUMNS[] = {"match_distance", "link_offset", "lane_id"};

// The name standard input has in the reader's messages.
constexpr const char* STDIN_NAME = "standard input";

}  // namespace

void checkOutputTarget(const Options& options) {
  // Standard input is kept too when it is read: `--input - --output in.csv < in.csv`.
  OutputGuard()
      .keep("input", options.read.input)
      .keep("compiled map", options.map_file)
      .keepMapTables(options.map_dir)
      .check(options.output);
}

unsigned availableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

MapSource mapSourceOf(const Options& options) {
  return MapSource{options.map_dir, options.map_file, options.no_compiled};
}

HdMap loadRunMap(const MapSource& source, bool with_lanes, unsigned threads) {
  std::optional<CompiledChoice> choice;
  try {
    choice = chooseCompiled(source);
    // The layers the run reads, checked and copied now rather than mid-run.
    if (choice) {
      choice->map.links();
      if (with_lanes) choice->map.lanes();
    }
  } catch (const std::runtime_error& e) {
    // The run prints its failures as they stand: say whose message it is.
    throw std::runtime_error(std::string("egomap: ") + e.what());
  }
  if (choice) {
    HdMap& map = choice->map;
    map.writeTableMessages(layers::Layer<RoadInfo>::NAME);
    if (map.size(layers::Layer<RoadInfo>::NAME) == 0) {
      diag::nothingRead(diag::NO_LINKS, layers::tablePath<RoadInfo>(choice->map_dir));
      return HdMap(MapLayers{});
    }
    if (with_lanes) map.writeTableMessages(layers::Layer<LaneInfo>::NAME);
    return std::move(map);
  }
  return loadRunMap(source.map_dir, with_lanes, threads);
}

HdMap loadRunMap(const std::string& map_dir, bool with_lanes, unsigned threads) {
  const TableReadOptions options{threads, 0};
  MapLayers layers;
  const std::string links = layers::tablePath<RoadInfo>(map_dir);
  layers.links = readMapTable<RoadInfo>(links, options);
  if (layers.links.empty()) {
    diag::nothingRead(diag::NO_LINKS, links);
    return HdMap(MapLayers{});
  }
  if (with_lanes)
    layers.lanes = readMapTable<LaneInfo>(layers::tablePath<LaneInfo>(map_dir), options);
  return HdMap(std::move(layers), threads);
}

std::string defaultOutputFor(const std::string& input) {
  const std::filesystem::path path(input);
  const std::string name = path.filename().string();
  if (name == "ObjState.csv") return (path.parent_path() / "EgoMap.csv").string();
  const std::string_view ext = ".csv";
  std::string stem = name;
  if (stem.size() > ext.size() && stem.ends_with(ext)) stem.resize(stem.size() - ext.size());
  return (path.parent_path() / (stem + ".EgoMap.csv")).string();
}

std::string egoMapHeader(bool details) {
  std::string line;
  for (const char* name : OUTPUT_COLUMNS) {
    if (!line.empty()) line += ',';
    line += name;
  }
  if (details) {
    for (const char* name : DETAIL_COLUMNS) line.append(",").append(name);
  }
  line += '\n';
  return line;
}

namespace {

Point queryPoint(const EgoRow& r) { return Point(r.x, r.y, r.h); }

RowMatch rowMatch(const LinkMatch& m) { return RowMatch{m.link, m.distance, m.offset, m.lane_id}; }

}  // namespace

void matchRows(const HdMap& map, const Options& options, const std::vector<EgoRow>& rows,
               std::vector<RowMatch>& out) {
  out.resize(rows.size());
  const MatchParams& params = options.match.params;
  const bool details = options.match.details;
  switch (options.match.matcher) {
    case Match::FIRST:
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const Point p = queryPoint(rows[i]);
        const RoadInfo& link = map.matchLink(p);
        out[i] = details ? rowMatch(describeMatch(map, link, p, true)) : RowMatch{&link};
      }
      break;
    case Match::NEAREST:
      for (std::size_t i = 0; i < rows.size(); ++i)
        out[i] = rowMatch(matchNearest(map, queryPoint(rows[i]), params, details));
      break;
    case Match::ROUTE:
      matchRoute(
          map, rows.size(),
          [&rows](std::size_t i) {
            const EgoRow& r = rows[i];
            return TrajectoryPoint{r.sim_time, r.x, r.y, r.h};
          },
          [&out](std::size_t i, const LinkMatch& m) { out[i] = rowMatch(m); }, params, details);
      break;
  }
}

void formatRows(const std::vector<EgoRow>& rows, const std::vector<RowMatch>& matches,
                const Options& options, std::string& out) {
  formatRows(rows, matches, 0, rows.size(), options, out);
}

void formatRows(const std::vector<EgoRow>& rows, const std::vector<RowMatch>& matches,
                std::size_t begin, std::size_t end, const Options& options, std::string& out) {
  for (std::size_t i = begin; i < end; ++i) {
    const EgoRow& r = rows[i];
    const RoadInfo& link = *matches[i].link;
    io::appendValue(out, r.sim_time);
    out += ',';
    io::appendValue(out, r.sim_frame);
    out += ',';
    io::appendValue(out, options.read.ego_id);
    for (double v : {r.x, r.y, r.h}) {
      out += ',';
      io::appendValue(out, v);
    }
    for (int v : {link.id, link.fc, link.type, link.speed_max, link.speed_min}) {
      out += ',';
      io::appendValue(out, v);
    }
    if (options.match.details) appendDetailColumns(matches[i], out);
    out += '\n';
  }
}

void appendDetailColumns(const RowMatch& match, std::string& out) {
  out += ',';
  io::appendValue(out, match.distance);
  out += ',';
  io::appendValue(out, match.offset);
  out += ',';
  io::appendValue(out, match.lane_id);
}

struct RunInput::Impl {
  explicit Impl(const Options& options) : state(inputState(options.read.input)) {
    checkOutputTarget(options);
    if (readsInRanges(options)) {
      split = std::make_unique<SplitInput>(options.read.input, options.exec.bytes_read);
      return;
    }
    const ReadOptions& read = options.read;
    std::atomic<std::uint64_t>* const counter = options.exec.bytes_read;
    if (read.input == "-") {
      reader = std::make_unique<ObjStateReader>(
          STDIN_NAME, std::make_unique<CheckedFileSource>(stdin, STDIN_NAME, counter));
    } else {
      reader = std::make_unique<ObjStateReader>(
          read.input, std::make_unique<CheckedFileSource>(read.input, counter));
    }
    readObjStateHeader(*reader);
  }
  std::unique_ptr<ObjStateReader> reader;  // the sequential reader, or
  std::unique_ptr<SplitInput> split;       // the input read in ranges
  std::optional<struct stat> state;        // the input before it was read, for the sidecar
};

RunInput::RunInput(const Options& options) : impl_(std::make_unique<Impl>(options)) {}
RunInput::~RunInput() = default;
RunInput::RunInput(RunInput&&) noexcept = default;

RunStats annotateWith(const HdMap& map, const Options& options) {
  return annotateWith(map, options, RunInput(options));
}

RunStats annotateWith(const HdMap& map, const Options& options, RunInput input) {
  const auto start = std::chrono::steady_clock::now();

  OutputFile output(options.output);
  const auto writer = output.openWriter(options.output);
  writer->write(egoMapHeader(options.match.details));

  std::unique_ptr<RowSource> source;
  if (input.impl_->split) {
    source = std::make_unique<RangeSource>(*input.impl_->split, options);
  } else {
    source = std::make_unique<SequentialSource>(*input.impl_->reader, options);
  }
  // Two batches in flight per thread that can work on them: an arena asked for
  // more threads than the machine has does not hold more batches.
  const unsigned workers =
      options.exec.jobs <= 1
          ? 1
          : static_cast<unsigned>(std::max(1, std::min(tbb::this_task_arena::max_concurrency(),
                                                       tbb::info::default_concurrency())));
  const bool route = options.match.matcher == Match::ROUTE;
  const int placeholder_id = linkPlaceholder().id;
  OrderedOutput out(map, options, *writer, !output.replaces(), workers > 1);
  runPipeline(
      *source, workers,
      [&](BatchWork& w) {
        if (w.batch.rows.empty()) return;
        // The route matcher decides rows in the output stage, in input order;
        // here only what each row needs alone.
        if (route) {
          RouteRows::prepare(map, options, w.batch.rows, w.route);
          return;
        }
        matchRows(map, options, w.batch.rows, w.matches);
        for (const RowMatch& m : w.matches) w.off_link += m.link->id == placeholder_id;
        formatRows(w.batch.rows, w.matches, options, w.text);
      },
      [&](BatchWork& w) { return out.take(w); });
  RunStats stats = out.finish();
  writer->close();
  // The finished file as it will stand once renamed, for its sidecar.
  struct stat written {};
  const bool record = !options.map_hash.empty() && output.replaces() &&
                      ::stat(output.writePath().c_str(), &written) == 0;
  output.commit();
  if (record) updateSidecar(options, input.impl_->state, written);
  stats.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return stats;
}

int annotate(const Options& options) {
  RunStats stats;
  return annotate(options, stats);
}

std::string offLinkPercent(std::uint64_t off_link, std::uint64_t ego_rows) {
  if (ego_rows == 0 || off_link == 0) return "0.0";
  if (off_link >= ego_rows) return "100.0";
  // Rounded to one decimal, but never to 0.0 or 100.0 for a part.
  const double p =
      std::clamp(100.0 * static_cast<double>(off_link) / static_cast<double>(ego_rows), 0.1, 99.9);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.1f", p);
  return buf;
}

std::string summaryLine(const RunStats& stats, const std::string& output) {
  char buf[128];
  std::snprintf(buf, sizeof buf, ": %" PRIu64 " ego rows of %" PRIu64 ", %" PRIu64 " on no link (",
                stats.ego_rows, stats.rows, stats.off_link);
  return "egomap: wrote " + (output == "-" ? std::string("standard output") : output) + buf +
         offLinkPercent(stats.off_link, stats.ego_rows) + " %)";
}

int annotate(const Options& options, RunStats& stats) {
  if (std::string problem = options.validate(); !problem.empty()) {
    throw std::invalid_argument(problem);
  }
  int status = 0;
  Options o = options;
  // The sidecar describes a run from a file into a file only.
  if (o.map_hash.empty() && o.read.input != "-" && o.output != "-") o.map_hash = mapContentHash(o);
  onThreads(options.exec.jobs, [&] {
    // The input's header first, so a bad input is reported before the map is
    // read; the link table is read and indexed once, before the output is touched.
    RunInput input(options);
    const HdMap map =
        loadRunMap(mapSourceOf(options), options.match.details, threadsFor(options.exec.jobs));
    if (map.size(layers::Layer<RoadInfo>::NAME) == 0) {
      status = 1;
      return;
    }
    stats = annotateWith(map, o, std::move(input));
  });
  return status;
}

}  // namespace run
