// Which fault ends the run: the batches come in input order, each with its
// first fault, but a fault found in a later batch may be one the sequential
// reader reports earlier (a NUL byte in a block it fetched ahead). The arbiter
// keeps the first in the reader's order, numbers its line in the whole file,
// and tells which batches still count.
#pragma once

#include <climits>
#include <cstdint>
#include <optional>

#include "row_source.h"

namespace run {

class FaultArbiter {
 public:
  //! Whether a batch starting at `start` still counts: no fault kept so far
  //! stops the reader before it.
  bool counts(long long start) const { return !fault_ || start < fault_->horizon; }
  //! Takes the next batch in input order: keeps its fault if the reader
  //! reports it first, then counts its lines.
  void take(const RowBatch& batch);
  //! The fault kept so far, its error naming its line in the whole file.
  const std::optional<Fault>& fault() const { return fault_; }
  //! The position from which no batch counts, LLONG_MAX while none fails.
  long long stopAt() const { return fault_ ? fault_->horizon : LLONG_MAX; }
  //! Throws the kept fault's error; does nothing when none.
  void rethrow() const;

 private:
  std::optional<Fault> fault_;
  std::uint64_t lines_before_ = 1;  // the header
};

}  // namespace run
