// Matching one position: the projection, the emission cost, the candidates,
// the nearest-link rule on drawn fixtures, and the details of a match.
#include <egomap/engine.h>
#include <egomap/hd_map.h>
#include <egomap/matching.h>
#include <egomap/utils.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "engine/match_fixture.h"

using match_test::line;
using match_test::link;

namespace {

constexpr double PI = 3.141592653589793;
constexpr double FAR = std::numeric_limits<double>::max();

int nearestId(const HdMap& map, double x, double y, double heading) {
  return matchNearest(map, Point(x, y, heading)).link->id;
}

}  // namespace

//        p1 (5,3)            p3 (13,-1)
//   p0   |                   |
//  (-2,1) a(0,0)-----------b(10,0)
//                               \        p2 (10,4) sits at the corner b:
//                                c(10,-10)  not beyond the polyline's ends
TEST(ProjectOnto, DistanceOffsetLateralAndBeyond) {
  const std::vector<Point> pts = line({{0, 0}, {10, 0}, {10, -10}});
  struct Case {
    double x, y;
    double distance, offset, lateral, beyond;
    bool past_last;
  } cases[] = {
      {5, 3, 3, 5, 3, 0, false},                // inside the first segment
      {-2, 1, std::sqrt(5.0), 0, 1, 2, false},  // before the first point
      {10, 4, 4, 10, 4, 0, false},              // at the interior corner
      {13, -1, 3, 11, 3, 0, false},             // beside the second segment
      {10, -12, 2, 20, 0, 2, true},             // past the last point
      {10, -10, 0, 20, 0, 0, false},            // on the last point
  };
  for (const Case& c : cases) {
    const LinkProjection at = projectOnto(Point(c.x, c.y, 0.0), pts);
    EXPECT_DOUBLE_EQ(at.distance, c.distance) << c.x << "," << c.y;
    EXPECT_DOUBLE_EQ(at.distance, computeBazierDistanceToCurve(Point(c.x, c.y, 0.0), pts));
    EXPECT_DOUBLE_EQ(at.offset, c.offset) << c.x << "," << c.y;
    EXPECT_NEAR(at.lateral, c.lateral, 1e-12) << c.x << "," << c.y;
    EXPECT_DOUBLE_EQ(at.beyond, c.beyond) << c.x << "," << c.y;
    EXPECT_EQ(at.past_last, c.past_last) << c.x << "," << c.y;
    EXPECT_DOUBLE_EQ(at.length, 20.0);
  }
  EXPECT_EQ(projectOnto(Point(0, 0, 0), line({{1, 1}})).distance, FAR);
  EXPECT_EQ(projectOnto(Point(0, 0, 0), {}).distance, FAR);
  // A zero-length segment is a point: no direction, distance to it.
  const LinkProjection dot = projectOnto(Point(3, 4, 0), line({{0, 0}, {0, 0}}));
  EXPECT_DOUBLE_EQ(dot.distance, 5.0);
  EXPECT_EQ(dot.beyond, 0.0);
}

// A 3-lane road is 3 x 3.5 m wide: its polyline runs down the middle lane,
// the outer lanes' centres lie 3.5 m to either side.
//
//   ---------------------------   y = 5.25
//   . . . . . . car in lane 3 .   y = 3.5   lateral 3.5 = band: no position cost
//   ===== polyline ============   y = 0
//   . . . . . . . . . . . . . .   y = -3.5
//   ---------------------------   y = -5.25
TEST(EmissionCost, LaneBandBeyondAndDirection) {
  const MatchParams params;
  const RoadInfo road = link(1, 3, line({{0, 0}, {100, 0}}));
  const auto cost = [&](const RoadInfo& l, double x, double y, double heading) {
    return emissionCost(l, projectOnto(Point(x, y, 0), l.coords), std::cos(heading),
                        std::sin(heading), params);
  };
  EXPECT_NEAR(cost(road, 50, 3.5, 0), 0.0, 1e-12);
  EXPECT_NEAR(cost(road, 50, -3.5, 0), 0.0, 1e-12);
  // 1 m outside the band: linear + quadratic term.
  EXPECT_NEAR(cost(road, 50, 4.5, 0), 1.0 + 0.5, 1e-12);
  // 0.5 m past the last point counts twice: e = 1.
  EXPECT_NEAR(cost(road, 100.5, 0, 0), 1.0 + 0.5, 1e-12);
  // Heading: 0.5 * (1 - cos a), plus 6 * (-cos a) against the direction.
  EXPECT_NEAR(cost(road, 50, 0, PI / 2), 0.5, 1e-12);
  EXPECT_NEAR(cost(road, 50, 0, PI), 0.5 * 2 + 6, 1e-12);
  RoadInfo against = road;
  against.direction = 3;  // one way, against the points' order
  EXPECT_NEAR(cost(against, 50, 0, PI), 0.0, 1e-12);
  EXPECT_NEAR(cost(against, 50, 0, 0), 0.5 * 2 + 6, 1e-12);
  for (int both_ways : {0, 1, 4, -7}) {
    RoadInfo two_way = road;
    two_way.direction = both_ways;
    EXPECT_NEAR(cost(two_way, 50, 0, PI), 0.0, 1e-12) << both_ways;
    EXPECT_NEAR(cost(two_way, 50, 0, 0), 0.0, 1e-12) << both_ways;
  }
  // A shift moves the position back along the direction of travel.
  const LinkProjection end = projectOnto(Point(101, 0, 0), road.coords);
  EXPECT_NEAR(emissionCost(road, end, 1, 0, params, 2.0), 0.0, 1e-12);
  EXPECT_NEAR(emissionCost(against, projectOnto(Point(-1, 0, 0), road.coords), -1, 0, params, 2.0),
              0.0, 1e-12);
}

//            outer lane of A ends here: C starts there
//                               |
//   A (3 lanes) ================+  x = 100
//   . . . . . . . . . . . . . . +-------- C (1 lane), listed first   y = -3.5
//                          car at x = 99.5: still on A (first says C)
//                          car at x = 100.5: on C (the junction entry)
TEST(MatchNearest, OuterLaneAndJunctionEntry) {
  const HdMap map(MapLayers{
      {link(2, 1, line({{100, -3.5}, {120, -3.5}})), link(1, 3, line({{0, 0}, {100, 0}}))}});
  EXPECT_EQ(map.matchLink(Point(99.5, -3.5, 0)).id, 2);  // the first rule: C, listed first
  EXPECT_EQ(nearestId(map, 99.5, -3.5, 0), 1);
  EXPECT_EQ(nearestId(map, 90, -3.5, 0), 1);
  EXPECT_EQ(nearestId(map, 100.5, -3.5, 0), 2);
  EXPECT_EQ(nearestId(map, 110, -3.5, 0), 2);
}

// A two-way street as two one-way carriageways of 2 lanes each:
//
//   E -> ========================== y = 3.5  (link 1, listed first)
//   ................................ y = 0    the middle of the street
//   car <- (driving west, inner lane) y = -1.75
//   W <- ========================== y = -3.5 (link 2, points east to west)
TEST(MatchNearest, TwoCarriageways) {
  const HdMap map(MapLayers{
      {link(1, 2, line({{0, 3.5}, {100, 3.5}})), link(2, 2, line({{100, -3.5}, {0, -3.5}}))}});
  EXPECT_EQ(map.matchLink(Point(50, -1.75, PI)).id, 1);  // within 5.6 of E, listed first
  EXPECT_EQ(nearestId(map, 50, -1.75, PI), 2);
  EXPECT_EQ(nearestId(map, 50, 1.75, 0), 1);
  // 1.5 m of position error towards the other carriageway: the heading holds.
  EXPECT_EQ(nearestId(map, 50, -0.25, PI + 0.05), 2);
  EXPECT_EQ(nearestId(map, 50, 0.25, -0.05), 1);
}

// A one-way link driven against the order of its points (link_direction 3):
//
//   F (dir 2) (0,3) --------> (100,3)
//   car <-    (50,1.6), driving west: nearer F, but F goes east
//   R (dir 3) (0,0) <-------- (100,0)   points listed west to east, driven east to west
TEST(MatchNearest, OneWayAgainstItsPoints) {
  const HdMap map(MapLayers{
      {link(1, 1, line({{0, 3}, {100, 3}}), 2), link(2, 1, line({{0, 0}, {100, 0}}), 3)}});
  EXPECT_EQ(nearestId(map, 50, 1.6, PI), 2);
  EXPECT_EQ(nearestId(map, 50, 1.4, 0), 1);
  EXPECT_EQ(nearestId(map, 50, 1.4, PI), 2);
}

TEST(MatchNearest, OffTheMapAndEmptyMaps) {
  const HdMap map(MapLayers{{link(1, 1, line({{0, 0}, {100, 0}}))}});
  // Reach: max(1 * 3.5 * 0.8, 0 + 3.5) = 3.5.
  EXPECT_DOUBLE_EQ(candidateReach(map.layers().links[0], MatchParams{}), 3.5);
  EXPECT_EQ(nearestId(map, 50, 3.5, 0), 1);
  const LinkMatch off = matchNearest(map, Point(50, 3.6, 0));
  EXPECT_EQ(off.link->id, linkPlaceholder().id);
  EXPECT_TRUE(std::isnan(off.distance));
  EXPECT_TRUE(std::isnan(off.offset));
  EXPECT_EQ(off.lane_id, lanePlaceholder().id);
  EXPECT_EQ(nearestId(HdMap(MapLayers{}), 0, 0, 0), linkPlaceholder().id);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(nearestId(map, nan, 0, 0), linkPlaceholder().id);
  EXPECT_EQ(nearestId(map, 50, 0, nan), 1);  // no heading: the position alone
}

//   candidates are pruned: the cheapest first, at most max_candidates
TEST(FindCandidates, CheapestFirstPrunedAndCapped) {
  std::vector<RoadInfo> links;
  links.reserve(6);
  for (int i = 0; i < 6; ++i)
    links.push_back(link(10 + i, 1, line({{0, 0.5 * i}, {100, 0.5 * i}})));
  const HdMap map(MapLayers{links});
  MatchParams params;
  std::vector<Candidate> out;
  findCandidates(map, Point(50, 1.1, 0), params, out);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(map.layers().links[out[0].link].id, 12);  // 0.1 m away
  for (std::size_t i = 1; i < out.size(); ++i) EXPECT_LE(out[i - 1].cost, out[i].cost);
  params.max_candidates = 2;
  findCandidates(map, Point(50, 1.1, 0), params, out);
  EXPECT_EQ(out.size(), 2u);
  params = MatchParams{};
  params.prune_margin = 0.5;  // link 10, 1.1 m away, costs 1.6 more than the best
  findCandidates(map, Point(50, 1.1, 0), params, out);
  for (const Candidate& c : out) EXPECT_NE(map.layers().links[c.link].id, 10);
}

//   lanes of link 1:  lane 11 at y = 1.75, lane 12 at y = -1.75; lane 13 of link 2
TEST(DescribeMatch, DistanceOffsetAndNearestLane) {
  MapLayers layers;
  layers.links = {link(1, 2, line({{0, 0}, {100, 0}})), link(2, 1, line({{0, 50}, {10, 50}}))};
  const auto lane = [](int id, int ref, std::vector<Point> pts) {
    return LaneInfo{id, 100.0, 1, 3.5, 0, ref, 60, 0, std::move(pts)};
  };
  layers.lanes = {lane(13, 2, line({{0, 50}, {10, 50}})),
                  lane(11, 1, line({{0, 1.75}, {100, 1.75}})),
                  lane(12, 1, line({{0, -1.75}, {100, -1.75}})), lane(14, 1, line({{5, -1.75}}))};
  const HdMap map(std::move(layers));
  const RoadInfo& road = map.layers().links[0];
  const LinkMatch m = describeMatch(map, road, Point(30, -2.0, 0), true);
  EXPECT_EQ(m.link, &road);
  EXPECT_DOUBLE_EQ(m.distance, 2.0);
  EXPECT_DOUBLE_EQ(m.offset, 30.0);
  EXPECT_EQ(m.lane_id, 12);
  EXPECT_EQ(describeMatch(map, road, Point(30, 1.0, 0), true).lane_id, 11);
  EXPECT_EQ(describeMatch(map, road, Point(30, 0.0, 0), true).lane_id, 11);  // tie: table order
  EXPECT_EQ(describeMatch(map, road, Point(30, 0.0, 0), false).lane_id, lanePlaceholder().id);
  // A link without lanes, and a map without a lane table.
  const HdMap bare(MapLayers{{link(1, 2, line({{0, 0}, {100, 0}}))}});
  EXPECT_EQ(nearestLaneId(bare, bare.layers().links[0], Point(1, 1, 0)), lanePlaceholder().id);
  EXPECT_EQ(map.lanesOfLink(1).size(), 3u);
  EXPECT_EQ(map.lanesOfLink(3).size(), 0u);
}

// The lazily built parts of the map are built once, whichever thread asks first.
TEST(MatchNearest, ConcurrentCallersAgree) {
  std::vector<RoadInfo> links;
  std::vector<LaneInfo> lanes;
  for (int i = 0; i < 200; ++i) {
    links.push_back(link(i, 2, line({{i * 10.0, 0}, {i * 10.0 + 10, 0}})));
    lanes.push_back(LaneInfo{1000 + i, 10, 1, 3.5, 0, i, 60, 0,
                             line({{i * 10.0, 1.75}, {i * 10.0 + 10, 1.75}})});
  }
  MapLayers layers;
  layers.links = links;
  layers.lanes = lanes;
  const HdMap map(std::move(layers));
  std::vector<std::vector<int>> got(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&map, &got, t] {
      for (int k = 0; k < 2000; ++k)
        got[t].push_back(matchNearest(map, Point(k * 1.0 + 0.5, 1.0, 0), {}, true).lane_id);
    });
  }
  for (std::thread& th : threads) th.join();
  for (std::size_t t = 1; t < got.size(); ++t) EXPECT_EQ(got[t], got[0]);
  EXPECT_EQ(got[0][5], 1000);
  EXPECT_EQ(got[0][1999], 1199);
}
