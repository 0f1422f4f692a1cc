// Output formatting: EgoMap.csv rows through io::CSVWriter (items = rows).
#include <benchmark/benchmark.h>
#include <egomap/csv_writer.h>

#include <filesystem>
#include <string>

#include "synthetic_map.h"

namespace {

using EgoMapWriter = io::CSVWriter<11, std::string, std::string, std::runtime_error>;

// Eleven names for the writer's eleven columns; write_row below passes its values in this same
// order.
const std::initializer_list<std::string> COLUMNS = {
    "simTime",      "simFrame", "playerId",  "posX",           "posY",          "posH",
    "road_link_id", "road_fc",  "road_type", "road_speed_max", "road_speed_min"};

// Rows as the run writes them: a 20 Hz clock, map-frame positions, link fields.
void writeRows(benchmark::State& state, const std::string& path) {
  std::int64_t rows = 0;
  for (auto _ : state) {
    // Each iteration builds its own writer on the same path, so opening the output is timed along
    // with the rows.
    EgoMapWriter writer(path, COLUMNS);
    for (int i = 0; i < 100000; ++i) {
      const double t = 0.05 * i;
      // The link id changes on each row and starts over after 5000 rows: row 4999 has 104999, row
      // 5000 has 100000 again.
      writer.write_row(t, i, 1, 258109.4239876 + 0.731 * i, 4149969.964821 - 0.217 * i,
                       1.5707 - 1e-5 * i, 100000 + i % 5000, 3, 2, 60, 0);
    }
    // Closing inside the loop keeps its cost in the measured time.
    writer.close();
    rows += 100000;
  }
  state.SetItemsProcessed(rows);
}

void bmWriteEgoMapRowsFile(benchmark::State& state) {
  const std::string dir = bench::makeTempDir();
  writeRows(state, dir + "/EgoMap.csv");
  // makeTempDir leaves its directory behind, so it is removed here, after the timed loop.
  std::filesystem::remove_all(dir);
}
BENCHMARK(bmWriteEgoMapRowsFile)->Unit(benchmark::kMillisecond);

void bmWriteEgoMapRowsDevNull(benchmark::State& state) { writeRows(state, "/dev/null"); }
BENCHMARK(bmWriteEgoMapRowsDevNull)->Unit(benchmark::kMillisecond);

}  // namespace
