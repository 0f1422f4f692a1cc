#include "cmd_run.h"

#include <egomap/output_file.h>
#include <egomap/run.h>
#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>
#include <vector>

#include "progress.h"
#include "run_options.h"

namespace cli {

namespace {

struct RunArgs {
  run::Options options;
  std::string ego_id_text;
  std::vector<std::string> offset_text;
  CLI::Option* input_opt = nullptr;
  CLI::Option* output_opt = nullptr;
  CLI::Option* ego_id_opt = nullptr;
  CLI::Option* offset_opt = nullptr;
};

// Completes the options from what the command line gave; a usage error's
// status, or 0.
int settle(RunArgs& a) {
  run::Options& o = a.options;
  if (a.ego_id_opt->count() > 0) {
    const std::string& text = a.ego_id_text;
    const auto [end, err] =
        std::from_chars(text.data(), text.data() + text.size(), o.read.ego_id);
    if (err != std::errc() || end != text.data() + text.size() || text.empty()) {
      return usageError("--ego-id: not a 32-bit integer: " + text);
    }
  }
  if (a.offset_opt->count() > 0) {
    double* const targets[] = {&o.read.x_offset, &o.read.y_offset};
    for (std::size_t i = 0; i < 2; ++i) {
      const std::string& text = a.offset_text[i];
      if (!parseNumber(text, *targets[i])) return usageError("--offset: not a number: " + text);
      if (!std::isfinite(*targets[i])) return usageError("--offset: not a finite number: " + text);
    }
  }
  // Own data: without --output the annotation goes beside the input (to
  // standard output for standard input); the built-in directory only serves
  // the built-in input.
  if (a.output_opt->count() == 0 && a.input_opt->count() > 0) {
    if (o.read.input == "-") {
      o.output = "-";
    } else {
      const std::filesystem::path input(o.read.input);
      if (input.filename() == "EgoMap.csv") {
        return usageError("--input " + o.read.input +
                          ": the default output is this file itself; give --output");
      }
      o.output = (input.parent_path() / "EgoMap.csv").string();
    }
  }
  return 0;
}

// The shortest text that reads back as `v` (258109.4239876).
std::string shortest(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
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

}  // namespace

Command addRunCommand(CLI::App& app) {
  auto a = std::make_shared<RunArgs>();
  run::Options& o = a->options;
  o.read.input = std::string(EGOMAP_TRAJECTORY_DIR) + "/ObjState.csv";
  o.output = std::string(EGOMAP_TRAJECTORY_DIR) + "/EgoMap.csv";
  o.map_dir = EGOMAP_MAP_DIR;
  o.exec.jobs = run::defaultJobs();
  a->input_opt =
      app.add_option("--input", o.read.input, "Object-state table to read; - for standard input")
          ->capture_default_str();
  a->output_opt =
      app.add_option("--output", o.output,
                     "Annotated table to write, replaced only when the run completes; "
                     "- for standard output. Default: EgoMap.csv beside --input "
                     "(standard output for --input -); without --input, the path shown");
  a->output_opt->default_str(o.output);
  app.add_option("--map-dir", o.map_dir, "Directory holding hd_link.csv")->capture_default_str();
  app.add_option("--jobs", o.exec.jobs,
                 "Threads reading, matching and writing a regular input file in ranges (1: one "
                 "thread; the output is the same for any number; default: the available cores)")
      ->check(CLI::Range(1u, 1024u))
      ->capture_default_str();
  a->ego_id_opt = app.add_option("--ego-id", a->ego_id_text,
                                 "playerId of the ego rows, a 32-bit integer (default: " +
                                     std::to_string(run::EGO_PLAYER_ID) + ")");
  a->ego_id_opt->type_name("INT");
  a->offset_opt = app.add_option("--offset", a->offset_text,
                                 "X Y added to every ego posX and posY to reach the map frame "
                                 "(default: " +
                                     shortest(run::X_OFFSET) + " " + shortest(run::Y_OFFSET) + ")")
                      ->expected(2)
                      ->type_name("NUMBER");
  addMatchOptions(app, o);

  return Command{nullptr, [a]() {
                   if (const int status = settle(*a); status != 0) return status;
                   std::atomic<std::uint64_t> bytes{0};
                   auto line = runProgress(a->options, bytes);
                   try {
                     return run::annotate(a->options);
                   } catch (const std::exception& e) {
                     run::holdIfInterrupted();  // a signal removed the temporary file
                     line.reset();
                     std::cerr << e.what() << std::endl;
                     return 1;
                   }
                 }};
}

}  // namespace cli
