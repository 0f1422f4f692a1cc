// What the run fuzz targets share: a run on the link table in a fresh
// directory, and one annotation run with its streams captured.
#pragma once

#include <egomap/output_file.h>
#include <egomap/run.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "fuzz_support.h"
#include "run_capture.h"

namespace fuzz {

using Outcome = testing_support::RunOutcome;
using testing_support::annotateCaptured;

//! The options of a run on RUN_LINK_TABLE in a fresh directory made from
//! `dir_template` (mkdtemp; removed at exit), reading the mem-file `input`
//! (created here) and writing standard output.
inline run::Options runOnLinkTable(char* dir_template, MemFile*& input) {
  const char* base = mkdtemp(dir_template);
  if (base == nullptr) fail("mkdtemp");
  static std::string dir;
  dir = base;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  std::ofstream(dir + "/hd_link.csv") << RUN_LINK_TABLE;
  input = new MemFile("ObjState.csv");
  run::Options options;
  options.read.input = input->path();
  options.output = "-";
  options.map_dir = dir;
  return options;
}

}  // namespace fuzz
