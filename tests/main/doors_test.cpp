// Nothing lost through any door: every front-end that writes a file or standard
// output, against every way of naming a file it reads (the same path, "./",
// "../", a symbolic link, a chain of them, a hard link, /proc/self/fd/N,
// standard input, standard output appended to it) and every write fault (a
// missing or read-only folder, the file-size limit, a full device, standard
// output on /dev/full). Each must end with status 1 and its message, replace
// nothing and leave nothing behind. A new front-end joins by one line in
// frontEnds().
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ProcessResult;
using testing_support::readFile;
using testing_support::runEgomap;
using testing_support::TempDir;
using testing_support::writeFile;

constexpr const char* PREVIOUS = "previous,output\n1,2\n";

//! Three ego rows on link 12 of ONE_LINK_TABLE, one row of player 2.
constexpr const char* OBJSTATE =
    "simTime,simFrame,playerId,posX,posY,posH\n"
    "0.05,1,1,10.0,-5.0,1.57\n"
    "0.10,2,2,10.0,-5.0,1.57\n"
    "0.15,3,1,11.0,-5.0,1.57\n"
    "0.20,4,1,12.0,-5.0,1.57\n";

//! The map's other tables, with no records: "FILE:HEADER".
constexpr const char* MAP_HEADERS[] = {
    "hd_lane.csv:lane_id,lane_length,lane_type,lane_width,lane_turn,lane_ref_link,lane_speed_max,"
    "lane_speed_min,lane_coords\n",
    "hd_intersections.csv:inter_id,inter_type,inter_in_shape,inter_ref_link,inter_coords\n",
    "hd_crosswalks.csv:cross_id,cross_coords\n",
    "hd_sign.csv:sign_id,sign_type,sign_type1,sign_ref_link,sign_coords\n",
    "hd_trafficlight.csv:trafficlight_id,trafficlight_ref_link,trafficlight_ref_lane,"
    "trafficlight_type,trafficlight_head,trafficlight_coords\n",
    "hd_stopline.csv:stopline_id,stopline_ref_link,stopline_ref_lane,stopline_color,"
    "stopline_type,stopline_coords\n",
    "hd_arrow.csv:arrow_id,arrow_ref_lane,arrow_direction,arrow_coords\n",
};

//! The files the front-ends read and write, in one temporary directory that
//! user nobody may read (and write into run/, for the batch's own output):
//!   run/ObjState.csv, run/EgoMap.csv   a run and its annotation
//!   map/hd_link.csv, ...               the map: link 12, no other records
//!   runs.txt                           a run list naming run/
//!   out/previous.out                   an earlier output (PREVIOUS)
//!   out/, sub/                         where aliases are made
struct Scene {
  TempDir tmp;
  std::string run = tmp.file("run");
  std::string input = run + "/ObjState.csv";
  std::string annotated = run + "/EgoMap.csv";
  std::string map_dir = tmp.file("map");
  std::string link_table = map_dir + "/hd_link.csv";
  std::string lane_table = map_dir + "/hd_lane.csv";
  std::string run_list = tmp.file("runs.txt");
  std::string out_dir = tmp.file("out");
  std::string previous = out_dir + "/previous.out";

  Scene() {
    chmod(tmp.path().c_str(), 0755);
    for (const std::string& d : {run, map_dir, out_dir, tmp.file("sub")}) mkdir(d.c_str(), 0755);
    chmod(run.c_str(), 0777);
    writeFile(input, OBJSTATE);
    writeFile(link_table, testing_support::ONE_LINK_TABLE);
    for (const char* table : MAP_HEADERS) {
      const std::string text = table;
      writeFile(map_dir + "/" + text.substr(0, text.find(':')), text.substr(text.find(':') + 1));
    }
    writeFile(run_list, run + "\n");
    writeFile(previous, PREVIOUS);
    writeFile(annotated, annotation());
  }
  //! What the run writes for OBJSTATE, made once.
  std::string annotation() const {
    static const std::string text = [this] {
      const auto r = runEgomap({"--input", input, "--output", "-", "--map-dir", map_dir});
      if (r.exit_code != 0) throw std::runtime_error("cannot annotate: " + r.err);
      return r.out;
    }();
    return text;
  }
};

//! Every entry below `dir`: the file's bytes, a link's target, "<dir>".
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string path = e.path().string();
    if (e.is_symlink()) {
      entries[path] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      entries[path] = readFile(path);
    } else {
      entries[path] = e.is_directory() ? "<dir>" : "<device>";
    }
  }
  return entries;
}

//! A file a front-end reads: what the refusal calls it and where it is.
//! `on_stdin`: the front-end reads it on standard input ("standard input").
struct Kept {
  const char* role;
  std::string path;
  bool on_stdin = false;
};

//! How a front-end is started, given where it is to write ("-": standard output).
struct FrontEnd {
  const char* name;
  std::string prefix;  //!< before each of its failure messages
  std::function<std::vector<std::string>(const Scene&, const std::string& out)> args;
  std::function<std::vector<Kept>(const Scene&)> kept;
  //! Its output when it cannot be chosen (the batch's run/EgoMap.csv); empty otherwise.
  std::function<std::string(const Scene&)> fixed_output;
  rlim_t file_size_limit = 200;  //!< bytes, below its output and above the rest it writes
  bool writes_files = true;      //!< false: standard output only (query)
};

const std::vector<FrontEnd>& frontEnds() {
  using Args = std::vector<std::string>;
  static const std::vector<FrontEnd> table = {
      {"run",
       "",
       [](const Scene& s, const std::string& out) {
         return Args{"--input", s.input, "--output", out, "--map-dir", s.map_dir};
       },
       [](const Scene& s) {
         return std::vector<Kept>{
             {"input", s.input}, {"map table", s.link_table}, {"map table", s.lane_table}};
       },
       {}},
      {"run on standard input",
       "",
       [](const Scene& s, const std::string& out) {
         return Args{"--input", "-", "--output", out, "--map-dir", s.map_dir};
       },
       [](const Scene& s) {
         return std::vector<Kept>{{"input", s.input, true}, {"map table", s.link_table}};
       },
       {}},
      {"batch output", "",
       [](const Scene& s, const std::string&) {
         return Args{"batch", "--quiet", "--jobs", "1", "--map-dir", s.map_dir, s.run};
       },
       [](const Scene& s) {
         return std::vector<Kept>{{"input", s.input}, {"map table", s.link_table}};
       },
       [](const Scene& s) { return s.annotated; }},
      {"batch summary",
       "",
       [](const Scene& s, const std::string& out) {
         return Args{"batch", "--quiet", "--map-dir", s.map_dir, "--summary", out, s.run};
       },
       [](const Scene& s) {
         return std::vector<Kept>{{"input", s.input},
                                  {"annotated run", s.annotated},
                                  {"map table", s.link_table},
                                  {"map table", s.lane_table}};
       },
       {},
       450},
      {"batch summary, run list",
       "",
       [](const Scene& s, const std::string& out) {
         return Args{"batch",     "--quiet", "--map-dir",   s.map_dir,
                     "--summary", out,       "--runs-from", s.run_list};
       },
       [](const Scene& s) {
         return std::vector<Kept>{{"run list", s.run_list}};
       },
       {},
       450},
      {"batch summary, run list on standard input",
       "",
       [](const Scene& s, const std::string& out) {
         return Args{"batch",     "--quiet", "--map-dir",   s.map_dir,
                     "--summary", out,       "--runs-from", "-"};
       },
       [](const Scene& s) {
         return std::vector<Kept>{{"run list", s.run_list, true}};
       },
       {},
       450},
      {"export geojson",
       "egomap: export geojson: ",
       [](const Scene& s, const std::string& out) {
         return Args{"export", "geojson",   "--map-dir", s.map_dir,
                     "--run",  s.annotated, "--output",  out};
       },
       [](const Scene& s) {
         return std::vector<Kept>{{"annotated run", s.annotated}, {"map table", s.link_table}};
       },
       {}},
      {"plot",
       "egomap: plot: ",
       [](const Scene& s, const std::string& out) {
         return Args{"plot", "--map-dir", s.map_dir, "--run", s.annotated, "--output", out};
       },
       [](const Scene& s) {
         return std::vector<Kept>{{"annotated run", s.annotated}, {"map table", s.lane_table}};
       },
       {}},
      {"query",
       "egomap: query: ",
       [](const Scene& s, const std::string&) {
         return Args{"query", "link",     "--table", s.link_table,
                     "--x",   "258119.4", "--y",     "4149964.9"};
       },
       [](const Scene& s) {
         return std::vector<Kept>{{"map table", s.link_table}};
       },
       {},
       200,
       false},
  };
  return table;
}

//! A way of reaching `target` by another name: the output path to give
//! (empty when the kind does not apply), made in `scene`; `child` (may stay
//! empty) runs in the started front-end before exec.
struct Alias {
  const char* name;
  std::function<std::string(const Scene&, const std::string& target, const std::string& fixed,
                            std::function<void()>& child)>
      make;
};

//! Where a link to the target is made: the fixed output (removed first), or out/NAME.
std::string linkAt(const Scene& s, const std::string& fixed, const char* name) {
  if (fixed.empty()) return s.out_dir + "/" + name;
  unlink(fixed.c_str());
  return fixed;
}

const std::vector<Alias>& aliases() {
  static const std::vector<Alias> table = {
      {"the same path", [](const Scene&, const std::string& t, const std::string& fixed,
                           std::function<void()>&) { return fixed.empty() ? t : ""; }},
      {"./",
       [](const Scene&, const std::string& t, const std::string& fixed, std::function<void()>&) {
         const fs::path p(t);
         return fixed.empty() ? (p.parent_path() / "." / p.filename()).string() : "";
       }},
      {"../",
       [](const Scene& s, const std::string& t, const std::string& fixed, std::function<void()>&) {
         const fs::path p(t);
         return fixed.empty() ? (fs::path(s.tmp.file("sub")) / ".." /
                                 p.parent_path().lexically_relative(s.tmp.path()) / p.filename())
                                    .string()
                              : "";
       }},
      {"a symbolic link",
       [](const Scene& s, const std::string& t, const std::string& fixed, std::function<void()>&) {
         const std::string out = linkAt(s, fixed, "link");
         return symlink(t.c_str(), out.c_str()) == 0 ? out : "";
       }},
      {"a chain of symbolic links",
       [](const Scene& s, const std::string& t, const std::string& fixed, std::function<void()>&) {
         const std::string first = s.tmp.file("sub/first");
         const std::string out = linkAt(s, fixed, "second");
         return symlink(t.c_str(), first.c_str()) == 0 && symlink("../sub/first", out.c_str()) == 0
                    ? out
                    : "";
       }},
      {"a hard link",
       [](const Scene& s, const std::string& t, const std::string& fixed, std::function<void()>&) {
         const std::string out = linkAt(s, fixed, "hard");
         return link(t.c_str(), out.c_str()) == 0 ? out : "";
       }},
      {"/proc/self/fd",
       [](const Scene&, const std::string& t, const std::string& fixed,
          std::function<void()>& child) {
         if (!fixed.empty()) return std::string();
         child = [t] {
           const int fd = open(t.c_str(), O_RDONLY);
           dup2(fd, 9);
         };
         return std::string("/proc/self/fd/9");
       }},
      {"standard output appended to it",
       [](const Scene&, const std::string& t, const std::string& fixed,
          std::function<void()>& child) {
         if (!fixed.empty()) return std::string();
         child = [t] {
           const int fd = open(t.c_str(), O_WRONLY | O_APPEND);
           dup2(fd, 1);
         };
         return std::string("-");
       }},
  };
  return table;
}

//! Feeds `path` to the child on standard input after `then`.
std::function<void()> withStdin(const std::string& path, const std::function<void()>& then) {
  return [path, then] {
    const int fd = open(path.c_str(), O_RDONLY);
    dup2(fd, 0);
    if (then) then();
  };
}

std::string refusal(const FrontEnd& f, const Scene& s, const std::string& out, const Kept& k) {
  std::string text = f.prefix + "Refusing to write " +
                     (out == "-" ? std::string("standard output") : "\"" + out + "\"") +
                     ": it is the same file as " +
                     (k.on_stdin ? std::string("standard input")
                                 : "the " + std::string(k.role) + " \"" + k.path + "\"") +
                     ".\n";
  if (std::string(f.name) == "batch output") text = s.run + ": " + text;
  return text;
}

TEST(DoorsTest, NoFrontEndReplacesWhatItReads) {
  for (const FrontEnd& f : frontEnds()) {
    const std::size_t count = f.kept(Scene()).size();
    for (std::size_t i = 0; i < count; ++i) {
      for (const Alias& a : aliases()) {
        const Scene s;
        const Kept kept = f.kept(s)[i];
        SCOPED_TRACE(std::string(f.name) + ": the " + kept.role + " " +
                     (kept.on_stdin ? "on standard input " : "") + "through " + a.name);
        const std::string fixed = f.fixed_output ? f.fixed_output(s) : "";
        std::function<void()> child;
        const std::string out = a.make(s, kept.path, fixed, child);
        if (out.empty() || (!f.writes_files && out != "-")) continue;
        if (kept.on_stdin) child = withStdin(kept.path, child);
        const auto before = snapshot(s.tmp.path());
        const ProcessResult r = runEgomap(f.args(s, out), child);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, refusal(f, s, out, kept));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(snapshot(s.tmp.path()), before);
      }
    }
  }
}

// Root ignores directory permissions: the read-only folder is shown to user nobody.
std::function<void()> asNobody() {
  return [] {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(125);
  };
}

//! A write fault: the output to give and what the child must run before exec;
//! an empty output when the fault cannot be shown here. The message's cause.
struct Fault {
  const char* name;
  std::function<std::string(const Scene&, const FrontEnd&, std::function<void()>&)> make;
  std::function<std::string(const FrontEnd&, const std::string& out)> message;
};

std::string writeError(const FrontEnd& f, const std::string& out, const char* cause) {
  if (!f.writes_files) return "egomap: standard output: " + std::string(cause) + "\n";
  return f.prefix + "Unable to write file: " + (out == "-" ? "standard output" : out) + ": " +
         cause + "\n";
}

const std::vector<Fault>& faults() {
  static const std::vector<Fault> table = {
      {"a missing folder",
       [](const Scene& s, const FrontEnd& f, std::function<void()>&) {
         return f.writes_files && !f.fixed_output ? s.tmp.file("missing/new.out") : "";
       },
       [](const FrontEnd& f, const std::string& out) {
         return f.prefix + "Unable to open file: " + out + ": No such file or directory\n";
       }},
      {"a read-only folder",
       [](const Scene& s, const FrontEnd& f, std::function<void()>& child) {
         if (!f.writes_files || f.fixed_output) return std::string();
         chmod(s.out_dir.c_str(), 0555);
         if (geteuid() == 0) {
           if (runEgomap({"--version"}, asNobody()).exit_code != 0) return std::string();
           child = asNobody();
         }
         return s.previous;
       },
       [](const FrontEnd& f, const std::string& out) {
         return f.prefix + "Unable to open file: " + out + ": Permission denied\n";
       }},
      // SIGXFSZ is left as the shell leaves it: egomap itself must ignore it.
      {"the file-size limit",
       [](const Scene& s, const FrontEnd& f, std::function<void()>& child) {
         if (!f.writes_files) return std::string();
         const rlim_t limit = f.file_size_limit;
         child = [limit] {
           signal(SIGXFSZ, SIG_DFL);
           const struct rlimit rl { limit, limit };
           setrlimit(RLIMIT_FSIZE, &rl);
         };
         return f.fixed_output ? f.fixed_output(s) : s.previous;
       },
       [](const FrontEnd& f, const std::string& out) {
         return writeError(f, out, "File too large");
       }},
      // A full device made in the scene, so that no fault can touch /dev.
      {"a full device",
       [](const Scene& s, const FrontEnd& f, std::function<void()>&) {
         std::string full = s.out_dir + "/full";
         if (!f.writes_files || f.fixed_output ||
             mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
           return std::string();
         }
         return full;
       },
       [](const FrontEnd& f, const std::string& out) {
         return writeError(f, out, "No space left on device");
       }},
      {"standard output on /dev/full",
       [](const Scene&, const FrontEnd& f, std::function<void()>& child) {
         if (f.fixed_output) return std::string();
         child = [] {
           const int fd = open("/dev/full", O_WRONLY);
           dup2(fd, 1);
         };
         return std::string("-");
       },
       [](const FrontEnd& f, const std::string& out) {
         return writeError(f, out, "No space left on device");
       }},
  };
  return table;
}

TEST(DoorsTest, AWriteFaultFailsAndLeavesEverythingAsItWas) {
  for (const FrontEnd& f : frontEnds()) {
    for (const Fault& fault : faults()) {
      SCOPED_TRACE(std::string(f.name) + ": " + fault.name);
      const Scene s;
      std::function<void()> child;
      const std::string out = fault.make(s, f, child);
      if (out.empty()) continue;
      for (const Kept& k : f.kept(s)) {
        if (k.on_stdin) child = withStdin(k.path, child);
      }
      const auto before = snapshot(s.tmp.path());
      const ProcessResult r = runEgomap(f.args(s, out), child);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.signal, 0);
      std::string message = fault.message(f, out);
      if (std::string(f.name) == "batch output") message = s.run + ": " + message;
      EXPECT_EQ(r.err, message);
      auto after = snapshot(s.tmp.path());
      // A batch whose summary fails has still annotated its runs: their output
      // is rewritten as it was, and the record of how it was made is new.
      if (std::string(f.name).rfind("batch summary", 0) == 0) {
        std::erase_if(after, [](const auto& e) { return e.first.ends_with(".egomap.json"); });
      }
      EXPECT_EQ(after, before);
    }
  }
}

// A temporary file left by a process killed outright (SIGKILL) is removed by
// the next front-end writing the same output, when its process has ended or it
// is older than a day; nothing else is touched, nor anything through a link.
TEST(DoorsTest, TemporariesOfDeadProcessesAreRemoved) {
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  const std::string live = std::to_string(getpid());
  for (const FrontEnd& f : frontEnds()) {
    if (!f.writes_files || std::string(f.name).find("standard input") != std::string::npos) {
      continue;
    }
    SCOPED_TRACE(f.name);
    const Scene s;
    const std::string out = f.fixed_output ? f.fixed_output(s) : s.previous;
    const fs::path dir = fs::path(out).parent_path();
    const std::string name = fs::path(out).filename().string();
    const auto temp = [&](const std::string& pid, const char* random) {
      return (dir / ("." + name + ".tmp." + pid + "." + random)).string();
    };
    const std::vector<std::string> removed = {temp(std::to_string(dead), "aB3dE9"),
                                              temp(live, "old000")};
    const std::vector<std::string> kept = {
        temp(live, "fresh0"),                 // its process runs
        temp(std::to_string(dead), "short"),  // not mkstemp's six
        (dir / (".other.out.tmp." + std::to_string(dead) + ".aB3dE9")).string(),  // another output
        (dir / ("." + name + ".tmp.x" + std::to_string(dead) + ".aB3dE9")).string(),
        temp(std::to_string(dead), "link00"),  // a link, its target kept
        temp(std::to_string(dead), "dir000"),  // a folder
    };
    for (const std::string& p : removed) writeFile(p, "stale");
    for (std::size_t i = 0; i < kept.size() - 2; ++i) writeFile(kept[i], "kept");
    ASSERT_EQ(symlink(s.input.c_str(), kept[kept.size() - 2].c_str()), 0);
    ASSERT_EQ(mkdir(kept.back().c_str(), 0755), 0);
    const struct timespec two_days_ago[2] = {{time(nullptr) - 2L * 86400, 0},
                                             {time(nullptr) - 2L * 86400, 0}};
    utimensat(AT_FDCWD, removed[1].c_str(), two_days_ago, 0);
    const ProcessResult r = runEgomap(f.args(s, out));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const std::string& p : removed) EXPECT_FALSE(testing_support::fileExists(p)) << p;
    for (const std::string& p : kept) EXPECT_TRUE(testing_support::fileExists(p)) << p;
    EXPECT_EQ(readFile(s.input), OBJSTATE);
  }
}

}  // namespace
