/*
 * Counts each batch, then writes its text at once, holds it, or hands its rows to the route
 * matcher's output, depending on the matcher and on whether exact partial output is wanted. What
 * is held is let go once settled, as long as no fault is known. finish() must come last: it
 * completes the output, or writes the part due before the fault and rethrows.
 */
#include "ordered_output.h"

#include <utility>

namespace run {

OrderedOutput::OrderedOutput(const HdMap& map, const Options& options, io::LineWriter& writer,
                             bool exact_partial_output, bool parallel)
    : writer_(writer),
      route_(options.match.matcher == Match::ROUTE),
      exact_(exact_partial_output && !route_),
      partial_(writer) {
  if (route_) route_rows_.emplace(map, options, writer, parallel, exact_partial_output);
}

long long OrderedOutput::take(BatchWork& work) {
  const RowBatch& b = work.batch;
  if (!faults_.counts(b.start)) return faults_.stopAt();
  if (!faults_.fault()) {
    stats_.rows += b.data_rows;
    stats_.ego_rows += b.rows.size();
    stats_.off_link += work.off_link;
    if (route_) {
      route_rows_->add(b.start, b.end, work.route);
    } else if (exact_) {
      partial_.hold(b.start, b.end, std::move(work.text), b.rows.size());
    } else {
      writer_.write(work.text);
    }
  }
  // Taken only after the batch is handed on, so fail() still has the rows that precede a fault
  // inside this batch.
  faults_.take(b);
  if (!faults_.fault()) {
    if (exact_) partial_.release(b.settled);
    if (route_) route_rows_->release(b.settled);
  }
  return faults_.stopAt();
}

RunStats OrderedOutput::finish() {
  if (faults_.fault()) {
    if (exact_) partial_.fail(faults_.fault()->at);
    if (route_) route_rows_->fail(faults_.fault()->at);
    faults_.rethrow();
  }
  if (route_) {
    stats_.off_link += route_rows_->finish();
  } else if (exact_) {
    partial_.finish();
  }
  return stats_;
}

}  // namespace run
