// The default command: the annotation run, with its options on the top level
// of the command line (egomap [--input FILE] [--output FILE] [--map-dir DIR]).
#pragma once

#include <egomap/run.h>

#include <string>
#include <vector>

#include "cli.h"

namespace cli {

//! Registers the run's options on `app` (the top-level app).
Command addRunCommand(CLI::App& app);

//! The run's options for the command line `args` (the words after the
//! program's name); throws Failure with the usage error and status 2.
run::Options settleRun(const std::vector<std::string>& args);

}  // namespace cli
