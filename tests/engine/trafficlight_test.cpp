// The traffic light layer: its table and the forward radius query.
#include <egomap/engine.h>
#include <egomap/utils.h>
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "engine/layer_test_util.h"
#include "support/test_support.h"

namespace {

using layer_test::captureStderr;
using layer_test::CoutFormatGuard;
using testing_support::TempDir;
using testing_support::writeFile;

// Column order for the query tests' rows: id, ref_link, ref_lane, type, head, coords. The lane and
// head lists need quotes once they hold a comma.
const char* const LIGHT_HEADER =
    "trafficlight_id,trafficlight_ref_link,trafficlight_ref_lane,trafficlight_type,"
    "trafficlight_head,trafficlight_coords\n";

// Keeps the order of the lights, so the comparisons below also check nearest first and the order
// of ties.
std::vector<int> ids(const std::vector<TrafficlightInfo>& lights) {
  std::vector<int> out;
  out.reserve(lights.size());
  for (const auto& l : lights) out.push_back(l.id);
  return out;
}

// The size check must come first and be fatal, since got[0] on an empty vector is undefined.
void expectPlaceholder(const std::vector<TrafficlightInfo>& got) {
  ASSERT_EQ(got.size(), 1u);
  const TrafficlightInfo& ph = got[0];
  EXPECT_EQ(ph.id, 30000);
  EXPECT_EQ(ph.ref_link, 30001);
  EXPECT_EQ(ph.ref_lane, (std::vector<int>{30002}));
  EXPECT_EQ(ph.type, 30003);
  EXPECT_EQ(ph.head, (std::vector<int>{30004}));
  ASSERT_EQ(ph.coords.size(), 1u);
  EXPECT_EQ(ph.coords[0].x, 3.0);
  EXPECT_EQ(ph.coords[0].y, 3.0);
  EXPECT_EQ(ph.coords[0].z, 0.0);
}

// Two id lists (ref_lane, head) and a plain integer ref_link, which fails the
// row when written as a list.
TEST(TrafficlightReader, ColumnsAndConversions) {
  TempDir dir;
  const std::string path = dir.file("hd_trafficlight.csv");
  // The header runs opposite to LIGHT_HEADER, so values read by position would land in the wrong
  // fields. Row two has two faults, "[7,x]" and "[12,13]", to show which is met first. Row three
  // leaves the head field empty and gives its lane without brackets.
  writeFile(path,
            "trafficlight_coords,trafficlight_head,trafficlight_type,trafficlight_ref_lane,"
            "trafficlight_ref_link,trafficlight_id\n"
            "\"[[258119.4,4149964.9]]\",\"[1,2,3]\",1,\"[7,8]\",12,4\n"
            "\"[[1,1]]\",2,0,\"[7,x]\",\"[12,13]\",5\n"
            "\"[[1,1],[2,2]]\",,3,9,13,6\n");
  const auto got = captureStderr([&] { return readTrafficlightsFromCSV(path); });
  // The row with a list in trafficlight_ref_link fails before its lists are read.
  EXPECT_EQ(got.err, "解析错误，跳过行: \"[[1,1]]\",2,0,\"[7,x]\",\"[12,13]\",5\n错误信息: stoi\n");
  ASSERT_EQ(got.value.size(), 2u);
  const TrafficlightInfo& a = got.value[0];
  EXPECT_EQ(a.id, 4);
  EXPECT_EQ(a.ref_link, 12);
  EXPECT_EQ(a.ref_lane, (std::vector<int>{7, 8}));
  EXPECT_EQ(a.type, 1);
  EXPECT_EQ(a.head, (std::vector<int>{1, 2, 3}));
  ASSERT_EQ(a.coords.size(), 1u);
  EXPECT_EQ(a.coords[0].x, 258119.4);
  const TrafficlightInfo& b = got.value[1];
  EXPECT_EQ(b.id, 6);
  EXPECT_EQ(b.ref_lane, (std::vector<int>{9}));
  // An empty list field is valid: it gives an empty list, with no message and no dropped row.
  EXPECT_TRUE(b.head.empty());
  EXPECT_EQ(b.coords.size(), 2u);
}

// No message of the query's own: the reader's, if any, then the placeholder.
TEST(TrafficlightQuery, TableThatYieldsNothingGivesThePlaceholder) {
  TempDir dir;
  const std::string missing = dir.file("hd_trafficlight.csv");
  const std::string header_only = dir.file("header.csv");
  const std::string zero = dir.file("zero.csv");
  const std::string no_head = dir.file("no_head.csv");
  writeFile(header_only, LIGHT_HEADER);
  // A file of zero bytes has no header line to read, which is reported. A header without rows is a
  // valid empty table and stays silent.
  writeFile(zero, "");
  // The light at (1,0) would be ahead and within 100, but the missing trafficlight_head column
  // makes the reader give up on the whole table.
  writeFile(no_head,
            "trafficlight_id,trafficlight_ref_link,trafficlight_ref_lane,trafficlight_type,"
            "trafficlight_coords\n1,2,3,4,\"[[1,0]]\"\n");
  const struct {
    std::string path;
    std::string err;
  } cases[] = {
      {missing, "无法打开交通信号灯信息csv文件: " + missing + "\n"},
      {header_only, ""},
      {zero, "交通信号灯信息csv文件为空或无法读取表头。\n"},
      {no_head, "交通信号灯信息csv文件中未找到列名为 trafficlight_head 的列。\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto got =
        captureStderr([&] { return getForwardTrafficlight(c.path, Point(0, 0, 0), 100); });
    EXPECT_EQ(got.err, c.err);
    // Every way of getting no lights ends in the same single record, so a caller can't tell a
    // broken table from an empty road by the result alone.
    expectPlaceholder(got.value);
  }
}

//   y
//   5 |  l2 (0,5) abeam                     heading 0 -->
//   3 |       . l1 (4,3), 5 away
//   0 l3(-3,0)--P--l5(2,0)--l6(5,0)--l4(7,0)
//             (l7 coincident with P, l8 without coordinates)
TEST(TrafficlightQuery, LightsAheadWithinTheRadiusNearestFirst) {
  TempDir dir;
  const std::string path = dir.file("hd_trafficlight.csv");
  // Lights 1 and 6 are both exactly 5 away, by sqrt(16 + 9) and along the axis, and must come out
  // in table order. Light 4 at distance 7 stands before the nearer light 5, so sorting is needed
  // to get 5, 1, 6, 4.
  writeFile(path, std::string(LIGHT_HEADER) +
                      "1,11,\"[1]\",0,\"[1]\",\"[[4,3]]\"\n"
                      "2,12,\"[2]\",0,\"[1]\",\"[[0,5]]\"\n"
                      "3,13,\"[3]\",0,\"[1]\",\"[[-3,0]]\"\n"
                      "4,14,\"[4]\",0,\"[1]\",\"[[7,0]]\"\n"
                      "5,15,\"[5]\",0,\"[1]\",\"[[2,0]]\"\n"
                      "6,16,\"[6]\",0,\"[1]\",\"[[5,0]]\"\n"
                      "7,17,\"[7]\",0,\"[1]\",\"[[0,0]]\"\n"
                      "8,18,\"[8]\",0,\"[1]\",\"[]\"\n");
  // Comparisons with NaN are false, so the filter must accept lights on distance <= radius and not
  // reject them on distance > radius.
  const double NaN = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* what;
    double radius;
    std::vector<int> expected;  // {30000}: the placeholder
  } cases[] = {
      {"radius 10: ahead only, nearest first, ties in table order", 10.0, {5, 1, 6, 4}},
      {"radius 5: (4,3) and (5,0) exactly at the radius", 5.0, {5, 1, 6}},
      {"radius 1: nothing", 1.0, {30000}},
      {"radius 0: the coincident light is not ahead", 0.0, {30000}},
      {"negative radius", -1.0, {30000}},
      {"NaN radius qualifies nothing", NaN, {30000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CoutFormatGuard guard;
    // Gives the stream a known state before the query, so that the checks after it would reveal a
    // change. The guard is made first, ahead of these changes to a stream shared by the whole
    // process.
    std::cout.flags(std::ios::dec | std::ios::skipws);
    std::cout.precision(6);
    const auto got =
        captureStderr([&] { return getForwardTrafficlight(path, Point(0, 0, 0), c.radius); });
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(ids(got.value), c.expected);
    // The traffic light query never touches standard output's format.
    EXPECT_EQ(std::cout.flags(), std::ios::dec | std::ios::skipws);
    EXPECT_EQ(std::cout.precision(), 6);
  }
  // Light 5 is exactly 2 away and the only one in reach. Its ref_link is 10 plus its id, so 15
  // shows that the record's fields come from one row.
  const auto got = captureStderr([&] { return getForwardTrafficlight(path, Point(0, 0, 0), 2.0); });
  ASSERT_EQ(got.value.size(), 1u);
  EXPECT_EQ(got.value[0].ref_link, 15);
  EXPECT_EQ(got.value[0].ref_lane, (std::vector<int>{5}));
  // Turned around, the light behind is ahead.
  EXPECT_EQ(ids(getForwardTrafficlight(path, Point(0, 0, std::numbers::pi), 4.0)),
            (std::vector<int>{3}));
}

// A light on the heading line at pi/3 is ahead although q rounds above 1.
TEST(TrafficlightQuery, LightOnTheHeadingLineIsAhead) {
  TempDir dir;
  const std::string path = dir.file("hd_trafficlight.csv");
  // The point is (cos 60°, sin 60°), at distance 1 on the heading line, so it tests the radius
  // bound and the direction at once. Lane 3 and head 4 are written as bare numbers, which the list
  // fields accept.
  writeFile(path, std::string(LIGHT_HEADER) + "9,1,2,3,4,\"[[0.5,0.8660254037844386]]\"\n");
  // Makes sure the decimal text in the table stands for the very double that sqrt(3) / 2 gives.
  // Another last digit could round differently and miss the case this test is for.
  ASSERT_EQ(0.8660254037844386, std::sqrt(3.0) / 2);
  const auto got = getForwardTrafficlight(path, Point(0, 0, std::numbers::pi / 3), 1.0);
  // An acos of a value just above 1 would be NaN and fail every comparison. A light lost that way
  // would show up here as the placeholder's 30000.
  EXPECT_EQ(ids(got), (std::vector<int>{9}));
}

}  // namespace
