// The link table read and indexed on 1, 2, 4 and 8 threads: the time of each
// part (readMapTable, then HdMap) and of both, medians of several runs, and a
// check that every thread count reads the same records.
//
//   egomap-bench-mapload synthetic DIR LINKS SEED   writes the synthetic map's tables into DIR
//   egomap-bench-mapload time MAP_DIR [RUNS]        times MAP_DIR/hd_link.csv
//
// Prints one line per thread count, with the CPU time the process spent; then
// how many cores the machine gave: 8 threads of plain arithmetic against 1
// (on a shared machine the thread counts above can only use what it gives).
// Figures only, nothing is asserted.
#include <egomap/hd_map.h>
#include <egomap/utils.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "synthetic_map.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

//! CPU seconds of the process so far, all threads.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

//! Wall seconds of `threads` threads each doing the same fixed arithmetic.
double spin(unsigned threads) {
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) {
    pool.emplace_back([] {
      volatile double x = 0.0;
      for (int k = 0; k < 20000000; ++k) x = x * 0.5 + 1.0;
    });
  }
  for (std::thread& t : pool) t.join();
  return seconds(t0, Clock::now());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool sameRecords(const std::vector<RoadInfo>& a, const std::vector<RoadInfo>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const RoadInfo& x = a[i];
    const RoadInfo& y = b[i];
    if (x.id != y.id || x.lanenum != y.lanenum || x.coords.size() != y.coords.size()) return false;
    for (std::size_t k = 0; k < x.coords.size(); ++k) {
      if (x.coords[k].x != y.coords[k].x || x.coords[k].y != y.coords[k].y) return false;
    }
  }
  return true;
}

int timeLinks(const std::string& dir, int runs) {
  const std::string path = dir + "/hd_link.csv";
  std::vector<RoadInfo> reference;
  std::size_t segments = 0;
  for (unsigned threads : {1u, 2u, 4u, 8u}) {
    std::vector<double> read;
    std::vector<double> index;
    std::vector<double> total;
    std::vector<double> cpu;
    bool same = true;
    for (int r = 0; r < runs; ++r) {
      const double c0 = cpuSeconds();
      const auto t0 = Clock::now();
      MapLayers layers;
      layers.links = readMapTable<RoadInfo>(path, {threads, 0});
      const auto t1 = Clock::now();
      std::vector<RoadInfo> links = r == 0 ? layers.links : std::vector<RoadInfo>{};
      const auto t2 = Clock::now();
      const HdMap map(std::move(layers), threads);
      const auto t3 = Clock::now();
      cpu.push_back(cpuSeconds() - c0);
      read.push_back(seconds(t0, t1));
      index.push_back(seconds(t2, t3));
      total.push_back(seconds(t0, t1) + seconds(t2, t3));
      if (r == 0) {
        if (reference.empty()) {
          reference = std::move(links);
          for (const RoadInfo& l : reference)
            segments += l.coords.empty() ? 0 : l.coords.size() - 1;
        } else {
          same = sameRecords(links, reference);
        }
      }
    }
    if (threads == 1) {
      std::printf("%s: %zu links, %zu segments, %.1f MB\n", path.c_str(), reference.size(),
                  segments, static_cast<double>(bench::fileSize(path)) / 1e6);
    }
    std::printf(
        "threads %u: read %.3f s + index %.3f s = %.3f s, cpu %.3f s (medians of %d runs)%s\n",
        threads, median(read), median(index), median(total), median(cpu), runs,
        same ? "" : "  RECORDS DIFFER");
  }
  std::vector<double> one;
  std::vector<double> eight;
  for (int r = 0; r < 3; ++r) {
    one.push_back(spin(1));
    eight.push_back(spin(8));
  }
  std::printf("machine: 8 threads of plain arithmetic ran as %.1f cores (of %u)\n",
              8.0 * median(one) / median(eight), std::thread::hardware_concurrency());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "synthetic" && argc == 5) {
    std::filesystem::create_directories(argv[2]);
    const MapLayers map =
        bench::syntheticMap(std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10));
    bench::writeTables(map, argv[2]);
    return 0;
  }
  if (mode == "time" && (argc == 3 || argc == 4)) {
    return timeLinks(argv[2], argc == 4 ? std::max(1, std::atoi(argv[3])) : 7);
  }
  std::fprintf(stderr,
               "usage: egomap-bench-mapload synthetic DIR LINKS SEED\n"
               "       egomap-bench-mapload time MAP_DIR [RUNS]\n");
  return 2;
}
