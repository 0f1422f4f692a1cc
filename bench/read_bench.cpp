// Table reading throughput (bytes of table per second) on the tables of a
// city-sized synthetic map written to a temporary directory.
#include <benchmark/benchmark.h>
#include <egomap/hd_map.h>
#include <egomap/utils.h>

#include <filesystem>
#include <string>

#include "synthetic_map.h"

namespace {

constexpr int LINKS = 50000;

// Owns the temporary directory: the constructor fills it with the eight tables and keeps their
// total byte count, and the destructor deletes it with its contents. dir is declared first because
// writing the tables needs it.
struct Tables {
  std::string dir;
  std::size_t total = 0;
  Tables() : dir(bench::makeTempDir()) {
    total = bench::writeTables(bench::syntheticMap(LINKS, 3), dir);
  }
  ~Tables() { std::filesystem::remove_all(dir); }
  std::string path(const char* name) const { return dir + "/" + name; }
};

// Built on the first call and shared by the benchmarks that read files, so the map is generated
// once; the directory is removed when statics are destroyed at exit.
const Tables& tables() {
  static const Tables t;
  return t;
}

// Reader is any callable that takes a path and returns a container with size() and data(). The
// first tables() call may build the map, so it is made before the timed loop.
template <class Reader>
void readTable(benchmark::State& state, const char* name, Reader reader) {
  const std::string path = tables().path(name);
  const std::size_t bytes = bench::fileSize(path);
  std::size_t records = 0;
  for (auto _ : state) {
    // The result dies at the end of each pass, so freeing the records is timed along with reading
    // them.
    auto result = reader(path);
    records = result.size();
    benchmark::DoNotOptimize(result.data());
  }
  // Totals over all iterations, which the library divides by elapsed time to get rates.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records));
  state.counters["table_MB"] = static_cast<double>(bytes) / 1e6;
}

void bmReadLinks(benchmark::State& state) { readTable(state, "hd_link.csv", readRoadsFromCSV); }
BENCHMARK(bmReadLinks)->Unit(benchmark::kMillisecond);

void bmReadLanes(benchmark::State& state) { readTable(state, "hd_lane.csv", readLanesFromCSV); }
BENCHMARK(bmReadLanes)->Unit(benchmark::kMillisecond);

void bmReadStoplines(benchmark::State& state) {
  readTable(state, "hd_stopline.csv", readStopLinesFromCSV);
}
BENCHMARK(bmReadStoplines)->Unit(benchmark::kMillisecond);

// All eight tables, as HdMap::fromDirectory reads them.
void bmReadMapLayers(benchmark::State& state) {
  for (auto _ : state) {
    MapLayers layers = readMapLayers(tables().dir);
    benchmark::DoNotOptimize(layers.links.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tables().total));
  state.counters["tables_MB"] = static_cast<double>(tables().total) / 1e6;
}
BENCHMARK(bmReadMapLayers)->Unit(benchmark::kMillisecond);

// parseCoords alone on a typical link field.
void bmParseCoords(benchmark::State& state) {
  // Eight vertices, built outside the loop so that only parsing is timed.
  const std::string field =
      "[[258119.424,4149964.965],[258144.424,4149965.215],[258169.424,4149964.715],"
      "[258194.424,4149965.465],[258219.424,4149964.965],[258244.424,4149965.1],"
      "[258269.424,4149964.9],[258299.424,4149965.0]]";
  for (auto _ : state) benchmark::DoNotOptimize(parseCoords(field));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * field.size()));
}
BENCHMARK(bmParseCoords);

}  // namespace
