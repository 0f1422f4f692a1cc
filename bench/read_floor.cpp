// The reader-only floor of the run: ObjState.csv read through the run's
// io::CSVReader configuration, the six columns converted by the reader itself,
// nothing else done with them. What the run costs beyond this is its own.
//
//   egomap-bench-floor OBJSTATE
//
// Prints "rows N" and "seconds S".
#include <chrono>
#include <cstdio>
#include <exception>

#include "objstate_input.h"

int main(int argc, char** argv) try {
  if (argc != 2) {
    std::fprintf(stderr, "usage: egomap-bench-floor OBJSTATE\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  run::ObjStateReader reader(argv[1]);
  run::readObjStateHeader(reader);
  double sim_time = 0, x = 0, y = 0, h = 0;
  int frame = 0, player = 0;
  long long rows = 0;
  while (reader.read_row(sim_time, frame, player, x, y, h)) ++rows;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("rows %lld\nseconds %.6f\n", rows, seconds);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "%s\n", e.what());
  return 1;
} catch (...) {
  std::fprintf(stderr, "egomap-bench-floor: unexpected failure\n");
  return 1;
}
