// The indexed map on small hand-made maps: loading from a directory, the
// placeholder and empty cases of every layer, the match distances at their
// exact edges, and that queries are silent.
#include <egomap/engine.h>
#include <egomap/hd_map.h>
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "engine/layer_test_util.h"
#include "support/test_support.h"

using layer_test::captureStderr;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

RoadInfo link(int id, int lanenum, std::vector<Point> coords) {
  return RoadInfo{id, 3, 2, 60, 0, 1, lanenum, std::move(coords)};
}

LaneInfo lane(int id, double width, std::vector<Point> coords) {
  return LaneInfo{id, 10.0, 1, width, 0, 7, 50, 0, std::move(coords)};
}

SignalInfo sign(int id, std::vector<Point> coords) {
  return SignalInfo{id, 1, 2, 3, std::move(coords)};
}

template <class Record>
std::vector<int> ids(const std::vector<Record>& records) {
  std::vector<int> out;
  out.reserve(records.size());
  for (const Record& r : records) out.push_back(r.id);
  return out;
}

Point at(double x, double y, double heading = 0.0) { return Point(x, y, heading); }

}  // namespace

//  y
//  6 |  B: link 2, 2 lanes (reach 5.6000000000000005), (0,6)-(10,6)
//    |  ==========
//  0 |  ==========
//    |  A: link 1, 1 lane (reach 2.8000000000000003), (0,0)-(10,0)
//    +--------------- x
//  The band 0.6 < y <= 2.8 is within both reaches: A, first in table order, wins.
TEST(HdMap, LinkIsTheFirstWithinReachInTableOrder) {
  const HdMap map(MapLayers{
      .links = {link(1, 1, {at(0, 0), at(10, 0)}), link(2, 2, {at(0, 6), at(10, 6)}),
                link(3, 0, {at(20, 0), at(30, 0)}), link(4, -1, {at(40, 0), at(50, 0)})}});
  struct Case {
    Point p;
    int id;
  } cases[] = {
      {at(5, 2.8000000000000003), 1},  // exactly at A's reach
      {at(5, 2.0), 1},                 // within both, A is first
      {at(5, 2.8000000000000007), 2},  // one ulp beyond A: only B
      {at(5, 11.0), 2},
      {at(5, 11.7), 40000},
      {at(5, -2.8000000000000007), 40000},
      {at(25, 0), 3},       // lanenum 0: distance exactly 0 only
      {at(25, 1e-300), 3},  // its square underflows: distance 0
      {at(25, 1e-100), 40000},
      {at(45, 0), 40000},  // negative lanenum never
      {at(NaN, 0), 40000},
      {at(INF, 0), 40000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "point " << c.p.x << ", " << c.p.y);
    const RoadInfo& r = map.matchLink(c.p);
    EXPECT_EQ(r.id, c.id);
    EXPECT_EQ(r.id, matchLink(map.layers().links, c.p).id);
    EXPECT_EQ(ids(map.link(c.p)), std::vector<int>{c.id});
  }
  // The reference points into the map's own records.
  EXPECT_EQ(&map.matchLink(at(5, 0)), &map.layers().links[0]);
}

TEST(HdMap, EmptyLinkAndLaneLayersGiveNothingButTheReferenceIsThePlaceholder) {
  const HdMap map(MapLayers{});
  EXPECT_TRUE(map.link(at(4, 4)).empty());
  EXPECT_TRUE(map.lane(at(5, 5)).empty());
  EXPECT_EQ(map.matchLink(at(4, 4)).id, 40000);
  EXPECT_EQ(map.matchLink(at(4, 4)).lanenum, 40004);
  EXPECT_EQ(map.matchLane(at(5, 5)).id, 50000);
  EXPECT_EQ(map.matchLane(at(5, 5)).width, 50003.0);
}

//  y
//  1 |      * (5, 0.1)         lane 1: width 3.5 along y = 0, measured on all its
//  0 |  ==========  lane 1     segments, so a point beside an axis-parallel segment
//    +--------------- x        is accepted
TEST(HdMap, LaneWidthsAtTheirEdges) {
  const HdMap map(MapLayers{.lanes = {
                                lane(1, 3.5, {at(0, 0), at(10, 0)}),
                                lane(2, NaN, {at(20, 0), at(30, 0)}),
                                lane(3, -0.0, {at(40, 0), at(50, 0)}),
                                lane(4, INF, {at(1e300, 0)}),  // one point: never
                                lane(5, 2.0, {at(60, 0), at(60, 0), at(NaN, 5), at(70, 0)}),
                            }});
  struct Case {
    Point p;
    int id;
  } cases[] = {
      {at(5, 0.1), 1},    {at(5, 3.5), 1},         {at(5, std::nextafter(3.5, 4.0)), 50000},
      {at(25, 0), 50000},                           // NaN width never
      {at(45, 0), 3},     {at(45, 1e-100), 50000},  // width -0 accepts distance 0 only
      {at(60, 2.0), 5},   {at(70, -2.0), 50000},    // the segments through NaN never measure
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "point " << c.p.x << ", " << c.p.y);
    EXPECT_EQ(map.matchLane(c.p).id, c.id);
    EXPECT_EQ(map.matchLane(c.p).id, matchLane(map.layers().lanes, c.p).id);
  }
}

// A lane of infinite width is within reach of every point, even a NaN one:
// its distance never exceeds the largest double.
TEST(HdMap, InfiniteWidthLaneMatchesEverywhere) {
  const HdMap map(MapLayers{
      .lanes = {lane(1, 1.0, {at(0, 0), at(1, 0)}), lane(2, INF, {at(0, 0), at(NaN, 1)})}});
  for (const Point& p : {at(0.5, 0), at(1e6, -1e6), at(NaN, NaN), at(-INF, 3)}) {
    EXPECT_EQ(map.matchLane(p).id, matchLane(map.layers().lanes, p).id);
  }
  EXPECT_EQ(map.matchLane(at(0.5, 0)).id, 1);
  EXPECT_EQ(map.matchLane(at(NaN, NaN)).id, 2);
}

//  y
//  3 |          s3 (4,3)            query at the origin, radius 5:
//    |                              s1 and s2 share a centroid at distance 5,
//  0 *----- s1 = s2 (5,0)    s4 (9,0)   s3 lies at 5 too; all three are returned,
//    (0,0)                              equal distances in table order
TEST(HdMap, RadiusQueryOrderTiesAndRadii) {
  const HdMap map(
      MapLayers{.signals = {sign(1, {at(5, 0)}), sign(2, {at(4, 0), at(6, 0)}), sign(3, {at(4, 3)}),
                            sign(4, {at(9, 0)}), sign(5, {}), sign(6, {at(1, 0)})}});
  struct Case {
    double radius;
    std::vector<int> ids;
  } cases[] = {
      {5.0, {6, 1, 2, 3}}, {std::nextafter(5.0, 0.0), {6}},
      {1.0, {6}},          {0.0, {60000}},
      {-0.0, {60000}},     {-1.0, {60000}},
      {NaN, {60000}},      {INF, {6, 1, 2, 3, 4}},  // every centroid that is a number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "radius " << c.radius);
    EXPECT_EQ(ids(map.signals(at(0, 0), c.radius)), c.ids);
  }
  EXPECT_EQ(ids(map.signals(at(1, 0), 0.0)), std::vector<int>{6});
  EXPECT_EQ(ids(map.signals(at(NaN, 0), INF)), std::vector<int>{60000});
}

// Heading 0 from the origin: ahead, abeam and behind, and the coincident one.
TEST(HdMap, ForwardLayersKeepOnlyFeaturesAhead) {
  MapLayers layers;
  layers.stoplines = {
      StoplineInfo{1, 0, {}, 0, 0, {at(4, 3)}}, StoplineInfo{2, 0, {}, 0, 0, {at(0, 5)}},
      StoplineInfo{3, 0, {}, 0, 0, {at(-3, 0)}}, StoplineInfo{4, 0, {}, 0, 0, {at(0, 0)}},
      StoplineInfo{5, 0, {}, 0, 0, {at(2, 0)}}};
  layers.arrows = {ArrowInfo{1, 0, {}, {at(4, 3)}}, ArrowInfo{2, 0, {}, {}}};
  layers.trafficlights = {TrafficlightInfo{1, 0, {}, 0, {}, {at(3, 0), at(5, 0)}}};
  const HdMap map(std::move(layers));
  EXPECT_EQ(ids(map.stoplines(at(0, 0), 5.0)), (std::vector<int>{5, 1}));
  EXPECT_EQ(ids(map.stoplines(at(0, 0), 1.0)), std::vector<int>{80000});
  EXPECT_EQ(ids(map.stoplines(at(0, 0, 3.141592653589793), 4.0)), std::vector<int>{3});
  EXPECT_EQ(ids(map.arrows(at(0, 0), 5.0)), std::vector<int>{1});
  EXPECT_EQ(ids(map.arrows(at(0, 0), 4.0)), std::vector<int>{70000});
  EXPECT_EQ(ids(map.forwardTrafficlights(at(0, 0), 4.0)), std::vector<int>{1});
  EXPECT_EQ(ids(map.forwardTrafficlights(at(0, 0, NaN), 4.0)), std::vector<int>{30000});
}

// An empty layer: the traffic light and stop line queries give their
// placeholder, the others nothing, exactly as the free functions.
TEST(HdMap, EmptyPointLayers) {
  const HdMap map(MapLayers{});
  const Point p = at(1, 1);
  EXPECT_TRUE(map.inters(p, 10).empty());
  EXPECT_TRUE(map.crosswalks(p, 10).empty());
  EXPECT_TRUE(map.signals(p, 10).empty());
  EXPECT_TRUE(map.arrows(p, 10).empty());
  const auto lights = map.forwardTrafficlights(p, 10);
  ASSERT_EQ(lights.size(), 1u);
  EXPECT_EQ(lights[0].id, 30000);
  EXPECT_EQ(lights[0].head, std::vector<int>{30004});
  const auto lines = map.stoplines(p, 10);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].id, 80000);
  EXPECT_EQ(lines[0].ref_lane, std::vector<int>{80002});
}

// Loading a directory reports each unusable table through its reader; the
// queries then write nothing, and standard output's format is left alone.
TEST(HdMap, FromDirectoryWithMissingTablesAndSilentQueries) {
  TempDir dir;
  writeFile(dir.file("hd_link.csv"),
            "link_id,link_fc,link_type,link_speed_max,link_speed_min,link_direction,link_lanenum,"
            "link_coords\n"
            "12,3,2,60.9,0,1,2,\"[[0,0],[10,0]]\"\n");
  writeFile(dir.file("hd_sign.csv"), "");
  writeFile(dir.file("hd_crosswalks.csv"), "cross_id\n1\n");
  const auto loaded = captureStderr([&] { return HdMap::fromDirectory(dir.path()); });
  EXPECT_EQ(loaded.err, "无法打开车道信息csv文件: " + dir.file("hd_lane.csv") + "\n" +
                            "无法打开路口信息csv文件: " + dir.file("hd_intersections.csv") + "\n" +
                            "人行横道信息csv文件中未找到列名为 cross_coords 的列。\n" +
                            "交通标牌信息csv文件为空或无法读取表头。\n" +
                            "无法打开交通信号灯信息csv文件: " + dir.file("hd_trafficlight.csv") +
                            "\n" + "无法打开停止线信息csv文件: " + dir.file("hd_stopline.csv") +
                            "\n" + "无法打开箭头信息csv文件: " + dir.file("hd_arrow.csv") + "\n");
  const HdMap& map = loaded.value;
  ASSERT_EQ(map.layers().links.size(), 1u);
  EXPECT_EQ(map.layers().links[0].speed_max, 60);

  const std::ios::fmtflags flags = std::cout.flags();
  const std::streamsize precision = std::cout.precision();
  const auto quiet = captureStderr([&] {
    const Point p = at(5, 1);
    return map.link(p).size() + map.lane(p).size() + map.inters(p, 5).size() +
           map.crosswalks(p, 5).size() + map.signals(p, 5).size() +
           map.forwardTrafficlights(p, 5).size() + map.stoplines(p, 5).size() +
           map.arrows(p, 5).size();
  });
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.value, 3u);  // the link, a traffic light placeholder, a stop line placeholder
  EXPECT_EQ(std::cout.flags(), flags);
  EXPECT_EQ(std::cout.precision(), precision);
}

// Moving the map keeps its records and indexes (the reference stays valid,
// since the records are not copied).
TEST(HdMap, MovedMapAnswersAsBefore) {
  HdMap a(MapLayers{.links = {link(1, 1, {at(0, 0), at(10, 0)})}});
  const RoadInfo* before = &a.matchLink(at(5, 0));
  HdMap b(std::move(a));
  EXPECT_EQ(&b.matchLink(at(5, 0)), before);
  HdMap c(MapLayers{});
  c = std::move(b);
  EXPECT_EQ(c.matchLink(at(5, 1)).id, 1);
}
