// The run's pipeline over a row source: serial in-order input (the source's
// next()), a parallel stage (its parse(), then the run's matching and
// formatting), serial in-order output. The batches leave in input order
// whatever order the parallel stage finishes them in.
#pragma once

#include <egomap/run.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "route_rows.h"
#include "row_source.h"

namespace run {

//! One batch on its way through the pipeline: what the source read and what
//! the run made of it.
struct BatchWork {
  RowBatch batch;
  std::vector<RowMatch> matches;  //!< of batch.rows, when matched in the parallel stage
  std::string text;               //!< the EgoMap.csv lines of batch.rows, when formatted there
  std::uint64_t off_link = 0;     //!< of those rows, on the link placeholder
  RouteBatch route;               //!< of batch.rows, prepared for the route matcher
};

//! Drives `source` to its end: `process` on each batch read (concurrently on
//! different batches), then `take` on each in input order. `take` returns
//! the position from which no batch is needed any more (LLONG_MAX while all
//! are): batches from there on are neither read nor processed, and those
//! already read are handed to `take` unprocessed. With `workers` of 1 all
//! runs on the calling thread; with more, as tasks of the caller's task arena
//! with two batches in flight per worker.
void runPipeline(RowSource& source, unsigned workers,
                 const std::function<void(BatchWork&)>& process,
                 const std::function<long long(BatchWork&)>& take);

}  // namespace run
