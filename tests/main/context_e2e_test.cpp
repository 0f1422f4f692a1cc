// --context end to end: the batch writes each run as the single run does, a
// bad value ends the program with status 2, and --help names the options.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/test_support.h"

using namespace testing_support;

// The same options go to a single run printing to standard output with one job and to a batch with
// three jobs, and the two annotations must match byte for byte. The generator writes the map
// tables into the temporary directory and the trajectory into a/, which serves first as the run's
// input and then as the batch's run folder.
TEST(ContextEndToEnd, BatchWritesWhatTheRunWrites) {
  TempDir tmp;
  const auto gen = runProgram(
      EGOMAP_GEN_BINARY, {"--map-dir", tmp.path(), "--traj-dir", tmp.file("a"), "--links", "60",
                          "--lanes", "120", "--rows", "3000", "--ego-rows", "1500", "--seed", "7"});
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  // Shared by both command lines, so a difference in output can come only from the front-end or
  // the job count.
  const std::vector<std::string> opts = {"--map-dir",        tmp.path(), "--context", "all",
                                         "--context-radius", "40",       "--match",   "route"};
  std::vector<std::string> run = {"--input", tmp.file("a/ObjState.csv"), "--output", "-", "--jobs",
                                  "1"};
  run.insert(run.end(), opts.begin(), opts.end());
  const ProcessResult single = runEgomap(run);
  ASSERT_EQ(single.exit_code, 0) << single.err;
  // The newline in the searched text pins these two columns to the end of a line. Without this
  // check the comparison below would also pass if both outputs lacked the context.
  ASSERT_NE(single.out.find("stopline_route_distance,trafficlight_route_distance\n"),
            std::string::npos);
  std::vector<std::string> batch = {"batch", "--quiet", "--jobs", "3"};
  batch.insert(batch.end(), opts.begin(), opts.end());
  batch.push_back(tmp.file("a"));
  const ProcessResult b = runEgomap(batch);
  ASSERT_EQ(b.exit_code, 0) << b.err;
  // A plain boolean test keeps a mismatch from printing both whole files, which come from 3000
  // generated rows.
  EXPECT_TRUE(readFile(tmp.file("a/EgoMap.csv")) == single.out);
  // The run's record names the context, so --resume re-uses only a run made with it.
  const std::string sidecar = readFile(tmp.file("a/EgoMap.csv.egomap.json"));
  EXPECT_NE(sidecar.find("\"context\""), std::string::npos) << sidecar;
  EXPECT_NE(sidecar.find("hd_stopline.csv"), std::string::npos) << sidecar;
  // --resume skips the run made with the same context, not one with another radius.
  for (const char* radius : {"40", "30"}) {
    // The order of the radii matters: 40 matches the batch above and must leave its output alone,
    // while 30 then annotates the run again. The other way round, the record would already hold 30
    // when 40 is tried.
    const ProcessResult r = runEgomap({"batch", "--resume", "--map-dir", tmp.path(), "--context",
                                       "all", "--context-radius", radius, "--match", "route",
                                       "--summary", tmp.file("s.json"), tmp.file("a")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The std::string makes this a comparison of text; two const char* would be compared by
    // address.
    const std::string status = radius == std::string("40") ? "skipped" : "annotated";
    EXPECT_NE(readFile(tmp.file("s.json")).find("\"status\": \"" + status + "\""),
              std::string::npos)
        << radius << readFile(tmp.file("s.json"));
  }
}

TEST(ContextEndToEnd, BadValuesAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Layer names must match exactly, so "lanes" is refused although "lane" exists. The nan case
  // matters because a check for radius < 0 is false for NaN and would let it through.
  const Case cases[] = {
      {{"--context", "lanes"},
       "egomap: --context: unknown context layer 'lanes' (all, lane, intersection, crosswalk, "
       "sign, trafficlight, stopline, arrow)\n"},
      {{"--context", "all", "--context-radius", "-0.5"},
       "egomap: --context-radius: want a number >= 0: -0.5\n"},
      {{"batch", "--context-radius", "nan", "r"},
       "egomap: --context-radius: want a number >= 0: nan\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = runEgomap(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  for (const std::vector<std::string>& help :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"batch", "--help"}}) {
    const ProcessResult r = runEgomap(help);
    // Only the option and its placeholder are searched for, so the help's wording and layout can
    // change freely.
    EXPECT_NE(r.out.find("--context LAYERS"), std::string::npos);
    EXPECT_NE(r.out.find("--context-radius R"), std::string::npos);
  }
}

// The context's tables are read at once with several jobs: their messages
// still come in table order, and without links only the link table's.
TEST(ContextEndToEnd, TableMessagesInTableOrderForAnyJobs) {
  TempDir tmp;
  const std::string sample = std::string(EGOMAP_SOURCE_DIR) + "/models/map/data/";
  for (const char* table : {"hd_link.csv", "hd_lane.csv", "hd_intersections.csv",
                            "hd_crosswalks.csv", "hd_trafficlight.csv", "hd_stopline.csv"}) {
    // The tables are copied because hd_link.csv is overwritten further down, which must not touch
    // the source tree.
    writeFile(tmp.file(table), readFile(sample + table));
  }
  // No sign or arrow table.
  const std::string input = std::string(EGOMAP_SOURCE_DIR) + "/data/processed/data/ObjState.csv";
  // The message language is fixed to English since the expected texts below are literal.
  const auto run = [&](const char* jobs) {
    return runEgomap({"--input", input, "--output", "-", "--map-dir", tmp.path(), "--jobs", jobs,
                      "--context", "all", "--messages", "en"});
  };
  const ProcessResult one = run("1");
  // A missing context table is reported but does not fail the run.
  EXPECT_EQ(one.exit_code, 0);
  EXPECT_EQ(one.err, "egomap: " + tmp.file("hd_sign.csv") +
                         ": cannot open the traffic sign table: No such file or directory\n"
                         "egomap: " +
                         tmp.file("hd_arrow.csv") +
                         ": cannot open the road arrow table: No such file or directory\n");
  const ProcessResult four = run("4");
  EXPECT_EQ(four.err, one.err);
  EXPECT_TRUE(four.out == one.out);
  // Keeps just the first 20 bytes of the link table, leaving no usable link.
  writeFile(tmp.file("hd_link.csv"), readFile(sample + "hd_link.csv").substr(0, 20) + "\n");
  const ProcessResult none = run("4");
  EXPECT_EQ(none.exit_code, 1);
  // The one-job run is repeated here, as the earlier result was made with the full link table.
  EXPECT_EQ(none.err, run("1").err);
  // hd_sign.csv is still missing, yet it must go unmentioned once the link table has failed.
  EXPECT_EQ(none.err.find("hd_sign.csv"), std::string::npos) << none.err;
}
