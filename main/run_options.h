// The run-options group of the command line, registered once and offered by
// every command that annotates a run (the run and the batch) with the same
// words: where the map is, how many jobs, which rows are the ego's and where
// they lie, how they are matched and what is written.
#pragma once

#include <egomap/run.h>

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace cli {

//! The group's words as given, until settleRunOptions reads them.
struct RunOptionArgs {
  std::string ego_id_text;
  std::vector<std::string> offset_text;
  std::vector<std::string> match_params;  //!< NAME=VALUE, in the order given
  std::string matcher = "first";
  std::string reader = "fast";
  std::string context_text;  //!< LAYER[,LAYER...] or all
  std::string context_radius_text;
  CLI::Option* ego_id_opt = nullptr;
  CLI::Option* offset_opt = nullptr;
  CLI::Option* context_opt = nullptr;
  CLI::Option* context_radius_opt = nullptr;
};

//! Registers --map-dir DIR, --jobs N (1..run::MAX_JOBS, default: the available
//! cores), --ego-id INT, --offset X Y, --match first|nearest|route,
//! --match-param NAME=VALUE (repeatable), --reader fast|reference, --details,
//! --context LAYER[,LAYER...] and --context-radius R on `app`. They write
//! into `options` and `args`, which must outlive the parse; `options` holds the
//! defaults shown in --help.
void addRunOptions(CLI::App& app, run::Options& options, RunOptionArgs& args);

//! Completes `options` from what the group was given; throws the usage error
//! (Failure, status 2) that names the option and the bad text.
void settleRunOptions(const RunOptionArgs& args, run::Options& options);

}  // namespace cli
