// The C++ side of bench/python_bench.py: HdMap::matchLink in a plain loop over
// the points the Python module is timed on.
//
//   egomap-bench-matchlinks MAP_DIR POINTS RUNS [IDS]
//
// POINTS holds float64 triples (x, y, heading) in native byte order. Prints
// "name value" lines: the point count and the median wall time of RUNS passes;
// with IDS, writes the matched link ids there as int32.
#include <egomap/hd_map.h>
#include <egomap/utils.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

int main(int argc, char** argv) try {
  if (argc < 4) {
    std::cerr << "usage: egomap-bench-matchlinks MAP_DIR POINTS RUNS [IDS]\n";
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::vector<double> xyh;
  double v = 0.0;
  while (in.read(reinterpret_cast<char*>(&v), sizeof v)) xyh.push_back(v);
  const std::size_t n = xyh.size() / 3;
  std::vector<Point> points(n);
  for (std::size_t i = 0; i < n; ++i) points[i] = Point(xyh[3 * i], xyh[3 * i + 1], xyh[3 * i + 2]);

  MapLayers layers;
  layers.links = readRoadsFromCSV(std::string(argv[1]) + "/hd_link.csv");
  const HdMap map(std::move(layers));

  const int runs = std::max(1, std::atoi(argv[3]));
  std::vector<std::int32_t> ids(n);
  std::vector<double> walls;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < n; ++i) ids[i] = map.matchLink(points[i]).id;
    const auto t1 = std::chrono::steady_clock::now();
    walls.push_back(std::chrono::duration<double>(t1 - t0).count());
  }
  std::sort(walls.begin(), walls.end());
  std::printf("points %zu\n", n);
  std::printf("seconds_median %.6f\n", walls[walls.size() / 2]);
  if (argc > 4) {
    std::ofstream out(argv[4], std::ios::binary);
    out.write(reinterpret_cast<const char*>(ids.data()),
              static_cast<std::streamsize>(ids.size() * sizeof(std::int32_t)));
    if (!out) throw std::runtime_error(std::string("cannot write ") + argv[4]);
  }
  return 0;
} catch (const std::exception& e) {
  std::cerr << "egomap-bench-matchlinks: " << e.what() << "\n";
  return 1;
}
