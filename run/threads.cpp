// The run library's threads: every parallel stage of the run, the batch and
// the Python matcher runs as tasks of one task arena made here.
#include <egomap/run.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <exception>
#include <mutex>

namespace run {

unsigned defaultJobs() { return std::min(availableCores(), MAX_JOBS); }

unsigned threadsFor(unsigned jobs) {
  // An arena asked for more threads than the process may have makes TBB warn
  // on standard error ("The number of workers is currently limited to ...")
  // and run on fewer anyway: ask for no more than it allows.
  const std::size_t allowed =
      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  return static_cast<unsigned>(std::clamp<std::size_t>(jobs, 1, std::max<std::size_t>(allowed, 1)));
}

void onThreads(unsigned jobs, const std::function<void()>& body) {
  // An arena even for one thread: the body's parallel algorithms then run on
  // the calling thread alone, not on the process's default arena.
  tbb::task_arena arena(static_cast<int>(threadsFor(jobs)));
  arena.execute(body);
}

void forSlices(unsigned jobs, std::size_t count, std::size_t min_slice,
               const std::function<void(std::size_t, std::size_t)>& body) {
  const std::size_t useful = std::max<std::size_t>(1, count / std::max<std::size_t>(min_slice, 1));
  const std::size_t slices = std::min<std::size_t>(threadsFor(jobs), useful);
  if (slices <= 1) {
    body(0, count);
    return;
  }
  std::exception_ptr first;
  std::mutex mutex;
  onThreads(static_cast<unsigned>(slices), [&] {
    tbb::parallel_for(std::size_t{0}, slices, [&](std::size_t s) {
      try {
        body(count * s / slices, count * (s + 1) / slices);
      } catch (...) {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!first) first = std::current_exception();
      }
    });
  });
  if (first) std::rethrow_exception(first);
}

}  // namespace run
