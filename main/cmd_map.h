// `egomap map build` and `egomap map info`: the compiled map file.
#pragma once

#include <string>
#include <vector>

#include "cli.h"

namespace cli {

//! What `egomap map ...` does, settled.
struct MapOptions {
  enum class Action { BUILD, INFO };
  Action action = Action::BUILD;
  std::string map_dir;  //!< build: the tables' directory
  std::string output;   //!< build: the file written (default map_dir/map.egomap)
  unsigned jobs = 1;    //!< build: threads reading and indexing
  std::string file;     //!< info: the compiled map
  bool json = false;    //!< info: one JSON object
};

//! Registers the map subcommand (and build, info below it) on `app`.
Command addMapCommand(CLI::App& app);

//! The options of `egomap map ARGS...` (`args` without "map"); throws Failure
//! with the usage error and status 2.
MapOptions settleMap(const std::vector<std::string>& args);

//! Runs `egomap map` with settled options: returns the exit status or throws Failure.
int runMap(const MapOptions& options);

}  // namespace cli
