// Faults around a run: unusable output directories, a full disk, damaged or
// vanishing input, signals, and two runs racing for the same output. Every
// failure must end with status 1 (or the signal), say what went wrong, leave the
// previous EgoMap.csv byte for byte as it was and leave no temporary file.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

using namespace std::string_literals;
using testing_support::listDir;
using testing_support::readFile;
using testing_support::runEgomap;
using testing_support::TempDir;
using testing_support::writeFile;

// The map: ONE_LINK_TABLE, link 12 along local y = -10.
constexpr const char* LINK_TABLE = testing_support::ONE_LINK_TABLE;

constexpr long LONG_ROWS = 2'000'000;
constexpr const char* INPUT_HEADER = "simTime,simFrame,playerId,posX,posY,posH\n";
constexpr const char* OLD_OUTPUT = "simTime,previous\n0.0,run\n";
constexpr const char* OUTPUT_HEADER =
    "simTime,simFrame,playerId,posX,posY,posH,road_link_id,road_fc,road_type,road_speed_max,"
    "road_speed_min\n";

//! `rows` rows at 20 Hz, every fourth one of player 2, the ego rows on link 12.
//! `y` moves the ego rows off the link (placeholder lines) when not -5.
std::string trajectory(long rows, double y = -5.0) {
  std::string text = INPUT_HEADER;
  text.reserve(static_cast<std::size_t>(rows) * 40 + 64);
  char buf[64];
  for (long i = 0; i < rows; ++i) {
    auto add = [&](auto value, const char* after) {
      const auto r = std::to_chars(buf, buf + sizeof buf, value);
      text.append(buf, static_cast<std::size_t>(r.ptr - buf));
      text += after;
    };
    add(static_cast<double>(i) * 0.05, ",");
    add(i, ",");
    add(i % 4 == 3 ? 2 : 1, ",");
    add(static_cast<double>(i % 1000), ",");
    add(y, ",1.5\n");
  }
  return text;
}

//! The long input of the tests that act while a run is going: 2 M rows, some
//! 64 MiB, more than the reader reads ahead. Made once.
const std::string& longTrajectory() {
  static const std::string text = trajectory(LONG_ROWS);
  return text;
}

//! A run's files: ObjState.csv, map/hd_link.csv and out/EgoMap.csv holding OLD_OUTPUT.
struct RunDir {
  TempDir tmp;
  std::string input = tmp.file("ObjState.csv");
  std::string map_dir = tmp.file("map");
  std::string out_dir = tmp.file("out");
  std::string output = out_dir + "/EgoMap.csv";

  explicit RunDir(const std::string& input_text = trajectory(3)) {
    mkdir(map_dir.c_str(), 0755);
    mkdir(out_dir.c_str(), 0755);
    writeFile(map_dir + "/hd_link.csv", LINK_TABLE);
    writeFile(input, input_text);
    writeFile(output, OLD_OUTPUT);
  }
  std::vector<std::string> args() const {
    return {"--input", input, "--output", output, "--map-dir", map_dir};
  }
  //! The promise of a failed run: old output intact, nothing else beside it.
  void expectUntouched() const {
    EXPECT_EQ(readFile(output), OLD_OUTPUT);
    EXPECT_EQ(listDir(out_dir), std::vector<std::string>{"EgoMap.csv"});
  }
};

//! A started egomap that the test can signal while it runs.
class Child {
 public:
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(const std::vector<std::string>& args, const std::string& err_path) {
    std::vector<std::string> store{testing_support::egomapBinary()};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(store.size() + 1);
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int null_fd = open("/dev/null", O_RDWR);
      const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(err_fd, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      wait();
    }
  }
  pid_t pid() const { return pid_; }
  //! The wait status.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

//! Waits until `dir` holds a file whose name starts with `prefix`; false after 20 s.
bool waitForEntry(const std::string& dir, const std::string& prefix) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& name : listDir(dir)) {
      if (name.rfind(prefix, 0) == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

constexpr const char* TEMP_PREFIX = ".EgoMap.csv.tmp.";

// ---- The output's directory -------------------------------------------------

TEST(FaultTest, OutputDirectoryMissing) {
  RunDir d;
  const std::string output = d.tmp.file("missing/EgoMap.csv");
  const auto r = runEgomap({"--input", d.input, "--output", output, "--map-dir", d.map_dir});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Unable to open file: " + output + ": No such file or directory\n");
  EXPECT_EQ(listDir(d.tmp.path()), (std::vector<std::string>{"ObjState.csv", "map", "out"}));
  d.expectUntouched();
}

// Root ignores directory permissions, so as root the run drops to user and group
// nobody (65534) on world-readable copies of its files.
TEST(FaultTest, OutputDirectoryReadOnly) {
  RunDir d;
  chmod(d.tmp.path().c_str(), 0755);
  chmod(d.out_dir.c_str(), 0555);
  std::function<void()> as_nobody;
  if (geteuid() == 0) {
    as_nobody = [] {
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(125);
    };
    const auto probe = runEgomap({"--version"}, as_nobody);
    if (probe.exit_code != 0) {
      GTEST_SKIP() << "cannot run " << testing_support::egomapBinary() << " as user nobody (exit "
                   << probe.exit_code << ": " << probe.err
                   << "); a read-only directory cannot be shown to root";
    }
  }
  const auto r = runEgomap(d.args(), as_nobody);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Unable to open file: " + d.output + ": Permission denied\n");
  d.expectUntouched();
}

// ---- A full disk ------------------------------------------------------------

// The file-size limit makes every write past it fail with EFBIG, as a full disk
// fails with ENOSPC; SIGXFSZ is ignored so the write reports the error instead
// of killing the process. Standard error is a file too, so the limit leaves room
// for the message.
TEST(FaultTest, DiskFull) {
  struct Case {
    const char* name;
    long rows;     // output of about 60 bytes per ego row
    rlim_t limit;  // bytes
  } cases[] = {
      {"fails in the final flush", 30, 1000},
      {"fails mid-run, long before the end", 50000, 200000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunDir d(trajectory(c.rows));
    const rlim_t limit = c.limit;
    const auto r = runEgomap(d.args(), [limit] {
      signal(SIGXFSZ, SIG_IGN);
      const struct rlimit rl { limit, limit };
      setrlimit(RLIMIT_FSIZE, &rl);
    });
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Unable to write file: " + d.output + ": File too large\n");
    d.expectUntouched();
  }
}

// ---- Damaged or vanishing input -----------------------------------------------

TEST(FaultTest, InputDeletedBeforeTheRun) {
  RunDir d;
  unlink(d.input.c_str());
  const auto r = runEgomap(d.args());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Can not open file \"" + d.input + "\" because \"No such file or directory\".\n");
  d.expectUntouched();
}

// An open file keeps its data when its name is removed: the run reads it to the
// end, far past what the reader had read ahead when the name went.
TEST(FaultTest, InputDeletedDuringTheRunIsReadToTheEnd) {
  const long rows = LONG_ROWS;
  RunDir d(longTrajectory());
  Child run(d.args(), d.tmp.file("stderr"));
  ASSERT_TRUE(waitForEntry(d.out_dir, TEMP_PREFIX));
  ASSERT_EQ(unlink(d.input.c_str()), 0);
  const int status = run.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readFile(d.tmp.file("stderr")), "");
  const std::string output = readFile(d.output);
  const long ego_rows = rows - rows / 4;
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), ego_rows + 1);
  const long last = rows - 2;  // the last ego row: rows - 1 is player 2's
  const std::string last_line = std::to_string(static_cast<double>(last) * 0.05) + "," +
                                std::to_string(last) + ",1," +
                                std::to_string(258109.4239876 + static_cast<double>(last % 1000)) +
                                ",4149964.964821,1.500000,12,3,2,60,0\n";
  EXPECT_EQ(output.substr(output.size() - last_line.size()), last_line);
  // The sidecar describes the input as it was when the run opened it.
  EXPECT_EQ(listDir(d.out_dir), (std::vector<std::string>{"EgoMap.csv", "EgoMap.csv.egomap.json"}));
}

// A file cut off inside its last row (a producer that died, a copy that was
// interrupted). Where the cut leaves a field without digits the reader would
// take it for 0; it must be refused like a row with fields missing.
TEST(FaultTest, InputTruncatedMidRow) {
  const std::string rows = INPUT_HEADER + "0.05,3,1,10.0,-5.0,1.57\n0.1,4,2,11.0,-5.0,1.57\n"s;
  RunDir d(rows + "0.15,5,1,12.0,-5");
  const auto r = runEgomap(d.args());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Too few columns in line 4 in file \"" + d.input + "\".\n");
  d.expectUntouched();
}

// A field without digits ("+", ".", "e5") is what the reader's own number
// parsing makes of it, 0, exactly as if it held "0": stored trajectories with
// such cells keep annotating as they always did.
TEST(FaultTest, FieldsWithoutDigitsReadAsZero) {
  struct Case {
    std::string row;
    std::string as_zero;  // the same row with the field written as 0
  } cases[] = {
      {"0.1,+,1,10.0,-5.0,1.57", "0.1,0,1,10.0,-5.0,1.57"},
      {".,4,1,10.0,-5.0,1.57", "0,4,1,10.0,-5.0,1.57"},
      {"0.1,4,1,e5,-5.0,1.57", "0.1,4,1,0,-5.0,1.57"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    RunDir got(INPUT_HEADER + "0.05,3,1,10.0,-5.0,1.57\n"s + c.row + "\n");
    RunDir want(INPUT_HEADER + "0.05,3,1,10.0,-5.0,1.57\n"s + c.as_zero + "\n");
    const auto r = runEgomap(got.args());
    const auto w = runEgomap(want.args());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, w.err);
    EXPECT_EQ(readFile(got.output), readFile(want.output));
  }
}

// An empty field (nothing once blanks are trimmed) in one of the six used
// columns would read as 0: the run fails on its line, naming the first empty
// column in the order of the file's header, in any row, the ego's or not. A
// file cut just after a comma of its last row ends that way too.
TEST(FaultTest, EmptyFieldIsRefused) {
  struct Case {
    std::string text;
    int line;
    const char* column;
  } cases[] = {
      {INPUT_HEADER + "0.05,3,1,10.0,-5.0,1.57\n0.1,4,,10.0,-5.0,1.57\n"s, 3, "playerId"},
      {INPUT_HEADER + "0.05,1,1,,,\n"s, 2, "posX"},
      {INPUT_HEADER + "0.05,3,1,10.0,-5.0,1.57\n0.1,4,1,10.0,\t \t,1.57\n"s, 3, "posY"},
      {INPUT_HEADER + "0.05,3,1,10.0,-5.0,1.57\n0.15,5,1,12.0,-5.0,"s, 3, "posH"},
      {INPUT_HEADER + "0.05,3,2,,-5.0,1.57\n"s, 2, "posX"},  // not an ego row
      {INPUT_HEADER + "x,3,1,,-5.0,1.57\n"s, 2, "posX"},     // before any conversion
      {"posH,note,posY,playerId,simFrame,simTime,posX\n1.5,,-5,1,3,,\n"s, 2, "simTime"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RunDir d(c.text);
    const auto r = runEgomap(d.args());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "egomap: " + d.input + " line " + std::to_string(c.line) +
                         ": empty field in column \"" + c.column + "\"\n");
    d.expectUntouched();
  }
  // Standard input is named as the reader names it.
  RunDir d(INPUT_HEADER + "0.05,1,1,,,\n"s);
  std::vector<std::string> args = d.args();
  args[1] = "-";
  const auto r = runEgomap(args, [&d] {
    const int fd = open(d.input.c_str(), O_RDONLY);
    if (fd < 0 || dup2(fd, 0) < 0) _exit(126);
  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "egomap: standard input line 2: empty field in column \"posX\"\n");
  d.expectUntouched();
}

// The input shrinks while the run reads it. The sequential reader has read at
// most 48 MiB when the run opens its output, and reads the next 16 MiB only once
// it has parsed the first 16 MiB; two jobs have checked the first 32 MiB then,
// and read the rows again from the start, at most four ranges (8 MiB) ahead of
// their parse. So a cut well past 48 MiB is met when the run gets there.
class TruncatedDuringTheRun : public testing::TestWithParam<const char*> {};

TEST_P(TruncatedDuringTheRun, FailsOnTheCutRow) {
  const long rows = LONG_ROWS;
  const std::string& text = longTrajectory();
  const std::size_t last_row = text.rfind('\n', text.size() - 2) + 1;
  const std::size_t cut = last_row + 10;  // inside the last row
  ASSERT_GT(cut, std::size_t{56} << 20);
  RunDir d(text);
  std::vector<std::string> args = d.args();
  args.insert(args.end(), {"--jobs", GetParam()});
  Child run(args, d.tmp.file("stderr"));
  ASSERT_TRUE(waitForEntry(d.out_dir, TEMP_PREFIX));
  ASSERT_EQ(truncate(d.input.c_str(), static_cast<off_t>(cut)), 0);
  const int status = run.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(readFile(d.tmp.file("stderr")), "Too few columns in line " + std::to_string(rows + 1) +
                                                " in file \"" + d.input + "\".\n");
  d.expectUntouched();
}

INSTANTIATE_TEST_SUITE_P(FaultTest, TruncatedDuringTheRun, testing::Values("1", "2"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string("jobs") + info.param;
                         });

// An output that is the input or one of the map's tables, by its path, a
// symbolic link or a hard link, is refused before anything is read or written.
TEST(FaultTest, OutputThatIsTheInputOrAMapTableIsRefused) {
  struct Case {
    const char* name;
    const char* target;  // "input" or a table of the map directory
    const char* via;     // "path", "symlink" or "hardlink"
  } cases[] = {
      {"the input by its path", "input", "path"},
      {"the input through a symbolic link", "input", "symlink"},
      {"the input through a hard link", "input", "hardlink"},
      {"the link table by its path", "hd_link.csv", "path"},
      {"the lane table through a symbolic link", "hd_lane.csv", "symlink"},
      {"the arrow table through a hard link", "hd_arrow.csv", "hardlink"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunDir d;
    const bool is_input = std::string(c.target) == "input";
    const std::string target = is_input ? d.input : d.map_dir + "/" + c.target;
    if (!is_input) writeFile(target, "table,as,it,was\n");
    const std::string before = readFile(target);
    std::string output = target;
    if (std::string(c.via) == "symlink") {
      output = d.out_dir + "/link.csv";
      ASSERT_EQ(symlink(target.c_str(), output.c_str()), 0);
    } else if (std::string(c.via) == "hardlink") {
      output = d.out_dir + "/hard.csv";
      ASSERT_EQ(link(target.c_str(), output.c_str()), 0);
    }
    const auto r = runEgomap({"--input", d.input, "--output", output, "--map-dir", d.map_dir});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Refusing to write \"" + output + "\": it is the same file as the " +
                         (is_input ? "input" : "map table") + " \"" + target + "\".\n");
    EXPECT_EQ(readFile(target), before);
    EXPECT_EQ(readFile(d.output), OLD_OUTPUT);
    EXPECT_EQ(listDir(d.out_dir).size(), std::string(c.via) == "path" ? 1u : 2u);
  }
}

// Bytes that are not text where numbers belong. A NUL byte would otherwise end
// the line early for the reader, silently dropping what follows it on the line.
TEST(FaultTest, InputWithNulBytesOrInvalidUtf8) {
  const std::string good = "0.05,3,1,10.0,-5.0,1.57\n";
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // {} stands for the input's path
  } cases[] = {
      {"NUL inside a row", INPUT_HEADER + good + "0.1,4,1,10.0\0,-5.0,1.57\n"s,
       "NUL byte at offset 77 in file \"{}\"."},
      {"NUL after the last field", INPUT_HEADER + good + "0.1,4,1,10.0,-5.0,1.57\0\0\n"s,
       "NUL byte at offset 87 in file \"{}\"."},
      {"a block of NULs over rows",
       std::string(INPUT_HEADER) + good + std::string(4096, '\0') + good,
       "NUL byte at offset 65 in file \"{}\"."},
      {"NUL in the header", "simTime,simFrame,playerId,posX,posY,posH\0extra\n"s + good,
       "NUL byte at offset 40 in file \"{}\"."},
      {"invalid UTF-8 in an integer",
       std::string(INPUT_HEADER) + "0.05,3,\xC3\x28,10.0,-5.0,1.57\n",
       "The integer \"\xC3\x28\" contains an invalid digit in column \"playerId\" in file \"{}\" "
       "in line \"2\"."},
      {"invalid UTF-8 in a real", std::string(INPUT_HEADER) + "0.05,3,1,10.0\xFF,-5.0,1.57\n",
       "The integer \"10.0\xFF\" contains an invalid digit in column \"posX\" in file \"{}\" in "
       "line \"2\"."},
      {"invalid UTF-8 in a header name",
       "simTime,simFrame,player\xE2\x82Id,posX,posY,posH\n" + good,
       "Missing column \"playerId\" in header of file \"{}\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunDir d(c.text);
    std::string message = c.message;
    message.replace(message.find("{}"), 2, d.input);
    const auto r = runEgomap(d.args());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, message + "\n");
    d.expectUntouched();
  }
}

// The reader's real parser negates the exponent as a 32-bit int: at -2147483648
// or below it would loop forever, above 2147483647 it saturates without a word;
// the run refuses both. The CPU limit turns a hang into a failed test instead of
// a stuck suite.
TEST(FaultTest, ExponentBeyondTheIntRange) {
  struct Case {
    std::string row;
    std::string number;
    std::string column;
  } cases[] = {
      {"0.1,4,1,1e-2147483648,-5.0,1.57", "1e-2147483648", "posX"},
      {"0.1,4,1,10.0,-5.0,-7.5E-99999999999", "-7.5E-99999999999", "posH"},
      {"0.1,4,1,10.0,1e2147483648,1.57", "1e2147483648", "posY"},
      {"0e+99999999999999999999x,4,1,10.0,-5.0,1.57", "0e+99999999999999999999x", "simTime"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    RunDir d(INPUT_HEADER + "0.05,3,1,10.0,-5.0,1.57\n"s + c.row + "\n");
    const auto r = runEgomap(d.args(), [] {
      const struct rlimit cpu { 5, 5 };
      setrlimit(RLIMIT_CPU, &cpu);
    });
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "The number \"" + c.number +
                         "\" has an exponent beyond the 32-bit range in column \"" + c.column +
                         "\" in file \"" + d.input + "\" in line \"3\".\n");
    d.expectUntouched();
  }
  // An integer column never takes an exponent: the reader's own message.
  RunDir d(INPUT_HEADER + "0.05,3,1,10.0,-5.0,1.57\n0.1,1e99999999999,1,10.0,-5.0,1.57\n"s);
  const auto r = runEgomap(d.args());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(
      r.err,
      "The integer \"1e99999999999\" contains an invalid digit in column \"simFrame\" in file \"" +
          d.input + "\" in line \"3\".\n");
  d.expectUntouched();
}

// The largest exponents the reader handles are read as it reads them.
TEST(FaultTest, ExponentAtTheIntLimitsIsRead) {
  RunDir d(INPUT_HEADER + "0.05,3,1,1e-2147483647,-5.0,1.57\n0.1,4,1,10.0,-5.0,1e2147483647\n"s);
  const auto r = runEgomap(d.args());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(d.output),
            std::string(OUTPUT_HEADER) +
                "0.050000,3,1,258109.423988,4149964.964821,1.570000,12,3,2,60,0\n"
                "0.100000,4,1,258119.423988,4149964.964821,inf,12,3,2,60,0\n");
}

// A directory opens like a file but cannot be read: not an empty input.
TEST(FaultTest, InputIsADirectory) {
  RunDir d;
  unlink(d.input.c_str());
  mkdir(d.input.c_str(), 0755);
  const auto r = runEgomap(d.args());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Can not read file \"" + d.input + "\" because \"Is a directory\".\n");
  d.expectUntouched();
}

// Bytes that are not UTF-8 in a column the run ignores are no fault.
TEST(FaultTest, InvalidUtf8InAnIgnoredColumnIsCarriedOver) {
  RunDir d(
      "simTime,simFrame,playerId,posX,posY,posH,note\xFF\n0.05,3,1,10.0,-5.0,1.57,\xC3\x28\xFE\n");
  const auto r = runEgomap(d.args());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(d.output),
            std::string(OUTPUT_HEADER) +
                "0.050000,3,1,258119.423988,4149964.964821,1.570000,12,3,2,60,0\n");
}

// The reader's lines hold at most 2^24 - 1 bytes before the line feed.
TEST(FaultTest, LineLongerThanTheReaderLimit) {
  const std::string too_long(std::size_t{1} << 24, '1');
  struct Case {
    const char* name;
    std::string text;
    int line;
  } cases[] = {
      {"in a row",
       std::string(INPUT_HEADER) + "0.05,3,1,10.0,-5.0,1.57\n0.1,4,1," + too_long + ",-5.0,1.5\n",
       3},
      {"in the header", "simTime,simFrame,playerId,posX,posY,posH," + too_long + "\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunDir d(c.text);
    const auto r = runEgomap(d.args());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Line number " + std::to_string(c.line) + " in file \"" + d.input +
                         "\" exceeds the maximum length of 2^24-1.\n");
    d.expectUntouched();
  }
}

// ---- Signals ----------------------------------------------------------------

class SignalTest : public testing::TestWithParam<int> {};

TEST_P(SignalTest, EndsTheRunAndRemovesTheTemporaryFile) {
  const int sig = GetParam();
  RunDir d(longTrajectory());
  Child run(d.args(), d.tmp.file("stderr"));
  ASSERT_TRUE(waitForEntry(d.out_dir, TEMP_PREFIX));
  ASSERT_EQ(kill(run.pid(), sig), 0);
  const int status = run.wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before the signal; status " << status;
  EXPECT_EQ(WTERMSIG(status), sig);
  d.expectUntouched();
}

INSTANTIATE_TEST_SUITE_P(FaultTest, SignalTest, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

// ---- Two runs, one output ----------------------------------------------------

// Each run writes a temporary file of its own and renames it over EgoMap.csv
// when done: whichever rename comes last wins, and the file is always one run's
// complete output.
TEST(FaultTest, TwoRunsAtOnceLeaveOneCompleteOutput) {
  const long rows = 200'000;
  RunDir a(trajectory(rows, -5.0));  // on link 12
  RunDir b(trajectory(rows, 50.0));  // off the map: placeholder lines
  ASSERT_EQ(runEgomap(a.args()).exit_code, 0);
  ASSERT_EQ(runEgomap(b.args()).exit_code, 0);
  const std::string out_a = readFile(a.output);
  const std::string out_b = readFile(b.output);
  ASSERT_NE(out_a, out_b);

  RunDir shared;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Child first({"--input", a.input, "--output", shared.output, "--map-dir", shared.map_dir},
                shared.tmp.file("stderr_a"));
    Child second({"--input", b.input, "--output", shared.output, "--map-dir", shared.map_dir},
                 shared.tmp.file("stderr_b"));
    const int status_a = first.wait();
    const int status_b = second.wait();
    EXPECT_TRUE(WIFEXITED(status_a) && WEXITSTATUS(status_a) == 0);
    EXPECT_TRUE(WIFEXITED(status_b) && WEXITSTATUS(status_b) == 0);
    const std::string result = readFile(shared.output);
    EXPECT_TRUE(result == out_a || result == out_b)
        << "EgoMap.csv is neither run's output (" << result.size() << " bytes)";
    // No temporary file left; the sidecar of one of them (which --resume
    // trusts only when it names the output's inode, size and time).
    EXPECT_EQ(listDir(shared.out_dir),
              (std::vector<std::string>{"EgoMap.csv", "EgoMap.csv.egomap.json"}));
  }
}

}  // namespace
