// Helpers shared by the tests: temporary directories, files, and running the
// built egomap binary.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testing_support {

//! hd_link.csv of the run tests: link 12, 2 lanes (ego rows within 5.6 match).
//!  y (local frame)
//!  -5 |  * * * * * ego rows at y = -5 lie 5 units off the link: on link 12
//! -10 +------------------------ link 12, local x 0..1000
inline constexpr const char* ONE_LINK_TABLE =
    "link_id,link_fc,link_type,link_speed_max,link_speed_min,link_direction,link_lanenum,link_"
    "coords\n"
    "12,3,2,60.0,0,1,2,\"[[258109.4239876,4149959.964821],[259109.4239876,4149959.964821]]\"\n";

//! A fresh directory under the system temp dir, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  //! path() + "/" + name
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);
//! Names of the entries in `dir`, sorted.
std::vector<std::string> listDir(const std::string& dir);

struct ProcessResult {
  int exit_code = -1;  //!< exit status, or -1 when killed by a signal
  int signal = 0;      //!< the terminating signal, 0 when it exited
  std::string out;     //!< standard output
  std::string err;     //!< standard error
};

//! Runs `program` with `args`, standard input from /dev/null, and collects its
//! output. `before_exec` (optional) runs in the child just before exec, e.g. to
//! set a resource limit.
ProcessResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::function<void()>& before_exec = {});

//! runProgram on the built egomap.
ProcessResult runEgomap(const std::vector<std::string>& args,
                        const std::function<void()>& before_exec = {});

//! The first executable `name` on PATH, or empty when there is none.
std::string findProgram(const std::string& name);

//! The path of the built egomap binary.
std::string egomapBinary();

}  // namespace testing_support
