// `egomap events --run EGOMAP_CSV ...`: the intervals of an annotated run that
// a reviewer reads (link visits, lane changes, junctions, stop lines, speed
// against the limits, off-map stretches, crosswalks), as CSV or JSON.
#pragma once

#include <string>
#include <vector>

#include "cli.h"

namespace cli {

//! What `egomap events` was asked for.
struct EventsOptions {
  std::string run;           //!< the annotated run (EgoMap.csv)
  std::string map_dir;       //!< the map's directory (its tables, or its current map.egomap)
  std::string map_file;      //!< a compiled map in place of map_dir; both empty: no junction,
                             //!< crosswalk or stopline events
  bool no_compiled = false;  //!< read map_dir's tables even beside a current map.egomap
  std::string output = "-";  //!< file written atomically, or "-" for standard output
  bool json = false;         //!< --format json (else csv)
};

//! Registers the events subcommand on `app`.
Command addEventsCommand(CLI::App& app);

//! The options of `egomap events ARGS...` (`args` without "events"); throws
//! Failure with the usage error and status 2.
EventsOptions settleEvents(const std::vector<std::string>& args);

//! Writes the events `o` asks for; throws Failure(1, "egomap: events: ...").
int runEvents(const EventsOptions& o);

}  // namespace cli
