/*
 * Checks the events found in a run and the reader that turns EgoMap.csv text into columns, both
 * through real files in a temporary directory. The event tests draw rows with egoMap, write them
 * out, and compare the CSV text, the JSON text or the counts per kind with values worked out by
 * hand. The reader tests look at the parsed columns and at the exact wording of faults. Larger
 * inputs are run on one thread and on several, because the result must not depend on how the rows
 * are split.
 */
#include <egomap/events.h>
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "run/events_fixture.h"
#include "support/test_support.h"

namespace {

using testing_support::TempDir;
using testing_support::writeFile;
using namespace events_fixture;

// Goes through a file, so the reader, the event search and the CSV writer are all exercised
// together. The directory lives until the returned text has been built.
std::string eventsOf(const std::string& text, const run::EventMap& map, unsigned threads = 1) {
  TempDir dir;
  writeFile(dir.file("EgoMap.csv"), text);
  return run::eventsCsv(run::events(dir.file("EgoMap.csv"), map, threads));
}

// The speeds follow from the drawn positions: row 9 is 15 m and 1 s after row 8, which is 54 km/h
// against a limit of 50, and row 12 moves 5 m, 18 km/h, so the speed_over stretch is rows 9 to 11.
// A link's value is the distance over its rows, such as 75 - 25 = 50 m for link 2.
TEST(EventsTest, DrawnStory) {
  const std::string expected = STORY_EVENTS;
  EXPECT_EQ(eventsOf(egoMap(STORY), storyMap()), expected);
  EXPECT_EQ(eventsOf(egoMap(STORY), storyMap(), 8), expected);
  // Without the map: no junction, crosswalk or stopline; without lanes no lane_change.
  const std::string plain = eventsOf(egoMap(STORY, false), run::EventMap());
  EXPECT_EQ(plain, std::string(HEADER) +
                       "off_map,0,1,0,1,1,2,40000,,,5.000\n"
                       "link,2,7,2,7,3,8,1,1,,11.000\n"
                       "link,8,12,8,12,9,13,2,2,,50.000\n"
                       "speed_over,9,11,9,11,10,12,2,,,54.000\n"
                       "off_map,13,13,13,13,14,14,40000,,,0.000\n");
}

// A row's speed is that of the step ending there, in km/h: 20 m in 1 s gives 72. Row 0 has no such
// step and borrows row 1's speed, and a lone row has no speed at all, so even a minimum of 30
// yields no event. With a repeated time, row 2's step lasts 0 s, which splits one fast stretch
// into rows 0 to 1 and row 3.
TEST(EventsTest, StretchEdges) {
  struct Case {
    const char* what;
    std::vector<R> rows;
    std::string events;  // after the header, link and off_map lines left out
  };
  const std::vector<Case> cases = {
      {"starts inside a stretch: row 0 takes row 1's speed",
       {{0, 0, 1, 50, 0, "1"}, {1, 20, 1, 50, 0, "1"}, {2, 25, 1, 50, 0, "1"}},
       "speed_over,0,1,0,1,1,2,1,,,72.000\n"},
      {"ends inside a stretch, below speed_min",
       {{0, 0, 1, 50, 30, "1"}, {1, 10, 1, 50, 30, "1"}, {2, 12, 1, 50, 30, "1"}},
       "speed_under,2,2,2,2,3,3,1,,,7.200\n"},
      {"a single row above the limit between two below it",
       {{0, 0, 1, 50, 0, "1"},
        {1, 5, 1, 50, 0, "1"},
        {2, 25, 1, 50, 0, "1"},
        {3, 30, 1, 50, 0, "1"}},
       "speed_over,2,2,2,2,3,3,1,,,72.000\n"},
      {"exactly at the limit is not above it (36 km/h = 10 m/s)",
       {{0, 0, 1, 36, 0, "1"}, {1, 10, 1, 36, 0, "1"}},
       ""},
      {"no limit (0), and the link placeholder, are never above or below",
       {{0, 0, 1, 0, 0, "1"}, {1, 90, 1, 0, 0, "1"}, {2, 95, 40000, 10, 20, "1"}},
       ""},
      {"a repeated time has no speed: it breaks the stretch",
       {{0, 0, 1, 50, 0, "1"},
        {1, 20, 1, 50, 0, "1"},
        {1, 20, 1, 50, 0, "1"},
        {2, 40, 1, 50, 0, "1"}},
       "speed_over,0,1,0,1,1,2,1,,,72.000\nspeed_over,3,3,2,2,4,4,1,,,72.000\n"},
      {"lane change over rows without a lane and on the lane placeholder",
       {{0, 0, 1, 50, 0, "11"},
        {1, 1, 1, 50, 0, ""},
        {2, 2, 1, 50, 0, "50000"},
        {3, 3, 1, 50, 0, "12"}},
       "lane_change,0,3,0,3,1,4,1,12,11,3.600\n"},
      {"a new link starts a new lane: no change",
       {{0, 0, 1, 50, 0, "11"}, {1, 1, 2, 50, 0, "21"}, {2, 2, 2, 50, 0, "21"}},
       ""},
      {"one row", {{0, 0, 1, 50, 30, "1"}}, ""},
  };
  for (const Case& c : cases) {
    std::string got = eventsOf(egoMap(c.rows), run::EventMap());
    std::string kept;
    // Starts after the header and takes one line per turn, line feed included. This relies on the
    // text ending in a line feed, as end is one past the one found.
    for (std::size_t pos = got.find('\n') + 1; pos < got.size();) {
      const std::size_t end = got.find('\n', pos) + 1;
      const std::string line = got.substr(pos, end - pos);
      // rfind with position 0 can match at the start of the line and nowhere else, so this is a
      // prefix test. The expected texts then need no link or off_map lines, which would otherwise
      // appear in every case.
      if (line.rfind("link,", 0) != 0 && line.rfind("off_map,", 0) != 0) kept += line;
      pos = end;
    }
    EXPECT_EQ(kept, c.events) << c.what;
  }
}

// Returning to link 1 after one row off the map opens a second visit instead of extending the
// first. Each visit here has a single row, so its length is 0.
TEST(EventsTest, SingleRowOffMapAndVisitsCoverEveryRow) {
  const std::vector<R> rows = {
      {0, 0, 1, 50, 0, "1"}, {1, 1, 40000, 0, 0, "1"}, {2, 2, 1, 50, 0, "1"}};
  EXPECT_EQ(eventsOf(egoMap(rows), run::EventMap()), std::string(HEADER) +
                                                         "link,0,0,0,0,1,1,1,1,,0.000\n"
                                                         "off_map,1,1,1,1,2,2,40000,,,0.000\n"
                                                         "link,2,2,2,2,3,3,1,1,,0.000\n");
}

TEST(EventsTest, StopLineOnARowCountsOnce) {
  // Row 1 lies on the line: the step that ends there crosses it, the next does not.
  const std::vector<R> rows = {
      {0, 14, 1, 50, 0, "1"}, {1, 15, 1, 50, 0, "1"}, {2, 16, 1, 50, 0, "1"}};
  TempDir dir;
  writeFile(dir.file("EgoMap.csv"), egoMap(rows));
  const run::EventCounts counts = run::countEvents(run::events(dir.file("EgoMap.csv"), storyMap()));
  EXPECT_EQ(counts[static_cast<int>(run::EventKind::STOPLINE)], 1u);
}

TEST(EventsTest, StepOverAJunctionOrCrosswalk) {
  // No row inside junction 7 (x 20..30) nor crosswalk 5 (x 34..36): the steps cross them.
  const std::vector<R> rows = {{0, 15, 1, 0, 0, "1"}, {1, 33, 1, 0, 0, "1"}, {2, 38, 1, 0, 0, "1"}};
  EXPECT_EQ(eventsOf(egoMap(rows), storyMap()), std::string(HEADER) +
                                                    "link,0,2,0,2,1,3,1,1,,23.000\n"
                                                    "junction,0,1,0,1,1,2,1,7,,64.800\n"
                                                    "crosswalk,1,2,1,2,2,3,1,5,,18.000\n");
}

TEST(EventsTest, MapPlacementAlikeOnAnyThreads) {
  // Rows 1 m apart over junctions, crosswalks and stop lines every 100 m: one
  // junction holds the rows on both sides of a part boundary (8192).
  std::vector<R> rows;
  rows.reserve(30000);
  // Row i lies at x = i, so row numbers can be read as metres. The pace is 10 m/s, 36 km/h, below
  // the limit of 50.
  for (int i = 0; i < 30000; ++i) rows.push_back({i * 0.1, i * 1.0, 1, 50, 0, "1"});
  std::vector<InterInfo> inters;
  std::vector<CrosswalkInfo> crosswalks;
  std::vector<StoplineInfo> lines;
  for (int k = 0; k < 300; ++k) {
    // For k = 0 the junction spans x 40 to 50, the crosswalk 52 to 54, and the stop line is at
    // 37.5, between two rows. The last group, from x 29940, still ends before the last row at
    // 29999.
    const double x = k * 100.0 + 40.0;
    inters.push_back(InterInfo{k, {}, 0, 0, pts({{x, -5}, {x + 10, -5}, {x + 10, 5}, {x, 5}})});
    crosswalks.push_back(
        CrosswalkInfo{k, pts({{x + 12, -4}, {x + 14, -4}, {x + 14, 4}, {x + 12, 4}})});
    lines.push_back(StoplineInfo{k, 1, {}, 0, 0, pts({{x - 2.5, -3}, {x - 2.5, 3}})});
  }
  // Holds rows 8190 to 8194, on both sides of the boundary between rows 8191 and 8192. It lies
  // clear of the regular groups, whose nearest junctions are at 8140 and 8240.
  inters.push_back(
      InterInfo{999, {}, 0, 0, pts({{8189.5, -5}, {8194.5, -5}, {8194.5, 5}, {8189.5, 5}})});
  const run::EventMap map(inters, crosswalks, lines);
  const std::string one = eventsOf(egoMap(rows), map, 1);
  EXPECT_EQ(one, eventsOf(egoMap(rows), map, 8));
  // The leading line feed ties the match to the start of a line. A visit cut at the boundary would
  // end at row 8191 and not match.
  EXPECT_NE(one.find("\njunction,8190,8194,"), std::string::npos);
  TempDir dir;
  writeFile(dir.file("EgoMap.csv"), egoMap(rows));
  const run::EventCounts counts = run::countEvents(run::events(dir.file("EgoMap.csv"), map, 8));
  // 300 regular junctions and the one on the boundary; counting that one once per part would give
  // 302.
  EXPECT_EQ(counts[static_cast<int>(run::EventKind::JUNCTION)], 301u);
  EXPECT_EQ(counts[static_cast<int>(run::EventKind::CROSSWALK)], 300u);
  EXPECT_EQ(counts[static_cast<int>(run::EventKind::STOPLINE)], 300u);
}

TEST(EventsTest, JsonHasTheCsvFields) {
  TempDir dir;
  writeFile(dir.file("EgoMap.csv"), egoMap({{0, 0, 1, 50, 0, "11"}, {0.5, 1, 1, 50, 0, "12"}}));
  // The lane change is 1 m in 0.5 s, 7.2 km/h. An id that is blank in the CSV becomes null here,
  // and kinds without events are still listed with a count of 0.
  EXPECT_EQ(run::eventsJson(run::events(dir.file("EgoMap.csv"), run::EventMap())),
            "{\"counts\": {\"link\": 1, \"off_map\": 0, \"lane_change\": 1, \"junction\": 0, "
            "\"crosswalk\": 0, \"stopline\": 0, \"speed_over\": 0, \"speed_under\": 0},\n"
            " \"events\": [\n"
            "  {\"kind\": \"link\", \"start_row\": 0, \"end_row\": 1, \"start_time\": 0, "
            "\"end_time\": 0.5, \"start_frame\": 1, \"end_frame\": 2, \"link_id\": 1, \"id\": 1, "
            "\"from_id\": null, \"value\": 1.000},\n"
            "  {\"kind\": \"lane_change\", \"start_row\": 0, \"end_row\": 1, \"start_time\": 0, "
            "\"end_time\": 0.5, \"start_frame\": 1, \"end_frame\": 2, \"link_id\": 1, \"id\": 12, "
            "\"from_id\": 11, \"value\": 7.200}\n"
            " ]}\n");
  // Without events the array closes on the same line.
  EXPECT_EQ(run::eventsJson({}),
            "{\"counts\": {\"link\": 0, \"off_map\": 0, \"lane_change\": 0, \"junction\": 0, "
            "\"crosswalk\": 0, \"stopline\": 0, \"speed_over\": 0, \"speed_under\": 0},\n"
            " \"events\": []}\n");
}

TEST(AnnotatedRunTest, ReadsByColumnName) {
  TempDir dir;
  // Columns in another order, blanks, CR LF, an empty line, an empty lane.
  writeFile(
      dir.file("a.csv"),
      "road_speed_min,posY,lane_id,road_link_id,simFrame,posX,extra,road_speed_max,simTime\r\n"
      " 0 ,2.5,7,12,3,+1.5,x,50,0.25\r\n"
      "\r\n"
      "10,-1,,40000,4,nan,y,0,0.5\r\n");
  // The column "extra" holds text that is no number, so reading succeeds only if unused columns
  // are left unconverted.
  const run::AnnotatedRun r = run::readAnnotatedRun(dir.file("a.csv"));
  // Must stop the test on failure, as the element checks below index both rows. The empty line
  // does not become a row.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r.sim_time, (std::vector<double>{0.25, 0.5}));
  EXPECT_EQ(r.sim_frame, (std::vector<int>{3, 4}));
  EXPECT_EQ(r.x[0], 1.5);
  EXPECT_TRUE(std::isnan(r.x[1]));
  EXPECT_EQ(r.y, (std::vector<double>{2.5, -1}));
  EXPECT_EQ(r.link_id, (std::vector<int>{12, 40000}));
  EXPECT_EQ(r.speed_max, (std::vector<int>{50, 0}));
  EXPECT_EQ(r.speed_min, (std::vector<int>{0, 10}));
  EXPECT_EQ(r.lane_id, (std::vector<int>{7, run::NO_ID}));
  writeFile(dir.file("b.csv"), egoMap({{0, 0, 1, 50, 0, "1"}}, false));
  // A file without the lane_id column gives an empty vector, unlike an empty field, which gives
  // NO_ID for its row.
  EXPECT_TRUE(run::readAnnotatedRun(dir.file("b.csv")).lane_id.empty());
}

TEST(AnnotatedRunTest, Faults) {
  TempDir dir;
  const std::string path = dir.file("EgoMap.csv");
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string good = egoMap({{0, 0, 1, 50, 0, "1"}});
  const std::string header = good.substr(0, good.find('\n') + 1);
  const std::vector<Case> cases = {
      {"", "Can not read run file \"" + path + "\": no header line"},
      {"simTime,simFrame,posX,posY,road_link_id,road_speed_max\n1,1,0,0,1,50\n",
       "Missing column \"road_speed_min\" in header of file \"" + path + "\"."},
      {header + "0,1,1,0,0,0,1,3,2,50,0,0,0,1\n\n0,2,1,0,0,0,x1,3,2,50,0,0,0,1\n",
       "Can not read run file \"" + path +
           "\": line 4, column \"road_link_id\": not a number: \"x1\""},
      {header + "0,1,1,0,0,0,1,3,2,50,0,0,0,1.5\n",
       "Can not read run file \"" + path + "\": line 2, column \"lane_id\": not a number: \"1.5\""},
      {header + "0,1,1,0,0,0,1,3,2,50\n",
       "Can not read run file \"" + path + "\": line 2: too few columns"},
  };
  for (const Case& c : cases) {
    writeFile(path, c.text);
    try {
      run::readAnnotatedRun(path);
      // Reached when nothing was thrown; without it a faulty text that reads cleanly would pass
      // unnoticed.
      ADD_FAILURE() << "no fault for " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  try {
    run::readAnnotatedRun(dir.file("missing.csv"));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Can not open file \"" + dir.file("missing.csv") +
                                         "\" because \"No such file or directory\".");
  }
}

TEST(AnnotatedRunTest, ManyChunksReadAlikeOnAnyThreads) {
  // Over 1 MiB: several parts read apart; the first fault is the one of the
  // lowest line, whatever part finds it first.
  std::vector<R> rows;
  rows.reserve(80000);
  // The link changes every 1000 rows, giving 80 visits whose edges must come out the same however
  // the text is divided.
  for (int i = 0; i < 80000; ++i) rows.push_back({i * 0.05, i * 0.5, 1 + i / 1000, 50, 0, "1"});
  const std::string text = egoMap(rows);
  ASSERT_GT(text.size(), 3u << 20);
  EXPECT_EQ(eventsOf(text, run::EventMap(), 1), eventsOf(text, run::EventMap(), 6));
  TempDir dir;
  std::string bad = text;
  // Characters set in place: GCC 12 at -O3 takes replace() at a found
  // position for an overlapping copy.
  const std::size_t last = bad.rfind(",1\n");
  const std::size_t middle = bad.find('\n', text.size() / 2);
  ASSERT_NE(last, std::string::npos);
  ASSERT_NE(middle, std::string::npos);
  bad[last + 1] = 'z';    // the last line
  bad[middle + 1] = 'q';  // a line in the middle
  writeFile(dir.file("bad.csv"), bad);
  try {
    run::readAnnotatedRun(dir.file("bad.csv"), 6);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    // The quote is left open because the rest of the spoiled time depends on which row the middle
    // falls in.
    EXPECT_NE(std::string(e.what()).find("column \"simTime\": not a number: \"q"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
