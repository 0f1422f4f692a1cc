// Where the run's output goes: a regular file is written to a temporary file
// beside it and renamed over it only once complete, so a failed or interrupted
// run never leaves a half-written EgoMap.csv. Standard output ("-"), FIFOs and
// devices are written directly.
//
// The temporary file is named ".NAME.tmp.PID.XXXXXX" beside NAME, PID being the
// writing process. Such a file left by a process that was killed outright
// (SIGKILL, a crash) is removed by the next OutputFile for NAME.
//
// Every pending temporary file of the process is registered, so that SIGINT,
// SIGTERM and SIGHUP remove them all (watchSignals) — one for a single run,
// one per run in flight for a batch.
#pragma once

#include <egomap/csv_writer.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace run {

//! The files an output must never replace: the inputs of the command, the map's
//! tables, standard input when it is read. An output is refused when it is one
//! of them by device and inode, whatever path leads there (the same path, "./"
//! or "../", a symbolic link or a chain of them, a hard link, /proc/self/fd/N).
//! Only an existing regular file can be refused: a new file replaces nothing,
//! and devices and FIFOs are written in place.
class OutputGuard {
 public:
  //! Keeps `path`, named `role` in the refusal ("input", "annotated run", "run
  //! list", ...); "-" keeps the file on standard input. An empty path keeps nothing.
  OutputGuard& keep(const std::string& role, const std::string& path);
  //! Keeps a file the command writes itself (a batch's EgoMap.csv): as keep(),
  //! and, while it or the output does not exist yet, by its resolved path.
  OutputGuard& keepWritten(const std::string& role, const std::string& path);
  //! Keeps every table of the layer registry in `map_dir`, as "map table".
  OutputGuard& keepMapTables(const std::string& map_dir);
  //! Throws std::runtime_error when `output` ("-": the file on standard output)
  //! is a kept file: `Refusing to write "OUTPUT": it is the same file as the
  //! ROLE "PATH".`, "standard output" and "standard input" unquoted in place of
  //! "-" and of ROLE "PATH" ("... as standard input."). The kept files are
  //! compared in the order they were kept.
  void check(const std::string& output) const;

 private:
  struct Kept {
    std::string role;
    std::string path;
    bool written = false;
  };
  std::vector<Kept> kept_;
};

//! Removes the temporary files of `output` (".NAME.tmp.PID.XXXXXX" beside it)
//! that a dead process left: those whose PID no longer runs, or that nobody has
//! written for STALE_TEMPORARY_SECONDS. Only regular files of exactly that
//! pattern are removed, never through a symbolic link; nothing is reported.
void removeStaleTemporaries(const std::string& output);

//! After how long without a write a temporary file counts as left behind even
//! when its process id runs (it may be another process's by now).
inline constexpr long STALE_TEMPORARY_SECONDS = 24L * 60 * 60;

//! Standard output as the program writes it: buffered, written to file
//! descriptor 1 with write(2), its first write error kept. After a failed write
//! every further write and flush fails too, with errno set to that error, so
//! whichever stream reports it names the true cause (C's stdio may accept a
//! failed write and fail a later one without a cause). main gives std::cout
//! this buffer; OutputFile writes "-" to it.
std::ostream& standardOutput();

//! The errno of standard output's first failed write; 0 while none failed.
int standardOutputError();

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

//! Ignores SIGXFSZ, so a write past the file-size limit fails with EFBIG and
//! is reported as any write error. Takes SIGINT, SIGTERM and SIGHUP away from every thread and
//! hands them to a thread of their own. On a signal that thread removes every pending temporary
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
