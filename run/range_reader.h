// A regular ObjState.csv read on many threads: cut into byte ranges at line
// boundaries, each range parsed by its own reader of the sequential reader's
// configuration (the file's header line in front of the range).
//
// Whatever the ranges, the run behaves as the sequential reader does, failures
// included. That reader fetches the file in blocks (csv_reader_adapter.h) and
// checks each block for NUL bytes and read errors as it arrives. So a fault in
// the bytes is reported before the first line starting at or after a fixed
// offset, a line error when its line is parsed, and whichever comes first in
// that order wins. Each range carries its first fault in that order; the run's
// output decides between the ranges.
#pragma once

#include <egomap/run.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "csv_reader_adapter.h"
#include "objstate_lines.h"
#include "row_source.h"
#include "split_input.h"

namespace run {

//! Bytes per range of a run on `options`.
std::size_t rangeBytes(const Options& options);

//! Bytes of the lines of `bytes` (`size` of them, at input position `start`)
//! that start before input position `at`.
std::size_t linesBefore(const char* bytes, std::size_t size, long long start, long long at);

//! The fault of a failed read at file offset `offset`, reported with the fetch
//! that reads it.
Fault readFault(const csv::Schedule& s, const std::string& path, long long offset, int err);
//! The fault of a NUL byte at file offset `offset`.
Fault nulFault(const csv::Schedule& s, const std::string& path, long long offset);
//! The fault of a line error: `line` of its batch (1 for the first), the line
//! starting at file offset `start`.
Fault lineFault(const csv::Schedule& s, long long start, unsigned line, std::exception_ptr error);
//! Keeps `f` in `first` when the sequential reader reports it first.
void keepFirst(std::optional<Fault>& first, Fault f);

//! Whether a run on `options` reads its input in ranges: more than one job and
//! a regular file larger than one range.
bool readsInRanges(const Options& options);

//! The ranges of `input` as a row source: next() cuts ranges of about
//! options.range_bytes, parse() reads one range's rows. Positions are file
//! offsets. A range never holds lines on both sides of a block boundary: the
//! line across one is a range of its own, so that the lines before any point
//! where the reader reports a fault are whole ranges.
class RangeSource : public RowSource {
 public:
  //! `schedule`: the sequential reader's block schedule; only tests and the
  //! fuzz target give another (see csv::Schedule).
  //! `fast`: each range is read by the run's own parser (objstate_lines.h),
  //! else by a reader of the CSV library.
  RangeSource(SplitInput& input, const Options& options, csv::Schedule schedule = {},
              bool fast = false);
  bool next(RowBatch& batch, long long stop_before) override;
  void parse(RowBatch& batch) override;

 private:
  //! Range buffers handed back after their parse, so that the next ranges are
  //! read into memory already mapped.
  class BufferPool {
   public:
    explicit BufferPool(std::size_t capacity) : capacity_(capacity) {}
    std::unique_ptr<char[]> get();
    void put(std::unique_ptr<char[]> data, std::size_t capacity);
    std::size_t capacity() const { return capacity_; }

   private:
    std::size_t capacity_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<char[]>> free_;
  };

  void cut(RowBatch& batch, std::size_t size);
  void readLongLine(RowBatch& batch);
  void parseLines(RowBatch& batch, std::size_t size) const;
  void reserve(RowBatch& batch, std::size_t wanted) const;

  SplitInput& input_;
  const Options& options_;
  csv::Schedule schedule_;
  std::size_t range_bytes_;
  BufferPool pool_;
  std::optional<ObjStateLines> lines_;  // the fast parser, when used
  std::string carry_;                   // the partial line after the last range
  bool done_ = false;
};

}  // namespace run
