/*
 * Annotates the ego rows of an ObjState table with a matched road link and writes them as CSV.
 * annotate opens the input, loads the map and hands both to annotateWith, which reads row by row,
 * gathers the ego's rows in a chunk and passes each chunk through matchRows and formatRows to the
 * writer. Rows keep their input order. Matches hold pointers to link records, so the map has to
 * outlive them.
 */
#include "run.h"

#include <egomap/csv_writer.h>
#include <egomap/engine.h>
#include <egomap/utils.h>

#include <chrono>
#include <iostream>
#include <memory>

#include "diagnostics.h"
#include "objstate_input.h"
#include "output_file.h"

namespace run {

namespace {

using ObjStateReader = io::CSVReader<6, io::trim_chars<' ', '\t'>, io::no_quote_escape<','>,
                                     io::throw_on_overflow, io::no_comment>;

// The order here has to stay the order in which formatRows appends the values; nothing checks one
// against the other.
constexpr const char* OUTPUT_COLUMNS[] = {"simTime",   "simFrame",       "playerId",      "posX",
                                          "posY",      "posH",           "road_link_id",  "road_fc",
                                          "road_type", "road_speed_max", "road_speed_min"};
constexpr const char* DETAIL_COLUMNS[] = {"match_distance", "link_offset", "lane_id"};

// Rows matched and formatted together: large enough to amortise the per-chunk
// work, small enough to keep memory flat.
constexpr std::size_t CHUNK_ROWS = 4096;

}  // namespace

HdMap loadRunMap(const std::string& map_dir, bool with_lanes, unsigned threads) {
  const TableReadOptions options{threads, 0};
  MapLayers layers;
  layers.links = readMapTable<RoadInfo>(map_dir + "/hd_link.csv", options);
  // Without links the lane table is not read at all, and the empty map returned is what makes
  // annotate give up with 1.
  if (layers.links.empty()) {
    diag::emit(diag::NO_LINKS);
    return HdMap(MapLayers{});
  }
  if (with_lanes) layers.lanes = readMapTable<LaneInfo>(map_dir + "/hd_lane.csv", options);
  return HdMap(std::move(layers), threads);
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

// Fills out so that out[i] belongs to rows[i], the pairing formatRows and the off-link count rely
// on. The vector is resized, not rebuilt, so its memory serves the next chunk.
void matchRows(const HdMap& map, const Options& options, const std::vector<EgoRow>& rows,
               std::vector<RowMatch>& out) {
  out.resize(rows.size());
  (void)options;  // only the first-link rule so far
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const EgoRow& r = rows[i];
    out[i] = RowMatch{&map.matchLink(Point(r.x, r.y, r.h))};
  }
}

void formatRows(const std::vector<EgoRow>& rows, const std::vector<RowMatch>& matches, bool details,
                std::string& out) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const EgoRow& r = rows[i];
    const RoadInfo& link = *matches[i].link;
    io::appendValue(out, r.sim_time);
    out += ',';
    io::appendValue(out, r.sim_frame);
    out += ',';
    io::appendValue(out, EGO_PLAYER_ID);
    // Positions are doubles and get six decimals (1.5 becomes 1.500000), while the link fields
    // below are ints and stay plain.
    for (double v : {r.x, r.y, r.h}) {
      out += ',';
      io::appendValue(out, v);
    }
    for (int v : {link.id, link.fc, link.type, link.speed_max, link.speed_min}) {
      out += ',';
      io::appendValue(out, v);
    }
    if (details) {
      out += ',';
      io::appendValue(out, matches[i].distance);
      out += ',';
      io::appendValue(out, matches[i].offset);
      out += ',';
      io::appendValue(out, matches[i].lane_id);
    }
    out += '\n';
  }
}

struct RunInput::Impl {
  explicit Impl(const std::string& path) : reader(path, std::make_unique<CheckedFileSource>(path)) {
    // Columns are found by name, so their order in the file is free and extra ones are skipped;
    // read_row then delivers them in the order listed here.
    reader.read_header(io::ignore_extra_column, "simTime", "simFrame", "playerId", "posX", "posY",
                       "posH");
  }
  ObjStateReader reader;
};

// Defined here, as are the destructor and the move, because unique_ptr needs the complete Impl to
// destroy it.
RunInput::RunInput(const Options& options) : impl_(std::make_unique<Impl>(options.input)) {}
RunInput::~RunInput() = default;
RunInput::RunInput(RunInput&&) noexcept = default;

RunStats annotateWith(const HdMap& map, const Options& options) {
  return annotateWith(map, options, RunInput(options));
}

// Takes the input by value because the reader runs through its rows once and cannot be used again
// afterwards.
RunStats annotateWith(const HdMap& map, const Options& options, RunInput input) {
  const auto start = std::chrono::steady_clock::now();
  ObjStateReader& reader = input.impl_->reader;

  // Declared before the writer, so that on an exception the writer closes its file before the
  // OutputFile is destroyed.
  OutputFile output(options.output);
  const auto writer = output.toStdout()
                          ? std::make_unique<io::LineWriter>(std::cout, "standard output")
                          : std::make_unique<io::LineWriter>(output.writePath(), options.output);
  writer->write(egoMapHeader(options.details));

  RunStats stats;
  std::vector<EgoRow> rows;
  std::vector<RowMatch> matches;
  std::string text;
  const auto flush = [&] {
    matchRows(map, options, rows, matches);
    for (const RowMatch& m : matches) stats.off_link += m.link->id == linkPlaceholder().id;
    text.clear();
    formatRows(rows, matches, options.details, text);
    writer->write(text);
    rows.clear();
  };

  double sim_time = 0.0;
  int sim_frame = 0;
  int player_id = 0;
  double pos_x = 0.0;
  double pos_y = 0.0;
  double pos_h = 0.0;
  // The pointers lead into the reader's own line buffer and hold only until the next read_row,
  // hence the conversion to numbers straight away.
  char* f[6] = {};
  while (reader.read_row(f[0], f[1], f[2], f[3], f[4], f[5])) {
    ++stats.rows;
    readNumber(reader, f[0], "simTime", sim_time);
    readNumber(reader, f[1], "simFrame", sim_frame);
    readNumber(reader, f[2], "playerId", player_id);
    readNumber(reader, f[3], "posX", pos_x);
    readNumber(reader, f[4], "posY", pos_y);
    readNumber(reader, f[5], "posH", pos_h);
    // Tested after all six fields are converted, so the other players' rows go through readNumber
    // too and count in stats.rows.
    if (player_id != options.ego_id) continue;
    ++stats.ego_rows;
    rows.push_back(
        EgoRow{sim_time, sim_frame, options.x_offset + pos_x, options.y_offset + pos_y, pos_h});
    // The route matcher needs the whole run before it decides any row.
    if (options.match != Match::Route && rows.size() == CHUNK_ROWS) flush();
  }
  // Writes the last partial chunk, or the whole run for the route matcher; with no rows left it
  // adds nothing.
  flush();
  // Closing comes before the commit because it throws if any write failed, and the commit is then
  // never reached.
  writer->close();
  output.commit();
  stats.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return stats;
}

int annotate(const Options& options) {
  // The input's header first, so a bad input is reported before the map is
  // read; the link table is read and indexed once, before the output is touched.
  RunInput input(options);
  const HdMap map = loadRunMap(options.map_dir, options.details, options.jobs);
  if (map.layers().links.empty()) return 1;
  annotateWith(map, options, std::move(input));
  return 0;
}

}  // namespace run
