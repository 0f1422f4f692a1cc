// The default command: the annotation run, with its options on the top level
// of the command line (egomap [--input FILE] [--output FILE] [--map-dir DIR]).
#pragma once

#include "cli.h"

namespace cli {

//! Registers the run's options on `app` (the top-level app).
Command addRunCommand(CLI::App& app);

}  // namespace cli
