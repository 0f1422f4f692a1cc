// The worker pool runs every task of a batch exactly once, batch after batch,
// on any number of threads, and hands back the lowest-numbered task's failure.
#include "worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

TEST(WorkerPool, RunsEveryTaskOncePerBatch) {
  for (unsigned threads : {0u, 1u, 2u, 8u}) {
    SCOPED_TRACE(threads);
    par::WorkerPool pool(threads);
    EXPECT_GE(pool.size(), 1u);
    EXPECT_LE(pool.size(), std::max(threads, 1u));
    pool.run(0, [](std::size_t) { FAIL() << "no task to run"; });
    // Many short batches: workers that wake late must neither miss a batch's
    // tasks nor run a finished batch's.
    for (std::size_t count : {1u, 2u, 3u, 7u, 64u, 1000u}) {
      for (int batch = 0; batch < 50; ++batch) {
        std::vector<std::atomic<int>> runs(count);
        pool.run(count, [&](std::size_t i) { runs[i].fetch_add(1); });
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << "task " << i;
      }
    }
  }
}

TEST(WorkerPool, RethrowsTheLowestFailingTaskAfterAllHaveRun) {
  par::WorkerPool pool(4);
  std::atomic<int> ran{0};
  try {
    pool.run(100, [&](std::size_t i) {
      ran.fetch_add(1);
      if (i % 10 == 7) throw std::runtime_error("task " + std::to_string(i));
    });
    FAIL() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task 7");
  }
  EXPECT_EQ(ran.load(), 100);
  // The pool goes on working after a failed batch.
  std::atomic<int> after{0};
  pool.run(10, [&](std::size_t) { after.fetch_add(1); });
  EXPECT_EQ(after.load(), 10);
}

}  // namespace
