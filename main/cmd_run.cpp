#include "cmd_run.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>

#include "output_file.h"
#include "progress.h"
#include "run.h"

namespace cli {

namespace {

// "bytes read of the file's size", drawn when the run lasts over a second and
// standard error is a terminal; nothing otherwise.
std::unique_ptr<progress::Line> runProgress(run::Options& options,
                                            std::atomic<std::uint64_t>& bytes) {
  struct stat st {};
  if (!progress::enabled() || stat(options.input.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size == 0) {
    return nullptr;
  }
  options.bytes_read = &bytes;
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
  auto options = std::make_shared<run::Options>(
      run::Options{std::string(EGOMAP_TRAJECTORY_DIR) + "/ObjState.csv",
                   std::string(EGOMAP_TRAJECTORY_DIR) + "/EgoMap.csv", EGOMAP_MAP_DIR});
  app.add_option("--input", options->input, "Object-state table to read")->capture_default_str();
  app.add_option("--output", options->output,
                 "Annotated table to write (replaced only when the run completes; - for stdout)")
      ->capture_default_str();
  app.add_option("--map-dir", options->map_dir, "Directory holding hd_link.csv")
      ->capture_default_str();

  return Command{nullptr, [options]() {
                   std::atomic<std::uint64_t> bytes{0};
                   auto line = runProgress(*options, bytes);
                   try {
                     return run::annotate(*options);
                   } catch (const std::exception& e) {
                     run::holdIfInterrupted();  // a signal removed the temporary file
                     line.reset();
                     std::cerr << e.what() << std::endl;
                     return 1;
                   }
                 }};
}

}  // namespace cli
