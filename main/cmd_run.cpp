#include "cmd_run.h"

#include <egomap/output_file.h>
#include <egomap/run.h>
#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "progress.h"
#include "run_options.h"

namespace cli {

namespace {

struct RunArgs {
  run::Options options;
  RunOptionArgs group;
  CLI::Option* input_opt = nullptr;
  CLI::Option* output_opt = nullptr;
};

void addRunArgs(CLI::App& app, RunArgs& a) {
  run::Options& o = a.options;
  o.read.input = std::string(EGOMAP_TRAJECTORY_DIR) + "/ObjState.csv";
  // An installed build (EGOMAP_OUTPUT_DIR empty) writes into the current directory.
  const std::string output_dir = EGOMAP_OUTPUT_DIR;
  o.output = output_dir.empty() ? "EgoMap.csv" : output_dir + "/EgoMap.csv";
  o.map_dir = EGOMAP_MAP_DIR;
  o.exec.jobs = run::defaultJobs();
  a.input_opt =
      app.add_option("--input", o.read.input, "Object-state table to read; - for standard input")
          ->capture_default_str();
  a.output_opt = app.add_option(
      "--output", o.output,
      "Annotated table to write, replaced only when the run completes; - for standard output. "
      "Default: beside --input, EgoMap.csv for ObjState.csv and X.EgoMap.csv for any other X.csv "
      "or X (standard output for --input -); without --input, " +
          (output_dir.empty() ? "EgoMap.csv in the current directory" : o.output));
  addRunOptions(app, o, a.group);
}

// The options the command line gives, or the usage error.
run::Options settle(const RunArgs& a) {
  run::Options o = a.options;
  settleRunOptions(a.group, o);
  // Own data: without --output the annotation goes beside the input (to
  // standard output for standard input); the built-in directory only serves
  // the built-in input.
  if (a.output_opt->count() == 0 && a.input_opt->count() > 0) {
    o.output = o.read.input == "-" ? "-" : run::defaultOutputFor(o.read.input);
  }
  return o;
}

// "bytes read of the file's size", drawn when the run lasts over a second and
// standard error is a terminal; nothing otherwise.
std::unique_ptr<progress::Line> runProgress(run::Options& options,
                                            std::atomic<std::uint64_t>& bytes) {
  struct stat st {};
  if (!progress::enabled() || stat(options.read.input.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size == 0) {
    return nullptr;
  }
  options.exec.bytes_read = &bytes;
  const double size = static_cast<double>(st.st_size);
  return std::make_unique<progress::Line>(
      [&bytes, size] {
        const double read = static_cast<double>(bytes.load(std::memory_order_relaxed));
        char buf[96];
        std::snprintf(buf, sizeof buf, "egomap: %.1f of %.1f MB read (%.0f%%)", read / 1e6,
                      size / 1e6, 100.0 * read / size);
        return std::string(buf);
      },
      std::chrono::seconds(1));
}

bool samePath(const std::string& a, const std::string& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec);
}

std::string shortest(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// One line naming the option that is likely wrong when the run found no ego
// row or none of them on a link; empty otherwise.
std::string hint(const run::Options& o, const run::RunStats& s) {
  if (s.ego_rows == 0) {
    if (s.rows == 0) return "egomap: hint: the input holds no data rows";
    return "egomap: hint: no row has playerId " + std::to_string(o.read.ego_id) +
           "; check --ego-id";
  }
  if (s.off_link < s.ego_rows) return "";
  const bool shifted = o.read.x_offset != run::X_OFFSET || o.read.y_offset != run::Y_OFFSET;
  if (!shifted && samePath(o.map_dir, EGOMAP_MAP_DIR) &&
      !samePath(o.read.input, std::string(EGOMAP_TRAJECTORY_DIR) + "/ObjState.csv")) {
    return "egomap: hint: the built-in sample map was used for this input; give its map with "
           "--map-dir";
  }
  return "egomap: hint: no ego row lies on a link of " + o.map_dir + "; check --offset (now " +
         shortest(o.read.x_offset) + " " + shortest(o.read.y_offset) + ") and --map-dir";
}

// The run; its failure is the reader's or writer's message alone. On a
// terminal a complete run ends with its summary line and, when no ego row was
// found or none lies on a link, a hint; redirected, standard error holds the
// diagnostics only.
int execute(run::Options options) {
  std::atomic<std::uint64_t> bytes{0};
  auto line = runProgress(options, bytes);
  run::RunStats stats;
  int status = 0;
  try {
    status = run::annotate(options, stats);
  } catch (const std::exception& e) {
    run::holdIfInterrupted();  // a signal removed the temporary file
    line.reset();
    throw Failure(1, e.what());
  }
  line.reset();
  if (status == 0 && progress::enabled()) {
    std::string text = run::summaryLine(stats, options.output) + "\n";
    if (const std::string h = hint(options, stats); !h.empty()) text += h + "\n";
    std::fputs(text.c_str(), stderr);
  }
  return status;
}

}  // namespace

Command addRunCommand(CLI::App& app) {
  return makeCommand<RunArgs>(app, addRunArgs, settle, execute);
}

run::Options settleRun(const std::vector<std::string>& args) {
  return settleWords<RunArgs>(nullptr, args, addRunArgs, settle);
}

}  // namespace cli
