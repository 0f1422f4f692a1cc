#include <egomap/csv_writer.h>
#include <egomap/engine.h>
#include <egomap/layers.h>
#include <egomap/matching.h>
#include <egomap/output_file.h>
#include <egomap/run.h>
#include <egomap/utils.h>
#include <sched.h>
#include <sys/stat.h>
#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "context.h"
#include "diagnostics.h"
#include "mapped_source.h"
#include "objstate_input.h"
#include "ordered_output.h"
#include "range_reader.h"
#include "row_format.h"
#include "row_pipeline.h"
#include "sequential_source.h"
#include "sidecar.h"

namespace run {

namespace {

constexpr const char* OUTPUT_COLUMNS[] = {"simTime",   "simFrame",       "playerId",      "posX",
                                          "posY",      "posH",           "road_link_id",  "road_fc",
                                          "road_type", "road_speed_max", "road_speed_min"};
constexpr const char* DETAIL_COLUMNS[] = {"match_distance", "link_offset", "lane_id",
                                          "match_confidence"};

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

namespace {

// Whether the run reads the matched links' shapes: the default run writes
// their attributes only, so a compiled map keeps their shapes in its file, and
// the route matcher alone reads them in place (HdMap::linkCoords).
bool readsLinkShapes(const Options& options) {
  if (options.match.matcher == Match::ROUTE && !options.match.details &&
      options.context.layers.empty())
    return false;
  return options.match.matcher != Match::FIRST || options.match.details ||
         options.context.has(layers::Layer<LaneInfo>::NAME);
}

// The compiled map that mapSourceOf(options) chooses, with the layers of
// `tables` checked (and copied where the run needs the records) now rather
// than mid-run; its failures named as the run's.
std::optional<CompiledChoice> chooseRunMap(const Options& options,
                                           const std::vector<std::string_view>& tables) {
  try {
    std::optional<CompiledChoice> choice = chooseCompiled(mapSourceOf(options));
    if (choice) {
      const auto reads = [&](std::string_view table) {
        return std::find(tables.begin(), tables.end(), table) != tables.end();
      };
      if (readsLinkShapes(options)) {
        choice->map.links();
      } else {
        choice->map.check(layers::Layer<RoadInfo>::NAME);
      }
      if (reads(layers::Layer<LaneInfo>::TABLE_FILE)) choice->map.lanes();
      // The context's point layers are read in place (nearby, nearbyId).
      layers::forEachLayer([&](auto layer) {
        using L = decltype(layer);
        using Record = typename L::Record;
        if constexpr (!std::is_same_v<Record, RoadInfo> && !std::is_same_v<Record, LaneInfo>) {
          if (reads(L::TABLE_FILE)) choice->map.check(L::NAME);
        }
      });
    }
    return choice;
  } catch (const std::runtime_error& e) {
    // The run prints its failures as they stand: say whose message it is.
    throw std::runtime_error(std::string("egomap: ") + e.what());
  }
}

}  // namespace

HdMap loadRunMap(const Options& options, unsigned threads) {
  const std::vector<std::string_view> tables = runTables(options);
  if (std::optional<CompiledChoice> choice = chooseRunMap(options, tables)) {
    // The messages of the tables the run reads, as reading them writes them.
    HdMap& map = choice->map;
    map.writeTableMessages(layers::Layer<RoadInfo>::NAME);
    if (map.size(layers::Layer<RoadInfo>::NAME) == 0) {
      diag::nothingRead(diag::NO_LINKS, layers::tablePath<RoadInfo>(choice->map_dir));
      return HdMap(MapLayers{});
    }
    layers::forEachLayer([&](auto layer) {
      using L = decltype(layer);
      if constexpr (!std::is_same_v<typename L::Record, RoadInfo>) {
        if (std::find(tables.begin(), tables.end(), L::TABLE_FILE) != tables.end())
          map.writeTableMessages(L::NAME);
      }
    });
    return std::move(map);
  }
  const TableReadOptions read{threads, 0};
  MapLayers layers;
  const std::string links = layers::tablePath<RoadInfo>(options.map_dir);
  std::vector<std::function<void(const TableReadOptions&)>> reads;  // the link table's first
  layers::forEachLayer([&](auto layer) {
    using L = decltype(layer);
    using Record = typename L::Record;
    if (std::find(tables.begin(), tables.end(), L::TABLE_FILE) != tables.end()) {
      reads.emplace_back([&layers, &options](const TableReadOptions& o) {
        layers.*L::MEMBER = readMapTable<Record>(layers::tablePath<Record>(options.map_dir), o);
      });
    }
  });
  if (reads.size() <= 2 || threads <= 1) {
    // The link table, and the other tables only when it yields links.
    reads.front()(read);
    if (layers.links.empty()) {
      diag::nothingRead(diag::NO_LINKS, links);
      return HdMap(MapLayers{});
    }
    for (std::size_t i = 1; i < reads.size(); ++i) reads[i](read);
    return HdMap(std::move(layers), threads);
  }
  // The context's tables with the link table, at most `threads` of them at
  // once, each converted on `threads` threads; their messages are held and
  // written in table order, as read one after the other. Without links the
  // run stops after the link table's messages, as if it had read no other.
  std::vector<std::string> messages(reads.size());
  tbb::task_arena arena(static_cast<int>(threads));
  arena.execute([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, reads.size(), 1),
        [&](const tbb::blocked_range<std::size_t>& r) {
          for (std::size_t i = r.begin(); i < r.end(); ++i) {
            const diag::Capture held(messages[i]);
            reads[i](read);
          }
        },
        tbb::simple_partitioner());
  });
  diag::emitLines(messages.front());
  if (layers.links.empty()) {
    diag::nothingRead(diag::NO_LINKS, links);
    return HdMap(MapLayers{});
  }
  for (std::size_t i = 1; i < messages.size(); ++i) diag::emitLines(messages[i]);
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

std::string egoMapHeader(const Options& options) {
  // The context's lane group writes lane_id when it is asked for; the
  // details then leave it out.
  std::string line = egoMapHeader(false);
  line.pop_back();
  if (options.match.details) {
    const bool lane_id = !options.context.has(layers::Layer<LaneInfo>::NAME);
    for (const char* name : DETAIL_COLUMNS) {
      if (lane_id || std::string_view(name) != "lane_id") line.append(",").append(name);
    }
  }
  for (const std::string& name : contextColumnNames(options)) line.append(",").append(name);
  line += '\n';
  return line;
}

namespace {

Point queryPoint(const EgoRow& r) { return Point(r.x, r.y, r.h); }

RowMatch rowMatch(const LinkMatch& m) {
  return RowMatch{m.link, m.distance, m.offset, m.lane_id, m.confidence};
}

}  // namespace

void matchRows(const HdMap& map, const Options& options, const std::vector<EgoRow>& rows,
               std::vector<RowMatch>& out) {
  out.resize(rows.size());
  const MatchParams& params = options.match.params;
  const bool details = options.match.details;
  const bool shapes = readsLinkShapes(options);
  switch (options.match.matcher) {
    case Match::FIRST: {
      // Consecutive rows lie close together: the cursor answers most of them
      // from the links it fetched for an earlier one.
      HdMap::LinkCursor cursor(map);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const Point p = queryPoint(rows[i]);
        if (details) {
          out[i] = rowMatch(describeMatch(map, cursor.matchLink(p), p, true));
        } else {
          out[i] = RowMatch{shapes ? &cursor.matchLink(p) : &cursor.matchLinkHead(p)};
        }
      }
      break;
    }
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

namespace {

// formatRows' lines, with the context columns of `context` when it is given.
// Each line is written into one buffer, with room for its widest values, and
// appended whole; the text grows once for the lines' usual length.
void formatLines(const std::vector<EgoRow>& rows, const std::vector<RowMatch>& matches,
                 std::size_t begin, std::size_t end, const Options& options,
                 const RowContext* context, std::string& out) {
  using row_format::VALUE_BYTES;
  char line[15 * VALUE_BYTES];
  out.reserve(out.size() + (end - begin) * 112);
  for (std::size_t i = begin; i < end; ++i) {
    const EgoRow& r = rows[i];
    const RoadInfo& link = *matches[i].link;
    char* p = row_format::writeOwnColumns(line, r.sim_time, r.sim_frame, options.read.ego_id, r.x,
                                          r.y, r.h);
    for (int v : {link.id, link.fc, link.type, link.speed_max, link.speed_min}) {
      *p++ = ',';
      p = row_format::writeInt(p, v);
    }
    if (context == nullptr) {
      if (options.match.details) p = writeDetailColumns(matches[i], p);
      *p++ = '\n';
      out.append(line, static_cast<std::size_t>(p - line));
      continue;
    }
    out.append(line, static_cast<std::size_t>(p - line));
    if (options.match.details) appendDetails(matches[i], *context, out);
    context->append(queryPoint(r), link, out);
    out += '\n';
  }
}

}  // namespace

void formatRows(const std::vector<EgoRow>& rows, const std::vector<RowMatch>& matches,
                std::size_t begin, std::size_t end, const Options& options, std::string& out) {
  formatLines(rows, matches, begin, end, options, nullptr, out);
}

char* writeDetailColumns(const RowMatch& match, char* out, bool lane_id) {
  *out++ = ',';
  out = row_format::writeFixed6(out, match.distance);
  *out++ = ',';
  out = row_format::writeFixed6(out, match.offset);
  if (lane_id) {
    *out++ = ',';
    out = row_format::writeInt(out, match.lane_id);
  }
  // Three decimals: the figure ranks rows, its last digits would mean nothing.
  const int n =
      std::snprintf(out, row_format::VALUE_BYTES, ",%.3f", std::clamp(match.confidence, 0.0, 1.0));
  return out + n;
}

void appendDetailColumns(const RowMatch& match, std::string& out, bool lane_id) {
  char text[4 * row_format::VALUE_BYTES];
  out.append(text, static_cast<std::size_t>(writeDetailColumns(match, text, lane_id) - text));
}

namespace {

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return path != "-" && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

struct RunInput::Impl {
  explicit Impl(const Options& options) : state(inputState(options.read.input)) {
    checkOutputTarget(options);
    if (options.read.reader == Reader::FAST) {
      if (isRegularFile(options.read.input)) {
        mapped = std::make_unique<MappedInput>(options.read.input);
      } else if (options.read.input == "-") {
        split = std::make_unique<SplitInput>(0, STDIN_NAME, options.exec.bytes_read);
      } else {
        split = std::make_unique<SplitInput>(options.read.input, options.exec.bytes_read);
      }
      return;
    }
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
  std::unique_ptr<SplitInput> split;       // the input read in ranges (a stream for the fast
                                           // reader), or
  std::unique_ptr<MappedInput> mapped;     // a regular file mapped for the fast reader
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
  writer->write(egoMapHeader(options));

  std::unique_ptr<RowSource> source;
  if (input.impl_->mapped) {
    source = std::make_unique<MappedSource>(*input.impl_->mapped, options);
  } else if (input.impl_->split) {
    source = std::make_unique<RangeSource>(*input.impl_->split, options, csv::Schedule{},
                                           options.read.reader == Reader::FAST);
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
  const RowContext context(map, options);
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
        formatLines(w.batch.rows, w.matches, 0, w.batch.rows.size(), options,
                    context.active() ? &context : nullptr, w.text);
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

std::vector<EgoRow> readEgoRows(const Options& options) {
  const ReadOptions& read = options.read;
  const bool from_stdin = read.input == "-";
  ObjStateReader reader(from_stdin ? STDIN_NAME : read.input,
                        from_stdin ? std::make_unique<CheckedFileSource>(stdin, STDIN_NAME, nullptr)
                                   : std::make_unique<CheckedFileSource>(read.input, nullptr));
  readObjStateHeader(reader);
  SequentialSource source(reader, options);
  RowBatch batch;
  std::vector<EgoRow> rows;
  while (source.next(batch, LLONG_MAX)) {
    rows.insert(rows.end(), batch.rows.begin(), batch.rows.end());
    if (batch.fault) std::rethrow_exception(batch.fault->error);
  }
  return rows;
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
  // The sidecar describes a run from a file into a file only. The context's
  // tables are hashed while the map is read.
  std::future<std::string> hash;
  if (o.map_hash.empty() && o.read.input != "-" && o.output != "-") {
    if (o.context.layers.empty()) {
      o.map_hash = mapContentHash(o);
    } else {
      hash = std::async(std::launch::async, [&o] { return mapContentHash(o); });
    }
  }
  onThreads(options.exec.jobs, [&] {
    // The input's header first, so a bad input is reported before the map is
    // read; the link table is read and indexed once, before the output is touched.
    RunInput input(options);
    const HdMap map = loadRunMap(options, threadsFor(options.exec.jobs));
    if (map.size(layers::Layer<RoadInfo>::NAME) == 0) {
      status = 1;
      return;
    }
    if (hash.valid()) o.map_hash = hash.get();
    stats = annotateWith(map, o, std::move(input));
  });
  return status;
}

}  // namespace run
