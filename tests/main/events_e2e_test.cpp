/*
 * Exercises egomap's events command on files in temporary directories, comparing exit status, both
 * output streams and the files left behind with exact text. The story run and its map tables come
 * from events_fixture, and STORY_EVENTS is the CSV that the first two tests expect from them.
 * Every test that touches files has its own TempDir, so no test depends on another. The last one
 * skips the command run and checks the parsed options directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd_events.h"
#include "run/events_fixture.h"
#include "support/test_support.h"

namespace {

using testing_support::readFile;
using testing_support::runEgomap;
using testing_support::TempDir;
using testing_support::writeFile;
using namespace events_fixture;

TEST(EventsE2eTest, StoryFromTheMapTables) {
  TempDir dir;
  for (const auto& [name, text] : storyTables()) writeFile(dir.file(name), text);
  writeFile(dir.file("EgoMap.csv"), egoMap(STORY));
  // Old content in the output file lets the later comparison show that a run replaces it whole
  // instead of appending.
  writeFile(dir.file("events.csv"), "old\n");
  const auto file = runEgomap({"events", "--run", dir.file("EgoMap.csv"), "--map-dir", dir.path(),
                               "--output", dir.file("events.csv")});
  EXPECT_EQ(file.exit_code, 0) << file.err;
  EXPECT_EQ(file.err, "");
  EXPECT_EQ(readFile(dir.file("events.csv")), STORY_EVENTS);
  // Standard output by default; JSON on request.
  const auto out = runEgomap({"events", "--run", dir.file("EgoMap.csv"), "--map-dir", dir.path()});
  EXPECT_EQ(out.out, STORY_EVENTS);
  const auto json = runEgomap({"events", "--run", dir.file("EgoMap.csv"), "--format", "json"});
  EXPECT_EQ(json.exit_code, 0);
  // rfind with position 0 can match only at the start, so 0 means the JSON begins with these
  // counts; what follows them is not compared.
  EXPECT_EQ(json.out.rfind("{\"counts\": {\"link\": 2, \"off_map\": 2, \"lane_change\": 1, "
                           "\"junction\": 0, ",
                           0),
            0u)
      << json.out;
}

// The compiled map gives the events and messages of its tables: named by --map,
// or found current beside the tables (--no-compiled reads the tables).
TEST(EventsE2eTest, CompiledMapGivesTheTablesEvents) {
  TempDir dir;
  for (const auto& [name, text] : storyTables()) writeFile(dir.file(name), text);
  const std::string run = dir.file("EgoMap.csv");
  writeFile(run, egoMap(STORY));
  const std::string built = dir.file("story.egomap");
  // The same map is built twice: story.egomap is handed to --map by name, while map.egomap lies in
  // the table directory for --map-dir to find.
  for (const std::string& out : {built, dir.file("map.egomap")}) {
    const auto b = runEgomap({"map", "build", "--map-dir", dir.path(), "--output", out});
    ASSERT_EQ(b.exit_code, 0) << b.err;
  }
  for (const std::string format : {"csv", "json"}) {
    // map.egomap already lies beside the tables, so --no-compiled is what keeps this reference
    // independent of the compiled map it is compared with.
    const auto tables = runEgomap(
        {"events", "--run", run, "--format", format, "--map-dir", dir.path(), "--no-compiled"});
    ASSERT_EQ(tables.exit_code, 0) << tables.err;
    // Only the CSV has a fixed expected text; the JSON of this run serves just as the reference
    // for the compiled runs below.
    if (format == "csv") {
      EXPECT_EQ(tables.out, STORY_EVENTS);
    }
    for (const std::vector<std::string>& map :
         {std::vector<std::string>{"--map", built},
          std::vector<std::string>{"--map-dir", dir.path()}}) {
      std::vector<std::string> args = {"events", "--run", run, "--format", format};
      args.insert(args.end(), map.begin(), map.end());
      const auto r = runEgomap(args);
      EXPECT_EQ(r.exit_code, 0) << format << ' ' << map.front();
      EXPECT_EQ(r.err, "") << format << ' ' << map.front();
      EXPECT_EQ(r.out, tables.out) << format << ' ' << map.front();
    }
  }
}

TEST(EventsE2eTest, Failures) {
  TempDir dir;
  const std::string run = dir.file("EgoMap.csv");
  writeFile(run, egoMap(STORY));
  writeFile(dir.file("bad.csv"), "simTime,posX\n0,1\n");
  // Two failing cases name this file as their output, and its text must survive both.
  writeFile(dir.file("events.csv"), "kept\n");
  writeFile(dir.file("x.egomap"), "x\n");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  // Status 2 marks a command line that is refused as such, status 1 a failure over the files it
  // names.
  const std::vector<Case> cases = {
      {{"events"}, 2, "egomap: --run is required\n"},
      {{"events", "--run", run, "--format", "xml"}, 2, "egomap: --format: xml not in {csv,json}\n"},
      {{"events", "--run", dir.file("none.csv")},
       1,
       "egomap: events: Can not open file \"" + dir.file("none.csv") +
           "\" because \"No such file or directory\".\n"},
      {{"events", "--run", dir.file("bad.csv"), "--output", dir.file("events.csv")},
       1,
       "egomap: events: Missing column \"simFrame\" in header of file \"" + dir.file("bad.csv") +
           "\".\n"},
      {{"events", "--run", run, "--no-compiled"}, 2, "egomap: --no-compiled requires --map-dir\n"},
      {{"events", "--run", run, "--map", dir.file("x.egomap"), "--output", dir.file("events.csv")},
       1,
       "egomap: events: " + dir.file("x.egomap") +
           ": not a compiled map (too short for its header)\n"},
      {{"events", "--run", run, "--output", run},
       1,
       "egomap: events: Refusing to write \"" + run +
           "\": it is the same file as the annotated run \"" + run + "\".\n"},
  };
  for (const Case& c : cases) {
    const auto r = runEgomap(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
    EXPECT_EQ(r.out, "");
  }
  // All cases share one directory, so checking once after the loop covers them all, including the
  // one whose output is the run itself.
  EXPECT_EQ(readFile(dir.file("events.csv")), "kept\n");
  EXPECT_EQ(readFile(run), egoMap(STORY));
}

TEST(EventsE2eTest, Settle) {
  // The arguments start after the command name; output "-" and the empty map_dir are the defaults
  // when those options are absent.
  const cli::EventsOptions o = cli::settleEvents({"--run", "r.csv", "--format", "json"});
  EXPECT_EQ(o.run, "r.csv");
  EXPECT_EQ(o.output, "-");
  EXPECT_EQ(o.map_dir, "");
  EXPECT_TRUE(o.json);
  EXPECT_FALSE(cli::settleEvents({"--run", "r.csv"}).json);
}

}  // namespace
