// The program's command line as main parses it: a mistyped command is named,
// with the nearest one; other parse errors stay CLI11's.
#include "cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd_batch.h"
#include "cmd_export.h"
#include "cmd_plot.h"
#include "cmd_query.h"
#include "cmd_run.h"
#include "support/test_support.h"

namespace {

// The usage error main's command line ends with for `args`, or "" when it parses.
std::string parseError(const std::vector<std::string>& args) {
  CLI::App app{"", "egomap"};
  // The commands own what their options are parsed into: kept while parsing.
  const std::vector<cli::Command> commands = {cli::addRunCommand(app), cli::addQueryCommand(app),
                                              cli::addBatchCommand(app), cli::addExportCommand(app),
                                              cli::addPlotCommand(app)};
  try {
    cli::parseCommandLine(app, args);
  } catch (const cli::Failure& f) {
    EXPECT_EQ(f.status(), cli::EXIT_USAGE);
    return f.message();
  }
  return "";
}

TEST(CommandLine, NamesAMistypedCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"qurey", "link"}, R"(egomap: unknown command "qurey"; did you mean "query"?)"},
      {{"querry"}, R"(egomap: unknown command "querry"; did you mean "query"?)"},
      {{"bach", "runs/a"}, R"(egomap: unknown command "bach"; did you mean "batch"?)"},
      {{"exprot", "geojson"}, R"(egomap: unknown command "exprot"; did you mean "export"?)"},
      {{"plto", "--run", "x.csv"}, R"(egomap: unknown command "plto"; did you mean "plot"?)"},
      {{"export", "geojsn"},
       R"(egomap: unknown command "export geojsn"; did you mean "export geojson"?)"},
      // Nothing near: the commands are listed.
      {{"frobnicate"},
       R"(egomap: unknown command "frobnicate" (commands: query, batch, export, plot))"},
      {{"q"}, R"(egomap: unknown command "q" (commands: query, batch, export, plot))"},
      {{"export", "svg"}, R"(egomap: unknown command "export svg" (commands: geojson))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(parseError(c.args), c.error);
  }
}

// A word that is not where a command goes, or does not look like one, is the
// default run's stray argument: CLI11's message, as before.
TEST(CommandLine, StrayArgumentsKeepTheirMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"run1/ObjState.csv"}, "egomap: The following argument was not expected: run1/ObjState.csv"},
      {{"ObjState.csv"}, "egomap: The following argument was not expected: ObjState.csv"},
      {{"--input", "x.csv", "qurey"}, "egomap: The following argument was not expected: qurey"},
      {{"--offset", "1", "2", "3"}, "egomap: The following argument was not expected: 3"},
      {{"Query"}, "egomap: The following argument was not expected: Query"},
      {{"export"}, "egomap: A subcommand is required"},
      {{"export", "geojson", "extra"}, "egomap: The following argument was not expected: extra"},
      {{"query", "lnk", "--map-dir", "m", "--x", "0", "--y", "0"},
       "egomap: layer: lnk not in "
       "{link,lane,intersection,crosswalk,sign,trafficlight,stopline,arrow}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(parseError(c.args), c.error);
  }
  EXPECT_EQ(parseError({"query", "link", "--map-dir", "m", "--x", "0", "--y", "0"}), "");
}

TEST(CommandLine, MistypedCommandEndToEnd) {
  const testing_support::ProcessResult r = testing_support::runEgomap({"qurey", "link"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "egomap: unknown command \"qurey\"; did you mean \"query\"?\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
