// egomap batch: annotates many run directories against one map, loaded once.
#pragma once

#include <egomap/batch.h>

#include <string>
#include <vector>

#include "cli.h"

namespace cli {

//! What a batch command line asks for: a batch, or merging summaries.
struct BatchPlan {
  bool merge = false;                  //!< --merge-summaries: merge, run nothing
  std::string merge_output;            //!< the merged summary's path (merge)
  std::vector<std::string> summaries;  //!< the summaries to merge (merge)
  batch::Options options;              //!< the batch (quiet only, when merging)
};

//! Registers the batch subcommand and its options on `app`.
Command addBatchCommand(CLI::App& app);

//! The plan for `egomap batch ARGS...` (`args` without "batch"); throws Failure
//! with the usage error and status 2, or status 1 when --runs-from cannot be read.
BatchPlan settleBatch(const std::vector<std::string>& args);

}  // namespace cli
