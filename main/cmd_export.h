// `egomap export geojson ...`: the map (and an annotated run) as GeoJSON.
#pragma once

#include "cli.h"

namespace cli {

//! Registers the export subcommand (and its format subcommands) on `app`.
Command addExportCommand(CLI::App& app);

}  // namespace cli
