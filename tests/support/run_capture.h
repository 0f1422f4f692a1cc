// One annotation run with its standard output and standard error captured,
// shared by the run tests and the run fuzz targets.
#pragma once

#include <egomap/output_file.h>
#include <egomap/run.h>

#include <exception>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>

namespace testing_support {

//! A run's status and what it wrote on standard output and standard error.
struct RunOutcome {
  int status = 0;
  std::string out;
  std::string err;
  run::RunStats stats;  //!< the run's counts, when it succeeded
};

//! run::annotate(options) with both streams captured; an exception is
//! written on standard error with status 1, as the command line does.
inline RunOutcome annotateCaptured(const run::Options& options) {
  std::ostringstream out;
  std::ostringstream err;
  // Standard output is the run library's checked stream.
  std::streambuf* old_out = run::standardOutput().rdbuf(out.rdbuf());
  std::streambuf* old_err = std::cerr.rdbuf(err.rdbuf());
  RunOutcome r;
  try {
    r.status = run::annotate(options, r.stats);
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

}  // namespace testing_support
