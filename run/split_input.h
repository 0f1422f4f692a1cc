// ObjState.csv opened as the sequential reader opens it, then delivered as
// plain bytes for the range reader to cut.
#pragma once

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

#include "csv_reader_adapter.h"

namespace run {

//! ObjState.csv opened for reading in ranges. Opening does what the sequential
//! reader does at open: reads the first two blocks, refuses a NUL byte or a
//! read error in them, and reads the header. Of a regular file only the header
//! line is kept and the rows are read again from the file; of a stream
//! (standard input, a FIFO) the bytes after the header are kept for take().
class SplitInput {
 public:
  //! Throws the sequential reader's errors: io::error::can_not_open_file,
  //! error::can_not_read_file, error::nul_byte, the header's io::error::...
  //! The bytes delivered by take() are added to `bytes_read` when given.
  //! `schedule`: the reader's block schedule; only tests and the fuzz target
  //! give another (see csv::Schedule).
  explicit SplitInput(const std::string& path, std::atomic<std::uint64_t>* bytes_read = nullptr,
                      csv::Schedule schedule = {});
  //! Reads the open descriptor `fd` (standard input), which stays open; errors
  //! name `name`.
  SplitInput(int fd, const std::string& name, std::atomic<std::uint64_t>* bytes_read = nullptr,
             csv::Schedule schedule = {});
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
  void open(csv::Schedule schedule);

  std::string header_;
  std::string kept_;         // bytes of a stream read at open after the header
  std::size_t kept_at_ = 0;  // of kept_, delivered
  bool owned_ = true;
  long long offset_ = 0;
  long long limit_ = LLONG_MAX;  // where the sequential reader stops reading
  std::atomic<std::uint64_t>* bytes_read_ = nullptr;
};

}  // namespace run
