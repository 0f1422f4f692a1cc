// The inferred road network: successors from the links' end points with a
// gap allowed by the lane counts of both links, the step costs, chain breaks.
#include <egomap/matching.h>
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "engine/match_fixture.h"

using match_test::line;
using match_test::link;

//   A (3 lanes, 0) (0,0) ==========> (100,0)
//                                     +-- B  (1 lane)  at (100, 0):    gap 0
//                                     +-- C1 (1 lane)  at (100,-3.5):  3.5 <= 3.5 + 0 + 0.5
//                                     +-- C2 (1 lane)  at (100, 4.1):  4.1 >  4.0
//                                     +-- D  (2 lanes) at (100, 5.5):  5.5 <= 3.5 + 1.75 + 0.5
//   O (3 lanes), A's other carriageway, starts at (100, 10.5): 10.5 > 3.5 + 3.5 + 0.5
//
//   P (dir 2) (150,20) --> (100,20)   R (dir 3) (0,20) <-- (100,20)   T (dir 2) (0,20) --> (-50,20)
//   W (two-way) (-50,20) --- (-50,60) V (dir 2) starts at (-50,60), X (dir 2) at (-50,20)
TEST(LinkGraph, SuccessorsFromEndPointsAndLaneCounts) {
  const std::vector<RoadInfo> links = {
      link(0, 3, line({{0, 0}, {100, 0}})),         // A
      link(1, 1, line({{100, 0}, {150, 0}})),       // B
      link(2, 1, line({{100, -3.5}, {150, -20}})),  // C1
      link(3, 1, line({{100, 4.1}, {150, 20}})),    // C2
      link(4, 2, line({{100, 5.5}, {100, 50}})),    // D
      link(5, 3, line({{100, 10.5}, {0, 10.5}})),   // O
      link(6, 1, line({{150, 20}, {100, 20}})),     // P
      link(7, 1, line({{0, 20}, {100, 20}}), 3),    // R
      link(8, 1, line({{0, 20}, {-50, 20}})),       // T
      link(9, 1, line({{-50, 20}, {-50, 60}}), 0),  // W
      link(10, 1, line({{-50, 60}, {-90, 90}})),    // V
      link(11, 1, line({{7, 7}})),                  // a single point: no ends
      link(12, 1, line({{-50, 20}, {-50, -20}})),   // X
  };
  const LinkGraph graph(links);
  ASSERT_EQ(graph.size(), links.size());
  const auto successors = [&](std::uint32_t i) {
    const auto s = graph.successors(i);
    return std::vector<std::uint32_t>(s.begin(), s.end());
  };
  EXPECT_EQ(successors(0), (std::vector<std::uint32_t>{1, 2, 4}));
  EXPECT_EQ(successors(6), (std::vector<std::uint32_t>{7}));  // P -> R at R's last point
  EXPECT_EQ(successors(7), (std::vector<std::uint32_t>{8}));  // R leaves at its first point
  EXPECT_EQ(successors(8), (std::vector<std::uint32_t>{9, 12}));
  EXPECT_EQ(successors(9), (std::vector<std::uint32_t>{10, 12}));  // leaves at either end
  EXPECT_TRUE(successors(11).empty());
  EXPECT_TRUE(graph.follows(0, 2));
  EXPECT_FALSE(graph.follows(0, 3));
  EXPECT_FALSE(graph.follows(0, 5));
  EXPECT_FALSE(graph.follows(7, 6));  // not back against the one-way
  EXPECT_FALSE(graph.follows(0, 0));
  EXPECT_TRUE(graph.successors(99).empty());

  const MatchParams params;
  EXPECT_EQ(transitionCost(graph, 0, 0, params), 0.0);
  EXPECT_EQ(transitionCost(graph, 0, 2, params), params.successor_cost);
  EXPECT_EQ(transitionCost(graph, 0, 3, params), params.jump_cost);
  EXPECT_EQ(transitionCost(graph, 0, 2, params, true), params.jump_cost);  // standing
  EXPECT_EQ(transitionCost(graph, 0, 0, params, true), 0.0);
}

TEST(BreaksChain, TimeGapsBackwardTimeAndJumps) {
  const MatchParams params;  // 2 s, 30 m + 80 m/s
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    TrajectoryPoint prev, next;
    bool breaks;
  } cases[] = {
      {{0.0, 0, 0, 0}, {0.05, 1, 0, 0}, false},
      {{0.0, 0, 0, 0}, {0.0, 0, 0, 0}, false},      // the same row again (a stop)
      {{0.0, 0, 0, 0}, {2.0, 100, 0, 0}, false},    // 2 s exactly
      {{0.0, 0, 0, 0}, {2.01, 0, 0, 0}, true},      // a gap in time
      {{5.0, 0, 0, 0}, {0.05, 0, 0, 0}, true},      // time goes back: a restart
      {{0.0, 0, 0, 0}, {0.05, 8000, 0, 0}, true},   // 8 km in one step
      {{0.0, 0, 0, 0}, {0.05, 33.9, 0, 0}, false},  // 30 + 80 * 0.05 = 34 m
      {{0.0, 0, 0, 0}, {0.05, 34.1, 0, 0}, true},
      {{0.0, 0, 0, 0}, {nan, 0, 0, 0}, true},
      {{0.0, 0, 0, 0}, {0.05, nan, 0, 0}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(breaksChain(c.prev, c.next, params), c.breaks) << c.next.time << " " << c.next.x;
}
