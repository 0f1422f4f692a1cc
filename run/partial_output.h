// What a run writing in place (a FIFO, a device, standard output) has written
// when it fails: the sequential run writes its lines in whole groups of
// CHUNK_ROWS, so a failed run leaves every full group before the failing row.
// Batches read ahead of the fault are held back until no fault found later can
// come before them, then written in whole groups, as the sequential run would.
#pragma once

#include <egomap/csv_writer.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "row_source.h"

namespace run {

class PartialOutput {
 public:
  //! Writes to `writer` in groups of `group` lines.
  explicit PartialOutput(io::LineWriter& writer, std::uint64_t group = CHUNK_ROWS)
      : writer_(writer), group_(group) {}
  //! Holds the next batch's `lines` lines of `text`, its lines at input
  //! positions [start, end).
  void hold(long long start, long long end, std::string text, std::uint64_t lines);
  //! Writes the whole groups of the batches held that end at or before `settled`.
  void release(long long settled);
  //! The input ended without a fault: writes everything held.
  void finish();
  //! The run fails at `at`: writes the whole groups of the lines of the batches
  //! starting before `at`, and nothing after them.
  void fail(long long at);

 private:
  struct Held {
    long long start;
    long long end;
    std::string text;
    std::uint64_t lines;
  };

  io::LineWriter& writer_;
  std::uint64_t group_;
  std::deque<Held> held_;
  std::string carry_;                 // released lines not written yet
  std::uint64_t released_lines_ = 0;  // lines out of held_
  std::uint64_t written_lines_ = 0;   // lines given to the writer
};

}  // namespace run
