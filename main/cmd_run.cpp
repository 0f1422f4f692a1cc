#include "cmd_run.h"

#include <sched.h>

#include <exception>
#include <iostream>
#include <memory>

#include "run.h"

namespace cli {

namespace {

// The cores this process may run on.
unsigned availableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace

Command addRunCommand(CLI::App& app) {
  auto options = std::make_shared<run::Options>(
      run::Options{std::string(EGOMAP_TRAJECTORY_DIR) + "/ObjState.csv",
                   std::string(EGOMAP_TRAJECTORY_DIR) + "/EgoMap.csv", EGOMAP_MAP_DIR});
  options->jobs = availableCores();
  app.add_option("--input", options->input, "Object-state table to read (- for stdin)")
      ->capture_default_str();
  app.add_option("--output", options->output,
                 "Annotated table to write (replaced only when the run completes; - for stdout)")
      ->capture_default_str();
  app.add_option("--map-dir", options->map_dir, "Directory holding hd_link.csv")
      ->capture_default_str();
  app.add_option("--jobs", options->jobs,
                 "Threads reading, matching and writing a regular input file in ranges (1: one "
                 "thread; the output is the same for any number; default: the available cores)")
      ->check(CLI::Range(1u, 1024u))
      ->capture_default_str();

  return Command{nullptr, [options]() {
                   try {
                     return run::annotate(*options);
                   } catch (const std::exception& e) {
                     std::cerr << e.what() << std::endl;
                     return 1;
                   }
                 }};
}

}  // namespace cli
