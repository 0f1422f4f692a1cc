// `egomap query LAYER ...`: one map-layer query from the command line.
#pragma once

#include <string>
#include <vector>

#include "cli.h"
#include "query.h"

namespace cli {

//! Registers the query subcommand on `app`.
Command addQueryCommand(CLI::App& app);

//! The options of `egomap query ARGS...` (`args` without "query"); throws Failure
//! with the usage error and status 2.
query::Options settleQuery(const std::vector<std::string>& args);

}  // namespace cli
