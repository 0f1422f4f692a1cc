// `egomap export geojson ...`: the map (and an annotated run) as GeoJSON.
#pragma once

#include <string>
#include <vector>

#include "cli.h"
#include "geojson_export.h"

namespace cli {

//! Registers the export subcommand (and its format subcommands) on `app`.
Command addExportCommand(CLI::App& app);

//! The options of `egomap export ARGS...` (`args` without "export"); throws Failure
//! with the usage error and status 2.
geojson::Options settleExport(const std::vector<std::string>& args);

}  // namespace cli
