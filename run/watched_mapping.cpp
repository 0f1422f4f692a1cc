#include "watched_mapping.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace run {

namespace {

// One watched range [begin, end), whole pages. `begin` is published last and
// cleared first, so the handler never sees a range of a slot being set up.
struct Slot {
  std::atomic<bool> used{false};
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> lost{false};
};

static_assert(std::atomic<std::uintptr_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

Slot slots[WATCHED_MAPPING_SLOTS];
std::uintptr_t page_size = 0;
struct sigaction previous {};

// Hands a fault that is not ours to the handler there was before.
void forward(int sig, siginfo_t* info, void* context) {
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(sig, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
    return;
  }
  // The default action: a faulting access repeats once this returns and the
  // kernel ends the process by the signal; a signal sent by a process is sent
  // again (pending until the handler returns).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  if (info == nullptr || info->si_code <= 0) raise(sig);
}

// Async-signal-safe: atomics, mmap and sigaction only.
void onBus(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const auto at = reinterpret_cast<std::uintptr_t>(info != nullptr ? info->si_addr : nullptr);
  if (info != nullptr && info->si_code > 0) {
    for (Slot& s : slots) {
      const std::uintptr_t begin = s.begin.load(std::memory_order_acquire);
      if (begin == 0 || at < begin) continue;
      const std::uintptr_t end = s.end.load(std::memory_order_acquire);
      if (at >= end) continue;
      const std::uintptr_t page = at - at % page_size;
      // NOLINTNEXTLINE(performance-no-int-to-ptr): the address of the lost page
      void* zeros = ::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                           MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (zeros == MAP_FAILED) break;
      s.lost.store(true, std::memory_order_release);
      errno = saved_errno;
      return;
    }
  }
  forward(sig, info, context);
  errno = saved_errno;
}

void installHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    page_size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = onBus;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previous);
  });
}

}  // namespace

void WatchedMapping::watch(const void* data, std::size_t size) {
  unwatch();
  if (data == nullptr || size == 0) return;
  installHandler();
  for (int i = 0; i < WATCHED_MAPPING_SLOTS; ++i) {
    Slot& s = slots[i];
    bool expected = false;
    if (!s.used.compare_exchange_strong(expected, true)) continue;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    s.lost.store(false, std::memory_order_relaxed);
    s.end.store((begin + size + page_size - 1) / page_size * page_size, std::memory_order_release);
    s.begin.store(begin, std::memory_order_release);
    slot_ = i;
    return;
  }
}

void WatchedMapping::unwatch() {
  if (slot_ < 0) return;
  Slot& s = slots[slot_];
  s.begin.store(0, std::memory_order_release);
  s.end.store(0, std::memory_order_release);
  s.used.store(false, std::memory_order_release);
  slot_ = -1;
}

bool WatchedMapping::lost() const {
  return slot_ >= 0 && slots[slot_].lost.load(std::memory_order_acquire);
}

}  // namespace run
