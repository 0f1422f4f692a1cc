// The route matcher fed in pieces decides every position as the Viterbi over
// each block's window does: a plain reference here (every candidate of every
// position kept, standing found afresh for each position) against
// RouteMatcher fed in pieces of every size, prepared or not, its blocks
// decoded on other threads, and matchRoute.
#include <egomap/engine.h>
#include <egomap/hd_map.h>
#include <egomap/matching.h>
#include <egomap/utils.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "engine/match_fixture.h"

using match_test::drive;
using match_test::line;
using match_test::link;

namespace {

constexpr std::uint32_t NO_LINK = RouteMatcher::NO_LINK;

// Whether the car stands at points[i], scanning its window afresh.
bool standsAt(const std::vector<TrajectoryPoint>& points, std::size_t i, const MatchParams& mp) {
  std::size_t j = i;
  while (j + 1 < points.size() && points[j].time < points[i].time + mp.stand_window &&
         !breaksChain(points[j], points[j + 1], mp))
    ++j;
  return !(points[j].time < points[i].time + mp.stand_window) &&
         calculateDistance(points[j].x, points[j].y, points[i].x, points[i].y) < mp.stand_distance;
}

// Whether route_step takes points[i] of the window [a, e): its ends, those
// next to a chain break, the first in each step of time.
bool takenAt(const std::vector<TrajectoryPoint>& points, std::size_t i, std::size_t a,
             std::size_t e, const MatchParams& mp) {
  if (mp.route_step <= 0.0 || i == a || i + 1 == e) return true;
  if (breaksChain(points[i - 1], points[i], mp) || breaksChain(points[i], points[i + 1], mp))
    return true;
  return std::floor(points[i - 1].time / mp.route_step) !=
         std::floor(points[i].time / mp.route_step);
}

// The Viterbi over the positions of points[a, e) that route_step takes,
// written plainly: each unbroken part's full table of path costs and
// predecessors, traced back from its cheapest end, into out[a, e); standing
// as on the whole trajectory. With bias_two_sided, where the estimate came
// near an offset, the taken positions are decoded once more where the offset
// of the observations before and after each (read along the links decided,
// fading with bias_time_both; with 0 those before as fed) moves by more than
// 20 cm. Then each position between two taken ones: the link
// of both, or where they differ the split between them of least summed cost (at the later one's
// offset), the earliest of equal ones.
void windowRoute(const HdMap& map, const std::vector<TrajectoryPoint>& points, std::size_t a,
                 std::size_t e, const MatchParams& mp, std::vector<std::uint32_t>& out) {
  const LinkGraph graph(map.layers().links, mp);
  const auto& links = map.layers().links;
  std::vector<std::vector<Candidate>> cands;
  std::vector<std::vector<std::size_t>> back;
  std::vector<std::size_t> at;  // the position of each entry of cands
  std::vector<double> cost;
  const auto decide = [&] {
    if (cands.empty()) return;
    std::size_t j = 0;
    for (std::size_t c = 1; c < cost.size(); ++c) {
      if (cost[c] < cost[j]) j = c;
    }
    for (std::size_t k = cands.size(); k-- > 0;) {
      out[at[k]] = cands[k][j].link;
      j = back[k][j];
    }
    cands.clear();
    back.clear();
    at.clear();
  };
  // Position i with candidates `c` (costs as scored) extends every path.
  const auto extend = [&](std::size_t i, const std::vector<Candidate>& c, bool standing,
                          double weight) {
    std::vector<double> next(c.size());
    std::vector<std::size_t> from(c.size(), 0);
    for (std::size_t k = 0; k < c.size(); ++k) {
      double best = 0.0;
      if (!cands.empty()) {
        best = std::numeric_limits<double>::infinity();
        for (std::size_t p = 0; p < cost.size(); ++p) {
          const double via =
              cost[p] + routeStepCost(graph, cands.back()[p].link, c[k].link, mp, standing);
          if (via < best) {
            best = via;
            from[k] = p;
          }
        }
      }
      next[k] = best + weight * c[k].cost;
    }
    double floor = next[0];
    for (double v : next) floor = std::min(floor, v);
    for (double& v : next) v -= floor;
    cost = next;
    cands.push_back(c);
    back.push_back(from);
    at.push_back(i);
  };
  // Per position taken: whether a break comes before it, its candidates
  // unshifted and as scored, its weight, the estimate before it, its offset.
  std::vector<std::size_t> taken;
  std::vector<bool> broke;
  std::vector<std::vector<Candidate>> raw;
  std::vector<std::vector<Candidate>> scored;
  std::vector<double> weights;
  std::vector<RouteBias> forward;
  std::vector<std::pair<double, double>> offsets;
  double stand_from = 0.0;
  RouteBias bias;        // observed on each position's cheapest candidate
  std::size_t prev = e;  // the position taken before
  for (std::size_t i = a; i < e; ++i) {
    if (!takenAt(points, i, a, e, mp)) continue;
    taken.push_back(i);
    broke.push_back(i > a && breaksChain(points[i - 1], points[i], mp));
    if (broke.back()) {
      decide();
      bias.reset();
    }
    forward.push_back(bias);
    const bool standing = standsAt(points, i, mp);
    std::vector<Candidate> c;
    routeCandidates(map, points[i], standing, mp, c);
    raw.push_back(c);
    if (c.empty()) {
      decide();
      offsets.emplace_back(0.0, 0.0);
      scored.emplace_back();
      weights.push_back(0.0);
      prev = i;
      continue;
    }
    const auto [dx, dy] = mp.bias_time > 0.0 ? bias.offset(mp) : std::pair<double, double>{};
    offsets.emplace_back(dx, dy);
    if (mp.bias_time > 0.0) {
      for (Candidate& k : c)
        k.cost = routeShiftedEmission(links[k.link], points[i], dx, dy, standing, mp);
    }
    const bool first = cands.empty();
    if (!standing || first || !standsAt(points, prev, mp)) stand_from = points[i].time;
    const double weight = routeWeight(first ? nullptr : &points[prev], points[i], standing,
                                      points[i].time - stand_from, mp);
    scored.push_back(c);
    weights.push_back(weight);
    extend(i, c, standing, weight);
    if (mp.bias_time > 0.0) {
      std::size_t best = 0;
      for (std::size_t k = 1; k < cost.size(); ++k) {
        if (cost[k] < cost[best]) best = k;
      }
      const double seconds =
          first ? mp.first_row_seconds
                : std::clamp(points[i].time - points[prev].time, 0.0, mp.max_row_seconds);
      bias.observe(links[c[best].link], points[i].x, points[i].y, seconds, mp);
    }
    prev = i;
  }
  decide();
  const std::size_t m = taken.size();
  // Read both ways only where the estimate as fed came within half of
  // bias_free of an offset.
  const double half = 0.5 * mp.bias_free;
  bool seen = bias.x() * bias.x() + bias.y() * bias.y() > half * half;
  for (const RouteBias& b : forward) seen = seen || b.x() * b.x() + b.y() * b.y() > half * half;
  if (mp.bias_two_sided != 0 && mp.bias_time > 0.0 && m > 0 && seen) {
    // With bias_time_both, both ways along the links decided, fading with it.
    MatchParams both_mp = mp;
    std::vector<RouteBias> before = forward;
    if (mp.bias_time_both > 0.0) {
      both_mp.bias_time = mp.bias_time_both;
      RouteBias f;
      for (std::size_t t = 0; t < m; ++t) {
        if (broke[t]) f.reset();
        before[t] = f;
        const std::size_t i = taken[t];
        if (out[i] == NO_LINK) continue;
        const double seconds =
            t == 0 || broke[t]
                ? mp.first_row_seconds
                : std::clamp(points[i].time - points[taken[t - 1]].time, 0.0, mp.max_row_seconds);
        f.observe(links[out[i]], points[i].x, points[i].y, seconds, both_mp);
      }
    }
    std::vector<std::pair<double, double>> both(m);
    RouteBias after;  // of the positions after, read backwards
    bool moved = false;
    for (std::size_t t = m; t-- > 0;) {
      both[t] = RouteBias::together(before[t], after, both_mp);
      if (std::abs(both[t].first - offsets[t].first) <= 0.2 &&
          std::abs(both[t].second - offsets[t].second) <= 0.2)
        both[t] = offsets[t];
      moved = moved || both[t] != offsets[t];
      const std::size_t i = taken[t];
      if (out[i] != NO_LINK) {
        const double seconds =
            t + 1 == m || broke[t + 1]
                ? mp.first_row_seconds
                : std::clamp(points[taken[t + 1]].time - points[i].time, 0.0, mp.max_row_seconds);
        after.observe(links[out[i]], points[i].x, points[i].y, seconds, both_mp);
      }
      if (broke[t]) after.reset();
    }
    if (moved) {
      for (std::size_t t = 0; t < m; ++t) {
        const std::size_t i = taken[t];
        if (broke[t]) decide();
        if (raw[t].empty()) {
          decide();
          continue;
        }
        const bool standing = standsAt(points, i, mp);
        std::vector<Candidate> c = raw[t];
        const auto [dx, dy] = both[t];
        if (both[t] == offsets[t]) {
          c = scored[t];
        } else if (dx != 0.0 || dy != 0.0) {
          for (Candidate& k : c)
            k.cost = routeShiftedEmission(links[k.link], points[i], dx, dy, standing, mp);
        }
        extend(i, c, standing, weights[t]);
        offsets[t] = both[t];  // one without candidates keeps (0, 0), as fed
      }
      decide();
    }
  }
  const auto cost_of = [&](std::uint32_t link, std::size_t r, std::pair<double, double> offset) {
    if (link == NO_LINK) return mp.emission_cap;
    return routeShiftedEmission(links[link], points[r], offset.first, offset.second,
                                standsAt(points, r, mp), mp);
  };
  for (std::size_t t = 1; t < m; ++t) {
    const std::size_t i = taken[t - 1];
    const std::size_t j = taken[t];
    const std::uint32_t la = out[i];
    const std::uint32_t lb = out[j];
    // The sum with every position on lb, then each one more on la in turn.
    std::size_t split = i + 1;
    if (la != lb) {
      double sum = 0.0;
      for (std::size_t r = i + 1; r < j; ++r) sum += cost_of(lb, r, offsets[t]);
      double best = sum;
      for (std::size_t r = i + 1; r < j; ++r) {
        sum += cost_of(la, r, offsets[t]) - cost_of(lb, r, offsets[t]);
        if (sum < best) {
          best = sum;
          split = r + 1;
        }
      }
    }
    for (std::size_t r = i + 1; r < j; ++r) out[r] = r < split ? la : lb;
  }
}

// The route in blocks: each block of route_block positions takes the links
// of windowRoute over it and route_overlap positions either side.
std::vector<std::uint32_t> referenceRoute(const HdMap& map,
                                          const std::vector<TrajectoryPoint>& points,
                                          const MatchParams& mp = {}) {
  std::vector<std::uint32_t> out(points.size(), NO_LINK);
  std::vector<std::uint32_t> window(points.size(), NO_LINK);
  for (std::size_t b = 0; b < points.size(); b += mp.route_block) {
    const std::size_t a = b < mp.route_overlap ? 0 : b - mp.route_overlap;
    const std::size_t e = std::min(points.size(), b + mp.route_block + mp.route_overlap);
    std::fill(window.begin(), window.end(), NO_LINK);
    windowRoute(map, points, a, e, mp, window);
    const std::size_t own_end = std::min(points.size(), b + mp.route_block);
    std::copy(window.begin() + static_cast<std::ptrdiff_t>(b),
              window.begin() + static_cast<std::ptrdiff_t>(own_end),
              out.begin() + static_cast<std::ptrdiff_t>(b));
  }
  return out;
}

// RouteMatcher fed `points` in pieces of the given sizes (cycled), each
// prepared ahead when `prepared`, with the most positions it held undecided.
std::vector<std::uint32_t> inPieces(const HdMap& map, const std::vector<TrajectoryPoint>& points,
                                    const std::vector<std::size_t>& sizes, bool prepared,
                                    std::size_t* held = nullptr, const MatchParams& mp = {}) {
  RouteMatcher matcher(map, mp);
  std::vector<std::uint32_t> out;
  std::size_t most = 0;
  for (std::size_t at = 0, k = 0; at < points.size(); ++k) {
    const std::size_t n = std::min(sizes[k % sizes.size()], points.size() - at);
    const std::span<const TrajectoryPoint> piece(points.data() + at, n);
    RoutePrep prep;
    if (prepared) prep.prepare(map, piece, mp);
    matcher.add(piece, prepared ? &prep : nullptr);
    matcher.takeDecided(out);
    most = std::max(most, matcher.undecided());
    EXPECT_EQ(out.size() + matcher.undecided(), at + n);
    at += n;
  }
  matcher.finish();
  matcher.takeDecided(out);
  if (held != nullptr) *held = most;
  return out;
}

std::vector<std::uint32_t> viaMatchRoute(const HdMap& map,
                                         const std::vector<TrajectoryPoint>& points,
                                         const MatchParams& mp = {}) {
  std::vector<std::uint32_t> out;
  const auto& links = map.layers().links;
  for (const LinkMatch& m : matchRoute(map, points, mp)) {
    out.push_back(m.link->id == linkPlaceholder().id && m.link->coords.size() < 2
                      ? NO_LINK
                      : static_cast<std::uint32_t>(m.link - links.data()));
  }
  return out;
}

// RouteMatcher with deferred blocks, fed in pieces of 1000 prepared, its
// blocks decoded on threads of their own, the last first.
std::vector<std::uint32_t> deferred(const HdMap& map, const std::vector<TrajectoryPoint>& points,
                                    const MatchParams& mp) {
  RouteMatcher matcher(map, mp);
  matcher.deferBlocks(true);
  std::vector<std::shared_ptr<RouteMatcher::Block>> blocks;
  for (std::size_t at = 0; at < points.size(); at += 1000) {
    const std::span<const TrajectoryPoint> piece(points.data() + at,
                                                 std::min<std::size_t>(1000, points.size() - at));
    RoutePrep prep;
    prep.prepare(map, piece, mp);
    matcher.add(piece, &prep);
  }
  matcher.finish();
  for (auto& b : matcher.takeBlocks()) blocks.push_back(std::move(b));
  EXPECT_EQ(matcher.blocksHeld(), blocks.size());
  std::vector<std::thread> threads;
  for (std::size_t k = blocks.size(); k-- > 0;)
    threads.emplace_back([b = blocks[k]] { RouteMatcher::decode(*b); });
  std::vector<std::uint32_t> out;
  while (matcher.blocksHeld() > 0) {
    matcher.awaitFirst();
    matcher.takeDecided(out);
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(matcher.undecided(), 0u);
  return out;
}

void expectSameEverywhere(const HdMap& map, const std::vector<TrajectoryPoint>& points,
                          const MatchParams& mp = {}) {
  const std::vector<std::uint32_t> want = referenceRoute(map, points, mp);
  EXPECT_EQ(viaMatchRoute(map, points, mp), want);
  EXPECT_EQ(deferred(map, points, mp), want);
  const std::vector<std::vector<std::size_t>> pieces = {
      {1}, {2}, {7}, {64}, {1000}, {points.size() + 1}, {3, 1, 50, 0, 129, 4096, 17}};
  for (const auto& sizes : pieces) {
    for (bool prepared : {false, true}) {
      SCOPED_TRACE(testing::Message() << "pieces " << sizes[0] << "... prepared " << prepared);
      EXPECT_EQ(inPieces(map, points, sizes, prepared, nullptr, mp), want);
    }
  }
}

// A grid of two-way roads, two lanes each way, 100 m blocks, crossed by
// one-way connectors at each corner; a long noisy drive over it with stops,
// a time gap, a restart elsewhere and positions off the map.
//
//   +----+----+----+
//   |    |    |    |      every edge a two-way link of 4 lanes;
//   +----+----+----+      each corner also joined by a short one-way
//   |    |    |    |      connector cutting it diagonally
//   +----+----+----+
TEST(RouteWindows, NoisyDriveOverAGridAsTheWholeTrajectory) {
  MapLayers layers;
  int id = 1;
  for (int i = 0; i <= 3; ++i) {
    for (int j = 0; j <= 2; ++j) {
      layers.links.push_back(
          link(id++, 4, line({{100.0 * i, 100.0 * j}, {100.0 * i, 100.0 * j + 100}}), 1));
      layers.links.push_back(
          link(id++, 4, line({{100.0 * j, 100.0 * i}, {100.0 * j + 100, 100.0 * i}}), 1));
      layers.links.push_back(
          link(id++, 1, line({{100.0 * i - 8, 100.0 * j}, {100.0 * i, 100.0 * j + 8}}), 2));
    }
  }
  const HdMap map(std::move(layers));
  std::mt19937 rng(17);
  std::normal_distribution<double> noise(0.0, 1.5);
  std::vector<Point> path = line({{0, 50},
                                  {0, 100},
                                  {100, 100},
                                  {100, 200},
                                  {300, 200},
                                  {300, 0},
                                  {200, 0},
                                  {200, 300},
                                  {0, 300},
                                  {0, 0}});
  std::vector<TrajectoryPoint> run = drive(path, 0.7, 0.0, 0.05, 2.0);
  for (std::size_t i = 0; i < run.size(); ++i) {
    TrajectoryPoint& p = run[i];
    p.x += noise(rng);
    p.y += noise(rng);
    p.heading += 0.1 * noise(rng);
    if (i % 700 > 600) {  // a stop of 5 s: the same place, later
      p = run[i - 1];
      p.time += 0.05;
      p.x += 0.1 * noise(rng);
    }
    if (i > 0 && i % 1500 == 0) p.time = run[i - 1].time + 3.0;  // a time gap
    if (i % 997 == 0) p.y += 500.0;                              // off the map
    if (i > 0 && p.time < run[i - 1].time) p.time = run[i - 1].time;
  }
  ASSERT_GT(run.size(), 2000u);
  expectSameEverywhere(map, run);
  MatchParams loose;
  loose.jump_cost = 8.0;
  loose.join_tolerance = 3.0;
  expectSameEverywhere(map, run, loose);
  // Every position in the Viterbi, and one a second (steps across the
  // pieces' and blocks' edges, the stops and the gaps).
  for (const double step : {0.0, 1.0}) {
    SCOPED_TRACE(testing::Message() << "route_step " << step);
    MatchParams stepped;
    stepped.route_step = step;
    stepped.route_block = 700;
    stepped.route_overlap = 90;
    expectSameEverywhere(map, run, stepped);
  }
  // The offset estimate of the positions before each one only; read both
  // ways with the estimates as fed.
  MatchParams one_sided;
  one_sided.bias_two_sided = 0;
  expectSameEverywhere(map, run, one_sided);
  MatchParams as_fed;
  as_fed.bias_time_both = 0.0;
  expectSameEverywhere(map, run, as_fed);
  // Blocks of every shape: with an overlap, without, wider than the block,
  // and a block a position.
  for (const auto& [size, overlap] :
       std::vector<std::pair<std::size_t, std::size_t>>{{500, 60}, {300, 0}, {100, 250}, {1, 0}}) {
    SCOPED_TRACE(testing::Message() << "blocks " << size << " overlap " << overlap);
    MatchParams blocks;
    blocks.route_block = size;
    blocks.route_overlap = overlap;
    expectSameEverywhere(map, run, blocks);
  }
}

// Two links on top of each other for 500 m, the first in table order ending
// there, the second going on: along A both fit every position equally, so
// no position is final until the car passes A's end. Decided early, A would
// win each tie; the matcher holds the whole stretch and gives A'.
//
//   A  (1) =========================|          (listed first)
//   A' (2) =========================+=====|
//   (0,0)                     (500,0)  (600,0)
TEST(RouteWindows, PathsThatMeetLateHoldTheStretch) {
  MapLayers layers;
  layers.links = {link(1, 1, line({{0, 0}, {500, 0}})), link(2, 1, line({{0, 0}, {600, 0}}))};
  const HdMap map(std::move(layers));
  const std::vector<TrajectoryPoint> run = drive(line({{0, 0}, {590, 0}}), 0.5);
  const std::vector<std::uint32_t> want = referenceRoute(map, run);
  EXPECT_EQ(want, std::vector<std::uint32_t>(run.size(), 1u));
  std::size_t held = 0;
  EXPECT_EQ(inPieces(map, run, {64}, true, &held), want);
  EXPECT_GT(held, 1000u);  // the positions along A, undecided together
  expectSameEverywhere(map, run);
}

// However long the drive, a block and its overlap are held at most.
TEST(RouteWindows, ALongDriveHoldsABlockAtMost) {
  MapLayers layers;
  layers.links = {link(1, 2, line({{0, 0}, {5000, 0}})), link(2, 2, line({{0, 7}, {5000, 7}}))};
  const HdMap map(std::move(layers));
  // 0.75 m from a lane centre of link 1, 2.75 m from one of link 2: both
  // candidates all along.
  const std::vector<TrajectoryPoint> run = drive(line({{0, 2.5}, {4000, 2.5}}), 0.5);
  MatchParams mp;
  mp.route_block = 300;
  mp.route_overlap = 40;
  ASSERT_GT(run.size(), 10 * mp.route_block);
  std::size_t held = 0;
  EXPECT_EQ(inPieces(map, run, {100}, true, &held, mp), referenceRoute(map, run, mp));
  // The block, the overlap after it, the last piece and the positions whose
  // standing window is open.
  EXPECT_LE(held, mp.route_block + mp.route_overlap + 100 + 40);
}

// Chain breaks at piece boundaries and inside them: a restart elsewhere, a
// time gap, time going back, a position off the map, each at every offset
// against pieces of 5.
TEST(RouteWindows, ChainBreaksAnywhere) {
  MapLayers layers;
  layers.links = {link(1, 1, line({{0, 0}, {100, 0}})), link(2, 1, line({{100, 0}, {200, 0}})),
                  link(3, 1, line({{100, 0}, {110, 3}, {120, 10}}))};
  const HdMap map(std::move(layers));
  const std::vector<TrajectoryPoint> base = drive(line({{80, 0}, {130, 0}}), 0.5);
  for (int kind = 0; kind < 4; ++kind) {
    for (std::size_t at = 40; at < 46; ++at) {
      SCOPED_TRACE(testing::Message() << "kind " << kind << " at " << at);
      std::vector<TrajectoryPoint> run = base;
      for (std::size_t i = at; i < run.size(); ++i) {
        if (kind == 0) run[i].x += 5000.0;
        if (kind == 1) run[i].time += 5.0;
        if (kind == 2) run[i].time -= 1.0;
      }
      if (kind == 3) run[at].y = 80.0;
      const std::vector<std::uint32_t> want = referenceRoute(map, run);
      EXPECT_EQ(inPieces(map, run, {5}, false), want);
      EXPECT_EQ(inPieces(map, run, {5}, true), want);
      EXPECT_EQ(viaMatchRoute(map, run), want);
    }
  }
}

}  // namespace
