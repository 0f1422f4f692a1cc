#include "cmd_run.h"

#include <exception>
#include <iostream>
#include <memory>

#include "run.h"
#include "run_options.h"

namespace cli {

Command addRunCommand(CLI::App& app) {
  auto options = std::make_shared<run::Options>(
      run::Options{std::string(EGOMAP_TRAJECTORY_DIR) + "/ObjState.csv",
                   std::string(EGOMAP_TRAJECTORY_DIR) + "/EgoMap.csv", EGOMAP_MAP_DIR});
  app.add_option("--input", options->input, "Object-state table to read")->capture_default_str();
  app.add_option("--output", options->output,
                 "Annotated table to write (replaced only when the run completes; - for stdout)")
      ->capture_default_str();
  app.add_option("--map-dir", options->map_dir, "Directory holding hd_link.csv")
      ->capture_default_str();
  addMatchOptions(app, *options);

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
