/*
 * Runs batches of numbered tasks on a fixed set of threads plus the caller. run() publishes a
 * batch under the mutex and wakes the workers; they and the caller then take numbers in drain()
 * until none are left. A generation count tells a worker a new batch from one it has served. run()
 * waits until no worker is inside the batch, because the workers hold only a pointer to its task.
 */
#include "worker_pool.h"

#include <system_error>

namespace par {

WorkerPool::WorkerPool(unsigned threads) {
  // The caller works too: 4 threads start 3 here, 0 or 1 start none.
  const unsigned extra = threads > 1 ? threads - 1 : 0;
  threads_.reserve(extra);
  for (unsigned i = 0; i < extra; ++i) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;  // no more threads to be had: run with those started
    }
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkerPool::drain(const std::function<void(std::size_t)>& task, std::size_t count) {
  for (;;) {
    std::size_t i = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (next_ >= count) return;
      i = next_++;
    }
    try {
      task(i);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      // error_task_ counts only while error_ is set, so run() need not reset it.
      if (!error_ || i < error_task_) {
        error_ = std::current_exception();
        error_task_ = i;
      }
    }
  }
}

void WorkerPool::work() {
  std::uint64_t seen = 0;
  for (;;) {
    const std::function<void(std::size_t)>* task = nullptr;
    std::size_t count = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Without open_, a worker waking after the batch closed would pick up a null task_.
      wake_.wait(lock, [&] { return stop_ || (open_ && generation_ != seen); });
      if (stop_) return;
      seen = generation_;
      task = task_;
      count = count_;
      // Joined under the same lock that read task_, so run() cannot see zero in between.
      ++busy_;
    }
    drain(*task, count);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (--busy_ == 0) done_.notify_all();
    }
  }
}

void WorkerPool::run(std::size_t count, const std::function<void(std::size_t)>& task,
                     const std::function<void()>& first) {
  std::exception_ptr first_error;
  const auto run_first = [&] {
    if (!first) return;
    try {
      first();
    } catch (...) {
      first_error = std::current_exception();
    }
  };
  if (count == 0) {
    run_first();
    if (first_error) std::rethrow_exception(first_error);
    return;
  }
  const bool shared = !threads_.empty() && (count > 1 || first);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    task_ = &task;
    count_ = count;
    next_ = 0;
    error_ = nullptr;
    ++generation_;
    open_ = shared;
  }
  if (shared) wake_.notify_all();
  // Its exception is held back, since leaving now would abandon workers still using task.
  run_first();
  drain(task, count);
  std::exception_ptr error;
  {
    // Every task has been handed out; wait for those still running, and close
    // the batch in the same step so that no late worker joins it.
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
    open_ = false;
    task_ = nullptr;
    error = error_;
    error_ = nullptr;
  }
  if (first_error) std::rethrow_exception(first_error);
  if (error) std::rethrow_exception(error);
}

}  // namespace par
