// The route matcher on drawn drives: topology over per-row evidence, breaks
// at jumps, a stop at a red light, standing cars, and ties.
#include <egomap/engine.h>
#include <egomap/hd_map.h>
#include <egomap/matching.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/match_fixture.h"

using match_test::drive;
using match_test::line;
using match_test::link;
using match_test::query;

namespace {

// A junction where a straight and a left-turn connector leave A's end
// together, side by side for their first 3 m:
//
//                                  C (5) up from (120,10)
//                                  |
//                         L (3) __/
//   A (1) ============== S (2) ====+==== B (4)
//   (0,0)            (100,0)   (120,0)
//
// A car turning left onto C, its positions 0.4 m to the right of its lane (a
// biased fix): until L is well clear of S the positions lie nearer S, and only
// where the car goes next tells the two apart.
MapLayers junction(double dx = 0.0) {
  const auto at = [dx](std::initializer_list<std::pair<double, double>> xy) {
    std::vector<Point> pts = line(xy);
    for (Point& p : pts) p.x += dx;
    return pts;
  };
  MapLayers layers;
  layers.links = {
      link(1, 1, at({{0, 0}, {100, 0}})),
      link(2, 1, at({{100, 0}, {120, 0}})),
      link(3, 1, at({{100, 0}, {103, 0}, {110, 1}, {115, 3}, {118, 6}, {120, 10}})),
      link(4, 1, at({{120, 0}, {200, 0}})),
      link(5, 1, at({{120, 10}, {120, 100}})),
  };
  return layers;
}

std::vector<Point> leftTurn(double dx = 0.0) {
  std::vector<Point> path =
      line({{60, 0}, {100, 0}, {103, 0}, {110, 1}, {115, 3}, {118, 6}, {120, 10}, {120, 60}});
  for (Point& p : path) p.x += dx;
  return path;
}

// The link each position of the left turn lies on, away from the joins.
int truthOfLeftTurn(const TrajectoryPoint& p, double dx = 0.0) {
  if (p.x < dx + 99.9) return 1;
  if (p.y > 10.1) return 5;
  if (p.x > dx + 100.1 && p.y < 9.9) return 3;
  return 0;  // at a join: either
}

std::vector<int> ids(const std::vector<LinkMatch>& matches) {
  std::vector<int> out;
  out.reserve(matches.size());
  for (const LinkMatch& m : matches) out.push_back(m.link->id);
  return out;
}

}  // namespace

TEST(MatchRoute, TopologyDecidesWhatPositionsCannot) {
  const HdMap map(junction());
  std::vector<TrajectoryPoint> run = drive(leftTurn(), 0.5, 0.0, 0.05, 3.0);
  for (TrajectoryPoint& p : run) p.y -= 0.4;
  const std::vector<int> route = ids(matchRoute(map, run));
  int nearest_wrong = 0;
  for (std::size_t i = 0; i < run.size(); ++i) {
    const int truth = truthOfLeftTurn(run[i]);
    if (truth == 0) continue;
    EXPECT_EQ(route[i], truth) << "row " << i << " at " << run[i].x << "," << run[i].y;
    nearest_wrong += matchNearest(map, query(run[i])).link->id != truth;
  }
  EXPECT_GT(nearest_wrong, 5);  // the per-row rule takes S where it lies beside L
}

// A scenario restarted 8 km away, or the same drive with a gap in time: each
// part is decided on its own, exactly as if it had been matched alone.
TEST(MatchRoute, BreaksAtJumpsAndTimeGaps) {
  MapLayers layers = junction();
  for (RoadInfo r : junction(8000.0).links) {
    r.id += 10;
    layers.links.push_back(r);
  }
  const HdMap map(std::move(layers));
  const std::vector<TrajectoryPoint> first = drive(leftTurn(), 0.5, 0.0, 0.05, 3.0);
  for (const double restart : {0.0, 1000.0}) {  // time restarts, or jumps ahead
    std::vector<TrajectoryPoint> second = drive(leftTurn(8000.0), 0.5, restart, 0.05, 3.0);
    std::vector<TrajectoryPoint> run = first;
    run.insert(run.end(), second.begin(), second.end());
    const std::vector<int> both = ids(matchRoute(map, run));
    const std::vector<int> alone_first = ids(matchRoute(map, first));
    const std::vector<int> alone_second = ids(matchRoute(map, second));
    std::vector<int> alone = alone_first;
    alone.insert(alone.end(), alone_second.begin(), alone_second.end());
    EXPECT_EQ(both, alone) << restart;
    for (std::size_t i = 0; i < second.size(); ++i) {
      const int truth = truthOfLeftTurn(second[i], 8000.0);
      if (truth != 0) {
        EXPECT_EQ(alone_second[i], truth + 10) << i;
      }
    }
  }
  // The same drive with a 10 s gap in the middle of A: still right on both sides.
  std::vector<TrajectoryPoint> gap = first;
  for (std::size_t i = 40; i < gap.size(); ++i) gap[i].time += 10.0;
  const std::vector<int> matched = ids(matchRoute(map, gap));
  for (std::size_t i = 0; i < gap.size(); ++i) {
    const int truth = truthOfLeftTurn(gap[i]);
    if (truth != 0) {
      EXPECT_EQ(matched[i], truth) << i;
    }
  }
}

// Rows off the map get the placeholder and split the chain; an empty run
// gives nothing.
TEST(MatchRoute, OffTheMapRowsAndEmptyRuns) {
  const HdMap map(junction());
  std::vector<TrajectoryPoint> run = drive(leftTurn(), 0.5, 0.0, 0.05, 3.0);
  run[10].y = 50.0;  // 50 m off A
  const std::vector<LinkMatch> matched = matchRoute(map, run);
  EXPECT_EQ(matched[10].link->id, linkPlaceholder().id);
  EXPECT_TRUE(std::isnan(matched[10].distance));
  EXPECT_EQ(matched[9].link->id, 1);
  EXPECT_EQ(matched[11].link->id, 1);
  EXPECT_TRUE(matchRoute(map, std::vector<TrajectoryPoint>{}).empty());
  EXPECT_EQ(ids(matchRoute(HdMap(MapLayers{}), run)),
            std::vector<int>(run.size(), linkPlaceholder().id));
}

// A red light at the end of A. The car waits 30 s at the stop line, then
// drives straight on through the junction:
//
//   A (1) =================|== S (2) ==== B (4)
//                       stop line at x = 100; the car stands at x = 99.5
//
// Positions that repeat for 600 rows, or drift a metre past the line while
// the car stands (a drifting position fix), must not move the waiting car
// into the junction.
TEST(MatchRoute, StopAtARedLight) {
  const HdMap map(junction());
  for (const double drift : {0.0, 1.2}) {
    std::vector<TrajectoryPoint> run = drive(line({{60, 0}, {99.5, 0}}), 0.5);
    double t = run.back().time;
    const std::size_t stop_begin = run.size();
    for (int k = 0; k < 600; ++k) {
      t += 0.05;
      const double wobble = drift == 0.0 ? 0.0 : 0.2 * std::sin(k / 50.0);
      run.push_back(
          TrajectoryPoint{t, 99.5 + drift + wobble, 0.3 * std::sin(k / 30.0) * drift, 0.0});
    }
    const std::size_t stop_end = run.size();
    for (const TrajectoryPoint& p : drive(line({{99.5, 0}, {160, 0}}), 0.5, t + 0.05)) {
      run.push_back(p);
      run.back().x += drift;
    }
    const std::vector<int> route = ids(matchRoute(map, run));
    int nearest_in_junction = 0;
    // The last 2 s of the stop may go either way: the car is about to move.
    for (std::size_t i = 0; i + 40 < stop_end; ++i) {
      EXPECT_EQ(route[i], 1) << "drift " << drift << " row " << i;
      if (i >= stop_begin) nearest_in_junction += matchNearest(map, query(run[i])).link->id != 1;
    }
    for (std::size_t i = stop_end; i < run.size(); ++i) {
      if (run[i].x > 103 + drift && run[i].x < 119.5) {
        EXPECT_EQ(route[i], 2) << i;
      }
      if (run[i].x > 120.5) {
        EXPECT_EQ(route[i], 4) << i;
      }
    }
    if (drift > 0.0) {
      EXPECT_GT(nearest_in_junction, 500);
    }
  }
}

// The vector form and the callback form agree, and details come with them.
TEST(MatchRoute, DetailsOfTheChosenLink) {
  MapLayers layers = junction();
  layers.lanes = {LaneInfo{77, 100, 1, 3.5, 0, 1, 60, 0, line({{0, 0}, {100, 0}})}};
  const HdMap map(std::move(layers));
  const std::vector<TrajectoryPoint> run = {{0.0, 30, 1, 0}, {0.05, 31, 1, 0}};
  const std::vector<LinkMatch> with = matchRoute(map, run, MatchParams{}, true);
  ASSERT_EQ(with.size(), 2u);
  EXPECT_EQ(with[0].link->id, 1);
  EXPECT_DOUBLE_EQ(with[0].distance, 1.0);
  EXPECT_DOUBLE_EQ(with[1].offset, 31.0);
  EXPECT_EQ(with[1].lane_id, 77);
  EXPECT_EQ(matchRoute(map, run)[1].lane_id, lanePlaceholder().id);
}

// A link drawn twice (two rows of one polyline, 5 before 3 in the table):
// every position ties, and the tie goes to the first row of the table.
//
//   D (5) and D' (3) ==================== (0,0) to (100,0), one over the other
TEST(MatchRoute, DuplicatedLinksGoToTheFirstInTableOrder) {
  MapLayers layers;
  layers.links = {link(5, 1, line({{0, 0}, {100, 0}})), link(3, 1, line({{0, 0}, {100, 0}}))};
  const HdMap map(std::move(layers));
  std::vector<TrajectoryPoint> run = drive(line({{10, 0}, {90, 0}}), 0.5);
  for (std::size_t i = 0; i < run.size(); ++i)
    run[i].y = 0.3 * std::sin(0.1 * static_cast<double>(i));
  EXPECT_EQ(ids(matchRoute(map, run)), std::vector<int>(run.size(), 5));
}

// A drifting fix does not move a standing car, not even onto a successor
// (only the first seconds of a stop count): the car waits at the end of A,
// its position fix creeping 3.5 m on into S while it stands (as the
// stop-line shift of 2.5 m no longer covers), then drives on.
//
//   A (1) ======================|====== S (2)
//   (60,0)      stands at x = 99 ~> 103.5 |(100,0)        (160,0)
//
// While standing it stays on A; on S only once it moves.
TEST(MatchRoute, StandingCarChangesNoLinkNotEvenToASuccessor) {
  MapLayers layers;
  layers.links = {link(1, 1, line({{0, 0}, {100, 0}})), link(2, 1, line({{100, 0}, {200, 0}}))};
  const HdMap map(std::move(layers));
  std::vector<TrajectoryPoint> run = drive(line({{60, 0}, {99, 0}}), 0.5);
  double t = run.back().time;
  const auto stand = [&](double from, double to, int rows) {
    for (int k = 1; k <= rows; ++k) {
      t += 0.05;
      run.push_back(TrajectoryPoint{t, from + (to - from) * k / rows, 0.0, 0.0});
    }
  };
  stand(99.0, 99.0, 40);    // 2 s at the line
  stand(99.0, 103.5, 200);  // the fix creeps on for 10 s
  stand(103.5, 103.5, 40);  // and holds there for 2 s
  const std::size_t moves = run.size();
  for (const TrajectoryPoint& p : drive(line({{103.5, 0}, {160, 0}}), 0.5, t + 0.05))
    run.push_back(p);
  const std::vector<int> route = ids(matchRoute(map, run));
  // The last 1.5 s of the stop are not standing: the car is about to move.
  for (std::size_t i = 0; i + 30 < moves; ++i) EXPECT_EQ(route[i], 1) << "row " << i;
  for (std::size_t i = moves; i < run.size(); ++i) EXPECT_EQ(route[i], 2) << "row " << i;
}

// A long stop beside another road: the standing car's fix lies a little
// nearer the parallel link P for 30 s. Its 600 repeated positions count
// 0.3 each, too little to pay for the jumps onto P and back; at full weight
// they would outvote the drive.
//
//   P (2) ======================================= y = 3.5
//                        x  stands at (100, 1.82)
//   A (1) ======================================= y = 0
//   (0,0)                                   (200,0)
TEST(MatchRoute, LongStopDoesNotOutvoteTheDrive) {
  MapLayers layers;
  layers.links = {link(1, 1, line({{0, 0}, {200, 0}})), link(2, 1, line({{0, 3.5}, {200, 3.5}}))};
  const HdMap map(std::move(layers));
  std::vector<TrajectoryPoint> run = drive(line({{20, 0}, {100, 0}}), 0.5);
  double t = run.back().time;
  for (int k = 0; k < 600; ++k) {
    t += 0.05;
    run.push_back(TrajectoryPoint{t, 100.0, 1.82, 0.0});
  }
  for (const TrajectoryPoint& p : drive(line({{100, 0}, {180, 0}}), 0.5, t + 0.05))
    run.push_back(p);
  EXPECT_EQ(ids(matchRoute(map, run)), std::vector<int>(run.size(), 1));
}

// A car that creeps 0.4 m over the line into the connector S and waits there
// 20 s (its fix exact), then drives on: the stop is S's. A car that waits
// 0.5 m before the line (StopAtARedLight) stays on A.
TEST(MatchRoute, CarThatCreptIntoAConnectorWaitsOnIt) {
  const HdMap map(junction());
  std::vector<TrajectoryPoint> run = drive(line({{60, 0}, {99.0, 0}}), 0.5);
  for (const TrajectoryPoint& p :
       drive(line({{99.0, 0}, {100.4, 0}}), 0.05, run.back().time + 0.05))
    run.push_back(p);  // 1 m/s over the line
  double t = run.back().time;
  const std::size_t stop_begin = run.size();
  for (int k = 0; k < 400; ++k) run.push_back(TrajectoryPoint{t += 0.05, 100.4, 0.0, 0.0});
  const std::size_t stop_end = run.size();
  for (const TrajectoryPoint& p : drive(line({{100.4, 0}, {160, 0}}), 0.5, t + 0.05))
    run.push_back(p);
  const std::vector<int> route = ids(matchRoute(map, run));
  for (std::size_t i = stop_begin; i < stop_end; ++i) EXPECT_EQ(route[i], 2) << "row " << i;
}

// Slow driving through the junction, 1.6 m/s on the left turn (the slowest
// that does not count as standing, stand_distance / stand_window): each
// position is decided by where it lies, none held on the approach.
TEST(MatchRoute, SlowDrivingThroughAJunction) {
  const HdMap map(junction());
  const std::vector<TrajectoryPoint> run = drive(leftTurn(), 0.08, 0.0, 0.05, 3.0);
  const std::vector<int> route = ids(matchRoute(map, run));
  for (std::size_t i = 0; i < run.size(); ++i) {
    const int truth = truthOfLeftTurn(run[i]);
    if (truth != 0) {
      EXPECT_EQ(route[i], truth) << "row " << i;
    }
  }
}

// Two connectors leave A side by side, 2.5 m apart: T of one lane, W of two
// (its lanes 1.75 m either side of its polyline). A car on T with its fix
// 1.5 m off towards W lies inside W's old lane band but nearer T's lane
// centre than W's: T.
//
//   W (3, 2 lanes) ------------------- y = 2.5
//   fix            . . . . . . . . . . y = 1.5
//   T (2, 1 lane)  =================== y = 0
//   A (1) ====== (100,0)          (140,0)
TEST(MatchRoute, OneLaneConnectorBesideATwoLaneOneUnderAnOffset) {
  MapLayers layers;
  layers.links = {link(1, 1, line({{0, 0}, {100, 0}})), link(2, 1, line({{100, 0}, {140, 0}})),
                  link(3, 2, line({{100, 2.5}, {140, 2.5}}))};
  const HdMap map(std::move(layers));
  std::vector<TrajectoryPoint> run = drive(line({{60, 0}, {139, 0}}), 0.5);
  for (TrajectoryPoint& p : run) p.y += 1.5;
  const std::vector<int> route = ids(matchRoute(map, run));
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (run[i].x > 101.0) {
      EXPECT_EQ(route[i], 2) << "row " << i;
    }
  }
}

// At 1 Hz the car passes the short connector S between two samples: A then
// B directly, through S's successor, without a jump.
TEST(MatchRoute, ConnectorSkippedBetweenSamplesAtOneHertz) {
  const HdMap map(junction());
  // 10 m/s, one sample a second: x = 95, 105 (on S), 115 (on S), 125 ...
  // taken at 91 and 121 to skip S.
  std::vector<TrajectoryPoint> run;
  for (int k = 0; k < 8; ++k) {
    const double x = k < 4 ? 61.0 + 10.0 * k : 121.0 + 10.0 * (k - 4);
    run.push_back(TrajectoryPoint{1.0 * k, x, 0.0, 0.0});
  }
  const std::vector<int> route = ids(matchRoute(map, run));
  EXPECT_EQ(route, (std::vector<int>{1, 1, 1, 1, 4, 4, 4, 4}));
}

// A multipath jump of 5 m onto the opposite carriageway for 3 s: the car
// keeps its carriageway (the fix lies on O's lane, heading against it).
//
//   O (2) <================================ y = 5, one way westwards
//   A (1) ================================> y = 0
//   (0,0)                              (400,0)
TEST(MatchRoute, MultipathJumpOntoTheOppositeCarriageway) {
  MapLayers layers;
  layers.links = {link(1, 1, line({{0, 0}, {400, 0}})), link(2, 1, line({{0, 5}, {400, 5}}), 3)};
  const HdMap map(std::move(layers));
  std::vector<TrajectoryPoint> run = drive(line({{20, 0}, {380, 0}}), 0.5);
  for (TrajectoryPoint& p : run) {
    if (p.time >= 10.0 && p.time < 13.0) p.y += 5.0;
  }
  EXPECT_EQ(ids(matchRoute(map, run)), std::vector<int>(run.size(), 1));
}

// match_confidence: the chosen link's share, 0 to 1. Sure along a link with
// no other in reach, a half where two links tie (D drawn twice), 0 on no link;
// nearest alike on its single position.
TEST(MatchRoute, ConfidenceIsTheChosenLinksShare) {
  MapLayers layers;
  layers.links = {link(5, 1, line({{0, 0}, {100, 0}})), link(3, 1, line({{0, 0}, {100, 0}})),
                  link(7, 1, line({{0, 50}, {100, 50}}))};
  const HdMap map(std::move(layers));
  std::vector<TrajectoryPoint> run = drive(line({{10, 0}, {90, 0}}), 0.5);
  const std::size_t on_d = run.size();
  run.push_back(TrajectoryPoint{run.back().time + 0.05, 50, 25, 0});  // on no link
  for (const TrajectoryPoint& p : drive(line({{10, 50}, {90, 50}}), 0.5, run.back().time + 0.05))
    run.push_back(p);
  const std::vector<LinkMatch> route = matchRoute(map, run);
  for (std::size_t i = 0; i < run.size(); ++i) {
    SCOPED_TRACE(i);
    const double want = i < on_d ? 0.5 : i == on_d ? 0.0 : 1.0;
    EXPECT_NEAR(route[i].confidence, want, 1e-4);
    EXPECT_NEAR(matchNearest(map, query(run[i])).confidence, want, 1e-9);
  }
}

// A receiver biased 2 m towards a parallel road for 100 s: the fixes lie
// nearer P's lane than A's, yet the car keeps A. Its emission is scaled by
// route_sigma, wider than nearest's sigma, so a long bias costs less than
// the two jumps onto P and back; with nearest's scale it does not.
//
//   P (2) ================================> y = 3.5, joined to nothing
//   A (1) ================================> y = 0
//   (0,0)                             (1600,0)
TEST(MatchRoute, LongBiasTowardsAParallelRoad) {
  MapLayers layers;
  layers.links = {link(1, 1, line({{0, 0}, {1600, 0}})), link(2, 1, line({{0, 3.5}, {1600, 3.5}}))};
  const HdMap map(std::move(layers));
  std::vector<TrajectoryPoint> run = drive(line({{20, 0}, {1520, 0}}), 0.5);  // 10 m/s, 150 s
  for (TrajectoryPoint& p : run) {
    if (p.time >= 25.0 && p.time < 125.0) p.y += 2.0;
  }
  EXPECT_EQ(ids(matchRoute(map, run)), std::vector<int>(run.size(), 1));
  MatchParams narrow;
  narrow.route_sigma = narrow.sigma;
  narrow.bias_time = 0.0;  // no offset estimate
  const std::vector<int> route = ids(matchRoute(map, run, narrow));
  EXPECT_NE(std::count(route.begin(), route.end(), 2), 0);
  // The offset estimate takes the 2 m off once seen on A: A again.
  narrow.bias_time = MatchParams().bias_time;
  EXPECT_EQ(ids(matchRoute(map, run, narrow)), std::vector<int>(run.size(), 1));
}

// The offset estimate on a drive east along a one-lane road E, then north
// along a two-lane road N, the receiver 1.5 m north and 2.5 m east of the car
// all along, the car in N's right lane:
//
//            N (2 lanes) up from (100,0), lanes at x = 98.25 and 101.75
//            |
//   E (1) ===+ (100,0)
//
// On E only the north component is seen (the east one stays 0); on N the
// east one is seen though 2.5 m is more than half a lane, the lane being
// the one nearest once the offset expected is taken off, and the north one,
// no longer observed, is kept. A jump of 20 m moves it bias_clip at most.
TEST(RouteBias, SeesEachComponentAcrossTheRoadItsDrivenOn) {
  const RoadInfo east = link(1, 1, line({{0, 0}, {100, 0}}));
  const RoadInfo north = link(2, 2, line({{100, 0}, {100, 200}}));
  const MatchParams mp;
  RouteBias bias;
  for (int k = 0; k < 400; ++k) bias.observe(east, 0.25 * k, 1.5, 0.05, mp);  // 20 s
  EXPECT_NEAR(bias.y(), 1.5, 0.1);
  EXPECT_EQ(bias.x(), 0.0);
  for (int k = 0; k < 200; ++k) bias.observe(north, 101.75 + 2.5, 10.0 + 0.25 * k, 0.05, mp);
  EXPECT_NEAR(bias.x(), 2.5, 0.25);
  EXPECT_NEAR(bias.y(), 1.5, 0.3);
  const double before = bias.x();
  bias.observe(north, 101.75 + 22.5, 60.0, 0.05, mp);
  EXPECT_LE(bias.x() - before, mp.bias_clip);
  // The offset taken off: the estimate less bias_free; none within it.
  const auto [dx, dy] = bias.offset(mp);
  EXPECT_NEAR(std::hypot(dx, dy), std::hypot(bias.x(), bias.y()) - mp.bias_free, 1e-9);
  // A bias_free below 0 lengthens it, even a short one.
  MatchParams lengthen = mp;
  lengthen.bias_free = -0.5;
  bias.reset();
  bias.observe(east, 50.0, mp.bias_free / 2, 60.0, mp);
  EXPECT_EQ(bias.offset(mp), (std::pair<double, double>{0.0, 0.0}));
  EXPECT_NEAR(bias.offset(lengthen).second, bias.y() + 0.5, 1e-9);
  // Beyond an end nothing is seen.
  bias.reset();
  bias.observe(east, 120.0, 3.0, 1.0, mp);
  EXPECT_EQ(bias.y(), 0.0);
}

// The step costs of whole candidate lists are those of each pair: on a random
// graph with self-loops, for lists with a link twice, links off the graph and
// lists too long for the marks, standing or not, with skip_cost above and
// below jump_cost.
TEST(RouteStepCosts, EveryPairAsRouteStepCost) {
  std::uint64_t state = 7;
  const auto next = [&state](std::uint32_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>((state >> 33) % n);
  };
  constexpr std::uint32_t LINKS = 300;
  std::vector<std::uint32_t> begins{0};
  std::vector<std::uint32_t> targets;
  for (std::uint32_t l = 0; l < LINKS; ++l) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t k = next(4); k > 0; --k) out.push_back(next(3) == 0 ? l : next(LINKS));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    targets.insert(targets.end(), out.begin(), out.end());
    begins.push_back(static_cast<std::uint32_t>(targets.size()));
  }
  const LinkGraph graph(begins, targets);
  MatchParams cheap_skip;
  cheap_skip.skip_cost = 5.0;
  MatchParams dear_skip;
  dear_skip.skip_cost = dear_skip.jump_cost + 1.0;
  const auto list = [&](std::size_t n) {
    std::vector<std::uint32_t> v;
    for (std::size_t k = 0; k < n; ++k) v.push_back(next(LINKS + 5));  // some off the graph
    return v;
  };
  for (const std::size_t to_size : {1u, 5u, 16u, 127u, 300u}) {
    for (int round = 0; round < 20; ++round) {
      const std::vector<std::uint32_t> from = list(1 + next(20));
      std::vector<std::uint32_t> to = list(to_size);
      if (round % 4 == 0) to.push_back(to.front());   // a link twice
      if (round % 5 == 0) to.push_back(0xFFFFFFFFu);  // far off the graph
      // A link of `from` and its successors and theirs among `to`.
      to.push_back(from.front());
      for (const std::uint32_t s : graph.successors(from.front())) {
        to.push_back(s);
        for (const std::uint32_t t : graph.successors(s)) to.push_back(t);
      }
      for (const MatchParams* mp : {&cheap_skip, &dear_skip}) {
        for (const bool standing : {false, true}) {
          std::vector<double> got{-1.0};  // appended after what is there
          routeStepCosts(graph, from, to, *mp, standing, got);
          ASSERT_EQ(got.size(), 1 + from.size() * to.size());
          EXPECT_EQ(got[0], -1.0);
          for (std::size_t c = 0; c < to.size(); ++c) {
            for (std::size_t p = 0; p < from.size(); ++p) {
              ASSERT_EQ(got[1 + c * from.size() + p],
                        routeStepCost(graph, from[p], to[c], *mp, standing))
                  << from[p] << " -> " << to[c] << (standing ? " standing" : "");
            }
          }
        }
      }
    }
  }
}
