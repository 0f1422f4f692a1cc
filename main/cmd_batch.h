// egomap batch: annotates many run directories against one map, loaded once.
#pragma once

#include "cli.h"

namespace cli {

//! Registers the batch subcommand and its options on `app`.
Command addBatchCommand(CLI::App& app);

}  // namespace cli
