// What the subcommands of the program share: how a subcommand plugs into the
// command line, and how usage errors are reported.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>

namespace cli {

constexpr int EXIT_USAGE = 2;

//! A subcommand registered on the command line: its CLI11 app (nullptr for the
//! default run, whose options sit on the top level) and what runs it once the
//! command line has been parsed. `run` returns the exit status.
struct Command {
  CLI::App* app = nullptr;
  std::function<int()> run;
};

//! Prints "egomap: MESSAGE" as one line on standard error; returns EXIT_USAGE.
int usageError(const std::string& message);

//! Runs `body`; when it throws std::exception, prints "egomap: COMMAND: what()"
//! as one line on standard error and returns 1. Returns 0 otherwise.
int runReportingFailure(const std::string& command, const std::function<void()>& body);

//! Reads a whole number text as std::stod does ("nan", "-5.0", "1e3"); false
//! when it is not a number or something follows it.
bool parseNumber(const std::string& text, double& value);

}  // namespace cli
