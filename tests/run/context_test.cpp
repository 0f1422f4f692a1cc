// The context columns on a drawn map: each column's value at chosen rows of a
// drive east along link 1 and north up link 2, with the route matcher, and
// the library's contextColumns agreeing with what the run writes.
#include <egomap/output_file.h>
#include <egomap/run.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_capture.h"
#include "support/test_support.h"

using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

//   y
// 100 |                        |  link 2 north (100,0)-(100,100), lane 21
//     |   lane 31 (no link)    |
//  50 | x crosswalk 81 (10,50) |
//  30 |======================  |  (an off-link row at (50,30))
//  25 |                        | o light 52 (102,25), ref link 2
//  20 |                       -+- stop line 61 (100,20), ref lane 21 (link 2)
//   8 |        o light 53 (60,8), ref link 3 (the opposite carriageway)
//   6 | <===================== link 3 west (100,6)-(0,6)
//   3 |      s 91 (30,3)
//   0 | ===============>   a 101 (40,0)    [] junction 71 around (100,0)
//  -3 |      s 92 (30,-3)      link 1 east (0,0)-(100,0), lane 11
//     +--------------------------------- x
constexpr const char* LINKS =
    "link_id,link_fc,link_type,link_speed_max,link_speed_min,link_direction,link_lanenum,"
    "link_coords\n"
    "1,3,2,50,0,2,1,\"[[0,0],[100,0]]\"\n"
    "2,3,2,50,0,2,1,\"[[100,0],[100,100]]\"\n"
    "3,3,2,50,0,2,1,\"[[100,6],[0,6]]\"\n";
// Lane 31 refers to link 99, which the link table lacks, so a row on it has a lane but no link.
// Lanes 11 and 21 differ in width and turn, so a value taken from the wrong lane shows.
constexpr const char* LANES =
    "lane_id,lane_length,lane_type,lane_width,lane_turn,lane_ref_link,lane_speed_max,"
    "lane_speed_min,lane_coords\n"
    "11,100,1,3.5,0,1,50,0,\"[[0,0],[100,0]]\"\n"
    "21,100,1,3.0,2,2,50,0,\"[[100,0],[100,100]]\"\n"
    "31,100,1,3.5,1,99,50,0,\"[[0,30],[100,30]]\"\n";
// Inter distances run to the middle of this square, not to its outline: the row at (95,0) lies on
// the edge and expects 5, not 0.
constexpr const char* INTERS =
    "inter_id,inter_type,inter_in_shape,inter_ref_link,inter_coords\n"
    "71,1,0,\"[1,2]\",\"[[95,-5],[105,-5],[105,5],[95,5]]\"\n";
// The middle is (10,50), so the row at (10,0) is exactly 50 away; measured to the near edge it
// would be 49.
constexpr const char* CROSSWALKS =
    "cross_id,cross_coords\n81,\"[[9,49],[11,49],[11,51],[9,51]]\"\n";
// Both signs are 3 m from (30,0), one on each side, which makes a tie that table order has to
// settle.
constexpr const char* SIGNS =
    "sign_id,sign_type,sign_type1,sign_ref_link,sign_coords\n"
    "91,1,1,1,\"[[30,3]]\"\n"
    "92,1,1,1,\"[[30,-3]]\"\n";
// Light 53 is near link 1 in a straight line but belongs to link 3, which the drive never takes,
// so the forward rule and the route give different answers for it.
constexpr const char* LIGHTS =
    "trafficlight_id,trafficlight_ref_link,trafficlight_ref_lane,trafficlight_type,"
    "trafficlight_head,trafficlight_coords\n"
    "52,2,\"[21]\",1,\"[1]\",\"[[102,25]]\"\n"
    "53,3,\"[]\",1,\"[1]\",\"[[60,8]]\"\n";
// The stop line names its link through its lane only.
constexpr const char* STOPLINES =
    "stopline_id,stopline_ref_link,stopline_ref_lane,stopline_color,stopline_type,"
    "stopline_coords\n"
    "61,0,\"[21]\",1,1,\"[[98,20],[102,20]]\"\n";
// The arrow counts as its midpoint (40,0): from (35,0) it is 5 m away, though its near end is only
// 4 m away.
constexpr const char* ARROWS =
    "arrow_id,arrow_ref_lane,arrow_direction,arrow_coords\n"
    "101,11,\"[1]\",\"[[39,0],[41,0]]\"\n";

// East along link 1 (x = 0..99), north up link 2 (y = 1..99), 1 m every
// 0.1 s, then, after a pause, one row on no link.
std::string drive() {
  std::string text = "simTime,simFrame,playerId,posX,posY,posZ,posH,speed\n";
  int frame = 0;
  const auto row = [&](double t, double x, double y, double h) {
    char line[160];
    // The heading is printed with 17 significant digits so that M_PI / 2 reads back as the same
    // double.
    std::snprintf(line, sizeof line, "%.1f,%d,1,%.1f,%.1f,0,%.17g,10\n", t, ++frame, x, y, h);
    text += line;
  };
  // The time is computed before row() raises frame, so the first row has time 0.0 and frame 1. The
  // corner (100,0) itself is not driven, and no position occurs twice, which lets the tests look
  // rows up by position.
  for (int x = 0; x < 100; ++x) row(0.1 * frame, x, 0, 0.0);
  for (int y = 1; y < 100; ++y) row(0.1 * frame, 100, y, M_PI / 2);
  // The row before is at 19.8 s, so this one comes after a gap of about 80 s and 24 m from the
  // nearest link.
  row(100.0, 50, 30, 0.0);
  return text;
}

// Map tables and drive share one folder, which contextOptions names both as the map folder and as
// the place of the input. Each test draws its own copy in its own TempDir.
void drawMap(const TempDir& dir) {
  writeFile(dir.file("hd_link.csv"), LINKS);
  writeFile(dir.file("hd_lane.csv"), LANES);
  writeFile(dir.file("hd_intersections.csv"), INTERS);
  writeFile(dir.file("hd_crosswalks.csv"), CROSSWALKS);
  writeFile(dir.file("hd_sign.csv"), SIGNS);
  writeFile(dir.file("hd_trafficlight.csv"), LIGHTS);
  writeFile(dir.file("hd_stopline.csv"), STOPLINES);
  writeFile(dir.file("hd_arrow.csv"), ARROWS);
  writeFile(dir.file("ObjState.csv"), drive());
}

// The radius is left at its default, which the expected values put at 50 m; the cases at the edge
// of the radius depend on it.
run::Options contextOptions(const TempDir& dir) {
  run::Options o;
  o.read.input = dir.file("ObjState.csv");
  // With both offsets zero the written posX and posY are the drawn coordinates, so at() can find
  // rows by them and drive()'s numbers can go to the library unshifted.
  o.read.x_offset = 0.0;
  o.read.y_offset = 0.0;
  o.map_dir = dir.path();
  o.output = dir.file("EgoMap.csv");
  // The route distance columns exist only with this matcher.
  o.match.matcher = run::Match::ROUTE;
  o.context.layers = run::parseContextLayers("all");
  return o;
}

// The written table: its header, and each row's fields by column name, keyed
// by "posX,posY".
struct Table {
  std::vector<std::string> header;
  // A position driven twice ends up as one entry holding the later row's fields.
  std::map<std::string, std::map<std::string, std::string>> rows;
  // Every row in file order, repeats included; row counts and comparisons by index have to use
  // this one.
  std::vector<std::vector<std::string>> lines;
};

// Empty fields are kept, also at the end of a line: "a,," gives three fields. The context columns
// use an empty field for "nothing found", so dropping one would shift the columns after it. Quotes
// are not understood, so this suits the written table but not the map files.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> f;
  std::size_t from = 0;
  while (true) {
    const std::size_t comma = line.find(',', from);
    // At the last field comma is npos and the length comes out huge; substr cuts it at the end of
    // the line. After a trailing comma, from equals the line's size, which substr allows, giving
    // an empty field.
    f.push_back(line.substr(from, comma - from));
    if (comma == std::string::npos) return f;
    from = comma + 1;
  }
}

Table readTable(const std::string& text) {
  Table t;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  t.header = split(line);
  while (std::getline(in, line)) {
    const std::vector<std::string> f = split(line);
    EXPECT_EQ(f.size(), t.header.size()) << line;
    // Fields 3 and 4 are posX and posY as the run wrote them, text and not numbers, so a lookup
    // needs the same number of decimals.
    auto& row = t.rows[f[3] + "," + f[4]];
    for (std::size_t i = 0; i < f.size() && i < t.header.size(); ++i) row[t.header[i]] = f[i];
    t.lines.push_back(f);
  }
  return t;
}

// Six decimals, as the run writes positions: at(80, 0) is "80.000000,0.000000".
std::string at(double x, double y) {
  char key[64];
  std::snprintf(key, sizeof key, "%.6f,%.6f", x, y);
  return key;
}

}  // namespace

TEST(Context, EachColumnOnADrawnMap) {
  TempDir dir;
  drawMap(dir);
  const run::Options options = contextOptions(dir);
  ASSERT_EQ(run::annotate(options), 0);
  const Table t = readTable(readFile(options.output));
  // The 11 columns up to road_speed_min come first, then 19 context columns: the layers' own in a
  // fixed order, and the route distances after them. The input's posZ and speed are not carried
  // over.
  const std::vector<std::string> want_header = split(
      "simTime,simFrame,playerId,posX,posY,posH,road_link_id,road_fc,road_type,road_speed_max,"
      "road_speed_min,lane_id,lane_width,lane_turn,inter_id,inter_distance,crosswalk_id,"
      "crosswalk_distance,crosswalk_count,sign_id,sign_distance,sign_count,trafficlight_id,"
      "trafficlight_distance,stopline_id,stopline_distance,arrow_id,arrow_distance,"
      "stopline_route_distance,trafficlight_route_distance");
  EXPECT_EQ(t.header, want_header);
  // 100 rows along link 1, 99 along link 2 and the one on no link.
  ASSERT_EQ(t.lines.size(), 200u);

  struct Case {
    double x, y;
    const char* why;
    // Only the columns a case is about. Values are compared as text, so the decimals count and ""
    // demands an empty field.
    std::map<std::string, std::string> want;
  };
  // Most cases set straight-line distance against distance along the route, both limited by the
  // radius of 50. From (60,0) the stop line is sqrt(40² + 20²) = 44.7 away and is found, but 40 +
  // 20 = 60 along the route and is not. From (50,0) light 53 is sqrt(10² + 8²) = 12.8 away, while
  // light 52 on the route is 50 + 25 = 75 ahead, so the route column stays empty.
  const Case cases[] = {
      {80,
       0,
       "the stop line and light behind the bend: along the route 20 + 20 and 20 + 25",
       {{"road_link_id", "1"},
        {"lane_id", "11"},
        {"lane_width", "3.500000"},
        {"lane_turn", "0"},
        {"stopline_id", "61"},
        {"stopline_distance", "28.284271"},
        {"stopline_route_distance", "40.000000"},
        {"trafficlight_id", "52"},
        {"trafficlight_distance", "33.301652"},
        {"trafficlight_route_distance", "45.000000"}}},
      {60,
       0,
       "the stop line 44.7 away in a straight line, 60 along the route",
       {{"stopline_id", "61"},
        {"stopline_distance", "44.721360"},
        {"stopline_route_distance", ""}}},
      {50,
       0,
       "the forward rule picks the opposite carriageway's light, the route none",
       {{"trafficlight_id", "53"},
        {"trafficlight_distance", "12.806248"},
        {"trafficlight_route_distance", ""},
        {"stopline_id", ""},
        {"stopline_distance", ""},
        {"inter_id", "71"},
        {"inter_distance", "50.000000"}}},
      {95,
       0,
       "on the junction polygon's edge",
       {{"inter_id", "71"}, {"inter_distance", "5.000000"}}},
      {10,
       0,
       "the crosswalk at exactly the radius",
       {{"crosswalk_id", "81"}, {"crosswalk_distance", "50.000000"}, {"crosswalk_count", "1"}}},
      {11,
       0,
       "the crosswalk just beyond it",
       {{"crosswalk_id", ""}, {"crosswalk_distance", ""}, {"crosswalk_count", "0"}}},
      {30,
       0,
       "two signs at 3: the first in table order, both counted",
       {{"sign_id", "91"}, {"sign_distance", "3.000000"}, {"sign_count", "2"}}},
      {35, 0, "the arrow ahead", {{"arrow_id", "101"}, {"arrow_distance", "5.000000"}}},
      {45, 0, "the arrow behind", {{"arrow_id", ""}, {"arrow_distance", ""}}},
      {100,
       20,
       "at the stop line",
       {{"road_link_id", "2"},
        {"lane_id", "21"},
        {"lane_width", "3.000000"},
        {"lane_turn", "2"},
        {"stopline_route_distance", "0.000000"},
        {"trafficlight_route_distance", "5.000000"}}},
      {100,
       21,
       "past the stop line",
       {{"stopline_route_distance", ""}, {"trafficlight_route_distance", "4.000000"}}},
      {100,
       99,
       "the route ends with the run's drive",
       {{"stopline_route_distance", ""}, {"trafficlight_route_distance", ""}}},
      {50,
       30,
       "on no link: the lane query's lane, no route",
       {{"road_link_id", "40000"},
        {"lane_id", "31"},
        {"lane_turn", "1"},
        {"stopline_route_distance", ""},
        {"trafficlight_route_distance", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto row = t.rows.find(at(c.x, c.y));
    // Stops the test when the row is missing, as the next line reads through the iterator.
    ASSERT_NE(row, t.rows.end()) << at(c.x, c.y);
    for (const auto& [column, value] : c.want) EXPECT_EQ(row->second.at(column), value) << column;
  }

  // The library's columns are the written ones, NaN where a field is empty.
  std::vector<run::EgoRow> rows;
  std::istringstream input(drive());
  std::string line;
  std::getline(input, line);
  while (std::getline(input, line)) {
    const std::vector<std::string> f = split(line);
    // playerId (field 2) and posZ (field 5) are passed over; EgoRow takes time, frame, x, y and
    // heading in that order.
    rows.push_back(run::EgoRow{std::stod(f[0]), std::stoi(f[1]), std::stod(f[3]), std::stod(f[4]),
                               std::stod(f[6])});
  }
  const HdMap map = run::loadRunMap(options);
  std::vector<run::RowMatch> matches;
  // Matching comes first, because contextColumns takes the matches as input. The same options have
  // to go to both and to the names, or the columns would not line up with the written ones.
  run::matchRows(map, options, rows, matches);
  const std::vector<std::string> names = run::contextColumnNames(options);
  const std::vector<std::vector<double>> columns = run::contextColumns(map, options, rows, matches);
  ASSERT_EQ(columns.size(), names.size());
  // The context columns end the header, so counting back from its end finds the first one: 30 - 19
  // = 11.
  const std::size_t first = t.header.size() - names.size();
  for (std::size_t c = 0; c < names.size(); ++c) {
    EXPECT_EQ(t.header[first + c], names[c]);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // The library's result is indexed column first, the written table row first.
      const std::string& text = t.lines[i][first + c];
      if (text.empty()) {
        EXPECT_TRUE(std::isnan(columns[c][i])) << names[c] << " row " << i;
      } else {
        // The file has six decimals, so rounding alone can make a difference of up to 5e-7.
        EXPECT_NEAR(columns[c][i], std::stod(text), 1e-6) << names[c] << " row " << i;
      }
    }
  }
}

// Which columns each combination writes: lane_id once with --details, the
// route distances with the route matcher only, layers in the registry's order.
TEST(Context, ColumnNames) {
  struct Case {
    const char* layers;
    run::Match match;
    bool details;
    const char* want;
  };
  // The first case asks for stopline before lane and gets lane first; the last names sign twice
  // and gets its columns once. Sign and arrow have no route distance, so the route matcher adds
  // nothing for them.
  const Case cases[] = {
      {"stopline,lane", run::Match::FIRST, false,
       "lane_id,lane_width,lane_turn,stopline_id,stopline_distance"},
      {"lane", run::Match::NEAREST, true, "lane_id,lane_width,lane_turn"},
      {"trafficlight", run::Match::ROUTE, false,
       "trafficlight_id,trafficlight_distance,trafficlight_route_distance"},
      {"sign,sign,arrow", run::Match::ROUTE, false,
       "sign_id,sign_distance,sign_count,arrow_id,"
       "arrow_distance"},
  };
  for (const Case& c : cases) {
    run::Options o;
    o.context.layers = run::parseContextLayers(c.layers);
    o.match.matcher = c.match;
    o.match.details = c.details;
    std::string got;
    for (const std::string& n : run::contextColumnNames(o)) got += (got.empty() ? "" : ",") + n;
    EXPECT_EQ(got, c.want) << c.layers;
  }
  {
    // With --details the lane group's lane_id stands in for the details' own.
    run::Options o;
    o.context.layers = run::parseContextLayers("lane");
    o.match.details = true;
    // lane_id comes once, right after match_confidence, with the rest of the lane group behind it.
    EXPECT_TRUE(
        run::egoMapHeader(o).ends_with(",road_speed_min,match_distance,link_offset,match_"
                                       "confidence,lane_id,lane_width,lane_turn\n"));
  }
  // An unknown name refuses the whole list even when a valid one precedes it, and an empty text is
  // an error, not "no layers".
  EXPECT_THROW(run::parseContextLayers("lane,links"), std::invalid_argument);
  EXPECT_THROW(run::parseContextLayers(""), std::invalid_argument);
  run::Options o;
  o.context.radius = -0.5;
  // validate reports the problem as a returned message that quotes the value; it does not throw.
  EXPECT_EQ(o.validate(), "context radius: want a number >= 0, got -0.5");
}

// With --details the lane is the context's (the lane query's on no link), in
// the details' lane_id column.
TEST(Context, DetailsShareTheLaneColumn) {
  TempDir dir;
  drawMap(dir);
  run::Options options = contextOptions(dir);
  options.context.layers = {"lane"};
  options.match.details = true;
  // Replaces the route matcher set by contextOptions; the lane layer has to work without a route
  // as well.
  options.match.matcher = run::Match::FIRST;
  ASSERT_EQ(run::annotate(options), 0);
  const Table t = readTable(readFile(options.output));
  EXPECT_EQ(t.header.back(), "lane_turn");
  EXPECT_EQ(t.rows.at(at(80, 0)).at("lane_id"), "11");
  EXPECT_EQ(t.rows.at(at(80, 0)).at("match_distance"), "0.000000");
  EXPECT_EQ(t.rows.at(at(50, 30)).at("lane_id"), "31");
  // A detail column without a value is written as "nan", whereas a context column without one is
  // left empty.
  EXPECT_EQ(t.rows.at(at(50, 30)).at("link_offset"), "nan");
}

namespace {

// What run::annotate writes to `output` (a file, or "-" captured).
std::string annotated(run::Options options, const std::string& output) {
  // options is a copy, so changing the output here leaves the caller's options as they were.
  options.output = output;
  const testing_support::RunOutcome r = testing_support::annotateCaptured(options);
  EXPECT_EQ(r.status, 0) << r.err;
  return output == "-" ? r.out : readFile(output);
}

}  // namespace

// A generated city driven twice (a chain break between): the same bytes for
// any jobs and ranges, to a file and to standard output, for each matcher.
TEST(Context, SameBytesForAnyJobsAndRanges) {
  TempDir tmp;
  const std::string text = testing_support::generatedCity(tmp, 12000);
  // The second copy goes in without its header line, so the file has one header and the times
  // start over at the seam, which breaks the chain of rows.
  writeFile(tmp.file("ObjState.csv"), text + text.substr(text.find('\n') + 1));
  run::Options base;
  base.read.input = tmp.file("ObjState.csv");
  base.map_dir = tmp.path();
  base.context.layers = run::parseContextLayers("all");
  base.context.radius = 30.0;
  // Route also in blocks of 700 rows, many decoded at once.
  const std::pair<run::Match, std::size_t> cases[] = {
      {run::Match::FIRST, MatchParams{}.route_block},
      {run::Match::ROUTE, MatchParams{}.route_block},
      {run::Match::ROUTE, 700}};
  for (const auto& [match, block] : cases) {
    base.match.matcher = match;
    base.match.params.route_block = block;
    // The reference run, made to a file with the default execution options. The combinations below
    // are compared with it and not just with each other.
    const std::string want = annotated(base, tmp.file("one.csv"));
    const Table t = readTable(want);
    // Guards the test itself: with few rows the ranges of 3000 bytes would hardly divide the input
    // and equal bytes would prove little.
    ASSERT_GT(t.lines.size(), 5000u);
    if (match == run::Match::ROUTE) {
      // The drawn city has stop lines on its routes: some rows see one.
      std::size_t seen = 0;
      // With the route matcher the last two columns are the route distances, so the second from
      // the end is stopline_route_distance.
      for (const auto& f : t.lines) seen += !f[f.size() - 2].empty();
      EXPECT_GT(seen, 100u);
    }
    for (const unsigned jobs : {1u, 4u}) {
      for (const std::size_t range : {std::size_t{0}, std::size_t{3000}}) {
        for (const std::string& output : {tmp.file("EgoMap.csv"), std::string("-")}) {
          SCOPED_TRACE(testing::Message()
                       << run::matcherName(match) << " blocks of " << base.match.params.route_block
                       << " --jobs " << jobs << ", ranges of " << range << " bytes, to " << output);
          run::Options o = base;
          o.exec.jobs = jobs;
          o.exec.range_bytes = range;
          // A plain comparison in EXPECT_TRUE, because EXPECT_EQ would print both whole files on a
          // mismatch.
          EXPECT_TRUE(annotated(o, output) == want);
        }
      }
    }
  }
}

namespace {

// The run of tmp's ObjState.csv (a bad line after the rows of before.csv) to
// standard output keeps the whole groups of lines of before.csv's run.
void expectFailedRunKeepsWholeGroups(run::Options options, const TempDir& tmp) {
  // The reference is a clean run of before.csv, which simply ends where the bad line would come.
  // Its routes end there too, so its distances are those the failed run has to write.
  options.read.input = tmp.file("before.csv");
  const std::string before = annotated(options, tmp.file("before.EgoMap.csv"));
  const std::size_t lines = readTable(before).lines.size();
  // At least two whole groups of 4096 lines are needed, so that the failed run has output to keep
  // and more than one group boundary is crossed.
  ASSERT_GT(lines, 2 * 4096u);
  std::size_t keep = 0;
  // Moves past the header and then past the rows of the whole groups. With 10000 rows, 10000 %
  // 4096 = 1808 are left over, so 8193 line ends are passed: the header's and 8192 rows'.
  for (std::size_t k = 0; k <= lines - lines % 4096; ++k) keep = before.find('\n', keep) + 1;
  const std::string want = before.substr(0, keep);

  options.read.input = tmp.file("ObjState.csv");
  options.output = "-";
  for (const unsigned jobs : {1u, 4u}) {
    SCOPED_TRACE(testing::Message() << "--jobs " << jobs);
    run::Options o = options;
    o.exec.jobs = jobs;
    // Small ranges spread the input over many pieces, so with 4 jobs later pieces may be under way
    // when the bad line is met.
    o.exec.range_bytes = 3000;
    std::ostringstream out;
    std::ostream& stdout_stream = run::standardOutput();
    // The run writes through this stream object, so swapping its buffer catches the output without
    // touching the process's file descriptor.
    std::streambuf* old = stdout_stream.rdbuf(out.rdbuf());
    // The macro catches the exception, so the lines below still run and the stream gets its own
    // buffer back.
    EXPECT_THROW(run::annotate(o), std::exception);
    // Flushed while out's buffer is still in place. The old buffer has to be restored before out
    // goes out of scope, or the stream would point to a destroyed one.
    stdout_stream.flush();
    stdout_stream.rdbuf(old);
    EXPECT_TRUE(out.str() == want) << out.str().size() << " vs " << want.size() << " bytes";
  }
}

}  // namespace

// A bad line in the middle of a run written to standard output: the whole
// groups of lines before it, their route distances as if the run ended there.
TEST(Context, AFailedRunKeepsTheWholeGroupsBeforeTheFault) {
  TempDir tmp;
  const std::string text = testing_support::generatedCity(tmp, 24000);
  testing_support::writeWithBadLine(tmp, text, 20000);
  // 1500 does not divide 4096, so the ends of the route blocks and of the groups of lines fall at
  // different rows.
  for (const std::size_t block : {MatchParams{}.route_block, std::size_t{1500}}) {
    SCOPED_TRACE(testing::Message() << "blocks of " << block);
    run::Options options;
    options.map_dir = tmp.path();
    options.match.matcher = run::Match::ROUTE;
    options.match.params.route_block = block;
    // The two layers that have a route distance. Those columns depend on rows further on in the
    // drive, which makes them the ones a fault ahead could change.
    options.context.layers = run::parseContextLayers("stopline,trafficlight");
    // A row can look up to 80 m ahead along its route, so the last rows of a group need rows of
    // the next one before they can be written.
    options.context.radius = 80.0;
    expectFailedRunKeepsWholeGroups(options, tmp);
  }
}
