// The pipeline over a row source: batches finished out of order by the
// parallel stage reach the output in input order, and a stop position ends the
// reading.
#include "row_pipeline.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <climits>
#include <thread>
#include <vector>

#include "row_source.h"

namespace {

struct Taken {
  long long start;
  bool processed;
};

//! `count` batches, batch i at positions [10 i, 10 i + 10); the parse of the
//! early batches takes longest, so that later ones finish first.
class FakeSource : public run::RowSource {
 public:
  explicit FakeSource(int count) : count_(count) {}
  bool next(run::RowBatch& batch, long long stop_before) override {
    const long long start = 10LL * next_;
    if (next_ == count_ || start >= stop_before) return false;
    batch.clear();
    batch.start = start;
    batch.end = start + 10;
    ++next_;
    return true;
  }
  void parse(run::RowBatch& batch) override {
    const long long i = batch.start / 10;
    if (i < 8) std::this_thread::sleep_for(std::chrono::milliseconds(4 * (8 - i)));
    batch.data_rows = static_cast<std::uint64_t>(i);
  }
  // Each batch the output took is let go after it, in input order.
  void consumed(const run::RowBatch& batch) override {
    EXPECT_TRUE(taken != nullptr && !taken->empty() && taken->back().start == batch.start);
    let_go.push_back(batch.start);
  }
  int read() const { return next_; }

  const std::vector<Taken>* taken = nullptr;  // what the output took so far
  std::vector<long long> let_go;

 private:
  int count_;
  int next_ = 0;
};

std::vector<Taken> drive(FakeSource& source, unsigned workers, long long stop_at) {
  std::vector<Taken> taken;
  source.taken = &taken;
  tbb::task_arena arena(static_cast<int>(workers));
  arena.execute([&] {
    run::runPipeline(
        source, workers, [](run::BatchWork& w) { w.off_link = 1; },
        [&](run::BatchWork& w) {
          taken.push_back(Taken{w.batch.start, w.off_link == 1});
          return w.batch.start >= 20 ? stop_at : LLONG_MAX;
        });
  });
  return taken;
}

TEST(RowPipeline, BatchesLeaveInInputOrder) {
  for (unsigned workers : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    FakeSource source(40);
    const std::vector<Taken> taken = drive(source, workers, LLONG_MAX);
    ASSERT_EQ(taken.size(), 40u);
    ASSERT_EQ(source.let_go.size(), 40u);
    for (std::size_t i = 0; i < taken.size(); ++i) {
      EXPECT_EQ(taken[i].start, 10LL * static_cast<long long>(i));
      EXPECT_TRUE(taken[i].processed);
      EXPECT_EQ(source.let_go[i], taken[i].start);
    }
  }
}

// From the batch at 20 on, the output needs nothing from 50: the source is
// asked for no batch from there (those read ahead before still reach the
// output, in order).
TEST(RowPipeline, StopPositionEndsTheReading) {
  for (unsigned workers : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    FakeSource source(40);
    const std::vector<Taken> taken = drive(source, workers, 50);
    EXPECT_EQ(source.read(), static_cast<int>(taken.size()));
    ASSERT_GE(taken.size(), 5u);
    for (std::size_t i = 0; i < taken.size(); ++i) {
      EXPECT_EQ(taken[i].start, 10LL * static_cast<long long>(i));
      if (taken[i].start < 50) {
        EXPECT_TRUE(taken[i].processed);
      }
    }
    if (workers == 1) {
      EXPECT_EQ(taken.size(), 5u);
    }
    // Two batches in flight per worker at most.
    EXPECT_LE(taken.size(), 3u + 2 * workers);
  }
}

}  // namespace
