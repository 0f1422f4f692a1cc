// Where the run's output goes: a regular file is written to a temporary file
// beside it and renamed over it only once complete, so a failed or interrupted
// run never leaves a half-written EgoMap.csv. Standard output ("-"), FIFOs and
// devices are written directly.
#pragma once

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
  //! Moves the finished temporary file over the target; throws std::runtime_error.
  void commit();

 private:
  std::string target_;
  std::string write_path_;
  bool to_stdout_ = false;
  bool temporary_ = false;
};

}  // namespace run
