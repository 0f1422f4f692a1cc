// `egomap plot --run EGOMAP_CSV ...`: an SVG picture of an annotated run.
#pragma once

#include "cli.h"

namespace cli {

//! Registers the plot subcommand on `app`.
Command addPlotCommand(CLI::App& app);

}  // namespace cli
