// egomap: annotates the ego trajectory of a simulation run with the road link
// under each position, and answers map-layer queries. main only dispatches:
// each subcommand lives in its own cmd_<name> unit with its options.
#include <egomap/output_file.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <streambuf>
#include <vector>

#include "cli.h"
#include "cmd_batch.h"
#include "cmd_export.h"
#include "cmd_plot.h"
#include "cmd_query.h"
#include "cmd_run.h"

namespace {

// Standard output's stream buffer, passed through unchanged, keeping the cause
// (errno) of the first write that failed: once std::cout has failed, its state
// says so but errno may long have changed.
class KeptErrorBuffer : public std::streambuf {
 public:
  explicit KeptErrorBuffer(std::streambuf* inner) : inner_(inner) {}
  int error() const { return error_; }

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    if (inner_->sputc(traits_type::to_char_type(c)) == traits_type::eof()) {
      keep();
      return traits_type::eof();
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const std::streamsize written = inner_->sputn(s, n);
    if (written < n) keep();
    return written;
  }
  int sync() override {
    if (inner_->pubsync() != 0) {
      keep();
      return -1;
    }
    return 0;
  }

 private:
  void keep() {
    if (error_ == 0) error_ = errno != 0 ? errno : EIO;
  }
  std::streambuf* inner_;
  int error_ = 0;
};

// A command that succeeded has written all its output: flush standard output
// and report a failed write of any command (query > /dev/full) as
// "egomap: standard output: CAUSE", status 1.
int checkStandardOutput(int status, const KeptErrorBuffer& buffer) {
  errno = 0;
  std::cout.flush();
  int error = buffer.error();
  if (std::fflush(stdout) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  if (error == 0 && (!std::cout || std::ferror(stdout) != 0)) error = EIO;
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
      cli::addQueryCommand(app), cli::addBatchCommand(app), cli::addExportCommand(app),
      cli::addPlotCommand(app)};

  try {
    cli::parseOrFail([&] { app.parse(argc, argv); });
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
  // Never destroyed: std::cout is flushed once more after main returns.
  auto* out_buffer = new KeptErrorBuffer(std::cout.rdbuf());
  std::cout.rdbuf(out_buffer);
  try {
    return checkStandardOutput(dispatch(argc, argv), *out_buffer);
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
