// The sequential reader as a row source: ObjState.csv read through the CSV
// reader on one thread (standard input, FIFOs, devices, a run of one job).
#pragma once

#include <egomap/run.h>

#include "objstate_input.h"
#include "row_source.h"

namespace run {

//! Reads `reader` (its header already read) in batches of CHUNK_ROWS ego rows,
//! in next(). Positions are the reader's line numbers; the first fault ends
//! the input, its error as the reader threw it.
class SequentialSource : public RowSource {
 public:
  SequentialSource(ObjStateReader& reader, const Options& options)
      : reader_(reader), options_(options) {}
  bool next(RowBatch& batch, long long stop_before) override;
  void parse(RowBatch& /*batch*/) override {}

 private:
  ObjStateReader& reader_;
  const Options& options_;
  bool done_ = false;
};

}  // namespace run
