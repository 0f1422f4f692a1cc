// The fast reader (the run's own parser over a mapping of the file) against
// the reference reader (the CSV library) on an arbitrary ObjState.csv: the same
// status, the same standard error (the error message and its line) and the
// same standard output, also what a failed run had written, for one job and
// several. The first byte of the input picks the range size (1 to 64 bytes,
// its low six bits); the rest is the file.
//
// With the first byte's high bit set, the second byte picks a read block of
// 32 to 128 bytes and the rows (bit for bit) and the error of the fast
// reader's ranges at that block are held against the reference reader
// emulated at that block (support/scaled_reader.h): the block arithmetic of
// its faults, fuzzed on small inputs.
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

fuzz::MemFile* input = nullptr;
run::Options options;

using fuzz::Outcome;

Outcome annotate(run::Reader reader, unsigned jobs) {
  run::Options o = options;
  o.read.reader = reader;
  o.exec.jobs = jobs;
  return fuzz::annotateCaptured(o);
}

void compareAtScaledBlock(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const long long block = 32 + data[1] % 97;
  const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  input->assign(bytes.data(), bytes.size());
  const testing_support::ReadResult want =
      testing_support::readAsSequential(input->path(), bytes, options, block);
  for (unsigned jobs : {1u, 3u}) {
    const testing_support::ReadResult got = testing_support::readInRanges(
        input->path(), options, run::csv::Schedule{block}, jobs, true);
    if (!(got == want)) {
      fuzz::fail("fast reader, --jobs " + std::to_string(jobs) + ", ranges of " +
                 std::to_string(options.exec.range_bytes) + " bytes, blocks of " +
                 std::to_string(block) + ": " + std::to_string(got.rows.size()) + " ego rows vs " +
                 std::to_string(want.rows.size()) + "\nerror:\n" + got.error + "\nvs\n" +
                 want.error);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char templ[] = "/tmp/egomap-fuzz-fast-XXXXXX";
  options = fuzz::runOnLinkTable(templ, input);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  options.exec.range_bytes = 1 + data[0] % 64;
  if (data[0] & 0x80) {
    compareAtScaledBlock(data, size);
    return 0;
  }
  input->assign(data + 1, size - 1);
  const Outcome want = annotate(run::Reader::REFERENCE, 1);
  for (unsigned jobs : {1u, 4u}) {
    const Outcome got = annotate(run::Reader::FAST, jobs);
    if (got.status != want.status || got.err != want.err || got.out != want.out) {
      fuzz::fail("fast reader, --jobs " + std::to_string(jobs) + ", ranges of " +
                 std::to_string(options.exec.range_bytes) + " bytes: status " +
                 std::to_string(got.status) + " vs " + std::to_string(want.status) + "\nstderr:\n" +
                 got.err + "\nvs\n" + want.err + "\nstdout " + std::to_string(got.out.size()) +
                 " vs " + std::to_string(want.out.size()) + " bytes");
    }
  }
  return 0;
}
