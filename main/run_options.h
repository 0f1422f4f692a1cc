// Command-line options of the annotation run that more than one subcommand
// offers (the run and the batch): how the links are matched and what is written.
#pragma once

#include <egomap/run.h>

#include <CLI/CLI.hpp>

namespace cli {

//! Registers --match first|nearest|route (default first) and --details on
//! `app`, writing into `options` (which must outlive the parse).
void addMatchOptions(CLI::App& app, run::Options& options);

}  // namespace cli
