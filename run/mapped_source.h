// A regular ObjState.csv read by the run's own parser (objstate_lines.h)
// straight from a read-only mapping of the file: cut into line-aligned ranges
// that are views of the mapping, no range copied into a buffer of its own.
//
// It fails as the sequential reader (the CSV library) does, in the reader's
// order (csv_reader_adapter.h, range_reader.h): a NUL byte is reported before
// the first line starting at or after the point where the reader would fetch
// its block, a line error at its line. A mapped file has no read errors.
//
// A file cut shorter while its ranges are read (by another process) loses the
// pages past its new end: the mapping is watched (watched_mapping.h), the lost
// pages read as zeros, and the range that may have read them fails with
// changedError() in place of whatever the zeros would make of it. A file that
// grows is read as far as it reached when it was opened.
#pragma once

#include <egomap/run.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "csv_reader_adapter.h"
#include "objstate_lines.h"
#include "row_source.h"
#include "watched_mapping.h"

namespace run {

//! "egomap: PATH changed while it was read": the input was cut shorter while
//! the run read it.
std::exception_ptr changedError(const std::string& path);

//! A regular file mapped for reading, its header read. Opening does what the
//! sequential reader does at open: refuses a NUL byte in its first two blocks,
//! then a header line over the length limit, then a bad header.
class MappedInput {
 public:
  //! Throws the sequential reader's errors: io::error::can_not_open_file,
  //! error::can_not_read_file, error::nul_byte, the header's io::error::...
  explicit MappedInput(const std::string& path, csv::Schedule schedule = {});
  ~MappedInput();
  MappedInput(const MappedInput&) = delete;
  MappedInput& operator=(const MappedInput&) = delete;

  //! The whole file (as far as shrink() has seen it); the reading thread only.
  std::string_view bytes() const { return {data_, size_}; }
  //! The mapping's first byte, for any thread.
  const char* data() const { return data_; }
  //! File offset of the first line after the header.
  std::size_t body() const { return body_; }
  const std::string& path() const { return path_; }
  const ObjStateColumns& columns() const { return columns_; }
  //! Takes a file cut since it was mapped for ending where it ends now; returns
  //! the size of bytes(). Only the reading thread calls it.
  std::size_t shrink();
  //! Tells the system the pages of [begin, end) are not needed again.
  void release(std::size_t begin, std::size_t end) const;
  //! Nothing before `end` is read again: lets go of every page before it
  //! that a later read cannot map again. One thread at a time.
  void releaseBefore(std::size_t end);
  //! How far behind the last `end` given releaseBefore() pages may stay mapped.
  static std::size_t sweepLag();
  //! Whether bytes before `end` may have been read from pages the file lost:
  //! a page was lost, or the file now ends before `end`. For any thread.
  bool changedBefore(std::size_t end) const;

 private:
  std::string path_;
  int fd_ = -1;
  const char* data_ = nullptr;
  std::size_t mapped_ = 0;  // bytes mapped
  std::size_t size_ = 0;    // bytes of the file that may be read
  std::size_t body_ = 0;
  std::size_t swept_ = 0;  // releaseBefore() let go of the pages before it
  ObjStateColumns columns_;
  WatchedMapping watch_;
};

//! The ranges of a mapped input as a row source: next() cuts ranges of about
//! options.range_bytes, parse() reads one. Positions are file offsets. A
//! range's lines all start in one block of the reader's schedule (the line
//! across a block boundary ends its range), so that the lines before any point
//! where the reader reports a fault are whole ranges.
class MappedSource : public RowSource {
 public:
  //! `schedule`: the sequential reader's block schedule; only tests and the
  //! fuzz target give another (see csv::Schedule).
  MappedSource(MappedInput& input, const Options& options, csv::Schedule schedule = {});
  bool next(RowBatch& batch, long long stop_before) override;
  void parse(RowBatch& batch) override;
  void consumed(const RowBatch& batch) override;

  //! For tests: called on the reading thread after each range is cut, with the
  //! input's path and the range's end (a test cuts the file there). Null in
  //! the program.
  static inline void (*after_cut)(const std::string& path, std::size_t end) = nullptr;

 private:
  MappedInput& input_;
  const Options& options_;
  csv::Schedule schedule_;
  std::size_t range_bytes_;
  ObjStateLines lines_;
  std::size_t next_;  // the next range's start
  bool done_ = false;
};

}  // namespace run
