// What the run reads its ego rows through. A row source cuts ObjState.csv into
// line-aligned batches, in input order, and reads each batch's ego rows; a
// batch that meets a fault carries it, placed where the sequential reader
// (the CSV library reading the whole file on one thread) would report it, so
// that the run fails as that reader does whatever the batches.
//
// Two kinds of source:
// - sources that read their rows in next() (the sequential reader): their
//   faults come in order, the first one ends the input;
// - sources of byte ranges that read their rows in parse(), on several threads
//   at once (the range reader): a fault may be found in a batch after the one
//   whose lines it stops, and the run picks the first in the reader's order.
#pragma once

#include <egomap/run.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace run {

//! Ego rows matched and written together by the sequential run; a failed run
//! has written whole groups of this many lines before the failing row.
inline constexpr std::size_t CHUNK_ROWS = 4096;

//! Something that ends the run, placed in the sequential reader's order.
//! Positions are input positions: file offsets for byte-range sources, any
//! increasing count for a source whose faults come in order.
struct Fault {
  long long at = 0;       //!< the lines starting before this position are read before it
  int rank = 0;           //!< among faults at the same position, the lower one first
  long long offset = 0;   //!< where it lies (the byte, the line's start): the last tie-break
  long long horizon = 0;  //!< input the reader has read when it reports it: no later batch counts
  unsigned line = 0;      //!< the error's line in its batch (1 for the first); 0: error is final
  std::exception_ptr error;  //!< what the run throws for it

  //! Whether the sequential reader reports this one before `other`.
  bool before(const Fault& other) const {
    if (at != other.at) return at < other.at;
    if (rank != other.rank) return rank < other.rank;
    return offset < other.offset;
  }
};

//! The ranks of the faults of the CSV reader: a fetch's read error before its
//! NUL bytes, both before a line's error at the same position.
inline constexpr int READ_FAULT = 0;
inline constexpr int NUL_FAULT = 1;
inline constexpr int LINE_FAULT = 2;

//! One line-aligned batch of the input and what was read from it.
struct RowBatch {
  long long start = 0;  //!< input position of the first line
  long long end = 0;    //!< input position after the last line
  //! Once this batch and all before it came without a fault, no fault found
  //! later is reported before this position: output before it is final.
  long long settled = 0;
  std::vector<EgoRow> rows;     //!< the ego rows before the fault, in order, shifted
  std::uint64_t data_rows = 0;  //!< data rows read (ego rows or not)
  std::uint64_t lines = 0;      //!< lines read (the header not included)
  std::optional<Fault> fault;   //!< the batch's first fault in the reader's order

  //! The raw lines, for sources that read them in parse().
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;      //!< bytes of lines in `bytes`
  std::size_t capacity = 0;  //!< of `bytes`

  //! Empty again; the row storage is kept.
  void clear() {
    start = end = settled = 0;
    rows.clear();
    data_rows = lines = 0;
    fault.reset();
    bytes.reset();
    size = capacity = 0;
  }
};

//! A source of ego rows in batches.
class RowSource {
 public:
  virtual ~RowSource() = default;
  //! Takes the next batch of the input into `batch` (cleared), serially and in
  //! input order. False at the end of the input, and when the next batch would
  //! start at or after `stop_before` (a fault before it ends the run).
  virtual bool next(RowBatch& batch, long long stop_before) = 0;
  //! Reads the rows of a batch taken by next(); may run on several threads at
  //! once, each on its own batch. Sources that read in next() do nothing.
  virtual void parse(RowBatch& batch) = 0;
  //! `batch` and every batch before it were taken by the output (serially, in
  //! input order): what only they read may be let go.
  virtual void consumed(const RowBatch& batch) { (void)batch; }
};

}  // namespace run
