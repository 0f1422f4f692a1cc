// Input files read through a read-only mapping may be cut shorter by another
// process while the run reads them: touching a page past the file's new end
// raises SIGBUS, which would kill the process. A watched mapping is registered
// with a SIGBUS handler that, for a fault inside it, replaces the lost pages
// (from the faulting page to the mapping's end) by zero pages, so the read goes
// on, and marks the mapping lost; its reader checks lost() after each range and
// fails with an error of its own. Faults outside every watched mapping go to
// the handler there was before (the default one: the process dies of SIGBUS).
//
// The registry is a fixed table of slots read lock-free by the handler; a
// mapping that finds no free slot is read unwatched, as before.
#pragma once

#include <egomap/run.h>

#include <cstddef>

namespace run {

class WatchedMapping {
 public:
  WatchedMapping() = default;
  ~WatchedMapping() { unwatch(); }
  WatchedMapping(const WatchedMapping&) = delete;
  WatchedMapping& operator=(const WatchedMapping&) = delete;

  //! Watches the `size` bytes mapped at `data` (installs the handler once).
  void watch(const void* data, std::size_t size);
  //! Stops watching; call it before the mapping is unmapped.
  void unwatch();
  //! Whether a page of the mapping was lost and read as zeros.
  bool lost() const;

 private:
  int slot_ = -1;
};

//! How many mappings can be watched at once: a batch on MAX_JOBS workers maps
//! an ObjState.csv, and with --events an EgoMap.csv, per run in flight.
inline constexpr int WATCHED_MAPPING_SLOTS = 2 * static_cast<int>(MAX_JOBS);

}  // namespace run
