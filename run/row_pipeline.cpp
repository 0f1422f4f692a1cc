/*
 * Drives batches from a row source through parsing and processing to an in-order hand-over, on one
 * thread or as a TBB pipeline. What `take` returns lowers a shared stop position, which `next`
 * receives and which spares later batches their parsing. Skipped batches still reach `take` and
 * `consumed`.
 */
#include "row_pipeline.h"

#include <tbb/parallel_pipeline.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>

namespace run {

void runPipeline(RowSource& source, unsigned workers,
                 const std::function<void(BatchWork&)>& process,
                 const std::function<long long(BatchWork&)>& take) {
  std::atomic<long long> stop_at{LLONG_MAX};
  // Load and store need no compare-exchange: only the serial last stage, or the single loop, calls
  // this. The limit only falls: after 500, a 700 changes nothing.
  const auto stop = [&](long long at) {
    if (at < stop_at.load()) stop_at.store(at);
  };
  if (workers <= 1) {
    // One batch at a time, its storage reused.
    BatchWork w;
    while (source.next(w.batch, stop_at.load())) {
      w.text.clear();
      w.off_link = 0;
      if (w.batch.start < stop_at.load()) {
        source.parse(w.batch);
        process(w);
      }
      stop(take(w));
      source.consumed(w.batch);
    }
    return;
  }
  using WorkPtr = std::shared_ptr<BatchWork>;
  // At most two batches per worker are in flight, which bounds the memory held.
  tbb::parallel_pipeline(
      2 * static_cast<std::size_t>(workers),
      tbb::make_filter<void, WorkPtr>(tbb::filter_mode::serial_in_order,
                                      [&](tbb::flow_control& fc) {
                                        auto w = std::make_shared<BatchWork>();
                                        if (!source.next(w->batch, stop_at.load())) {
                                          // The empty pointer returned after stop() is not passed
                                          // on.
                                          fc.stop();
                                          return WorkPtr();
                                        }
                                        return w;
                                      }) &
          tbb::make_filter<WorkPtr, WorkPtr>(tbb::filter_mode::parallel,
                                             [&](WorkPtr w) {
                                               // With the limit at 500, a batch starting at 499 is
                                               // parsed, one at 500 is not. One parsed before the
                                               // limit fell still reaches `take`.
                                               if (w->batch.start < stop_at.load()) {
                                                 source.parse(w->batch);
                                                 process(*w);
                                               }
                                               return w;
                                             }) &
          tbb::make_filter<WorkPtr, void>(tbb::filter_mode::serial_in_order, [&](const WorkPtr& w) {
            stop(take(*w));
            source.consumed(w->batch);
          }));
}

}  // namespace run
