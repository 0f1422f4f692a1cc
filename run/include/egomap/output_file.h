// Where the run's output goes: a regular file is written to a temporary file
// beside it and renamed over it only once complete, so a failed or interrupted
// run never leaves a half-written EgoMap.csv. Standard output ("-"), FIFOs and
// devices are written directly.
//
// Every pending temporary file of the process is registered, so that SIGINT,
// SIGTERM and SIGHUP remove them all (watchSignals) — one for a single run,
// one per run in flight for a batch.
#pragma once

#include <egomap/csv_writer.h>

#include <functional>
#include <memory>
#include <string>

namespace run {

class OutputFile {
 public:
  explicit OutputFile(const std::string& path);
  ~OutputFile();  // removes the temporary file unless commit() succeeded
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool toStdout() const { return to_stdout_; }
  //! Whether the output is written to a temporary file that commit() moves over
  //! the target (a regular file), rather than in place.
  bool replaces() const { return temporary_; }
  //! The path to open for writing: the temporary file, or the target itself.
  const std::string& writePath() const { return write_path_; }
  //! A writer on standard output, the temporary file or the target itself;
  //! write failures name `display_name`. The temporary file is opened as it
  //! stands, never created again: once a signal has removed it, opening fails.
  std::unique_ptr<io::LineWriter> openWriter(const std::string& display_name) const;
  //! Moves the finished temporary file over the target; throws std::runtime_error.
  void commit();

 private:
  std::string target_;
  std::string write_path_;
  bool to_stdout_ = false;
  bool temporary_ = false;
};

//! Takes SIGINT, SIGTERM and SIGHUP away from every thread and hands them to a
//! thread of their own. On a signal that thread removes every pending temporary
//! file (no temporary file is created or committed from then on), calls the
//! interrupt hook, and ends the process by the signal. Call it first thing in
//! main, before any thread is started: threads inherit the blocked signals.
//! A signal the process inherited as ignored stays ignored (nohup).
void watchSignals();

//! Once a signal is ending the process, waits until it has ended (any thread
//! but the signal thread); returns at once otherwise. For error paths that
//! would otherwise report the removal of their temporary file as a failure.
void holdIfInterrupted();

//! What the signal thread runs after removing the temporary files and before
//! ending the process (the batch prints its summary so far). Set it to an
//! empty function to remove it.
void setInterruptHook(std::function<void(int signal)> hook);

}  // namespace run
