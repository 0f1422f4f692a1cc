// What the run fuzz targets share: one annotation run with its standard
// output and standard error captured.
#pragma once

#include <egomap/output_file.h>
#include <egomap/run.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <system_error>

#include "fuzz_support.h"

namespace fuzz {

//! A run's status and what it wrote on standard output and standard error.
struct Outcome {
  int status = 0;
  std::string out;
  std::string err;
};

//! run::annotate(options) with both streams captured; an exception is
//! written on standard error with status 1, as the command line does.
inline Outcome annotateCaptured(const run::Options& options) {
  std::ostringstream out;
  std::ostringstream err;
  // Standard output is the run library's checked stream.
  std::streambuf* old_out = run::standardOutput().rdbuf(out.rdbuf());
  std::streambuf* old_err = std::cerr.rdbuf(err.rdbuf());
  Outcome r;
  try {
    r.status = run::annotate(options);
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    r.status = 1;
  }
  run::standardOutput().flush();
  run::standardOutput().rdbuf(old_out);
  std::cerr.rdbuf(old_err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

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
