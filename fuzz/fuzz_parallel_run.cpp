// The run reading an arbitrary ObjState.csv in ranges on several threads
// against the sequential run (--jobs 1) on the same bytes: the same status,
// the same standard error (the error message included) and the same standard
// output, also what a failed run had written before its error. The first byte
// of the input picks the range size (1 to 64 bytes, its low six bits), so that
// range boundaries fall everywhere; the rest is the file.
//
// With the first byte's high bit set, the second byte picks a read block of
// 32 to 128 bytes (the library's is 2^24, which these inputs never reach), and
// the rows and the error read in ranges at that block are held against the
// sequential reader emulated at that block (support/scaled_reader.h, held
// against the library at its own block by the tests): the block arithmetic,
// fuzzed on small inputs.
#include <egomap/output_file.h>
#include <egomap/run.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "fuzz_run_support.h"
#include "fuzz_support.h"
#include "scaled_reader.h"

namespace {

constexpr unsigned JOBS[] = {2, 5};

fuzz::MemFile* input = nullptr;
run::Options options;

using fuzz::Outcome;

Outcome annotate(unsigned jobs) {
  run::Options o = options;
  o.exec.jobs = jobs;
  return fuzz::annotateCaptured(o);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char templ[] = "/tmp/egomap-fuzz-parallel-XXXXXX";
  options = fuzz::runOnLinkTable(templ, input);
  return 0;
}

namespace {

void compareAtScaledBlock(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const long long block = 32 + data[1] % 97;
  const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  input->assign(bytes.data(), bytes.size());
  const testing_support::ReadResult want =
      testing_support::readAsSequential(input->path(), bytes, options, block);
  for (unsigned jobs : JOBS) {
    const testing_support::ReadResult got =
        testing_support::readInRanges(input->path(), options, run::csv::Schedule{block}, jobs);
    if (!(got == want)) {
      fuzz::fail("--jobs " + std::to_string(jobs) + " with ranges of " +
                 std::to_string(options.exec.range_bytes) + " bytes, blocks of " +
                 std::to_string(block) + ": " + std::to_string(got.rows.size()) + " ego rows vs " +
                 std::to_string(want.rows.size()) + "\nerror:\n" + got.error + "\nvs\n" +
                 want.error);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  options.exec.range_bytes = 1 + data[0] % 64;
  if (data[0] & 0x80) {
    compareAtScaledBlock(data, size);
    return 0;
  }
  input->assign(data + 1, size - 1);
  const Outcome want = annotate(1);
  for (unsigned jobs : JOBS) {
    const Outcome got = annotate(jobs);
    if (got.status != want.status || got.err != want.err || got.out != want.out) {
      fuzz::fail("--jobs " + std::to_string(jobs) + " with ranges of " +
                 std::to_string(options.exec.range_bytes) + " bytes: status " +
                 std::to_string(got.status) + " vs " + std::to_string(want.status) + "\nstderr:\n" +
                 got.err + "\nvs\n" + want.err + "\nstdout " + std::to_string(got.out.size()) +
                 " vs " + std::to_string(want.out.size()) + " bytes");
    }
  }
  return 0;
}
