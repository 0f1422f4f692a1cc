// `egomap plot --run EGOMAP_CSV ...`: an SVG picture of an annotated run.
#pragma once

#include <string>
#include <vector>

#include "cli.h"
#include "svg_plot.h"

namespace cli {

//! Registers the plot subcommand on `app`.
Command addPlotCommand(CLI::App& app);

//! The options of `egomap plot ARGS...` (`args` without "plot"); throws Failure
//! with the usage error and status 2.
plot::Options settlePlot(const std::vector<std::string>& args);

}  // namespace cli
