// The annotation run end to end: the built egomap on temporary directories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_support.h"

using namespace testing_support;

using Args = std::vector<std::string>;

namespace {

// The six input columns in a fixed order, whatever order the input has, followed by five columns
// taken from the matched link.
const std::string OUT_HEADER =
    "simTime,simFrame,playerId,posX,posY,posH,road_link_id,road_fc,road_type,road_speed_max,"
    "road_speed_min\n";
const std::string IN_HEADER = "simTime,simFrame,playerId,posX,posY,posH\n";
// MAP begins with this header, and one case below cuts it off again with substr to put bad rows in
// front of the valid one.
const std::string LINK_HEADER =
    "link_id,link_fc,link_type,link_speed_max,link_speed_min,link_direction,link_lanenum,link_"
    "coords\n";

// The test map: one one-lane link (threshold 2.8000000000000003) along the map-frame
// line y = 4149964.964821, i.e. local posY = -5.
//
//   local y
//      0 +  x (0,0) -> map (258109.4239876, 4149969.964821): 5 off the link, placeholder
//        |
//     -5 +  ===========link 12============x (10,-5): on the link
//           local x 0.58                  local x 20.58
const std::string MAP =
    LINK_HEADER + "12,3,2,60.0,0,1,1,\"[[258110.0,4149964.964821],[258130.0,4149964.964821]]\"\n";

// Kept without a line feed so that a case can add its own ending: "\n", "\r\n", nothing, or an
// extra field.
const std::string WORKED_IN = "0.05,3,1,10.0,-5.0,1.57";
// The worked row after the default shift: x is 10.0 + 258109.4239876 = 258119.4239876, written
// with six decimals as 258119.423988; y is -5.0 + 4149969.964821 = 4149964.964821, right on the
// link. Then come link 12's fields, with the table's 60.0 written as 60.
const std::string WORKED_OUT = "0.050000,3,1,258119.423988,4149964.964821,1.570000,12,3,2,60,0\n";
// The output for the row "0,0,1,0,0,0". Its position is the bare shift, 5 units off the link and
// so beyond the threshold of 2.8, and the five link columns hold placeholder values instead of a
// link's.
const std::string PLACEHOLDER_OUT =
    "0.000000,0,1,258109.423988,4149969.964821,0.000000,40000,40001,40002,180,0\n";
// Stands in the output file before each run in a RunDir, so that a failed run can be shown to have
// left the old file alone.
const std::string PREVIOUS = "previous run\n";

// The search goes on after the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, or the loop would never end.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// Counts matches that do not overlap, as each search starts behind the previous match. `what` must
// not be empty, since an empty string is found at the same place forever.
std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size()))
    ++n;
  return n;
}

// A run directory: ObjState.csv, hd_link.csv and an EgoMap.csv from a previous run.
struct RunDir {
  TempDir dir;
  std::string input() const { return dir.file("ObjState.csv"); }
  std::string output() const { return dir.file("EgoMap.csv"); }

  // A nullopt leaves that file out altogether, which is not the same as an empty string, which
  // creates an empty file. The previous output is written in either case.
  RunDir(const std::optional<std::string>& obj_state,
         const std::optional<std::string>& link_table) {
    if (obj_state) writeFile(input(), *obj_state);
    if (link_table) writeFile(dir.file("hd_link.csv"), *link_table);
    writeFile(output(), PREVIOUS);
  }
  // `before_exec` runs in the child process ahead of egomap, so changed limits, directories and
  // descriptors do not reach the test itself. The map directory is the run directory, so entries()
  // sees whatever is left beside the input, the map or the output.
  ProcessResult run(const std::function<void()>& before_exec = {}) const {
    return runEgomap({"--input", input(), "--output", output(), "--map-dir", dir.path()},
                     before_exec);
  }
  //! The directory's entries: the run must leave no temporary file behind.
  std::vector<std::string> entries() const { return listDir(dir.path()); }
};

//! With `sidecar`, the record of a completed run beside its output.
std::vector<std::string> expectedEntries(bool obj_state, bool link_table, bool sidecar = false) {
  std::vector<std::string> names = {"EgoMap.csv"};
  if (sidecar) names.push_back("EgoMap.csv.egomap.json");
  if (obj_state) names.push_back("ObjState.csv");
  if (link_table) names.push_back("hd_link.csv");
  // Sorted by byte value to match a directory listing compared element by element. Upper case
  // comes before lower case, so EgoMap.csv and ObjState.csv stand ahead of hd_link.csv.
  std::sort(names.begin(), names.end());
  return names;
}

// In the table below, status 0 goes with an expected output and status 1 with nullopt, meaning
// that the old EgoMap.csv must survive.
struct Case {
  const char* name;
  std::optional<std::string> obj_state;   // nullopt: no ObjState.csv
  std::optional<std::string> link_table;  // nullopt: no hd_link.csv
  int exit_code;
  std::optional<std::string> output;  // EgoMap.csv afterwards; nullopt: the previous content
  std::string err;                    // {dir}: the run directory
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"the worked example", IN_HEADER + WORKED_IN + "\n", MAP, 0, OUT_HEADER + WORKED_OUT, ""},
      {"header only", IN_HEADER, MAP, 0, OUT_HEADER, ""},
      {"no ego rows", IN_HEADER + "0.05,3,2,10.0,-5.0,1.57\n0.1,4,0,10.0,-5.0,1.57\n", MAP, 0,
       OUT_HEADER, ""},
      {"ego rows among others keep their order",
       IN_HEADER + "0.05,3,2,10,-5,1\n" + WORKED_IN + "\n0.1,4,3,0,0,0\n0,0,1,0,0,0\n", MAP, 0,
       OUT_HEADER + WORKED_OUT + PLACEHOLDER_OUT, ""},
      {"reordered header with an extra column",
       "posH,posY,extra,playerId,simFrame,simTime,posX\n1.57,-5.0,zzz,1,3,0.05,10.0\n", MAP, 0,
       OUT_HEADER + WORKED_OUT, ""},
      {"blank and tab around playerId", IN_HEADER + "0.05,3, 1\t,10.0,-5.0,1.57\n", MAP, 0,
       OUT_HEADER + WORKED_OUT, ""},
      {"posX = posY = 0 matches no link: the placeholder", IN_HEADER + "0,0,1,0,0,0\n", MAP, 0,
       OUT_HEADER + PLACEHOLDER_OUT, ""},
      {"negative simFrame, heading written as read",
       IN_HEADER + "0.05,-3,1,10.0,-5.0,-7.123456789\n", MAP, 0,
       OUT_HEADER + "0.050000,-3,1,258119.423988,4149964.964821,-7.123457,12,3,2,60,0\n", ""},
      {"CR LF input", "simTime,simFrame,playerId,posX,posY,posH\r\n" + WORKED_IN + "\r\n", MAP, 0,
       OUT_HEADER + WORKED_OUT, ""},
      {"last row without line feed", IN_HEADER + WORKED_IN, MAP, 0, OUT_HEADER + WORKED_OUT, ""},
      {"CR LF map table", IN_HEADER + WORKED_IN + "\n",
       "link_id,link_fc,link_type,link_speed_max,link_speed_min,link_direction,link_lanenum,link_"
       "coords\r\n"
       "12,3,2,60.0,0,1,1,\"[[258110.0,4149964.964821],[258130.0,4149964.964821]]\"\r\n",
       0, OUT_HEADER + WORKED_OUT, ""},
      {"a row with one field too many", IN_HEADER + WORKED_IN + "\n" + WORKED_IN + ",9\n", MAP, 1,
       std::nullopt, "Too many columns in line 3 in file \"{dir}/ObjState.csv\".\n"},
      {"an empty line after the last row", IN_HEADER + WORKED_IN + "\n\n", MAP, 1, std::nullopt,
       "Too few columns in line 3 in file \"{dir}/ObjState.csv\".\n"},
      {"a real in simFrame", IN_HEADER + "0.05,1.5,1,10.0,-5.0,1.57\n", MAP, 1, std::nullopt,
       "The integer \"1.5\" contains an invalid digit in column \"simFrame\" in file "
       "\"{dir}/ObjState.csv\" in line \"2\".\n"},
      {"ObjState.csv missing", std::nullopt, MAP, 1, std::nullopt,
       "Can not open file \"{dir}/ObjState.csv\" because \"No such file or directory\".\n"},
      {"ObjState.csv empty", "", MAP, 1, std::nullopt,
       "Header missing in file \"{dir}/ObjState.csv\".\n"},
      {"a column missing from the input header", "simTime,simFrame,playerId,posX,posY\n", MAP, 1,
       std::nullopt, "Missing column \"posH\" in header of file \"{dir}/ObjState.csv\".\n"},
      // The link table is read once, after the input's header and before the output.
      {"hd_link.csv missing", IN_HEADER + WORKED_IN + "\n" + WORKED_IN + "\n" + WORKED_IN + "\n",
       std::nullopt, 1, std::nullopt,
       "无法打开道路信息csv文件: {dir}/hd_link.csv\n没有读取到道路信息。\n"},
      {"hd_link.csv missing, input without rows", IN_HEADER, std::nullopt, 1, std::nullopt,
       "无法打开道路信息csv文件: {dir}/hd_link.csv\n没有读取到道路信息。\n"},
      {"hd_link.csv header only", IN_HEADER + WORKED_IN + "\n", LINK_HEADER, 1, std::nullopt,
       "没有读取到道路信息。\n"},
      {"hd_link.csv without valid rows", IN_HEADER + WORKED_IN + "\n", LINK_HEADER + "1,2\n", 1,
       std::nullopt, "字段数量不足，跳过行: 1,2\n没有读取到道路信息。\n"},
      {"bad link rows are reported once, not per ego row",
       IN_HEADER + WORKED_IN + "\n" + WORKED_IN + "\n" + WORKED_IN + "\n",
       LINK_HEADER + "13,3\n14,3,2,nan,0,1,1,[]\n" + MAP.substr(LINK_HEADER.size()), 0,
       OUT_HEADER + WORKED_OUT + WORKED_OUT + WORKED_OUT,
       "字段数量不足，跳过行: 13,3\n解析错误，跳过行: 14,3,2,nan,0,1,1,[]\n错误信息: stod\n"},
      {"the input's errors come before the link table's", std::nullopt, std::nullopt, 1,
       std::nullopt,
       "Can not open file \"{dir}/ObjState.csv\" because \"No such file or directory\".\n"},
  };
  return all;
}

}  // namespace

TEST(RunEndToEnd, AnnotatesOrFailsAsDocumented) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so no output or sidecar from an earlier case can satisfy a
    // later one.
    const RunDir rd(c.obj_state, c.link_table);
    const ProcessResult r = rd.run();
    std::string err = c.err;
    // The directory's name is known only now that it exists, so the table holds {dir} in its
    // place.
    replaceAll(err, "{dir}", rd.dir.path());
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(rd.output()), c.output.value_or(PREVIOUS));
    // The sidecar is expected exactly when the run succeeded; a failed run must add no file at
    // all.
    EXPECT_EQ(rd.entries(),
              expectedEntries(c.obj_state.has_value(), c.link_table.has_value(), c.exit_code == 0));
  }
}

TEST(RunEndToEnd, CreatesTheOutputWhenAbsent) {
  TempDir dir;
  writeFile(dir.file("ObjState.csv"), IN_HEADER + WORKED_IN + "\n");
  writeFile(dir.file("hd_link.csv"), MAP);
  const std::string out = dir.file("sub.csv");
  const ProcessResult r =
      runEgomap({"--input", dir.file("ObjState.csv"), "--output", out, "--map-dir", dir.path()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(out), OUT_HEADER + WORKED_OUT);
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  // The mask can be read only by setting it, so it is set to 0 and put back at once. The child
  // inherits it: with 022, a new file should come out as 0666 & ~022 = 0644.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// Replacing an existing output keeps that file's permission bits.
TEST(RunEndToEnd, ReplacedOutputKeepsItsMode) {
  TempDir dir;
  writeFile(dir.file("ObjState.csv"), IN_HEADER + WORKED_IN + "\n");
  writeFile(dir.file("hd_link.csv"), MAP);
  const std::string out = dir.file("EgoMap.csv");
  writeFile(out, "old\n");
  // With the common umask 022 a newly created file would have mode 0644, so finding 0640
  // afterwards shows that the old file's mode was carried over.
  ASSERT_EQ(chmod(out.c_str(), 0640), 0);
  const ProcessResult r =
      runEgomap({"--input", dir.file("ObjState.csv"), "--output", out, "--map-dir", dir.path()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(readFile(out), OUT_HEADER + WORKED_OUT);
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  // The wider mask 07777 takes in the set-user-ID, set-group-ID and sticky bits too, so none of
  // them may have appeared.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(RunEndToEnd, UnwritableOutputDirectoryFails) {
  const RunDir rd(IN_HEADER + WORKED_IN + "\n", MAP);
  const ProcessResult r =
      runEgomap({"--input", rd.input(), "--output", rd.dir.file("no/such/EgoMap.csv"), "--map-dir",
                 rd.dir.path()});
  EXPECT_EQ(r.exit_code, 1);
  // The message gives the path as it was passed, followed by the system's text for the error.
  EXPECT_EQ(r.err, "Unable to open file: " + rd.dir.file("no/such/EgoMap.csv") +
                       ": No such file or directory\n");
}

// Relative paths: the temporary file goes beside the output in the working directory.
TEST(RunEndToEnd, RelativePaths) {
  const RunDir rd(IN_HEADER + WORKED_IN + "\n", MAP);
  const std::string cwd = rd.dir.path();
  const ProcessResult r =
      runEgomap({"--input", "ObjState.csv", "--output", "EgoMap.csv", "--map-dir", "."}, [cwd] {
        // Changes the child's directory only. Should it fail, status 126 ends the child before
        // egomap starts, and the exit code check below reports it.
        if (chdir(cwd.c_str()) != 0) _exit(126);
      });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(rd.output()), OUT_HEADER + WORKED_OUT);
  // The output, its sidecar and the two inputs: a temporary file left in the working directory
  // would show up as a further entry.
  EXPECT_EQ(rd.entries(), expectedEntries(true, true, true));
}

TEST(RunEndToEnd, OutputThatIsADirectoryFails) {
  const RunDir rd(IN_HEADER + WORKED_IN + "\n", MAP);
  const std::string sub = rd.dir.file("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  const ProcessResult r =
      runEgomap({"--input", rd.input(), "--output", sub, "--map-dir", rd.dir.path()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Unable to open file: " + sub + ": Is a directory\n");
  // The existing directory is not taken as a place to put a file into; it stays empty.
  EXPECT_TRUE(listDir(sub).empty());
}

// A write error (here the file-size limit, with SIGXFSZ ignored so write() fails
// with EFBIG) ends the run with status 1; the previous output and the directory
// stay as they were.
TEST(RunEndToEnd, WriteErrorFailsAndKeepsThePreviousOutput) {
  std::string rows;
  for (int i = 0; i < 400; ++i) rows += WORKED_IN + "\n";  // about 25 kB of output
  // An output row is 63 bytes and the header 102, so the full output is 102 + 400 * 63 = 25302
  // bytes. A limit of 200 falls inside the second row and 20000 inside the 316th, so the cut comes
  // at very different points, and each limit stays below the full size.
  for (const rlim_t limit : {rlim_t{200}, rlim_t{4096}, rlim_t{20000}}) {
    SCOPED_TRACE(limit);
    const RunDir rd(IN_HEADER + rows, MAP);
    const ProcessResult r = rd.run([limit] {
      // By default SIGXFSZ kills the process. An ignored signal stays ignored across exec, so
      // egomap sees write() fail instead and can report it.
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit lim{limit, limit};
      setrlimit(RLIMIT_FSIZE, &lim);
    });
    EXPECT_EQ(r.exit_code, 1);
    // Zero means that the process ended by itself and was not killed by a signal.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err, "Unable to write file: " + rd.output() + ": File too large\n");
    EXPECT_EQ(readFile(rd.output()), PREVIOUS);
    EXPECT_EQ(rd.entries(), expectedEntries(true, true));
  }
}

TEST(RunEndToEnd, DashWritesToStandardOutput) {
  const RunDir rd(IN_HEADER + WORKED_IN + "\n", MAP);
  const ProcessResult r =
      runEgomap({"--input", rd.input(), "--output", "-", "--map-dir", rd.dir.path()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, OUT_HEADER + WORKED_OUT);
  // The EgoMap.csv in the run directory is not involved when the output is "-", and the listing
  // below shows no sidecar either.
  EXPECT_EQ(readFile(rd.output()), PREVIOUS);
  EXPECT_EQ(rd.entries(), expectedEntries(true, true));
}

TEST(RunEndToEnd, WriteErrorOnStandardOutputFails) {
  const RunDir rd(IN_HEADER + WORKED_IN + "\n", MAP);
  const ProcessResult r =
      runEgomap({"--input", rd.input(), "--output", "-", "--map-dir", rd.dir.path()}, [] {
        // Writes to /dev/full fail with ENOSPC. Making it descriptor 1 gives egomap a standard
        // output that opens well and fails once data is written out.
        const int fd = open("/dev/full", O_WRONLY);
        dup2(fd, 1);
      });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Unable to write file: standard output: No space left on device\n");
}

// A device is written in place, never renamed over. The devices are nodes made
// in the run directory (null and full), so a fault here cannot replace /dev/null.
TEST(RunEndToEnd, DeviceOutputIsWrittenDirectly) {
  const RunDir rd(IN_HEADER + WORKED_IN + "\n", MAP);
  const std::string null_dev = rd.dir.file("null");
  const std::string full_dev = rd.dir.file("full");
  // On Linux, major 1 with minor 3 is the null device and with minor 7 the full device. Making
  // device nodes usually needs privileges, so the test is skipped where mknod is refused.
  if (mknod(null_dev.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
      mknod(full_dev.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
    GTEST_SKIP() << "cannot make device nodes here";
  }
  ProcessResult r =
      runEgomap({"--input", rd.input(), "--output", null_dev, "--map-dir", rd.dir.path()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  r = runEgomap({"--input", rd.input(), "--output", full_dev, "--map-dir", rd.dir.path()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Unable to write file: " + full_dev + ": No space left on device\n");
  for (const std::string& dev : {null_dev, full_dev}) {
    struct stat st {};
    // lstat looks at the name itself. If the output had been written to a temporary file and
    // renamed over the node, a regular file would stand here.
    ASSERT_EQ(lstat(dev.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << dev;
  }
  // Two nodes are added to the usual names, and no sidecar is expected even though the run to the
  // null device succeeded.
  std::vector<std::string> names = expectedEntries(true, true);
  names.insert(names.end(), {"full", "null"});
  std::sort(names.begin(), names.end());
  EXPECT_EQ(rd.entries(), names);
  EXPECT_EQ(readFile(rd.output()), PREVIOUS);
}

TEST(RunEndToEnd, FifoOutputIsWrittenDirectly) {
  const RunDir rd(IN_HEADER + WORKED_IN + "\n" + WORKED_IN + "\n", MAP);
  const std::string fifo = rd.dir.file("out.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A second name for the FIFO, outside the run directory: through it the reader
  // can be released even if the run wrongly renamed a file over out.fifo.
  const TempDir side;
  const std::string keep = side.file("keep.fifo");
  // A hard link, so both names lead to the same FIFO and a writer opening one of them reaches a
  // reader waiting on the other.
  ASSERT_EQ(link(fifo.c_str(), keep.c_str()), 0);
  std::string received;
  std::atomic<bool> done{false};
  // Opening a FIFO for reading blocks until a writer opens it, and the other way round, so the
  // reader needs a thread of its own that starts before the run. `received` belongs to that thread
  // until join(); `done` is read while it still runs and is therefore atomic.
  std::thread reader([&] {
    const int fd = open(fifo.c_str(), O_RDONLY);
    if (fd >= 0) {
      char buf[4096];
      // The data may arrive in several pieces. The loop ends on 0, when the last writer has closed
      // the FIFO, or on an error.
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        received.append(buf, static_cast<std::size_t>(n));
      close(fd);
    }
    done = true;
  });
  const ProcessResult r =
      runEgomap({"--input", rd.input(), "--output", fifo, "--map-dir", rd.dir.path()});
  // Release the reader should the run never have written to the FIFO.
  while (!done) {
    // With O_NONBLOCK this open fails at once when no reader is there, so the loop itself cannot
    // hang. If the reader is still waiting, opening and closing again gives it an end of file.
    if (const int fd = open(keep.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reader.join();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  // Two input rows give two output rows under one header; the comparison also shows that nothing
  // but the annotation went into the FIFO.
  EXPECT_EQ(received, OUT_HEADER + WORKED_OUT + WORKED_OUT);
  struct stat st {};
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  std::vector<std::string> names = expectedEntries(true, true);
  names.push_back("out.fifo");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(rd.entries(), names);
}

// A symbolic link as the output: the file it points to is replaced, the link stays.
TEST(RunEndToEnd, SymlinkOutputReplacesItsTarget) {
  const RunDir rd(IN_HEADER + WORKED_IN + "\n", MAP);
  const std::string link = rd.dir.file("link.csv");
  // The target is relative, so it is resolved from the link's own directory and leads to this
  // run's EgoMap.csv.
  ASSERT_EQ(symlink("EgoMap.csv", link.c_str()), 0);
  const ProcessResult r =
      runEgomap({"--input", rd.input(), "--output", link, "--map-dir", rd.dir.path()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  // The old content of the target is gone, so the run wrote through the link; the lstat below
  // shows that the link was not itself replaced by a file.
  EXPECT_EQ(readFile(rd.output()), OUT_HEADER + WORKED_OUT);
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(RunEndToEnd, UsageErrorsAndHelp) {
  struct UsageCase {
    std::vector<std::string> args;
    int exit_code;
  };
  // Three kinds of mistake: an unknown option or stray argument, an option without its value, and
  // a job count that is zero, negative or not a number.
  const UsageCase cases[] = {
      {{"--no-such-option"}, 2}, {{"--input"}, 2},        {{"--output"}, 2},
      {{"--map-dir"}, 2},        {{"extra-argument"}, 2}, {{"--jobs", "0"}, 2},
      {{"--jobs", "-3"}, 2},     {{"--jobs", "two"}, 2},
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const ProcessResult r = runEgomap(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    // Exactly one line feed, and it is the last character: the error is a single complete line
    // with no usage text after it.
    EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_EQ(r.out, "");
  }
  const ProcessResult help = runEgomap({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--input"), std::string::npos);
  EXPECT_NE(help.out.find("--output"), std::string::npos);
  EXPECT_NE(help.out.find("--map-dir"), std::string::npos);
  EXPECT_NE(help.out.find("--jobs"), std::string::npos);
  EXPECT_EQ(help.err, "");
}

// Own data: without --output the annotation goes beside the input, never into
// the built-in folder, named after the input (X.csv gets X.EgoMap.csv, only
// ObjState.csv gets EgoMap.csv); a relative input puts it in the working directory.
TEST(RunOwnData, OutputGoesBesideTheInput) {
  const std::string builtin = std::string(EGOMAP_SOURCE_DIR) + "/data/processed/data/EgoMap.csv";
  // The sample folder may or may not hold an EgoMap.csv, so its state is noted first and compared
  // afterwards; the test does not depend on either.
  const bool had_builtin = fileExists(builtin);
  const std::string before = had_builtin ? readFile(builtin) : "";
  TempDir dir;
  const std::string mine = dir.file("mine");
  ASSERT_EQ(mkdir(mine.c_str(), 0755), 0);
  writeFile(mine + "/run1.csv", IN_HEADER + WORKED_IN + "\n");
  writeFile(dir.file("hd_link.csv"), MAP);
  const ProcessResult r = runEgomap({"--input", mine + "/run1.csv", "--map-dir", dir.path()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(readFile(mine + "/run1.EgoMap.csv"), OUT_HEADER + WORKED_OUT);
  // The annotation, its sidecar and the input, in byte order: "run1.E" sorts before "run1.c".
  EXPECT_EQ(listDir(mine), (std::vector<std::string>{"run1.EgoMap.csv",
                                                     "run1.EgoMap.csv.egomap.json", "run1.csv"}));
  EXPECT_EQ(fileExists(builtin), had_builtin);
  if (had_builtin) {
    EXPECT_EQ(readFile(builtin), before);
  }

  // With --ego-id 7 no row matches, so a correct run replaces the earlier annotation by the header
  // alone. That change shows that the relative input led to this same file.
  const ProcessResult rel =
      runEgomap({"--input", "run1.csv", "--ego-id", "7", "--map-dir", dir.path()}, [&mine] {
        if (chdir(mine.c_str()) != 0) _exit(126);
      });
  EXPECT_EQ(rel.exit_code, 0) << rel.err;
  EXPECT_EQ(readFile(mine + "/run1.EgoMap.csv"), OUT_HEADER);  // no rows of player 7

  // A second input beside the first keeps the first one's output; only
  // ObjState.csv writes EgoMap.csv.
  writeFile(mine + "/ObjState.csv", IN_HEADER + WORKED_IN + "\n");
  writeFile(mine + "/noisy.csv", IN_HEADER);
  // Two more inputs in the same folder. ObjState.csv gets the short output name, while noisy.csv
  // gets one of its own and yields just a header, as it has no rows.
  for (const char* name : {"ObjState.csv", "noisy.csv"}) {
    const ProcessResult r2 = runEgomap({"--input", mine + "/" + name, "--map-dir", dir.path()});
    EXPECT_EQ(r2.exit_code, 0) << r2.err;
  }
  EXPECT_EQ(readFile(mine + "/EgoMap.csv"), OUT_HEADER + WORKED_OUT);
  EXPECT_EQ(readFile(mine + "/noisy.EgoMap.csv"), OUT_HEADER);
  // Still the header left by the run for player 7: neither of the two later inputs wrote to run1's
  // output.
  EXPECT_EQ(readFile(mine + "/run1.EgoMap.csv"), OUT_HEADER);
}

// --ego-id picks another player's rows and writes that id; --offset replaces
// the built-in shift. The map below is in the run's own frame.
TEST(RunOwnData, EgoIdAndOffset) {
  TempDir dir;
  // One row for player 1, two for player 2 and one whose id is the smallest 32-bit integer, so
  // that picking the wrong player changes both the count and the content of the output.
  writeFile(dir.file("ObjState.csv"), IN_HEADER +
                                          "0.05,3,1,10.0,-5.0,1.57\n"
                                          "0.05,3,2,10.5,-5.5,0.5\n"
                                          "0.10,4,2,12.0,-5.0,0.25\n"
                                          "0.10,4,-2147483648,12.0,-5.0,0.25\n");
  // Link 12 lies along y = -5 from x = 0 to 20, link 13 along y = 100 from x = 100 to 120. They
  // are so far apart that the link number in the output tells which shift was applied. Link 13's
  // speed of 30.9 comes out as 30.
  writeFile(dir.file("hd_link.csv"), LINK_HEADER + "12,3,2,60.0,0,1,1,\"[[0,-5],[20,-5]]\"\n" +
                                         "13,4,1,30.9,10,1,1,\"[[100,100],[120,100]]\"\n");
  // Output goes to "-", so the annotation arrives in `out` and no file has to be read or cleared
  // between cases.
  const auto run = [&](const Args& more) {
    Args args = {"--input", dir.file("ObjState.csv"), "--output", "-", "--map-dir", dir.path()};
    args.insert(args.end(), more.begin(), more.end());
    return runEgomap(args);
  };
  // Traced for "shifted onto link 13": x is 10.5 + 100 = 110.5 and y is -5.5 + 105 = 99.5, half a
  // unit from the link. In the case with negative offsets, 12 - 10 = 2 and y stays -5, and values
  // that begin with a minus must be read as values, not as options.
  const struct {
    const char* what;
    Args args;
    std::string out;
  } cases[] = {
      {"player 2 in the run's own frame",
       {"--ego-id", "2", "--offset", "0", "0"},
       OUT_HEADER + "0.050000,3,2,10.500000,-5.500000,0.500000,12,3,2,60,0\n" +
           "0.100000,4,2,12.000000,-5.000000,0.250000,12,3,2,60,0\n"},
      {"shifted onto link 13",
       {"--ego-id", "2", "--offset", "100", "1.05e2"},
       OUT_HEADER + "0.050000,3,2,110.500000,99.500000,0.500000,13,4,1,30,10\n" +
           "0.100000,4,2,112.000000,100.000000,0.250000,13,4,1,30,10\n"},
      {"negative offsets, the smallest id",
       {"--offset", "-10", "-0", "--ego-id", "-2147483648"},
       OUT_HEADER + "0.100000,4,-2147483648,2.000000,-5.000000,0.250000,12,3,2,60,0\n"},
      {"the default shift leaves the frame's link out of reach",
       {"--ego-id", "1"},
       OUT_HEADER + "0.050000,3,1,258119.423988,4149964.964821,1.570000,40000,40001,40002,180,0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ProcessResult r = run(c.args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
  }
}

// The default annotation's bytes: the sample run with the defaults spelt out,
// and written beside its input, is the run with none of the new options.
TEST(RunOwnData, DefaultsSpeltOutChangeNoByte) {
  const std::string source = EGOMAP_SOURCE_DIR;
  TempDir dir;
  // The sample input is copied because the second run writes beside its input, which must not be
  // the sample folder.
  writeFile(dir.file("ObjState.csv"), readFile(source + "/data/processed/data/ObjState.csv"));
  const std::string map_dir = source + "/models/map/data";
  const ProcessResult plain =
      runEgomap({"--input", dir.file("ObjState.csv"), "--output", "-", "--map-dir", map_dir});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  // Guards the comparison below: two outputs that were empty or nearly so would also be equal.
  ASSERT_GT(plain.out.size(), 100000u);
  const ProcessResult spelt =
      runEgomap({"--input", dir.file("ObjState.csv"), "--map-dir", map_dir, "--ego-id", "1",
                 "--offset", "258109.4239876", "4149969.964821"});
  ASSERT_EQ(spelt.exit_code, 0) << spelt.err;
  EXPECT_EQ(spelt.out, "");
  // Compared with == inside EXPECT_TRUE so that a mismatch does not print two very long strings.
  // Without --output, an input named ObjState.csv gives EgoMap.csv.
  EXPECT_TRUE(readFile(dir.file("EgoMap.csv")) == plain.out);
}

TEST(RunOwnData, UsageErrors) {
  // The cases include the edges of the accepted ranges. 2147483648 and -2147483649 lie one step
  // outside the 32-bit integers, while the test above accepts -2147483648. 1e999 is too large for
  // a double and is reported as no number, unlike nan and inf, which are reported as not finite.
  const struct {
    Args args;
    const char* err;  // exact text where it is our own, else nullptr
  } cases[] = {
      {{"--offset", "nan", "0"}, "egomap: --offset: not a finite number: nan\n"},
      {{"--offset", "0", "inf"}, "egomap: --offset: not a finite number: inf\n"},
      {{"--offset", "1e999", "0"}, "egomap: --offset: not a number: 1e999\n"},
      {{"--offset", "0", "5m"}, "egomap: --offset: not a number: 5m\n"},
      {{"--offset", "1"}, nullptr},
      {{"--offset"}, nullptr},
      {{"--ego-id", "1.5"}, "egomap: --ego-id: not a 32-bit integer: 1.5\n"},
      {{"--ego-id", "2147483648"}, "egomap: --ego-id: not a 32-bit integer: 2147483648\n"},
      {{"--ego-id", "-2147483649"}, nullptr},
      {{"--ego-id", ""}, "egomap: --ego-id: not a 32-bit integer: \n"},
      {{"--ego-id", " 1"}, "egomap: --ego-id: not a 32-bit integer:  1\n"},
      {{"--ego-id"}, nullptr},
  };
  for (const auto& c : cases) {
    // Some cases consist of the option alone, so the second word is read only if there is one.
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const ProcessResult r = runEgomap(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
    // rfind with start 0 can match only at the very beginning, so this tests for a prefix without
    // searching the rest of the text.
    EXPECT_EQ(r.err.rfind("egomap: ", 0), 0u) << r.err;
    if (c.err != nullptr) {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

// Any number of jobs writes the bytes of the sequential run (--jobs 1), on an
// input of many ranges; standard input ("-") is read sequentially, streaming.
TEST(RunEndToEnd, JobsAndStandardInputLeaveTheOutputUnchanged) {
  std::string text = IN_HEADER;
  for (int i = 0; i < 300'000; ++i) {
    // Each fourth row belongs to player 2 and each ninth lies at y = 40, which is 45 units above
    // the link. The x values run from 0.5 to 24.5 and so also pass the link's end at 20.58.
    text += std::to_string(i * 0.05) + "," + std::to_string(i) + "," + (i % 4 == 3 ? "2" : "1") +
            "," + std::to_string(i % 25) + ".5," + (i % 9 == 8 ? "40" : "-5.0") + ",1.5\n";
  }
  const RunDir rd(text, MAP);
  // Each call replaces the same output file and returns its content. It also checks for success
  // and an empty standard error, so the comparisons below need to look at the bytes alone.
  const auto annotate = [&](const std::vector<std::string>& extra,
                            const std::function<void()>& before_exec = {}) {
    std::vector<std::string> args = {"--output", rd.output(), "--map-dir", rd.dir.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    const ProcessResult r = runEgomap(args, before_exec);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return readFile(rd.output());
  };
  const std::string sequential = annotate({"--input", rd.input(), "--jobs", "1"});
  // 300,000 rows less the 75,000 of player 2 leave 225,000, plus the header line. It is an ASSERT
  // because the other runs are measured against this output.
  ASSERT_EQ(count(sequential, "\n"), 225'001u);
  // Of the 225,000 ego rows, 25,000 lie at y = 40 and cannot match the link, so the placeholder
  // rows must number more than 20,000.
  EXPECT_GT(count(sequential, ",40000,40001,40002,180,0\n"), 20'000u);  // rows on no link too
  for (const char* jobs : {"2", "7"}) {
    SCOPED_TRACE(jobs);
    EXPECT_TRUE(annotate({"--input", rd.input(), "--jobs", jobs}) == sequential);
  }
  // Without --jobs the default number of jobs applies, and it must not change the output either.
  EXPECT_TRUE(annotate({"--input", rd.input()}) == sequential);
  const std::string input = rd.input();
  EXPECT_TRUE(annotate({"--input", "-"}, [input] {
                // The input becomes descriptor 0 of the child before egomap starts; status 126
                // marks a failure of this step and not of the run.
                const int fd = open(input.c_str(), O_RDONLY);
                if (fd < 0 || dup2(fd, 0) < 0) _exit(126);
              }) == sequential);
}

// --jobs far above the cores, here on two of them: the same bytes, the same
// standard error (map diagnostics, the reader's message, nothing from the
// thread library) and the same status as --jobs 1, for a good input and a bad one.
TEST(RunEndToEnd, JobsFarAboveTheCoresChangeNothing) {
  std::string good = IN_HEADER;
  for (int i = 0; i < 200'000; ++i) {
    good += std::to_string(i * 0.05) + "," + std::to_string(i) + ",1," + std::to_string(i % 25) +
            ".5," + (i % 7 == 6 ? "40" : "-5.0") + ",1.5\n";
  }
  // The short row comes last, so the error lies behind 200,000 good rows, and it must still be
  // reported in the same way as by one job.
  const std::string bad = good + "0.1,x\n";
  // Runs in the child and limits it to the first two cores that it may use, or to one if there is
  // just one. The affinity mask survives exec and is inherited by new threads, so it holds for
  // whatever threads egomap starts.
  const auto two_cores = [] {
    cpu_set_t have;
    cpu_set_t keep;
    CPU_ZERO(&keep);
    if (sched_getaffinity(0, sizeof have, &have) != 0) _exit(126);
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
      if (CPU_ISSET(cpu, &have)) {
        CPU_SET(cpu, &keep);
        ++kept;
      }
    }
    if (sched_setaffinity(0, sizeof keep, &keep) != 0) _exit(126);
  };
  // The elements of the braced list must have one type. `good` is not const and `bad` is, so
  // as_const turns both addresses into pointers to const strings.
  for (const std::string* input : {&std::as_const(good), &bad}) {
    SCOPED_TRACE(input == &good ? "good input" : "bad input");
    // The appended row has too few fields, so even the good input gives a non-empty standard
    // error. Each input gets a new directory, so the failing runs start from the previous output
    // and not from the good input's result.
    const RunDir rd(*input, MAP + "7,3\n");  // the map's diagnostic goes to standard error
    const auto annotate = [&](const char* jobs) {
      const ProcessResult r =
          runEgomap({"--input", rd.input(), "--output", rd.output(), "--map-dir", rd.dir.path(),
                     "--jobs", jobs, "--match", "nearest"},
                    two_cores);
      // The file is returned along with the streams: for the bad input too, it must hold the same
      // bytes after each number of jobs.
      return std::make_pair(r, readFile(rd.output()));
    };
    const auto [want, want_output] = annotate("1");
    EXPECT_EQ(want.exit_code, input == &good ? 0 : 1);
    // Makes sure that the comparison of standard error below compares real text and not two empty
    // strings.
    EXPECT_NE(want.err, "");
    for (const char* jobs : {"1000", "1024"}) {
      SCOPED_TRACE(jobs);
      const auto [got, got_output] = annotate(jobs);
      EXPECT_EQ(got.exit_code, want.exit_code);
      EXPECT_EQ(got.err, want.err);
      EXPECT_EQ(got.out, want.out);
      EXPECT_TRUE(got_output == want_output);
    }
  }
}

// With standard input and no --output, the annotation goes to standard output.
TEST(RunEndToEnd, StandardInputWithoutOutputWritesStandardOutput) {
  const RunDir rd(IN_HEADER + WORKED_IN + "\n", MAP);
  const std::string input = rd.input();
  const ProcessResult r = runEgomap({"--input", "-", "--map-dir", rd.dir.path()}, [input] {
    const int fd = open(input.c_str(), O_RDONLY);
    if (fd < 0 || dup2(fd, 0) < 0) _exit(126);
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, OUT_HEADER + WORKED_OUT);
  // An EgoMap.csv lies in the map directory, but with standard input and no --output it is not
  // used as the destination.
  EXPECT_EQ(readFile(rd.output()), PREVIOUS);
}

// Standard input is named so in the reader's messages.
TEST(RunEndToEnd, StandardInputErrorsNameIt) {
  const RunDir rd(IN_HEADER + WORKED_IN + "\n0.1,x\n", MAP);
  const std::string input = rd.input();
  const ProcessResult r =
      runEgomap({"--input", "-", "--output", rd.output(), "--map-dir", rd.dir.path()}, [input] {
        const int fd = open(input.c_str(), O_RDONLY);
        if (fd < 0 || dup2(fd, 0) < 0) _exit(126);
      });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Too few columns in line 3 in file \"standard input\".\n");
  EXPECT_EQ(readFile(rd.output()), PREVIOUS);
}

namespace {

// `args` run by egomap with standard error (and output) on a pseudo-terminal,
// through script(1); what the terminal showed, "\r\n" turned into "\n".
std::optional<ProcessResult> runOnTerminal(const Args& args) {
  // An empty result means that script(1) was not found; nullopt then lets the caller skip the test
  // instead of failing it.
  const std::string script = findProgram("script");
  if (script.empty()) return std::nullopt;
  // Appended piece by piece: GCC 12 at -O3 misreads "x" + std::string as an
  // overlapping copy (-Wrestrict).
  Args words = {egomapBinary()};
  words.insert(words.end(), args.begin(), args.end());
  std::string command;
  for (const std::string& word : words) {
    if (!command.empty()) command += ' ';
    // Single quotes make the shell that runs the command take each word literally, with spaces and
    // special characters. A word must therefore not contain a single quote itself.
    command.append(1, '\'').append(word).append(1, '\'');
  }
  // -q leaves out script's own messages, -e passes on the command's exit status and -c gives the
  // command. The typescript goes to /dev/null, since the text is taken from script's standard
  // output, where the command's two streams arrive merged.
  ProcessResult r = runProgram(script, {"-qec", command, "/dev/null"});
  // The terminal driver sends each line feed as "\r\n"; undoing this lets the expected texts use
  // plain line feeds.
  replaceAll(r.out, "\r\n", "\n");
  return r;
}

}  // namespace

// On a terminal a complete run ends with one summary line, and a hint naming
// the option that is likely wrong when no ego row was found or none lies on a
// link. Redirected, standard error stays empty (the other tests).
TEST(RunSummary, OnATerminal) {
  TempDir dir;
  writeFile(dir.file("hd_link.csv"), MAP);
  // Two ego rows, one on link 12, and a row of player 2.
  writeFile(dir.file("ObjState.csv"),
            IN_HEADER + WORKED_IN + "\n0.1,4,2,10,-5,0\n0.15,5,1,0,0,0\n");
  writeFile(dir.file("far.csv"), IN_HEADER + "0.05,3,1,9000,9000,0\n");
  writeFile(dir.file("empty.csv"), IN_HEADER);
  const std::string out = dir.file("out.csv");
  const Args own = {"--output", out, "--map-dir", dir.path()};
  // `more` is taken by value, so putting --input in front does not change `own`, which several
  // cases share.
  const auto with = [&](const char* input, Args more) {
    more.insert(more.begin(), {"--input", dir.file(input)});
    return more;
  };
  const std::string wrote = "egomap: wrote " + out + ": ";
  // "of 3" counts the data rows of all players, while the percentage refers to the ego rows: 1 of
  // 2 gives 50.0, and no ego row at all gives 0.0. A partial miss brings no hint. The case with id
  // 99999 also leaves out --map-dir, yet only the hint about the id is expected.
  struct Case {
    const char* name;
    Args args;
    std::string shown;
  } cases[] = {
      {"some off the link", with("ObjState.csv", own),
       wrote + "2 ego rows of 3, 1 on no link (50.0 %)\n"},
      {"no row of the ego id", with("ObjState.csv", {"--ego-id", "99999", own[0], own[1]}),
       wrote + "0 ego rows of 3, 0 on no link (0.0 %)\n"
               "egomap: hint: no row has playerId 99999; check --ego-id\n"},
      {"header only", with("empty.csv", own),
       wrote +
           "0 ego rows of 0, 0 on no link (0.0 %)\negomap: hint: the input holds no data rows\n"},
      {"all off its own map", with("far.csv", own),
       wrote +
           "1 ego rows of 1, 1 on no link (100.0 %)\negomap: hint: no ego row lies on a link of " +
           dir.path() + "; check --offset (now 258109.4239876 4149969.964821) and --map-dir\n"},
      {"the built-in map for a foreign input", with("far.csv", {"--output", out}),
       wrote + "1 ego rows of 1, 1 on no link (100.0 %)\n"
               "egomap: hint: the built-in sample map was used for this input; give its map with "
               "--map-dir\n"},
      {"standard output",
       with("far.csv", {"--output", "-", "--map-dir", dir.path(), "--offset", "1", "2"}),
       OUT_HEADER + "0.050000,3,1,9001.000000,9002.000000,0.000000,40000,40001,40002,180,0\n" +
           "egomap: wrote standard output: 1 ego rows of 1, 1 on no link (100.0 %)\n"
           "egomap: hint: no ego row lies on a link of " +
           dir.path() + "; check --offset (now 1 2) and --map-dir\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = runOnTerminal(c.args);
    // Skipping returns from the whole test, so without script(1) the remaining cases are not tried
    // either.
    if (!r) GTEST_SKIP() << "no script(1)";
    EXPECT_EQ(r->exit_code, 0) << r->out;
    EXPECT_EQ(r->out, c.shown);
  }
  // A failed run shows its error alone.
  const auto failed = runOnTerminal(with("missing.csv", own));
  // Reached only when script(1) was found for the cases above; the ASSERT protects the
  // dereferences that follow.
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->exit_code, 1);
  // The error text itself is left open here; what counts is that no summary claims a written file
  // after a failure.
  EXPECT_EQ(failed->out.find("egomap: wrote"), std::string::npos) << failed->out;
}
