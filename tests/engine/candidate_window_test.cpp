// CandidateWindow answers as findCandidates bit for bit, and the route
// matcher's prepared candidates as routeCandidates: positions walking across
// window edges (steps of 0, a hair, exactly the window, jumps), repeated and
// non-finite positions, a long curved link, degenerate and non-finite
// segments, and params that change between positions.
#include "candidate_window.h"

#include <egomap/engine.h>
#include <egomap/hd_map.h>
#include <egomap/matching.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "engine/match_fixture.h"

using match_test::line;
using match_test::link;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

bool same(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

void expectSame(const std::vector<Candidate>& got, const std::vector<Candidate>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    const Candidate& g = got[k];
    const Candidate& w = want[k];
    EXPECT_EQ(g.link, w.link);
    for (auto [a, b] : {std::pair{g.cost, w.cost},
                        {g.at.distance, w.at.distance},
                        {g.at.offset, w.at.offset},
                        {g.at.lateral, w.at.lateral},
                        {g.at.beyond, w.at.beyond},
                        {g.at.length, w.at.length},
                        {g.at.tx, w.at.tx},
                        {g.at.ty, w.at.ty}})
      EXPECT_TRUE(same(a, b)) << a << " vs " << b << " candidate " << k;
    EXPECT_EQ(g.at.past_last, w.at.past_last);
  }
}

//      ___            a ring of 180 segments (radius 40) about (50, 50),
//     /   \  |  |     a grid of short straight links beside it, a link with a
//     \___/  |  |     repeated point, one with a NaN point, one of a single
//                     point, and one far away
HdMap windowMap() {
  MapLayers layers;
  std::vector<Point> ring;
  for (int k = 0; k <= 180; ++k) {
    const double a = 2.0 * std::numbers::pi * k / 180.0;
    ring.emplace_back(50.0 + 40.0 * std::cos(a), 50.0 + 40.0 * std::sin(a), 0.0);
  }
  int id = 1;
  layers.links.push_back(link(id++, 2, ring, 2));
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      const double x = 100.0 + 12.0 * i;
      const double y = 12.0 * j;
      layers.links.push_back(link(id++, 1 + (i + j) % 3, line({{x, y}, {x, y + 12}}), 1 + (i % 3)));
      layers.links.push_back(link(id++, 1, line({{x, y}, {x + 12, y}}), 3));
    }
  }
  layers.links.push_back(link(id++, 1, line({{60, 10}, {70, 10}, {70, 10}, {80, 20}}), 2));
  layers.links.push_back(link(id++, 1, line({{60, 30}, {NaN, 30}, {80, 40}}), 1));
  layers.links.push_back(link(id++, 1, line({{65, 25}}), 1));
  layers.links.push_back(link(id++, 3, line({{1e9, 1e9}, {1e9 + 50, 1e9}}), 1));
  return HdMap(std::move(layers));
}

// A walk over the map: small noisy steps, steps of exactly the window and a
// hair more, repeats, jumps, and positions that are not finite.
std::vector<TrajectoryPoint> walk() {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> step(-0.8, 0.8);
  std::vector<TrajectoryPoint> out;
  TrajectoryPoint p{0.0, 20.0, 50.0, 0.3};
  const double w = CandidateWindow::WINDOW;
  for (int i = 0; i < 3000; ++i) {
    p.time += 0.05;
    switch (i % 97) {
      case 10:
        p.x += w;
        break;  // exactly the window
      case 20:
        p.y -= std::nextafter(w, INF);
        break;  // a hair beyond
      case 30:
        break;  // repeated
      case 40:
        p.x = 100.0 + 30.0 * (i % 3);
        p.y = 30.0;
        break;  // a jump
      case 50:
        out.push_back(TrajectoryPoint{p.time, NaN, p.y, 0.0});
        break;
      case 60:
        out.push_back(TrajectoryPoint{p.time, p.x, INF, NaN});
        break;
      case 70:
        out.push_back(TrajectoryPoint{p.time, 1e9 + 10, 1e9 + 1, 0.0});
        break;
      default:
        p.x += step(rng);
        p.y += step(rng);
        p.heading = std::remainder(p.heading + 0.2 * step(rng), 2.0 * std::numbers::pi);
    }
    if (p.x < 0 || p.x > 180) p.x = 90;
    if (p.y < 0 || p.y > 100) p.y = 50;
    out.push_back(p);
    if (i % 500 == 499) out.push_back(TrajectoryPoint{p.time, p.x, p.y, INF});  // no heading
  }
  return out;
}

// Probes of each straight link's reach from the far side of a window: for
// each distance about the reach, a position that far to one side of the
// link, after the window's anchor (a whole window or a hair less farther
// away, straight or diagonally), after a jump off the map that starts a
// window anew there. The window is made without a heading (its anchor the
// position itself), or with one, which moves the anchor ahead.
std::vector<TrajectoryPoint> edgeProbes(const HdMap& map, const MatchParams& mp) {
  std::vector<TrajectoryPoint> out;
  const double w = CandidateWindow::WINDOW;
  for (const RoadInfo& l : map.links()) {
    if (l.coords.size() != 2 || !(l.coords[0].x == l.coords[1].x)) continue;  // upright ones
    const double r = candidateReach(l, mp);
    const double y = 0.5 * (l.coords[0].y + l.coords[1].y);
    for (double d : {std::nextafter(r, 0.0), r, std::nextafter(r, INF), r - 1e-6, r + 1e-6}) {
      for (double side : {-1.0, 1.0}) {
        const double qx = l.coords[0].x + side * d;
        for (auto [dx, dy] : {std::pair{w, 0.0}, {w, w}, {std::nextafter(w, 0.0), -w}}) {
          for (double heading : {INF, 0.0, std::numbers::pi}) {
            out.push_back(TrajectoryPoint{0.0, -1e5, -1e5, 0.0});
            out.push_back(TrajectoryPoint{0.0, qx + side * dx, y + dy, heading});
            out.push_back(TrajectoryPoint{0.0, qx, y, 1.0});
          }
        }
      }
    }
  }
  return out;
}

TEST(CandidateWindow, AnswersAsFindCandidatesAcrossWindowEdges) {
  const HdMap map = windowMap();
  MatchParams narrow;
  MatchParams wide;
  wide.reach_margin = 6.0;
  wide.prune_margin = INF;
  wide.max_candidates = 127;
  MatchParams lanes = wide;
  lanes.lane_half_width = 3.0;
  CandidateWindow window;
  std::vector<Candidate> got;
  std::vector<Candidate> want;
  std::vector<TrajectoryPoint> points = edgeProbes(map, wide);
  const std::size_t probes = points.size();
  for (const TrajectoryPoint& p : walk()) points.push_back(p);
  for (std::size_t i = 0; i < points.size(); ++i) {
    // Mostly the route's params; now and then others, which the window must notice.
    const MatchParams& mp = i < probes ? wide : i % 211 == 5 ? narrow : i % 307 == 9 ? lanes : wide;
    const Point q(points[i].x, points[i].y, points[i].heading);
    const bool heading = std::isfinite(q.z);
    SCOPED_TRACE(testing::Message() << "position " << i << " at " << q.x << " " << q.y);
    findCandidates(map, q, mp, want);
    window.find(map, q, heading ? std::cos(q.z) : 0.0, heading ? std::sin(q.z) : 0.0, mp, got);
    expectSame(got, want);
  }
}

// Twelve parallel links 5.5 to 5.95 m beside a drive along x, the farther
// first in table order: each costs the route its emission cap, so which
// eight of them the route keeps is decided by their nearest-link costs.
//
//   ---------------------------- 5.95 (link 1)
//   ...
//   ---------------------------- 5.50 (link 12)
//   > > > > > > > >               the drive, y = 0
HdMap tiedMap() {
  MapLayers layers;
  for (int k = 0; k < 12; ++k) {
    const double y = 5.95 - 0.04 * k;
    layers.links.push_back(link(k + 1, 1, line({{-50, y}, {50, y}}), 1));
  }
  return HdMap(std::move(layers));
}

std::vector<TrajectoryPoint> alongX() {
  std::vector<TrajectoryPoint> out;
  out.reserve(200);
  for (int i = 0; i < 200; ++i) out.push_back(TrajectoryPoint{0.05 * i, -20.0 + 0.2 * i, 0.0, 0.0});
  return out;
}

void expectPreparedAsRouteCandidates(const HdMap& map, const std::vector<TrajectoryPoint>& points) {
  // Every position's candidates (no route_step), then those it takes.
  for (const double step : {0.0, MatchParams().route_step}) {
    SCOPED_TRACE(testing::Message() << "route_step " << step);
    MatchParams mp;
    mp.route_step = step;
    RoutePrep prep;
    prep.prepare(map, points, mp);
    ASSERT_GT(prep.ready, points.size() - 100);
    ASSERT_EQ(prep.ready, prep.end.size());
    ASSERT_EQ(prep.ready, prep.found.size());
    std::vector<Candidate> want;
    std::size_t found = 0;
    std::size_t taken = 0;
    for (std::size_t i = 0; i < prep.ready; ++i) {
      SCOPED_TRACE(testing::Message() << "position " << i);
      const std::size_t begin = i == 0 ? 0 : prep.end[i - 1];
      if (prep.found[i] == 0) {
        EXPECT_EQ(prep.end[i], begin);
        continue;
      }
      ++taken;
      routeCandidates(map, points[i], prep.standing[i] != 0, mp, want);
      ASSERT_EQ(prep.end[i] - begin, want.size());
      for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(prep.candidates[begin + k].link, want[k].link);
        EXPECT_TRUE(same(prep.candidates[begin + k].cost, want[k].cost));
      }
      found += want.size();
    }
    // 20 positions a second: all of them, or about one in six.
    if (step == 0.0) {
      EXPECT_EQ(taken, prep.ready);
    } else {
      EXPECT_LT(taken, prep.ready / 4);
    }
    EXPECT_GT(found, taken);  // the walk meets links, most often more than one
  }
}

TEST(CandidateWindow, PreparedRouteCandidatesAreRouteCandidates) {
  expectPreparedAsRouteCandidates(windowMap(), walk());
  expectPreparedAsRouteCandidates(tiedMap(), alongX());
}

}  // namespace
