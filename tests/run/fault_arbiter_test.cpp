// The fault that ends the run: of the batches' faults, taken in input order,
// the first in the sequential reader's order, its error naming its line in the
// whole file.
#include "fault_arbiter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "csv_reader_adapter.h"

namespace {

using run::Fault;

// A batch of `lines` lines at [start, end), with `fault` when given.
struct Batch {
  long long start;
  long long end;
  std::uint64_t lines;
  std::optional<Fault> fault;
};

// A line error on line `line` of its batch, the line starting at `at`.
Fault lineError(long long at, unsigned line) {
  return Fault{at, run::LINE_FAULT, at, at + 100, line, run::csv::lineLengthError("in.csv", line)};
}
// A NUL byte at `offset`, reported at `at`.
Fault nulByte(long long at, long long offset) {
  return Fault{
      at, run::NUL_FAULT, offset, offset + 50, 0, run::csv::nulByteError("in.csv", offset)};
}
Fault readError(long long at, long long offset) {
  return Fault{at, run::READ_FAULT, offset, offset + 50, 0, run::csv::readError("in.csv", EIO)};
}

std::string message(const run::FaultArbiter& arbiter) {
  try {
    arbiter.rethrow();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

std::string lineMessage(int line) {
  return "Line number " + std::to_string(line) +
         " in file \"in.csv\" exceeds the maximum length of 2^24-1.";
}

TEST(FaultArbiter, FirstFaultInReadersOrderWins) {
  const std::string nul_at_150 = "NUL byte at offset 150 in file \"in.csv\".";
  struct Case {
    const char* name;
    std::vector<Batch> batches;
    std::string message;  // "" when the run does not fail
    long long stop_at;
  } cases[] = {
      {"no fault", {{0, 10, 3, {}}, {10, 20, 4, {}}}, "", LLONG_MAX},
      // Line 1 is the header: 1 + 3 + 4 + 2.
      {"a line error, numbered in the file",
       {{0, 10, 3, {}}, {10, 20, 4, {}}, {20, 30, 5, lineError(25, 2)}},
       lineMessage(10),
       125},
      {"a NUL found later but reported before an earlier line error",
       {{0, 100, 3, lineError(90, 1)}, {100, 200, 4, nulByte(80, 150)}},
       nul_at_150,
       200},
      {"a NUL reported after the line error",
       {{0, 100, 3, lineError(90, 1)}, {100, 200, 4, nulByte(95, 150)}},
       lineMessage(2),
       190},
      {"at the same position a read error, then a NUL, then a line error",
       {{0, 100, 3, lineError(80, 1)},
        {100, 200, 4, nulByte(80, 150)},
        {200, 300, 1, readError(80, 250)}},
       "Can not read file \"in.csv\" because \"" + std::string(std::strerror(EIO)) + "\".",
       300},
      {"two NULs at one position: the first byte",
       {{0, 100, 3, nulByte(0, 160)}, {100, 200, 4, nulByte(0, 150)}},
       nul_at_150,
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run::FaultArbiter arbiter;
    for (const Batch& b : c.batches) {
      run::RowBatch batch;
      batch.start = b.start;
      batch.end = b.end;
      batch.lines = b.lines;
      batch.fault = b.fault;
      arbiter.take(batch);
    }
    EXPECT_EQ(message(arbiter), c.message);
    EXPECT_EQ(arbiter.fault().has_value(), !c.message.empty());
    EXPECT_EQ(arbiter.stopAt(), c.stop_at);
  }
}

// Batches count up to the horizon of the fault kept: what the reader has read
// when it reports it.
TEST(FaultArbiter, BatchesCountBeforeTheHorizon) {
  run::FaultArbiter arbiter;
  EXPECT_TRUE(arbiter.counts(LLONG_MAX - 1));
  run::RowBatch batch;
  batch.start = 0;
  batch.end = 100;
  batch.fault = lineError(40, 1);  // horizon 140
  arbiter.take(batch);
  EXPECT_TRUE(arbiter.counts(139));
  EXPECT_FALSE(arbiter.counts(140));
}

}  // namespace
