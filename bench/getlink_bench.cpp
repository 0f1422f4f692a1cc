// The run's link lookup two ways, on a real trajectory and map:
//  - literally as the library's free function does it: getLink(path, point)
//    per ego row, reading and scanning hd_link.csv on every call;
//  - through HdMap::matchLink, each query timed on its own.
//
//   egomap-bench-getlink MAP_DIR OBJSTATE LITERAL_ROWS [EGOMAP_CSV]
//
// Prints "name value" lines. With EGOMAP_CSV (the run's output for OBJSTATE),
// also checks that the literal rows are the first lines of that file.
#include <egomap/csv_writer.h>
#include <egomap/engine.h>
#include <egomap/hd_map.h>
#include <egomap/run.h>
#include <egomap/utils.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "objstate_input.h"

namespace {

using Clock = std::chrono::steady_clock;
using ObjStateReader = io::CSVReader<6, io::trim_chars<' ', '\t'>, io::no_quote_escape<','>,
                                     io::throw_on_overflow, io::no_comment>;
using EgoMapWriter = io::CSVWriter<11, std::string, std::string, std::runtime_error>;

// One kept sample of the trajectory. Both lookups take their query point from here, and the
// point's heading is written out again as posH.
struct EgoRow {
  double sim_time;
  int sim_frame;
  Point point;  // map frame, heading in z
};

// Columns are matched by header name, so their order in the file is free and further columns are
// skipped; a missing column or unreadable file throws into main's handler. The result keeps file
// order, which the comparison with the run's output relies on.
std::vector<EgoRow> readEgoRows(const std::string& path) {
  ObjStateReader reader(path);
  reader.read_header(io::ignore_extra_column, "simTime", "simFrame", "playerId", "posX", "posY",
                     "posH");
  std::vector<EgoRow> rows;
  double t = 0, x = 0, y = 0, h = 0;
  int frame = 0, player = 0;
  while (reader.read_row(t, frame, player, x, y, h)) {
    if (player != run::EGO_PLAYER_ID) continue;
    // The offsets move the position into the map's coordinates, while the heading passes through
    // unchanged.
    rows.push_back({t, frame, Point(run::X_OFFSET + x, run::Y_OFFSET + y, h)});
  }
  return rows;
}

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Both passes format through this one function, so a difference between their texts comes from the
// lookups and not from the formatting.
void writeRow(EgoMapWriter& w, const EgoRow& r, const RoadInfo& link) {
  w.write_row(r.sim_time, r.sim_frame, run::EGO_PLAYER_ID, r.point.x, r.point.y, r.point.z, link.id,
              link.fc, link.type, link.speed_max, link.speed_min);
}

// At namespace scope the list's backing array lives as long as the list itself, so both writers
// can be built from it. The order must match the arguments of write_row above.
const std::initializer_list<std::string> COLUMNS = {
    "simTime",      "simFrame", "playerId",  "posX",           "posY",          "posH",
    "road_link_id", "road_fc",  "road_type", "road_speed_max", "road_speed_min"};

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 4) {
    std::cerr << "usage: egomap-bench-getlink MAP_DIR OBJSTATE LITERAL_ROWS [EGOMAP_CSV]\n";
    return 2;
  }
  const std::string map_dir = argv[1];
  const std::string link_path = map_dir + "/hd_link.csv";
  const std::vector<EgoRow> rows = readEgoRows(argv[2]);
  // Clamped because the literal loop indexes rows up to this bound: asking for 500 of 120 rows
  // gives 120. Text that is not a number parses as 0, which leaves no data rows to compare.
  const std::size_t literal_rows =
      std::min<std::size_t>(rows.size(), std::strtoul(argv[3], nullptr, 10));
  std::printf("ego_rows %zu\n", rows.size());

  // Literal: one table read and linear scan per ego row.
  std::ostringstream literal_text;
  {
    EgoMapWriter writer(literal_text, "literal", COLUMNS);
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < literal_rows; ++i) {
      const std::vector<RoadInfo> found = getLink(link_path, rows[i].point);
      // A point without a link adds no line. Formatting the row lies inside the timed interval, so
      // the literal figures include it.
      if (!found.empty()) writeRow(writer, rows[i], found.front());
    }
    const auto t1 = Clock::now();
    writer.close();
    std::printf("literal_rows %zu\n", literal_rows);
    std::printf("literal_seconds %.6f\n", seconds(t0, t1));
    std::printf(
        "literal_us_per_row %.3f\n",
        seconds(t0, t1) * 1e6 / static_cast<double>(std::max<std::size_t>(1, literal_rows)));
  }

  // Indexed: read once, build once, then time every query.
  const auto r0 = Clock::now();
  std::vector<RoadInfo> links = readRoadsFromCSV(link_path);
  const auto r1 = Clock::now();
  MapLayers layers;
  // The move is counted in the index time, but it hands over the records without copying them.
  layers.links = std::move(links);
  const HdMap map(std::move(layers));
  const auto r2 = Clock::now();
  std::printf("link_read_seconds %.6f\n", seconds(r0, r1));
  std::printf("link_index_seconds %.6f\n", seconds(r1, r2));
  std::printf("links %zu\n", map.layers().links.size());

  std::vector<double> ns(rows.size());
  std::ostringstream indexed_text;
  {
    EgoMapWriter writer(indexed_text, "indexed", COLUMNS);
    const auto q0 = Clock::now();
    // Every row is queried and timed, but only the first literal_rows are written, so that the two
    // texts cover the same rows. The q0 to q1 mean therefore also carries the clock calls and that
    // formatting, while ns[i] spans just the lookup.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto t0 = Clock::now();
      // Bound by reference to a record inside the map, so no copy of its coordinates enters the
      // measured time.
      const RoadInfo& link = map.matchLink(rows[i].point);
      const auto t1 = Clock::now();
      ns[i] = std::chrono::duration<double, std::nano>(t1 - t0).count();
      if (i < literal_rows) writeRow(writer, rows[i], link);
    }
    const auto q1 = Clock::now();
    writer.close();
    std::printf("indexed_queries %zu\n", rows.size());
    std::printf("indexed_mean_ns %.1f\n",
                seconds(q0, q1) * 1e9 / static_cast<double>(std::max<std::size_t>(1, rows.size())));
  }
  std::vector<double> sorted = ns;
  std::sort(sorted.begin(), sorted.end());
  if (!sorted.empty()) {
    // For an even count this is the upper of the two middle values: 4 samples give index 2. The
    // 99th percentile below rounds its index down, so 200 samples give index 198, and it stays
    // under the size for any non-empty input.
    std::printf("indexed_median_ns %.1f\n", sorted[sorted.size() / 2]);
    std::printf("indexed_p99_ns %.1f\n", sorted[sorted.size() * 99 / 100]);
    std::printf("indexed_max_ns %.1f\n", sorted.back());
  }
  const bool same = literal_text.str() == indexed_text.str();
  std::printf("indexed_equals_literal %s\n", same ? "yes" : "no");

  int status = same ? 0 : 1;
  if (argc > 4) {
    std::ifstream in(argv[4], std::ios::binary);
    std::string head;
    std::string line;
    // The bound is inclusive to take in the header: 3 literal rows read 4 lines. getline drops the
    // newline, so it is put back before comparing. A file that is too short or cannot be opened
    // leaves head short and the check reports "no".
    for (std::size_t i = 0; i <= literal_rows && std::getline(in, line); ++i) head += line + '\n';
    const bool match = head == literal_text.str();
    std::printf("literal_equals_egomap_csv %s\n", match ? "yes" : "no");
    if (!match) status = 1;
  }
  return status;
} catch (const std::exception& e) {
  std::cerr << "egomap-bench-getlink: " << e.what() << "\n";
  return 1;
} catch (...) {
  std::cerr << "egomap-bench-getlink: unexpected failure\n";
  return 1;
}
