// egomap batch end to end: the built egomap on generated campaigns of runs.
// Every run's EgoMap.csv must be what a single run writes; every failing run
// is reported by its path with the single run's message, its previous
// EgoMap.csv untouched, no temporary file left and no other run disturbed.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

using namespace testing_support;
using nlohmann::json;

constexpr const char* PREVIOUS = "simTime,previous\n0.0,run\n";

//! A generated map and `runs` run directories run-00, run-01, ..., each with a
//! slice of one generated trajectory (header + `rows` rows, some off the
//! network) and an EgoMap.csv from a previous run.
struct Campaign {
  TempDir tmp;
  std::string map_dir = tmp.file("map");
  std::vector<std::string> runs;

  Campaign(int count, long rows) {
    chmod(tmp.path().c_str(), 0755);  // readable by user nobody too
    const auto gen = runProgram(
        EGOMAP_GEN_BINARY, {"--map-dir", map_dir, "--traj-dir", tmp.file("gen"), "--links", "60",
                            "--lanes", "120", "--rows", std::to_string(count * rows), "--ego-rows",
                            std::to_string(count * rows / 4), "--seed", "3"});
    if (gen.exit_code != 0) throw std::runtime_error("egomap-gen failed: " + gen.err);
    const std::string text = readFile(tmp.file("gen/ObjState.csv"));
    std::size_t at = text.find('\n') + 1;
    const std::string header = text.substr(0, at);
    for (int i = 0; i < count; ++i) {
      std::size_t end = at;
      for (long r = 0; r < rows; ++r) end = text.find('\n', end) + 1;
      char name[16];
      std::snprintf(name, sizeof name, "run-%02d", i);
      runs.push_back(tmp.file(name));
      mkdir(runs.back().c_str(), 0755);
      writeFile(input(i), header + text.substr(at, end - at));
      writeFile(output(i), PREVIOUS);
      at = end;
    }
  }
  std::string input(std::size_t i) const { return runs[i] + "/ObjState.csv"; }
  std::string output(std::size_t i) const { return runs[i] + "/EgoMap.csv"; }

  //! egomap batch --map-dir MAP `args` RUN...
  ProcessResult batch(std::vector<std::string> args,
                      const std::function<void()>& before_exec = {}) const {
    args.insert(args.begin(), {"batch", "--map-dir", map_dir});
    args.insert(args.end(), runs.begin(), runs.end());
    return runEgomap(args, before_exec);
  }
  //! What a single run prints and writes for run i (into a copy of the run).
  ProcessResult single(std::size_t i, const std::string& output,
                       const std::function<void()>& before_exec = {},
                       std::vector<std::string> args = {}) const {
    args.insert(args.begin(), {"--input", input(i), "--output", output, "--map-dir", map_dir});
    return runEgomap(args, before_exec);
  }
  //! The run directory's entries: no temporary file may stay behind.
  std::vector<std::string> entries(std::size_t i) const { return listDir(runs[i]); }
};

//! A run's files before it is annotated (or after it failed), and after.
const std::vector<std::string> RUN_FILES = {"EgoMap.csv", "ObjState.csv"};
const std::vector<std::string> ANNOTATED_FILES = {"EgoMap.csv", "EgoMap.csv.egomap.json",
                                                  "ObjState.csv"};

//! The summary line's runs part, e.g. "3 annotated, 0 skipped, 1 failed of 4 runs".
std::string summaryCounts(const std::string& err) {
  const std::size_t at = err.rfind("egomap batch: ");
  if (at == std::string::npos) return "";
  const std::size_t end = err.find(';', at);
  return err.substr(at + 14, end - at - 14);
}

// Root ignores directory permissions: the permission cases run as user nobody.
std::function<void()> asNobody() {
  if (geteuid() != 0) return {};
  return [] {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(125);
  };
}

TEST(BatchEndToEnd, EveryRunIsWhatASingleRunWrites) {
  Campaign c(6, 700);
  // The matchers and detail columns are the run's own options: the batch passes them on.
  const std::vector<std::vector<std::string>> run_options = {
      {}, {"--match", "nearest"}, {"--match", "route", "--details"}};
  for (const auto& options : run_options) {
    for (const char* jobs : {"1", "4"}) {
      SCOPED_TRACE(testing::PrintToString(options) + " --jobs " + jobs);
      std::vector<std::string> args = {"--jobs", jobs, "--quiet"};
      args.insert(args.end(), options.begin(), options.end());
      const auto r = c.batch(args);
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.err, "");  // not a terminal: no progress line; quiet: no summary
      for (std::size_t i = 0; i < c.runs.size(); ++i) {
        const std::string want = c.tmp.file("single.csv");
        ASSERT_EQ(c.single(i, want, {}, options).exit_code, 0);
        EXPECT_EQ(readFile(c.output(i)), readFile(want)) << c.runs[i];
        EXPECT_EQ(c.entries(i), ANNOTATED_FILES);
      }
    }
  }
}

// The run-options group is the single run's: another simulator's campaign
// (another ego id, another frame) and tuned matchers, applied to every run.
TEST(BatchEndToEnd, RunOptionsApplyToEveryRun) {
  Campaign c(4, 400);
  std::vector<std::string> defaults;
  for (std::size_t i = 0; i < c.runs.size(); ++i) {
    const std::string want = c.tmp.file("default.csv");
    ASSERT_EQ(c.single(i, want).exit_code, 0);
    defaults.push_back(readFile(want));
  }
  const std::vector<std::vector<std::string>> run_options = {
      {"--ego-id", "3", "--offset", "12.5", "-40"},
      {"--match", "route", "--match-param", "join_tolerance=3", "--match-param", "jump_cost=20",
       "--ego-id", "2"},
      {"--match", "nearest", "--match-param", "max_candidates=1", "--details", "--offset", "0",
       "0"},
  };
  for (const auto& options : run_options) {
    SCOPED_TRACE(testing::PrintToString(options));
    std::vector<std::string> args = {"--jobs", "3", "--quiet"};
    args.insert(args.end(), options.begin(), options.end());
    const auto r = c.batch(args);  // the runs follow the repeatable --match-param
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (std::size_t i = 0; i < c.runs.size(); ++i) {
      const std::string want = c.tmp.file("single.csv");
      ASSERT_EQ(c.single(i, want, {}, options).exit_code, 0);
      EXPECT_TRUE(readFile(c.output(i)) == readFile(want)) << c.runs[i];
      EXPECT_TRUE(readFile(c.output(i)) != defaults[i]) << c.runs[i];
    }
  }
}

// --jobs far above the cores: the same outputs and the same standard error
// (a failing run's line; nothing from the thread library) as --jobs 1.
TEST(BatchEndToEnd, JobsFarAboveTheCoresChangeNothing) {
  Campaign c(5, 300);
  writeFile(c.input(2), readFile(c.input(2)) + "0.1,x\n");
  std::vector<std::string> outputs[2];
  ProcessResult results[2];
  const char* jobs[] = {"1", "1000"};
  for (int k = 0; k < 2; ++k) {
    for (std::size_t i = 0; i < c.runs.size(); ++i) writeFile(c.output(i), PREVIOUS);
    results[k] = c.batch({"--jobs", jobs[k], "--quiet"});
    for (std::size_t i = 0; i < c.runs.size(); ++i) outputs[k].push_back(readFile(c.output(i)));
  }
  EXPECT_EQ(results[0].exit_code, 1);
  EXPECT_EQ(results[1].exit_code, 1);
  EXPECT_EQ(results[0].err.rfind(c.runs[2] + ": ", 0), 0u) << results[0].err;
  EXPECT_EQ(results[1].err, results[0].err);
  EXPECT_TRUE(outputs[1] == outputs[0]);
}

// The map is read once: its diagnostics appear once, not once per run.
TEST(BatchEndToEnd, MapDiagnosticsAppearOnce) {
  Campaign c(3, 50);
  std::string table = readFile(c.map_dir + "/hd_link.csv");
  table += "7,3\n";  // a row with too few fields
  writeFile(c.map_dir + "/hd_link.csv", table);
  const auto r = c.batch({"--quiet"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "字段数量不足，跳过行: 7,3\n");
}

TEST(BatchEndToEnd, NoLinksStopsBeforeAnyRun) {
  Campaign c(3, 50);
  writeFile(c.map_dir + "/hd_link.csv", "");
  const auto r = c.batch({"--summary", c.tmp.file("summary.json")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "道路信息csv文件为空或无法读取表头。\n没有读取到道路信息。\n");
  for (std::size_t i = 0; i < c.runs.size(); ++i) {
    EXPECT_EQ(readFile(c.output(i)), PREVIOUS);
    EXPECT_EQ(c.entries(i), RUN_FILES);
  }
  EXPECT_FALSE(fileExists(c.tmp.file("summary.json")));
}

// Faulty runs among good ones: each fails alone, reported as "RUN: <the
// single run's message>", and the batch exits 1 with the others annotated.
TEST(BatchEndToEnd, FailingRunsAreReportedByPathAndTouchNothing) {
  Campaign c(6, 40);
  const auto nobody = asNobody();
  if (nobody && runEgomap({"--version"}, nobody).exit_code != 0) {
    GTEST_SKIP() << "cannot run egomap as user nobody";
  }
  // run-00 and run-05 stay good. Every folder may be written by whoever runs the batch.
  for (const auto& run : c.runs) chmod(run.c_str(), 0777);
  const std::string out_dir = c.tmp.file("out");
  mkdir(out_dir.c_str(), 0777);
  chmod(out_dir.c_str(), 0777);
  unlink(c.input(1).c_str());                                     // missing ObjState.csv
  writeFile(c.input(2), readFile(c.input(2)) + "1.0,2,1,x,4,5");  // malformed last row
  chmod(c.runs[3].c_str(), 0555);                                 // read-only run folder
  chmod(c.runs[4].c_str(), 0);                                    // unreadable run folder
  std::vector<std::string> expected_err(c.runs.size());
  for (std::size_t i = 1; i <= 4; ++i) {
    const auto single = c.single(i, c.output(i), nobody);
    ASSERT_EQ(single.exit_code, 1) << c.runs[i];
    expected_err[i] = c.runs[i] + ": " + single.err;
  }
  std::vector<std::string> previous;
  for (std::size_t i = 1; i <= 3; ++i) previous.push_back(readFile(c.output(i)));

  const std::string summary = out_dir + "/summary.json";
  // The good runs' first rows lie off the network: no --warn-off-link line for them.
  const auto r = c.batch({"--jobs", "3", "--summary", summary, "--warn-off-link", "100"}, nobody);
  EXPECT_EQ(r.exit_code, 1);
  for (std::size_t i = 1; i <= 4; ++i) {
    EXPECT_NE(r.err.find(expected_err[i]), std::string::npos) << expected_err[i] << "\n" << r.err;
  }
  EXPECT_EQ(summaryCounts(r.err), "2 annotated, 0 skipped, 4 failed of 6 runs");
  // Four error lines and the summary line, nothing else.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 5) << r.err;

  chmod(c.runs[3].c_str(), 0755);
  chmod(c.runs[4].c_str(), 0755);
  for (std::size_t i = 1; i <= 3; ++i) EXPECT_EQ(readFile(c.output(i)), previous[i - 1]);
  EXPECT_EQ(readFile(c.output(4)), PREVIOUS);
  EXPECT_EQ(c.entries(1), std::vector<std::string>{"EgoMap.csv"});
  for (std::size_t i : {0, 5}) EXPECT_EQ(c.entries(i), ANNOTATED_FILES) << c.runs[i];
  for (std::size_t i : {2, 3, 4}) EXPECT_EQ(c.entries(i), RUN_FILES) << c.runs[i];
  for (std::size_t i : {0, 5}) EXPECT_NE(readFile(c.output(i)), PREVIOUS);

  const json s = json::parse(readFile(summary));
  ASSERT_EQ(s["runs"].size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    const json& run = s["runs"][i];
    EXPECT_EQ(run["path"], c.runs[i]);
    const bool good = i == 0 || i == 5;
    EXPECT_EQ(run["status"], good ? "annotated" : "failed");
    if (good) {
      EXPECT_TRUE(run["error"].is_null());
      EXPECT_EQ(run["rows"], 40);
    } else {
      EXPECT_EQ(run["error"].get<std::string>() + "\n",
                expected_err[i].substr(c.runs[i].size() + 2));
    }
  }
  EXPECT_EQ(s["totals"]["annotated"], 2);
  EXPECT_EQ(s["totals"]["failed"], 4);
  EXPECT_EQ(s["totals"]["rows"], 80);
}

// The file-size limit makes writes past it fail as a full disk does: the runs
// whose output is too large fail, the small ones are annotated.
TEST(BatchEndToEnd, DiskFullMidBatch) {
  Campaign c(4, 30);
  // run-02 gets a long trajectory: its output passes the limit mid-run.
  std::string big = readFile(c.input(2));
  const std::string rows = big.substr(big.find('\n') + 1);
  for (int k = 0; k < 400; ++k) big += rows;
  writeFile(c.input(2), big);
  const auto r = c.batch({"--jobs", "2"}, [] {
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit rl { 100000, 100000 };
    setrlimit(RLIMIT_FSIZE, &rl);
  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(c.runs[2] + ": Unable to write file: " + c.output(2) + ": File too large\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(summaryCounts(r.err), "3 annotated, 0 skipped, 1 failed of 4 runs");
  EXPECT_EQ(readFile(c.output(2)), PREVIOUS);
  for (std::size_t i = 0; i < c.runs.size(); ++i)
    EXPECT_EQ(c.entries(i), i == 2 ? RUN_FILES : ANNOTATED_FILES);
}

// --resume keeps an output only when its sidecar shows it was made from the
// same input (size and time) by the same map content, matcher, match
// parameters, options and program version, and the output is still that file.
TEST(BatchEndToEnd, ResumeSkipsOnlyRunsMadeTheSameWay) {
  Campaign c(4, 30);
  ASSERT_EQ(c.batch({"--quiet"}).exit_code, 0);
  const auto resume = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "--resume");
    const auto r = c.batch(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return summaryCounts(r.err);
  };
  EXPECT_EQ(resume({}), "0 annotated, 4 skipped, 0 failed of 4 runs");

  // A renewed input and a missing output re-run; the others are kept.
  const struct timespec later[2] = {{time(nullptr) + 5, 0}, {time(nullptr) + 5, 0}};
  utimensat(AT_FDCWD, c.input(1).c_str(), later, 0);
  unlink(c.output(3).c_str());
  const auto r = c.batch({"--resume", "--summary", c.tmp.file("s.json")});
  EXPECT_EQ(summaryCounts(r.err), "2 annotated, 2 skipped, 0 failed of 4 runs");
  const json s = json::parse(readFile(c.tmp.file("s.json")));
  const char* want[] = {"skipped", "annotated", "skipped", "annotated"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(s["runs"][i]["status"], want[i]) << i;

  // Another matcher re-annotates every run, as a single run with it writes.
  EXPECT_EQ(resume({"--match", "route"}), "4 annotated, 0 skipped, 0 failed of 4 runs");
  for (std::size_t i = 0; i < c.runs.size(); ++i) {
    const std::string single = c.tmp.file("single.csv");
    ASSERT_EQ(c.single(i, single, {}, {"--match", "route"}).exit_code, 0);
    EXPECT_EQ(readFile(c.output(i)), readFile(single)) << c.runs[i];
  }
  EXPECT_EQ(resume({"--match", "route"}), "0 annotated, 4 skipped, 0 failed of 4 runs");
  for (const std::vector<std::string>& other :
       {std::vector<std::string>{"--match", "route", "--match-param", "sigma=7"},
        {"--details"},
        {"--ego-id", "2"},
        {"--offset", "1", "2"}}) {
    SCOPED_TRACE(testing::PrintToString(other));
    EXPECT_EQ(resume(other), "4 annotated, 0 skipped, 0 failed of 4 runs");
    EXPECT_EQ(resume(other), "0 annotated, 4 skipped, 0 failed of 4 runs");
  }
  // The first matcher has no parameters to differ in.
  EXPECT_EQ(resume({"--offset", "1", "2", "--match-param", "sigma=9"}),
            "0 annotated, 4 skipped, 0 failed of 4 runs");

  // The map by its content, not its time.
  const std::string links = c.map_dir + "/hd_link.csv";
  utimensat(AT_FDCWD, links.c_str(), later, 0);
  EXPECT_EQ(resume({"--offset", "1", "2"}), "0 annotated, 4 skipped, 0 failed of 4 runs");
  writeFile(links, readFile(links) + "\n");
  EXPECT_EQ(resume({"--offset", "1", "2"}), "4 annotated, 0 skipped, 0 failed of 4 runs");

  // A garbled or missing sidecar, an output replaced by another hand.
  writeFile(c.output(0) + ".egomap.json", "{\"egomap\":");
  unlink((c.output(1) + ".egomap.json").c_str());
  const std::string kept = readFile(c.output(2));
  writeFile(c.output(2), kept);
  EXPECT_EQ(resume({"--offset", "1", "2"}), "3 annotated, 1 skipped, 0 failed of 4 runs");

  // A single run's sidecar is trusted as the batch's own.
  const auto single = c.single(3, c.output(3), {}, {"--ego-id", "5"});
  ASSERT_EQ(single.exit_code, 0) << single.err;
  EXPECT_EQ(resume({"--ego-id", "5"}), "3 annotated, 1 skipped, 0 failed of 4 runs");
}

// Shards: the same list, K = 0..N-1, covers every run exactly once; the merged
// summaries hold every run once, in order.
TEST(BatchEndToEnd, ShardsCoverTheListOnceAndSummariesMerge) {
  Campaign c(7, 20);
  std::vector<std::string> summaries;
  for (int k = 0; k < 3; ++k) {
    summaries.push_back(c.tmp.file("summary-" + std::to_string(k) + ".json"));
    const auto r =
        c.batch({"--quiet", "--shard", std::to_string(k) + "/3", "--summary", summaries.back()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  std::vector<std::string> merge = {"batch", "--merge-summaries", c.tmp.file("all.json")};
  merge.insert(merge.end(), summaries.rbegin(), summaries.rend());
  const auto m = runEgomap(merge);
  EXPECT_EQ(m.exit_code, 0) << m.err;
  EXPECT_EQ(summaryCounts(m.err), "7 annotated, 0 skipped, 0 failed of 7 runs");
  const json all = json::parse(readFile(c.tmp.file("all.json")));
  ASSERT_EQ(all["runs"].size(), c.runs.size());
  for (std::size_t i = 0; i < c.runs.size(); ++i) EXPECT_EQ(all["runs"][i]["path"], c.runs[i]);
  EXPECT_EQ(all["totals"]["rows"], 140);

  // A file that is not a summary is refused.
  writeFile(c.tmp.file("bad.json"), "{\"runs\": 3}");
  const auto bad =
      runEgomap({"batch", "--merge-summaries", c.tmp.file("x.json"), c.tmp.file("bad.json")});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("not an egomap batch summary"), std::string::npos) << bad.err;
  EXPECT_FALSE(fileExists(c.tmp.file("x.json")));
}

TEST(BatchEndToEnd, RunsFromAFileOrStandardInput) {
  Campaign c(3, 20);
  writeFile(c.tmp.file("list"), c.runs[2] + "\n\n" + c.runs[0] + "\n");
  const auto from_file =
      runEgomap({"batch", "--map-dir", c.map_dir, "--runs-from", c.tmp.file("list")});
  EXPECT_EQ(from_file.exit_code, 0);
  EXPECT_EQ(summaryCounts(from_file.err), "2 annotated, 0 skipped, 0 failed of 2 runs");
  EXPECT_EQ(readFile(c.output(1)), PREVIOUS);

  const std::string list = c.tmp.file("list");
  const auto from_stdin = runEgomap({"batch", "--map-dir", c.map_dir, "--runs-from", "-"}, [list] {
    const int fd = open(list.c_str(), O_RDONLY);
    dup2(fd, 0);
  });
  EXPECT_EQ(summaryCounts(from_stdin.err), "2 annotated, 0 skipped, 0 failed of 2 runs");

  const auto missing =
      runEgomap({"batch", "--map-dir", c.map_dir, "--runs-from", c.tmp.file("nope")});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err,
            "egomap batch: cannot read " + c.tmp.file("nope") + ": No such file or directory\n");
}

// Lists from elsewhere: CR LF line ends are read as line feeds; a NUL byte, a
// folder or an unreadable file in place of the list stop the batch before any
// run, in one line; "R", "R/" and "./R" name one run; a control character in
// a run's path is printed escaped.
TEST(BatchEndToEnd, RunListsFromOtherSystems) {
  Campaign c(3, 20);
  const auto from = [&](const std::string& list, std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"batch", "--map-dir", c.map_dir, "--runs-from", list});
    return runEgomap(args);
  };
  writeFile(c.tmp.file("crlf"), c.runs[2] + "\r\n\r\n" + c.runs[0] + "\r\n");
  const auto crlf = from(c.tmp.file("crlf"), {"--summary", c.tmp.file("crlf.json")});
  EXPECT_EQ(crlf.exit_code, 0) << crlf.err;
  EXPECT_EQ(summaryCounts(crlf.err), "2 annotated, 0 skipped, 0 failed of 2 runs");
  const json s = json::parse(readFile(c.tmp.file("crlf.json")));
  EXPECT_EQ(s["runs"][0]["path"], c.runs[0]);
  EXPECT_EQ(s["runs"][1]["path"], c.runs[2]);

  // The same folder three times over: one run, under the spelling sorted first.
  const std::string dot = c.tmp.path() + "/./run-01";
  writeFile(c.tmp.file("aliases"), c.runs[1] + "\n" + c.runs[1] + "/\n" + dot + "\n");
  const auto aliases = from(c.tmp.file("aliases"), {"--summary", c.tmp.file("aliases.json")});
  EXPECT_EQ(aliases.exit_code, 0) << aliases.err;
  EXPECT_EQ(summaryCounts(aliases.err), "1 annotated, 0 skipped, 0 failed of 1 runs");
  EXPECT_EQ(json::parse(readFile(c.tmp.file("aliases.json")))["runs"][0]["path"], dot);
  EXPECT_EQ(c.entries(1), ANNOTATED_FILES);

  for (std::size_t i = 0; i < c.runs.size(); ++i) writeFile(c.output(i), PREVIOUS);
  writeFile(c.tmp.file("nul"),
            c.runs[0] + "\n" + c.runs[1] + "\n" + c.runs[2] + std::string(1, '\0') + "x\n");
  writeFile(c.tmp.file("unreadable"), c.runs[0] + "\n");
  chmod(c.tmp.file("unreadable").c_str(), 0);
  struct Case {
    std::string list, err;
  } refused[] = {
      {c.tmp.file("nul"),
       "egomap batch: cannot read " + c.tmp.file("nul") + ": NUL byte in line 3\n"},
      {c.runs[0], "egomap batch: cannot read " + c.runs[0] + ": Is a directory\n"},
      {c.tmp.file("unreadable"),
       "egomap batch: cannot read " + c.tmp.file("unreadable") + ": Permission denied\n"},
  };
  const auto nobody = asNobody();
  for (const Case& r : refused) {
    SCOPED_TRACE(r.list);
    const auto got = runEgomap({"batch", "--map-dir", c.map_dir, "--runs-from", r.list}, nobody);
    if (nobody && got.exit_code == 125) GTEST_SKIP() << "cannot run egomap as user nobody";
    EXPECT_EQ(got.exit_code, 1);
    EXPECT_EQ(got.err, r.err);
  }
  for (std::size_t i = 0; i < c.runs.size(); ++i) EXPECT_EQ(readFile(c.output(i)), PREVIOUS);

  // A run folder whose name holds an escape sequence and a CR, without ObjState.csv.
  const std::string odd = c.tmp.file("odd\x1b[2J\r");
  mkdir(odd.c_str(), 0755);
  const auto bad = runEgomap({"batch", "--map-dir", c.map_dir, "--quiet", odd});
  EXPECT_EQ(bad.exit_code, 1);
  const std::string shown = c.tmp.file("odd\\x1B[2J\\r");
  EXPECT_EQ(bad.err, shown + ": Can not open file \"" + shown +
                         "/ObjState.csv\" because \"No such file or directory\".\n");
}

// --resume trusts the sidecar, not the times' order: an input given another
// time (even the output's own, as touch -r does) is annotated again, and the
// run that did so is skipped next time.
TEST(BatchEndToEnd, ResumeAnnotatesAnInputWhoseTimeChanged) {
  Campaign c(1, 30);
  ASSERT_EQ(c.batch({"--quiet"}).exit_code, 0);
  const auto set_time = [](const std::string& path, long nanoseconds) {
    const struct timespec t[2] = {{1'700'000'000, nanoseconds}, {1'700'000'000, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
  };
  set_time(c.input(0), 500);
  set_time(c.output(0), 500);  // touch -r ObjState.csv EgoMap.csv
  EXPECT_EQ(summaryCounts(c.batch({"--resume"}).err), "1 annotated, 0 skipped, 0 failed of 1 runs");
  EXPECT_EQ(summaryCounts(c.batch({"--resume"}).err), "0 annotated, 1 skipped, 0 failed of 1 runs");
}

// A summary that cannot be written fails the batch, though every run was annotated.
TEST(BatchEndToEnd, SummaryThatCannotBeWrittenFails) {
  Campaign c(2, 20);
  const std::string summary = c.tmp.file("missing/summary.json");
  const auto r = c.batch({"--summary", summary});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(summaryCounts(r.err), "2 annotated, 0 skipped, 0 failed of 2 runs");
  EXPECT_NE(r.err.find(summary), std::string::npos) << r.err;
  for (std::size_t i = 0; i < c.runs.size(); ++i) EXPECT_NE(readFile(c.output(i)), PREVIOUS);
  EXPECT_FALSE(fileExists(c.tmp.file("missing")));
}

TEST(BatchEndToEnd, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: any one line
  } cases[] = {
      {{"batch"}, "egomap: batch: give RUN... or --runs-from FILE\n"},
      {{"batch", "--runs-from", "list", "run"},
       "egomap: batch: give RUN... or --runs-from FILE, not both\n"},
      {{"batch", "--shard", "3/3", "run"}, "egomap: --shard: expected K/N with 0 <= K < N: 3/3\n"},
      {{"batch", "--shard", "1", "run"}, "egomap: --shard: expected K/N with 0 <= K < N: 1\n"},
      {{"batch", "--jobs", "0", "run"}, ""},
      {{"batch", "--jobs", "1025", "run"}, "egomap: --jobs: Value 1025 not in range 1 to 1024\n"},
      {{"batch", "--ego-id", "x", "run"}, "egomap: --ego-id: not a 32-bit integer: x\n"},
      {{"batch", "--offset", "1", "nan", "run"}, "egomap: --offset: not a finite number: nan\n"},
      {{"batch", "--match-param", "sigma=-1", "run"},
       "egomap: --match-param: match parameter sigma: want a number from 0.001 to 1000, got -1\n"},
      {{"batch", "--merge-summaries", "out.json"},
       "egomap: batch: --merge-summaries needs SUMMARY files\n"},
      {{"batch", "--merge-summaries", "out.json", "--shard", "0/2", "s.json"},
       "egomap: batch: --merge-summaries does not take --shard\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto r = runEgomap(c.args);
    EXPECT_EQ(r.exit_code, 2);
    if (!c.message.empty()) {
      EXPECT_EQ(r.err, c.message);
    } else {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
}

// ---- Signals ----------------------------------------------------------------

// A signal mid-batch: finished runs keep their new output, the runs in flight
// keep their previous one and lose their temporary file, the summary so far is
// printed and written, and the process ends by the signal.
class BatchSignalTest : public testing::TestWithParam<int> {};

TEST_P(BatchSignalTest, KeepsFinishedRunsAndRemovesTheRest) {
  const int sig = GetParam();
  Campaign c(8, 80'000);
  const std::string summary = c.tmp.file("summary.json");
  std::vector<std::string> args = {testing_support::egomapBinary(),
                                   "batch",
                                   "--jobs",
                                   "2",
                                   "--map-dir",
                                   c.map_dir,
                                   "--summary",
                                   summary};
  args.insert(args.end(), c.runs.begin(), c.runs.end());
  const std::string err_path = c.tmp.file("stderr");
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err_fd, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Wait for one finished run and one temporary file of a run in flight.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool finished = false, in_flight = false;
  while (!(finished && in_flight) && std::chrono::steady_clock::now() < deadline) {
    for (std::size_t i = 0; i < c.runs.size(); ++i) {
      for (const auto& name : c.entries(i)) in_flight = in_flight || name[0] == '.';
      finished = finished || readFile(c.output(i)) != PREVIOUS;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(pid, sig);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(finished && in_flight);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), sig);

  const std::string err = readFile(err_path);
  EXPECT_NE(err.find("interrupted by SIG" + std::string(sigabbrev_np(sig))), std::string::npos)
      << err;
  const json s = json::parse(readFile(summary));
  std::vector<std::string> annotated;
  for (const json& run : s["runs"]) annotated.push_back(run["path"]);
  EXPECT_FALSE(annotated.empty());
  EXPECT_LT(annotated.size(), c.runs.size());
  // A listed run has its new output; any other its previous one, or the new
  // one when the signal came between its rename and its entry in the summary.
  for (std::size_t i = 0; i < c.runs.size(); ++i) {
    const bool done = std::find(annotated.begin(), annotated.end(), c.runs[i]) != annotated.end();
    const std::string out = readFile(c.output(i));
    // A sidecar only beside a new output (the signal may come before it).
    EXPECT_TRUE(c.entries(i) == RUN_FILES || (out != PREVIOUS && c.entries(i) == ANNOTATED_FILES))
        << c.runs[i];
    const std::string want = c.tmp.file("single.csv");
    ASSERT_EQ(c.single(i, want).exit_code, 0);
    if (done) {
      EXPECT_EQ(out, readFile(want)) << c.runs[i];
    } else {
      EXPECT_TRUE(out == PREVIOUS || out == readFile(want)) << c.runs[i];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BatchEndToEnd, BatchSignalTest, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

// ---- Progress ---------------------------------------------------------------

// On a terminal (a pseudo-terminal from script(1)) the batch draws its progress
// line, and a single run lasting over a second its bytes read; the EgoMap.csv
// files are the same either way.
TEST(BatchEndToEnd, ProgressLineOnlyOnATerminal) {
  if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script(1) not installed";
  Campaign c(4, 20'000);
  std::string command = egomapBinary() + " batch --jobs 1 --quiet --map-dir " + c.map_dir;
  for (const auto& r : c.runs) command += " " + r;
  const auto r = runProgram("/usr/bin/script", {"-qec", command, "/dev/null"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("egomap batch: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" runs, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\033[K"), std::string::npos);  // the line is taken away at the end
  for (std::size_t i = 0; i < c.runs.size(); ++i) {
    const std::string want = c.tmp.file("single.csv");
    ASSERT_EQ(c.single(i, want).exit_code, 0);
    EXPECT_EQ(readFile(c.output(i)), readFile(want));
  }

  // The line comes only after a second: where the run is quicker than that
  // (an optimised build) it must not be drawn at all.
  Campaign long_run(1, 300'000);
  const std::string out = long_run.tmp.file("out.csv");
  const auto start = std::chrono::steady_clock::now();
  const auto single =
      runProgram("/usr/bin/script", {"-qec",
                                     egomapBinary() + " --input " + long_run.input(0) +
                                         " --output " + out + " --map-dir " + long_run.map_dir,
                                     "/dev/null"});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(single.exit_code, 0) << single.out;
  if (seconds > 1.5) {
    EXPECT_NE(single.out.find(" MB read ("), std::string::npos) << single.out;
  } else if (seconds < 0.9) {
    // Only the summary line that every run on a terminal ends with.
    EXPECT_EQ(single.out.rfind("egomap: wrote " + out + ": 75000 ego rows of 300000, ", 0), 0u)
        << single.out;
    EXPECT_EQ(std::count(single.out.begin(), single.out.end(), '\n'), 1) << single.out;
  }
  ASSERT_EQ(long_run.single(0, long_run.tmp.file("want.csv")).exit_code, 0);
  EXPECT_EQ(readFile(out), readFile(long_run.tmp.file("want.csv")));
}

}  // namespace

namespace {

// --warn-off-link: runs with more than PCT % of their ego rows on no link, or
// with no ego row, get a line on standard error (unless --quiet) and a flag
// in the summary, beside each run's off_link percentage.
TEST(BatchEndToEnd, WarnOffLinkFlagsRunsMostlyOffTheMap) {
  TempDir tmp;
  const std::string map_dir = tmp.file("map");
  mkdir(map_dir.c_str(), 0755);
  writeFile(map_dir + "/hd_link.csv", testing_support::ONE_LINK_TABLE);
  const std::string header = "simTime,simFrame,playerId,posX,posY,posH\n";
  // Ego rows at local y = -5 lie on link 12, at y = 50 on no link.
  const std::pair<const char*, std::string> runs[] = {
      {"on", header + "0.05,1,1,10,-5,0\n0.1,2,1,11,-5,0\n0.15,3,1,12,50,0\n"},
      {"off", header + "0.05,1,1,10,50,0\n0.1,2,1,11,-5,0\n0.15,3,1,12,50,0\n"},
      {"none", header + "0.05,1,2,10,-5,0\n"},
  };
  std::vector<std::string> args = {"batch", "--map-dir", map_dir, "--summary", tmp.file("s.json")};
  for (const auto& [name, text] : runs) {
    mkdir(tmp.file(name).c_str(), 0755);
    writeFile(tmp.file(name) + "/ObjState.csv", text);
    args.push_back(tmp.file(name));
  }
  const auto r = runEgomap(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("egomap batch: " + tmp.file("off") +
                       ": 66.7 % of 3 ego rows on no link (above --warn-off-link 50)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("egomap batch: " + tmp.file("none") + ": no ego row of 1 rows\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("; 2 runs flagged by --warn-off-link\n"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
  const json s = json::parse(readFile(tmp.file("s.json")));
  // The summary lists the runs sorted: none, off, on.
  EXPECT_EQ(s["runs"][0]["off_link"], nullptr);
  EXPECT_EQ(s["runs"][0]["off_link_flagged"], true);
  EXPECT_NEAR(s["runs"][1]["off_link"].get<double>(), 200.0 / 3, 1e-9);
  EXPECT_EQ(s["runs"][1]["off_link_flagged"], true);
  EXPECT_NEAR(s["runs"][2]["off_link"].get<double>(), 100.0 / 3, 1e-9);
  EXPECT_EQ(s["runs"][2]["off_link_flagged"], false);
  EXPECT_EQ(s["totals"]["off_link_flagged"], 2);

  // A higher limit flags only the run without ego rows; --quiet says nothing.
  args.insert(args.begin() + 1, {"--warn-off-link", "70", "--quiet"});
  const auto quiet = runEgomap(args);
  EXPECT_EQ(quiet.err, "");
  const json q = json::parse(readFile(tmp.file("s.json")));
  EXPECT_EQ(q["runs"][1]["off_link_flagged"], false);
  EXPECT_EQ(q["totals"]["off_link_flagged"], 1);
  EXPECT_EQ(runEgomap({"batch", "--warn-off-link", "101", "x"}).exit_code, 2);
}

}  // namespace

// --events: each run's counts are those `egomap events` lists for its
// EgoMap.csv with the batch's map, skipped runs too; the totals add them up and
// merged summaries keep them. Without it the summary has no trace of them.
TEST(BatchEndToEnd, EventsCountedOnRequest) {
  Campaign c(3, 800);
  const std::string summary = c.tmp.file("summary.json");
  auto r = c.batch({"--jobs", "2", "--details", "--summary", summary});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("events"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(summary).find("\"events\""), std::string::npos);

  r = c.batch({"--jobs", "2", "--details", "--resume", "--events", "--summary", summary});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(summaryCounts(r.err), "0 annotated, 3 skipped, 0 failed of 3 runs");
  const json j = json::parse(readFile(summary));
  json totals = json::object();
  std::uint64_t all = 0;
  for (std::size_t i = 0; i < c.runs.size(); ++i) {
    const auto listed =
        runEgomap({"events", "--run", c.output(i), "--map-dir", c.map_dir, "--format", "json"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    const json counts = json::parse(listed.out).at("counts");
    std::uint64_t total = 0;
    for (const auto& [kind, n] : counts.items()) {
      EXPECT_EQ(j["runs"][i]["events"][kind], n) << c.runs[i] << " " << kind;
      totals[kind] = totals.value(kind, 0) + n.get<std::uint64_t>();
      total += n.get<std::uint64_t>();
    }
    EXPECT_EQ(j["runs"][i]["events"]["total"], total);
    all += total;
  }
  EXPECT_GT(all, 0u);
  totals["total"] = all;
  EXPECT_EQ(j["totals"]["events"], totals);
  EXPECT_NE(r.err.find(" rows/s; " + std::to_string(all) + " events"), std::string::npos) << r.err;

  const std::string merged = c.tmp.file("merged.json");
  ASSERT_EQ(runEgomap({"batch", "--merge-summaries", merged, summary, "--quiet"}).exit_code, 0);
  EXPECT_EQ(json::parse(readFile(merged))["totals"]["events"], totals);

  // The events' map is the run's: a compiled map given by --map, not --map-dir's default.
  const std::string compiled = c.tmp.file("campaign.egomap");
  ASSERT_EQ(runEgomap({"map", "build", "--map-dir", c.map_dir, "--output", compiled}).exit_code, 0);
  std::vector<std::string> args = {"batch",     "--map",     compiled,   "--jobs",
                                   "2",         "--details", "--resume", "--events",
                                   "--summary", summary,     "--quiet"};
  args.insert(args.end(), c.runs.begin(), c.runs.end());
  r = runEgomap(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::parse(readFile(summary))["totals"]["events"], totals);
}
