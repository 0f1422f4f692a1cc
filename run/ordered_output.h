// The pipeline's output stage: takes the batches in input order and writes
// their lines as the sequential run does. It joins the parts that decide it:
// the fault arbiter (which fault ends the run, which batches still count),
// the partial output (what an output written in place holds when the run
// fails) and the route rows (the route matcher's rows, written as decided).
#pragma once

#include <egomap/csv_writer.h>
#include <egomap/hd_map.h>
#include <egomap/run.h>

#include <optional>

#include "fault_arbiter.h"
#include "partial_output.h"
#include "route_rows.h"
#include "row_pipeline.h"

namespace run {

class OrderedOutput {
 public:
  //! Writes to `writer`; `exact_partial_output` for an output written in place,
  //! where a failed run leaves what the sequential run has written by then (a
  //! replaced output is discarded on failure anyway). `parallel`: the route
  //! matcher's lines are formatted on the caller's task arena.
  OrderedOutput(const HdMap& map, const Options& options, io::LineWriter& writer,
                bool exact_partial_output, bool parallel);
  //! Takes the next batch in input order (its text may be moved from). Returns
  //! the position from which no batch counts (LLONG_MAX while none fails).
  long long take(BatchWork& work);
  //! After the last batch: writes the rest and returns the run's figures, or
  //! writes what the sequential run had written before its failure and throws
  //! its error.
  RunStats finish();

 private:
  io::LineWriter& writer_;
  bool route_;
  bool exact_;
  RunStats stats_;
  FaultArbiter faults_;
  PartialOutput partial_;
  std::optional<RouteRows> route_rows_;  // for the route matcher
};

}  // namespace run
