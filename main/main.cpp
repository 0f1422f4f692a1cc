// egomap: annotates the ego trajectory of a simulation run with the road link
// under each position, and answers map-layer queries. main only dispatches:
// each subcommand lives in its own cmd_<name> unit with its options.
#include <egomap/output_file.h>

#include <CLI/CLI.hpp>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli.h"
#include "cmd_batch.h"
#include "cmd_events.h"
#include "cmd_export.h"
#include "cmd_map.h"
#include "cmd_plot.h"
#include "cmd_query.h"
#include "cmd_run.h"

namespace {

// A command that succeeded has written all its output: flush standard output
// and report a failed write of any command (query > /dev/full) as
// "egomap: standard output: CAUSE", status 1.
int checkStandardOutput(int status) {
  std::cout.flush();
  int error = run::standardOutputError();
  if (error == 0 && !std::cout) error = EIO;
  if (error == 0 || status != 0) return status;  // a failed command has said why
  std::cerr << "egomap: standard output: " << std::strerror(error) << std::endl;
  return 1;
}

}  // namespace

static int dispatch(int argc, char** argv) {
  // Before any thread starts: the signals go to a thread of their own that
  // removes the temporary outputs.
  run::watchSignals();
  CLI::App app{
      "Annotates the ego vehicle's trajectory with the HD map's road links.\n"
      "Reads ObjState.csv, keeps the ego rows (playerId 1 or --ego-id), shifts them into the map "
      "frame and\n"
      "writes EgoMap.csv: the ego state plus road_link_id, road_fc, road_type, road_speed_max\n"
      "and road_speed_min of the link under each position.\n"
      "Exit status: 0 success, 1 the run failed, 2 usage error.",
      "egomap"};
  app.set_version_flag("--version", "egomap " EGOMAP_VERSION);

  const cli::Command run = cli::addRunCommand(app);
  const std::vector<cli::Command> subcommands = {
      cli::addQueryCommand(app), cli::addBatchCommand(app),  cli::addExportCommand(app),
      cli::addPlotCommand(app),  cli::addEventsCommand(app), cli::addMapCommand(app)};
  cli::addMessagesOption(app);

  try {
    cli::parseCommandLine(app, std::vector<std::string>(argv + 1, argv + argc));
  } catch (const CLI::Success& e) {
    return app.exit(e);  // --help, --help-all, --version
  }

  for (const cli::Command& c : subcommands) {
    if (c.app->parsed()) return c.run();
  }
  return run.run();
}

// The one way out: a command's failure is printed here, as one line on
// standard error, with its status; whatever a command did not handle itself
// ends the program with status 1 and its cause, never with an uncaught exception.
int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // A run's threads allocate and free buffers of a few hundred kilobytes per
  // batch. Above glibc's mapping threshold each is mapped and unmapped, and
  // each unmapping interrupts every core the run uses (about a tenth of
  // route's time on all cores); below it they come from the arenas, reused.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // Setting that fixes the trim threshold at 128 KiB: the top of a heap freed
  // after each batch would go back to the system and fault in again for the
  // next. Each thread's heap keeps up to this much for reuse (on all cores a
  // few megabytes more at the peak, for a fifth less time with `first`).
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
  std::cout.rdbuf(run::standardOutput().rdbuf());
  try {
    return checkStandardOutput(dispatch(argc, argv));
  } catch (const cli::Failure& f) {
    std::cerr << f.message() << std::endl;
    return f.status();
  } catch (const std::exception& e) {
    std::cerr << "egomap: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "egomap: unexpected failure" << std::endl;
  }
  return 1;
}
