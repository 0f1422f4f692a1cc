// A fixed set of threads that run batches of numbered tasks: the map loading
// converts table rows by ranges and builds its index on it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace par {

class WorkerPool {
 public:
  //! `threads` threads in all, the caller's included (0 counts as 1). Threads
  //! that cannot be started are done without: the caller then runs more tasks.
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  //! Threads that run tasks, the caller's included.
  unsigned size() const { return static_cast<unsigned>(threads_.size()) + 1; }

  //! Runs task(0) ... task(count - 1), each once, on the pool's threads and the
  //! caller's, and returns when all have returned. When tasks throw, the
  //! exception of the lowest-numbered one is rethrown once all are done.
  //! `first`, when given, runs on the caller's thread while the pool's threads
  //! start on the tasks (to read ahead, say); its exception is rethrown before
  //! the tasks' once all are done.
  void run(std::size_t count, const std::function<void(std::size_t)>& task,
           const std::function<void()>& first = {});

 private:
  void work();
  void drain(const std::function<void(std::size_t)>& task, std::size_t count);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;
  // The batch in progress, guarded by mutex_ (next_ is handed out under it too).
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::size_t count_ = 0;
  std::size_t next_ = 0;
  std::uint64_t generation_ = 0;
  bool open_ = false;  //!< workers may still join the batch
  unsigned busy_ = 0;  //!< workers inside the batch
  bool stop_ = false;
  std::exception_ptr error_;
  std::size_t error_task_ = 0;
};

}  // namespace par
