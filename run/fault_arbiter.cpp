/*
 * Keeps the earliest-reported fault across batches, converting its batch-relative line for
 * rethrow.
 */
#include "fault_arbiter.h"

#include "csv_reader_adapter.h"

namespace run {

void FaultArbiter::take(const RowBatch& batch) {
  if (batch.fault && (!fault_ || batch.fault->before(*fault_))) {
    fault_ = batch.fault;
    if (fault_->line != 0) {
      fault_->error =
          csv::atLine(fault_->error, static_cast<unsigned>(lines_before_ + fault_->line));
      fault_->line = 0;
    }
  }
  // Added last, so the offset excludes this batch.
  lines_before_ += batch.lines;
}

void FaultArbiter::rethrow() const {
  if (fault_) std::rethrow_exception(fault_->error);
}

}  // namespace run
