/*
 * Parses rows inside next() itself, advancing one reader, and hands reader errors over in the
 * batch instead of throwing them.
 */
#include "sequential_source.h"

namespace run {

bool SequentialSource::next(RowBatch& batch, long long stop_before) {
  const auto line = [&] { return static_cast<long long>(reader_.get_file_line()); };
  // Tested only between batches, so a batch started earlier may run past stop_before.
  if (done_ || line() >= stop_before) return false;
  batch.clear();
  batch.start = line();
  ObjStateRow row;
  try {
    for (;;) {
      if (batch.rows.size() == CHUNK_ROWS) break;
      if (!readObjStateRow(reader_, row)) {
        // This last batch is still returned as true, even when it holds no rows.
        done_ = true;
        break;
      }
      ++batch.data_rows;
      keepEgoRow(row, options_, batch.rows);
    }
  } catch (const io::error::base&) {
    done_ = true;
    batch.fault = Fault{line(), LINE_FAULT, line(), line(), 0, std::current_exception()};
  }
  batch.end = batch.settled = line();
  batch.lines = static_cast<std::uint64_t>(batch.end - batch.start);
  return true;
}

}  // namespace run
