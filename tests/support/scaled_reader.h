// The range reader against the sequential reader at a block size of our
// choosing, so that inputs of a few hundred bytes cross several read blocks.
//
// The sequential reader is the CSV library's io::LineReader over
// run::CheckedFileSource; its block of 2^24 bytes is a constant of the
// library. readAsSequential emulates it at any block: io::LineReader's
// next_line (its fetches and its line limit) written out with the block as a
// parameter, and every line the library's own parse, as the lines before the
// first fault read by one library reader. At the library's block it must
// equal the library (tests/run/scaled_reader_test.cpp holds it so, also on
// inputs of three and more blocks); at a smaller block it is what the library
// would do with that block. readInRanges reads the same file through the
// range reader given that block (csv::Schedule).
#pragma once

#include <egomap/run.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "csv_reader_adapter.h"
#include "fault_arbiter.h"
#include "mapped_source.h"
#include "objstate_input.h"
#include "range_reader.h"
#include "row_pipeline.h"
#include "split_input.h"

namespace testing_support {

//! What a run reads from its input: the ego rows before its failure, the data
//! rows of a complete read, the error's message ("" when none).
struct ReadResult {
  std::vector<run::EgoRow> rows;
  std::uint64_t data_rows = 0;
  std::string error;

  //! The same rows bit for bit, the same message; data rows only when complete.
  bool operator==(const ReadResult& o) const {
    const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    const auto same = [&](const run::EgoRow& a, const run::EgoRow& b) {
      return bits(a.sim_time) == bits(b.sim_time) && a.sim_frame == b.sim_frame &&
             bits(a.x) == bits(b.x) && bits(a.y) == bits(b.y) && bits(a.h) == bits(b.h);
    };
    return error == o.error && (!error.empty() || data_rows == o.data_rows) &&
           std::equal(rows.begin(), rows.end(), o.rows.begin(), o.rows.end(), same);
  }
};

//! Reads `reader`'s header and rows into `r` (its ego rows as the run keeps
//! them); false, with the reader's message in r.error, when it throws.
inline bool readRows(run::ObjStateReader& reader, const run::Options& options, ReadResult& r) {
  try {
    run::readObjStateHeader(reader);
    run::ObjStateRow row;
    while (run::readObjStateRow(reader, row)) {
      ++r.data_rows;
      run::keepEgoRow(row, options, r.rows);
    }
  } catch (const io::error::base& e) {
    r.error = e.what();
    return false;
  }
  return true;
}

inline std::string messageOf(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
}

//! The sequential reader with blocks of `block` bytes on the file `path`
//! holding `bytes`.
inline ReadResult readAsSequential(const std::string& path, const std::string& bytes,
                                   const run::Options& options, long long block) {
  ReadResult r;
  const auto size = static_cast<long long>(bytes.size());
  const auto first_nul = [&](long long from, long long to) -> long long {
    to = std::min(to, size);
    if (from >= to) return -1;
    const void* z = std::memchr(bytes.data() + from, '\0', static_cast<std::size_t>(to - from));
    return z == nullptr ? -1 : static_cast<const char*>(z) - bytes.data();
  };
  // The read at open: two blocks; the byte source refuses a NUL in them.
  long long data_end = std::min(2 * block, size);
  if (const long long z = first_nul(0, data_end); z >= 0) {
    r.error = messageOf(run::csv::nulByteError(path, z));
    return r;
  }
  // Only a full first read starts the reads ahead, one block each.
  bool reading = data_end == 2 * block;
  const long long first = data_end >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  long long begin = first;  // the next line's start
  long long base = 0;       // the file offset of the reader's buffer
  long long fetch = 0;      // reads ahead finished
  long long stop = size;    // the lines before this are parsed
  std::exception_ptr fault;
  for (unsigned line = 1; begin != data_end; ++line) {
    if (begin - base >= block) {
      // The buffer moves on by a block and the read ahead is waited for: an
      // exception of the byte source in it surfaces here.
      base += block;
      if (reading) {
        ++fetch;
        const long long from = (fetch + 1) * block;
        if (const long long z = first_nul(from, from + block); z >= 0) {
          fault = run::csv::nulByteError(path, z);
          stop = begin;
          break;
        }
        const long long got = std::clamp(size - from, 0LL, block);
        data_end += got;
        reading = got > 0;  // the reading thread ends after an empty read
      }
    }
    const void* lf =
        std::memchr(bytes.data() + begin, '\n', static_cast<std::size_t>(data_end - begin));
    const long long line_end =
        lf == nullptr ? data_end : static_cast<const char*>(lf) - bytes.data();
    if (line_end - begin + 1 > block) {
      fault = run::csv::lineLengthError(path, line);
      stop = begin;
      break;
    }
    begin = lf == nullptr ? data_end : line_end + 1;
  }
  if (stop > first || !fault) {  // a file without a line: the header is missing
    // The lines before the fault, parsed by the library's reader.
    run::ObjStateReader reader(
        path, std::make_unique<run::csv::BytesSource>(std::string_view(bytes).substr(0, stop), ""));
    if (!readRows(reader, options, r)) return r;
  }
  if (fault) r.error = messageOf(fault);
  return r;
}

//! The file `path` read by the range reader at `schedule` on `workers` threads
//! (ranges of options.exec.range_bytes), its faults arbitrated as the run does;
//! by the fast reader's mapped ranges when `mapped`.
inline ReadResult readInRanges(const std::string& path, const run::Options& options,
                               run::csv::Schedule schedule, unsigned workers, bool mapped = false) {
  ReadResult r;
  struct Taken {
    long long start;
    std::uint64_t data_rows;
    std::vector<run::EgoRow> rows;
  };
  std::vector<Taken> taken;
  run::FaultArbiter faults;
  try {
    std::unique_ptr<run::SplitInput> split;
    std::unique_ptr<run::MappedInput> map;
    std::unique_ptr<run::RowSource> source_ptr;
    if (mapped) {
      map = std::make_unique<run::MappedInput>(path, schedule);
      source_ptr = std::make_unique<run::MappedSource>(*map, options, schedule);
    } else {
      split = std::make_unique<run::SplitInput>(path, nullptr, schedule);
      source_ptr = std::make_unique<run::RangeSource>(*split, options, schedule);
    }
    run::RowSource& source = *source_ptr;
    run::onThreads(workers, [&] {
      run::runPipeline(
          source, workers, [](run::BatchWork&) {},
          [&](run::BatchWork& w) {
            const run::RowBatch& b = w.batch;
            if (!faults.counts(b.start)) return faults.stopAt();
            if (!faults.fault()) taken.push_back(Taken{b.start, b.data_rows, b.rows});
            faults.take(b);
            return faults.stopAt();
          });
    });
  } catch (const std::exception& e) {
    r.error = e.what();
    return r;
  }
  // A failed run keeps what lies before its fault (as the run's partial output).
  for (const Taken& t : taken) {
    if (faults.fault() && t.start >= faults.fault()->at) continue;
    r.data_rows += t.data_rows;
    r.rows.insert(r.rows.end(), t.rows.begin(), t.rows.end());
  }
  if (faults.fault()) r.error = messageOf(faults.fault()->error);
  return r;
}

}  // namespace testing_support
