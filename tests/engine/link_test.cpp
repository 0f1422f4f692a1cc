// The road link layer: readRoadsFromCSV's columns, matchLink's thresholds and
// order, and getLink's per-call reading with its diagnostics.
#include <egomap/engine.h>
#include <egomap/utils.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/test_support.h"

using testing_support::TempDir;
using testing_support::writeFile;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The fc and type fields are derived from id, so link 1 carries fc 2 and type 3: each record holds
// distinct values and no real link can pass for the placeholder. The coords parameter is taken by
// value and moved, so callers can reuse one shape for several links.
RoadInfo link(int id, int lanenum, std::vector<Point> coords) {
  RoadInfo r;
  r.id = id;
  r.fc = id + 1;
  r.type = id + 2;
  r.speed_max = 60;
  r.speed_min = 10;
  r.direction = 1;
  r.lanenum = lanenum;
  r.coords = std::move(coords);
  return r;
}

// Spells out the placeholder's values as literals instead of asking the library for them, so a
// changed default shows up here. The ASSERT leaves only this helper on failure, not the calling
// test; it keeps coords[0] from being read on an empty vector.
void expectPlaceholder(const RoadInfo& r) {
  EXPECT_EQ(r.id, 40000);
  EXPECT_EQ(r.fc, 40001);
  EXPECT_EQ(r.type, 40002);
  EXPECT_EQ(r.speed_max, 180);
  EXPECT_EQ(r.speed_min, 0);
  EXPECT_EQ(r.direction, 40003);
  EXPECT_EQ(r.lanenum, 40004);
  ASSERT_EQ(r.coords.size(), 1u);
  EXPECT_EQ(r.coords[0].x, 4.0);
  EXPECT_EQ(r.coords[0].y, 4.0);
  EXPECT_EQ(r.coords[0].z, 0.0);
}

// Ends in a newline, so a data row can be appended to it directly.
const char* const HEADER =
    "link_id,link_fc,link_type,link_speed_max,link_speed_min,link_direction,link_lanenum,link_"
    "coords\n";

}  // namespace

//  y
//  6 |    B: link 2, 2 lanes (threshold 5.6000000000000005), along y = 6
//    |   ======================
//  0 +   ======================
//    |    A: link 1, 1 lane  (threshold 2.8000000000000003), along y = 0
//    0                      10   x
TEST(LinkLayer, MatchLinkThresholdsAndOrder) {
  // Written with all digits because the product in doubles lands just above 2.8. The comparison is
  // inclusive, and the boundary cases step one representable double past these values with
  // nextafter.
  const double one_lane = 2.8000000000000003;   // (1 * 3.5) * 0.8
  const double two_lanes = 5.6000000000000005;  // (2 * 3.5) * 0.8
  const std::vector<Point> a = {{0, 0, 0}, {10, 0, 0}};
  const std::vector<Point> b = {{0, 6, 0}, {10, 6, 0}};
  struct Case {
    const char* name;
    std::vector<RoadInfo> links;
    Point p;
    int expected_id;  // 40000: the placeholder
  };
  // The distances decide each result. (12,1) is sqrt(5), about 2.24, from the end point (10,0),
  // hence under 2.8. From (5,1), link 2 is 5 away and within 5.6, so it wins by its place in the
  // table though link 1 is only 1 away. From (5,4), link 1 is 4 away and fails, link 2 is 2 away
  // and matches. The offset 1e-150 squares to 1e-300, still a nonzero double. A negative lanenum
  // makes the threshold negative, which even distance 0 exceeds.
  const Case cases[] = {
      {"on the link", {link(1, 1, a)}, {5, 0, 0}, 1},
      {"2.8 from a one-lane link", {link(1, 1, a)}, {5, 2.8, 0}, 1},
      {"exactly at the one-lane threshold", {link(1, 1, a)}, {5, one_lane, 0}, 1},
      {"just past the one-lane threshold",
       {link(1, 1, a)},
       {5, std::nextafter(one_lane, 10.0), 0},
       40000},
      {"exactly at the two-lane threshold", {link(2, 2, a)}, {5, two_lanes, 0}, 2},
      {"just past the two-lane threshold",
       {link(2, 2, a)},
       {5, std::nextafter(two_lanes, 10.0), 0},
       40000},
      {"beyond the end, within reach of the end point", {link(1, 1, a)}, {12, 1, 0}, 1},
      {"lanenum 0 at a vertex", {link(1, 0, a)}, {10, 0, 0}, 1},
      {"lanenum 0 on the segment", {link(1, 0, a)}, {5, 0, 0}, 1},
      {"lanenum 0 off the line by the least amount", {link(1, 0, a)}, {5, 1e-150, 0}, 40000},
      {"negative lanenum never matches, not even at a vertex", {link(1, -1, a)}, {0, 0, 0}, 40000},
      {"first in table order wins over a nearer later link",
       {link(2, 2, b), link(1, 1, a)},
       {5, 1, 0},
       2},
      {"an earlier non-matching link is passed over", {link(1, 1, a), link(2, 2, b)}, {5, 4, 0}, 2},
      {"nothing near", {link(1, 1, a), link(2, 2, b)}, {5, 100, 0}, 40000},
      {"a one-point link never matches", {link(1, 4, {{5, 0, 0}})}, {5, 0, 0}, 40000},
      {"an empty link never matches", {link(1, 4, {})}, {5, 0, 0}, 40000},
      {"NaN vertices never match",
       {link(1, 4, {{NaN, NaN, 0}, {NaN, NaN, 0}}), link(2, 2, b)},
       {5, 6, 0},
       2},
      {"a NaN query point matches nothing", {link(1, 4, a)}, {NaN, 0, 0}, 40000},
      {"no links", {}, {5, 0, 0}, 40000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RoadInfo& got = matchLink(c.links, c.p);
    EXPECT_EQ(got.id, c.expected_id);
    if (c.expected_id == 40000) expectPlaceholder(got);
  }
}

// The heading travels in the point's z. One query just inside the 2.8 threshold and one outside it
// show that no heading, NaN included, moves the result either way.
TEST(LinkLayer, HeadingHasNoEffect) {
  const std::vector<RoadInfo> links = {link(1, 1, {{0, 0, 0}, {10, 0, 0}})};
  for (double heading : {0.0, 3.14159, -100.0, 1e300, NaN}) {
    SCOPED_TRACE(heading);
    EXPECT_EQ(matchLink(links, Point(5, 2.8, heading)).id, 1);
    EXPECT_EQ(matchLink(links, Point(5, 2.9, heading)).id, 40000);
  }
}

TEST(LinkLayer, ReadsEveryColumnFromItsHeaderPosition) {
  TempDir dir;
  const std::string path = dir.file("hd_link.csv");
  // The columns run in reverse of the usual order with a non-numeric extra one among them, so
  // reading by fixed position would fail.
  writeFile(path,
            "link_coords,link_lanenum,extra,link_direction,link_speed_min,link_speed_max,link_type,"
            "link_fc,link_id\n"
            "\"[[0,0],[10,0]]\",2,zzz,-1,-0.5,59.9,5,4,12\n");
  testing::internal::CaptureStderr();
  const std::vector<RoadInfo> links = readRoadsFromCSV(path);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(links.size(), 1u);
  const RoadInfo& r = links[0];
  EXPECT_EQ(r.id, 12);
  EXPECT_EQ(r.fc, 4);
  EXPECT_EQ(r.type, 5);
  // Speeds are parsed as doubles and cut towards zero: 59.9 gives 59, and -0.5 gives 0 where
  // rounding down would give -1.
  EXPECT_EQ(r.speed_max, 59);
  EXPECT_EQ(r.speed_min, 0);
  EXPECT_EQ(r.direction, -1);
  EXPECT_EQ(r.lanenum, 2);
  ASSERT_EQ(r.coords.size(), 2u);
  EXPECT_EQ(r.coords[1].x, 10.0);
  EXPECT_EQ(r.coords[1].z, 0.0);
}

TEST(LinkLayer, GetLinkReadsTheTableOnEveryCall) {
  TempDir dir;
  const std::string path = dir.file("hd_link.csv");
  writeFile(path, std::string(HEADER) + "12,3,2,60,0,1,1,\"[[0,0],[10,0]]\"\n");
  const Point p(5, 1, 0);
  std::vector<RoadInfo> got = getLink(path, p);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 12);
  // Same path, new contents: a result cached by path would still return 12.
  writeFile(path, std::string(HEADER) + "13,3,2,60,0,1,1,\"[[0,0],[10,0]]\"\n");
  got = getLink(path, p);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 13);
  // A readable table without a match yields one placeholder record; an empty result is kept for
  // tables that gave no records.
  got = getLink(path, Point(5, 50, 0));
  ASSERT_EQ(got.size(), 1u);
  expectPlaceholder(got[0]);
}

TEST(LinkLayer, GetLinkDiagnostics) {
  struct Case {
    const char* name;
    const char* table;  // nullptr: no file
    std::size_t results;
    const char* err;  // {path}: the table's path
  };
  // The last word of each error names the failing conversion: stoi for the id, stod for the
  // speeds. A speed that is not finite or does not fit an int rejects its row alone, and later
  // rows are still read.
  const Case cases[] = {
      {"missing file", nullptr, 0, "无法打开道路信息csv文件: {path}\n没有读取到道路信息。\n"},
      {"zero-byte file", "", 0, "道路信息csv文件为空或无法读取表头。\n没有读取到道路信息。\n"},
      {"header only", HEADER, 0, "没有读取到道路信息。\n"},
      {"a required column missing",
       "link_id,link_fc,link_type,link_speed_max,link_speed_min,link_direction,link_coords\n"
       "1,2,3,4,5,6,\"[[0,0],[1,1]]\"\n",
       0, "道路信息csv文件中未找到列名为 link_lanenum 的列。\n没有读取到道路信息。\n"},
      {"all rows invalid",
       "link_id,link_fc,link_type,link_speed_max,link_speed_min,link_direction,link_lanenum,link_"
       "coords\n"
       "1,2,3\n"
       "x,3,2,60,0,1,1,[]\n"
       "1,3,2,nan,0,1,1,[]\n"
       "1,3,2,60,inf,1,1,[]\n"
       "1,3,2,3e9,0,1,1,[]\n"
       "1,3,2,60,-2147483649,1,1,[]\n",
       0,
       "字段数量不足，跳过行: 1,2,3\n"
       "解析错误，跳过行: x,3,2,60,0,1,1,[]\n错误信息: stoi\n"
       "解析错误，跳过行: 1,3,2,nan,0,1,1,[]\n错误信息: stod\n"
       "解析错误，跳过行: 1,3,2,60,inf,1,1,[]\n错误信息: stod\n"
       "解析错误，跳过行: 1,3,2,3e9,0,1,1,[]\n错误信息: stod\n"
       "解析错误，跳过行: 1,3,2,60,-2147483649,1,1,[]\n错误信息: stod\n"
       "没有读取到道路信息。\n"},
      {"one valid row among bad ones",
       "link_id,link_fc,link_type,link_speed_max,link_speed_min,link_direction,link_lanenum,link_"
       "coords\n"
       "1,3,2,nan,0,1,1,[]\n"
       "2,3,2,2147483647.9,-2147483648.9,1,1,\"[[0,0],[1,0]]\"\n",
       1, "解析错误，跳过行: 1,3,2,nan,0,1,1,[]\n错误信息: stod\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, so the missing-file case cannot find a table written by an
    // earlier one.
    TempDir dir;
    const std::string path = dir.file("hd_link.csv");
    if (c.table != nullptr) writeFile(path, c.table);
    testing::internal::CaptureStderr();
    const std::vector<RoadInfo> got = getLink(path, Point(0, 0, 0));
    std::string err = c.err;
    // The path is known only at run time, so it replaces the six-character marker here; messages
    // without the marker stay as they are.
    if (const auto at = err.find("{path}"); at != std::string::npos) err.replace(at, 6, path);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), err);
    ASSERT_EQ(got.size(), c.results);
    if (c.results == 1) {
      EXPECT_EQ(got[0].id, 2);
      // The range check allows for the cut: 2147483647.9 becomes the largest int and -2147483648.9
      // the smallest.
      EXPECT_EQ(got[0].speed_max, 2147483647);
      // Written as a subtraction because 2147483648 does not fit an int literal.
      EXPECT_EQ(got[0].speed_min, -2147483647 - 1);
    }
  }
}
