// A regular ObjState.csv read on many threads: cut into byte ranges at line
// boundaries, each range parsed by its own reader of the sequential reader's
// configuration (the file's header line in front of the range), matched and
// formatted in parallel, written in input order.
//
// Whatever the ranges, the run behaves as the sequential reader does, failures
// included. That reader fetches the file in blocks of 2^24 bytes: two at open,
// then one more each time its parse reaches a block boundary, and it checks each
// block for NUL bytes and read errors as it arrives. So a fault in the bytes is
// reported before the first line starting at or after a fixed offset, a line
// error when its line is parsed, and whichever comes first in that order wins.
// The ranges find their faults in any order; the output stage decides in the
// sequential order.
#pragma once

#include <egomap/hd_map.h>
#include <egomap/run.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <memory>
#include <string>

namespace io {
class LineWriter;
}

namespace run {

//! Ego rows matched and written together by the sequential run; a failed run
//! has written whole groups of this many lines before the failing row.
inline constexpr std::size_t CHUNK_ROWS = 4096;

//! Whether a run on `options` reads its input in ranges: more than one job and
//! a regular file larger than one range.
bool readsInRanges(const Options& options);

//! A regular ObjState.csv opened for reading in ranges. Opening does what the
//! sequential reader does at open: reads the first two blocks, refuses a NUL
//! byte or a read error in them, and reads the header. Only the header line is
//! kept; the rows are read again from the file.
class SplitInput {
 public:
  //! Throws the sequential reader's errors: io::error::can_not_open_file,
  //! error::can_not_read_file, error::nul_byte, the header's io::error::...
  //! The bytes delivered by take() are added to `bytes_read` when given.
  explicit SplitInput(const std::string& path, std::atomic<std::uint64_t>* bytes_read = nullptr);
  ~SplitInput();
  SplitInput(const SplitInput&) = delete;
  SplitInput& operator=(const SplitInput&) = delete;

  struct Chunk {
    std::size_t got = 0;  //!< bytes delivered; 0 at the end of the input
    int error = 0;        //!< errno of a failed read, 0 when none
  };
  //! The next at most `size` bytes of the file after the header line.
  Chunk take(char* out, std::size_t size);
  //! File offset of the next byte take() delivers.
  long long offset() const { return offset_; }
  const std::string& path() const { return path_; }
  //! The header line as in the file (byte-order mark and line end included).
  const std::string& header() const { return header_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::string header_;
  long long offset_ = 0;
  long long limit_ = LLONG_MAX;  // where the sequential reader stops reading
  std::atomic<std::uint64_t>* bytes_read_ = nullptr;
};

//! Reads the rows of `input` in ranges of options.range_bytes, matches them
//! against `map`, and writes their EgoMap.csv lines to `writer` in input order.
//! Runs its stages as tasks of the caller's task arena. On a failure throws
//! the error the sequential run throws for the same file, after writing to
//! `writer` the lines the sequential run has written by then when
//! `exact_partial_output` (an output written in place: a FIFO, a device,
//! standard output); a replaced output is discarded on failure anyway.
RunStats annotateRanges(const HdMap& map, const Options& options, SplitInput& input,
                        io::LineWriter& writer, bool exact_partial_output);

}  // namespace run
