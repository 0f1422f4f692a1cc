// `egomap query LAYER ...`: one map-layer query from the command line.
#pragma once

#include "cli.h"

namespace cli {

//! Registers the query subcommand on `app`.
Command addQueryCommand(CLI::App& app);

}  // namespace cli
