// Differential test of the indexed map: on seeded random maps full of awkward
// geometry, every HdMap answer equals the linear answer of the free queries on
// the same records, record for record and bit for bit.
#include <egomap/compiled_map.h>
#include <egomap/engine.h>
#include <egomap/hd_map.h>
#include <egomap/matching.h>
#include <egomap/utils.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/layer_test_util.h"
#include "radius_query.h"
#include "splitmix64.h"
#include "support/test_support.h"

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double BIG = std::numeric_limits<double>::max();
constexpr int I32_MAX = std::numeric_limits<int>::max();
constexpr int I32_MIN = std::numeric_limits<int>::min();

// ---- Random maps ---------------------------------------------------------------
// A scenario fixes where the geometry lives and how coarse it is: integer
// grids give many exactly equal distances, the map frame gives large
// coordinates with small differences, tiny and huge scales probe underflow and
// overflow.
struct Scenario {
  const char* name;
  double origin_x;
  double origin_y;
  double span;  //!< extent of the geometry
  double grid;  //!< coordinates are multiples of this (0: continuous)
};

// Test listings show the scenario's name rather than its bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

const Scenario SCENARIOS[] = {
    {"unit-grid", 0.0, 0.0, 40.0, 1.0},
    {"half-grid", -10.0, 5.0, 20.0, 0.5},
    {"map-frame", 258109.4239876, 4149969.964821, 600.0, 0.0},
    {"continuous", 0.0, 0.0, 100.0, 0.0},
    {"tiny", 0.0, 0.0, 1e-300, 0.0},
    {"huge", 0.0, 0.0, 1e300, 0.0},
    {"dense", 3.0, -7.0, 8.0, 0.25},
    {"map-frame-grid", 258100.0, 4149900.0, 200.0, 0.125},
    {"around-zero", -1.0, -1.0, 2.0, 0.0},
};

class MapGen {
 public:
  MapGen(const Scenario& s, std::uint64_t seed) : s_(s), rng_(seed * 0x2545f4914f6cdd1dULL + 1) {}

  Rng& rng() { return rng_; }
  const Scenario& scenario() const { return s_; }

  double coord(double origin) {
    double v = rng_.range(0.0, s_.span);
    if (s_.grid > 0.0) v = std::round(v / s_.grid) * s_.grid;
    return origin + v;
  }

  //! A special value now and then, else a regular coordinate.
  double special(double regular) {
    const double r = rng_.uniform();
    if (r < 0.02) return NaN;
    if (r < 0.025) return rng_.chance(0.5) ? INF : -INF;
    if (r < 0.035) return rng_.pick({1e300, -1e300, BIG, -BIG, 1e-300, -1e-300, 0.0, -0.0});
    if (r < 0.06) return regular * 1e-7;  // mixed magnitudes: differences are rounded
    return regular;
  }

  Point vertex() { return Point(special(coord(s_.origin_x)), special(coord(s_.origin_y)), 0.0); }

  //! A polyline: walks with short steps, repeats, axis-aligned runs and the
  //! occasional wild vertex; 0 to 12 points.
  std::vector<Point> polyline() {
    const std::size_t n = rng_.pick({0, 1, 1, 2, 2, 2, 3, 4, 5, 6, 8, 12});
    std::vector<Point> pts;
    for (std::size_t i = 0; i < n; ++i) {
      if (i == 0 || rng_.chance(0.1)) {
        pts.push_back(vertex());
        continue;
      }
      Point p = pts.back();
      const double step = s_.span * 0.1;
      const double r = rng_.uniform();
      if (r < 0.1) {
        // repeated vertex: a zero-length segment
      } else if (r < 0.3) {
        p.x = snap(p.x + rng_.range(-step, step));  // horizontal run
      } else if (r < 0.5) {
        p.y = snap(p.y + rng_.range(-step, step));  // vertical run
      } else if (r < 0.55) {
        p.x = std::nextafter(p.x, INF);  // a segment one ulp long
      } else {
        p.x = snap(p.x + rng_.range(-step, step));
        p.y = snap(p.y + rng_.range(-step, step));
      }
      pts.push_back(p);
    }
    return pts;
  }

  //! Shape points of a point-like feature: 0 to 4 points, sometimes another
  //! feature's points again (a shared centroid).
  std::vector<Point> shape(const std::vector<std::vector<Point>>& earlier) {
    if (!earlier.empty() && rng_.chance(0.15)) return earlier[rng_.below(earlier.size())];
    const std::size_t n = rng_.pick({0, 1, 1, 1, 2, 3, 4});
    std::vector<Point> pts;
    for (std::size_t i = 0; i < n; ++i) {
      pts.push_back(rng_.chance(0.9) ? Point(coord(s_.origin_x), coord(s_.origin_y), 0.0)
                                     : vertex());
    }
    return pts;
  }

 private:
  double snap(double v) {
    if (s_.grid > 0.0 && std::isfinite(v)) return std::round(v / s_.grid) * s_.grid;
    return v;
  }

  Scenario s_;
  Rng rng_;
};

MapLayers randomMap(MapGen& g, int links, int lanes, int features) {
  Rng& rng = g.rng();
  MapLayers m;
  int id = 1;
  for (int i = 0; i < links; ++i) {
    RoadInfo r;
    r.id = id++;
    r.fc = static_cast<int>(rng.below(6));
    r.type = static_cast<int>(rng.below(4));
    r.speed_max = 60;
    r.speed_min = 0;
    r.direction = 1;
    r.lanenum = rng.pick({-5, -1, 0, 0, 1, 1, 2, 2, 3, 4, 4, I32_MAX, I32_MIN});
    if (r.lanenum == I32_MAX && rng.chance(0.8)) r.lanenum = 2;  // keep the all-covering ones rare
    r.coords = g.polyline();
    m.links.push_back(std::move(r));
  }
  for (int i = 0; i < lanes; ++i) {
    LaneInfo l;
    l.id = id++;
    l.length = rng.range(0, 100);
    l.type = 1;
    l.width = rng.pick({0.0, -0.0, 3.5, 3.5, 1.0, 2.75, -1.0, 1e-300, 0.5});
    if (rng.chance(0.3)) l.width = rng.range(0.0, g.scenario().span * 0.2);
    if (rng.chance(0.03)) l.width = rng.pick({INF, NaN, -INF, BIG, 1e300});
    l.turn = 0;
    l.ref_link = 1;
    l.speed_max = 50;
    l.speed_min = 0;
    l.coords = g.polyline();
    m.lanes.push_back(std::move(l));
  }
  std::vector<std::vector<Point>> shapes;
  auto next_shape = [&] {
    shapes.push_back(g.shape(shapes));
    return shapes.back();
  };
  for (int i = 0; i < features; ++i) {
    m.inters.push_back(InterInfo{id++, {1, 2}, 3, 4, next_shape()});
    m.crosswalks.push_back(CrosswalkInfo{id++, next_shape()});
    m.signals.push_back(SignalInfo{id++, 1, 2, 3, next_shape()});
    m.trafficlights.push_back(TrafficlightInfo{id++, 1, {2}, 3, {4, 5}, next_shape()});
    m.stoplines.push_back(StoplineInfo{id++, 1, {2, 3}, 4, 5, next_shape()});
    m.arrows.push_back(ArrowInfo{id++, 1, {2}, next_shape()});
  }
  return m;
}

// ---- Queries ---------------------------------------------------------------------

struct Query {
  Point point;
  double radius;
};

// Points where the answers are decided: random ones, vertices, points at
// exactly a feature's reach (and one ulp either side), centroids at exactly
// the radius, and non-finite ones.
std::vector<Query> randomQueries(MapGen& g, const MapLayers& m, int n) {
  Rng& rng = g.rng();
  const Scenario& s = g.scenario();
  auto any_points = [&]() -> const std::vector<Point>& {
    switch (rng.below(3)) {
      case 0:
        return m.links[rng.below(m.links.size())].coords;
      case 1:
        return m.lanes[rng.below(m.lanes.size())].coords;
      default:
        return m.stoplines[rng.below(m.stoplines.size())].coords;
    }
  };
  auto nudge = [&](double v) {
    const int k = static_cast<int>(rng.below(5)) - 2;  // -2..2 ulps
    for (int i = 0; i < k; ++i) v = std::nextafter(v, INF);
    for (int i = 0; i > k; --i) v = std::nextafter(v, -INF);
    return v;
  };
  std::vector<Query> out;
  while (static_cast<int>(out.size()) < n) {
    Point p(g.coord(s.origin_x), g.coord(s.origin_y), rng.range(-4.0, 4.0));
    double radius = rng.pick({0.0, -0.0, 1.0, 2.5, -1.0}) * s.span * 0.1;
    if (rng.chance(0.5)) radius = rng.range(0.0, s.span * 0.5);
    const double kind = rng.uniform();
    const bool lane = rng.chance(0.5);
    const auto& feature_pts = lane ? m.lanes[rng.below(m.lanes.size())].coords
                                   : m.links[rng.below(m.links.size())].coords;
    if (kind < 0.1) {
      const auto& pts = any_points();
      if (!pts.empty()) {
        p.x = pts[rng.below(pts.size())].x;
        p.y = pts[rng.below(pts.size())].y;
      }
    } else if (kind < 0.25) {
      // A point of a segment as the distance computes it, a + t * (b - a): with
      // a zero reach only such points can match, and the rounding may put them
      // just outside the segment's box.
      if (feature_pts.size() >= 2) {
        const std::size_t i = rng.below(feature_pts.size() - 1);
        const Point& a = feature_pts[i];
        const Point& b = feature_pts[i + 1];
        const double t = rng.pick({0.0, 1.0, 1.0, 0.5, 0.25, rng.uniform()});
        p.x = a.x + t * (b.x - a.x);
        p.y = a.y + t * (b.y - a.y);
      }
    } else if (kind < 0.5) {
      // At a feature's reach from a vertex along an axis, the reach scaled by a
      // few ulps, sometimes with a tiny sideways offset: the square root may
      // round such a distance back onto the reach.
      const std::size_t which = rng.below(lane ? m.lanes.size() : m.links.size());
      const auto& pts = lane ? m.lanes[which].coords : m.links[which].coords;
      double reach =
          lane ? m.lanes[which].width : (static_cast<double>(m.links[which].lanenum) * 3.5) * 0.8;
      if (!(reach >= 0.0 && reach < 1e300)) reach = rng.pick({3.5, 1.0, 2.8000000000000003, 0.5});
      if (!pts.empty()) {
        const Point& v = pts[rng.below(pts.size())];
        const double off =
            reach * (1.0 + static_cast<double>(static_cast<int>(rng.below(7)) - 3) * 0x1p-52);
        const double side = rng.chance(0.5) ? 0.0 : reach * 0x1p-27 * rng.uniform();
        const double sign = rng.chance(0.5) ? 1.0 : -1.0;
        if (rng.chance(0.5)) {
          p.x = nudge(v.x + sign * off);
          p.y = v.y + side;
        } else {
          p.x = v.x + side;
          p.y = nudge(v.y + sign * off);
        }
      }
    } else if (kind < 0.7) {
      // A centroid at exactly the radius (or one ulp off), heading towards it or not.
      const auto& shape = m.signals[rng.below(m.signals.size())].coords;
      const Point c = calculateCentroid(shape);
      if (std::isfinite(c.x) && std::isfinite(c.y)) {
        p.x = c.x + rng.range(-s.span, s.span) * 0.2;
        p.y = rng.chance(0.3) ? c.y : c.y + rng.range(-s.span, s.span) * 0.2;
        radius = nudge(calculateDistance(p.x, p.y, c.x, c.y));
        if (rng.chance(0.4)) p.z = std::atan2(c.y - p.y, c.x - p.x);
        if (rng.chance(0.1)) p.z = std::atan2(c.y - p.y, c.x - p.x) + 1.5707963267948966;
      }
    }
    if (rng.chance(0.05)) radius = rng.pick({NaN, INF, -INF, BIG, 1e300, -0.0});
    if (rng.chance(0.03)) p.x = rng.pick({NaN, INF, -INF, 1e300, -BIG});
    if (rng.chance(0.03)) p.y = rng.pick({NaN, INF, -INF, 1e300, -BIG});
    if (rng.chance(0.03)) p.z = rng.pick({NaN, INF, 0.0, 3.141592653589793});
    out.push_back({p, radius});
  }
  return out;
}

// ---- Comparison, bit for bit -------------------------------------------------------

// Every field of a record, in declaration order.
auto tie(const RoadInfo& r) {
  return std::tie(r.id, r.fc, r.type, r.speed_max, r.speed_min, r.direction, r.lanenum, r.coords);
}
auto tie(const LaneInfo& r) {
  return std::tie(r.id, r.length, r.type, r.width, r.turn, r.ref_link, r.speed_max, r.speed_min,
                  r.coords);
}
auto tie(const InterInfo& r) { return std::tie(r.id, r.ref_link, r.type, r.in_shape, r.coords); }
auto tie(const CrosswalkInfo& r) { return std::tie(r.id, r.coords); }
auto tie(const SignalInfo& r) { return std::tie(r.id, r.type, r.type1, r.ref_link, r.coords); }
auto tie(const TrafficlightInfo& r) {
  return std::tie(r.id, r.ref_link, r.ref_lane, r.type, r.head, r.coords);
}
auto tie(const StoplineInfo& r) {
  return std::tie(r.id, r.ref_link, r.ref_lane, r.color, r.type, r.coords);
}
auto tie(const ArrowInfo& r) { return std::tie(r.id, r.ref_lane, r.direction, r.coords); }

template <class T>
bool same(const std::vector<T>& a, const std::vector<T>& b);
template <class Record, class = decltype(tie(std::declval<const Record&>()))>
bool same(const Record& a, const Record& b);

bool same(int a, int b) { return a == b; }
bool same(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}
bool same(const Point& a, const Point& b) {
  return same(a.x, b.x) && same(a.y, b.y) && same(a.z, b.z);
}
template <class T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same(a[i], b[i])) return false;
  }
  return true;
}
template <class Record, class>
bool same(const Record& a, const Record& b) {
  return std::apply(
      [&](const auto&... fa) {
        return std::apply([&](const auto&... fb) { return (same(fa, fb) && ...); }, tie(b));
      },
      tie(a));
}

// Text of a record for failure reports; doubles as their bits in hex.
void put(std::string& s, int v) { s += std::to_string(v) + ' '; }
void put(std::string& s, double v) {
  char buf[32];
  s.append(buf, std::to_chars(buf, buf + sizeof buf, std::bit_cast<std::uint64_t>(v), 16).ptr);
  s += ' ';
}
void put(std::string& s, const Point& p) {
  s += '(';
  put(s, p.x);
  put(s, p.y);
  put(s, p.z);
  s += ')';
}
template <class T>
void put(std::string& s, const std::vector<T>& v) {
  s += '[';
  for (const T& x : v) put(s, x);
  s += "] ";
}
template <class Record>
std::string text(const std::vector<Record>& records) {
  std::string s;
  for (const Record& r : records) {
    s += "{ ";
    std::apply([&](const auto&... f) { (put(s, f), ...); }, tie(r));
    s += "} ";
  }
  return s;
}

std::string describe(const Query& q) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "point (%a, %a, heading %a), radius %a", q.point.x, q.point.y,
                q.point.z, q.radius);
  return buf;
}

//! Whether the indexed answer equals the linear one; reports the first few differences.
template <class Record>
bool agree(const char* layer, const Query& q, const std::vector<Record>& indexed,
           const std::vector<Record>& linear, int& reported) {
  if (same(indexed, linear)) return true;
  if (++reported <= 10) {
    ADD_FAILURE() << layer << " differs at " << describe(q) << "\n  indexed: " << text(indexed)
                  << "\n  linear:  " << text(linear);
  }
  return false;
}

// The free functions' answers over already-read records: the same steps as
// getInters & co. after their reading, without messages.
template <class Record>
std::vector<Record> linearRadius(const std::vector<Record>& records, const Query& q,
                                 engine::Filter filter, const Record& placeholder,
                                 bool empty_gives_placeholder) {
  if (records.empty() && !empty_gives_placeholder) return {};
  return engine::collect(records, engine::qualifyingByDistance(records, q.point, q.radius, filter),
                         placeholder);
}

// What getLink / getLane return around the match: nothing for an empty table.
template <class Record>
std::vector<Record> listOf(const std::vector<Record>& table, const Record& match) {
  if (table.empty()) return {};
  return {match};
}

// Position of `r` in `v`, or -1 when it is not one of its elements.
template <class Record>
long indexIn(const std::vector<Record>& v, const Record& r) {
  if (v.empty() || &r < v.data() || &r >= v.data() + v.size()) return -1;
  return static_cast<long>(&r - v.data());
}

//! Compares every query of `map` with the linear answer on `m` (the same records).
void expectSameAnswers(const HdMap& map, const MapLayers& m, const std::vector<Query>& queries) {
  using engine::Filter;
  int failures = 0;
  int reported = 0;
  for (const Query& q : queries) {
    const Point& p = q.point;
    const double r = q.radius;
    const RoadInfo& want_link = matchLink(m.links, p);
    const RoadInfo& got_link = map.matchLink(p);
    const LaneInfo& want_lane = matchLane(m.lanes, p);
    const LaneInfo& got_lane = map.matchLane(p);
    bool ok = true;
    // The references: the same table position, or both a placeholder.
    if (indexIn(m.links, want_link) != indexIn(map.layers().links, got_link) ||
        indexIn(m.lanes, want_lane) != indexIn(map.layers().lanes, got_lane)) {
      ok = false;
      if (++reported <= 10) ADD_FAILURE() << "matched record differs at " << describe(q);
    }
    ok &= agree("matchLink", q, std::vector<RoadInfo>{got_link}, {want_link}, reported);
    ok &= agree("matchLane", q, std::vector<LaneInfo>{got_lane}, {want_lane}, reported);
    ok &= agree("link", q, map.link(p), listOf(m.links, want_link), reported);
    ok &= agree("lane", q, map.lane(p), listOf(m.lanes, want_lane), reported);
    ok &= agree("inters", q, map.inters(p, r),
                linearRadius(m.inters, q, Filter::WITHIN, interPlaceholder(), false), reported);
    ok &= agree("crosswalks", q, map.crosswalks(p, r),
                linearRadius(m.crosswalks, q, Filter::WITHIN, crosswalkPlaceholder(), false),
                reported);
    ok &= agree("signals", q, map.signals(p, r),
                linearRadius(m.signals, q, Filter::WITHIN, signalPlaceholder(), false), reported);
    ok &= agree(
        "forwardTrafficlights", q, map.forwardTrafficlights(p, r),
        linearRadius(m.trafficlights, q, Filter::WITHIN_AND_AHEAD, trafficlightPlaceholder(), true),
        reported);
    ok &= agree("stoplines", q, map.stoplines(p, r),
                linearRadius(m.stoplines, q, Filter::WITHIN_AND_AHEAD, stoplinePlaceholder(), true),
                reported);
    ok &= agree("arrows", q, map.arrows(p, r),
                linearRadius(m.arrows, q, Filter::WITHIN_AND_AHEAD, arrowPlaceholder(), false),
                reported);
    if (!ok) ++failures;
  }
  EXPECT_EQ(failures, 0) << "of " << queries.size() << " queries";
}

// How often the queries found something real: a map where everything misses
// would compare only placeholders.
struct Coverage {
  int links = 0;
  int lanes = 0;
  int radius_hits = 0;
};

Coverage coverage(const HdMap& map, const std::vector<Query>& queries) {
  Coverage c;
  for (const Query& q : queries) {
    if (indexIn(map.layers().links, map.matchLink(q.point)) >= 0) ++c.links;
    if (indexIn(map.layers().lanes, map.matchLane(q.point)) >= 0) ++c.lanes;
    const auto s = map.signals(q.point, q.radius);
    if (!s.empty() && s.front().id != 60000) ++c.radius_hits;
  }
  return c;
}

//! `m` written as a compiled map in `dir` and opened from there.
HdMap compiledOf(const MapLayers& m, const testing_support::TempDir& dir, unsigned threads = 1) {
  const std::string path = dir.file("map.egomap");
  {
    std::ofstream out(path, std::ios::binary);
    compiled::writeCompiledMap(m, compiled::Sources{}, out, threads);
  }
  return HdMap::openCompiled(path);
}

//! What the matchers build on, and nearby(), alike on both maps.
void expectSameDerived(const HdMap& got, const HdMap& want, const std::vector<Query>& queries) {
  EXPECT_EQ(got.laneCountRange(), want.laneCountRange());
  ASSERT_EQ(got.linkGraph().size(), want.linkGraph().size());
  for (std::uint32_t i = 0; i < want.linkGraph().size(); ++i) {
    const auto a = got.linkGraph().successors(i);
    const auto b = want.linkGraph().successors(i);
    ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << "successors of " << i;
  }
  for (const LaneInfo& lane : want.layers().lanes) {
    const auto a = got.lanesOfLink(lane.ref_link);
    const auto b = want.lanesOfLink(lane.ref_link);
    ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << "lanes of " << lane.ref_link;
  }
  using L = HdMap::NearbyLayer;
  std::vector<HdMap::Nearby> a;
  std::vector<HdMap::Nearby> b;
  std::vector<std::uint32_t> ca;
  std::vector<std::uint32_t> cb;
  int failures = 0;
  for (const Query& q : queries) {
    for (const L layer :
         {L::INTERSECTION, L::CROSSWALK, L::SIGN, L::TRAFFICLIGHT, L::STOPLINE, L::ARROW}) {
      got.nearby(layer, q.point, q.radius, a);
      want.nearby(layer, q.point, q.radius, b);
      const bool same_hits =
          std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
            return x.index == y.index && std::bit_cast<std::uint64_t>(x.distance) ==
                                             std::bit_cast<std::uint64_t>(y.distance);
          });
      if (!same_hits) ++failures;
    }
    // Candidates are a superset: the exact matches of both agree.
    got.linkCandidates(q.point, 3.5, ca);
    want.linkCandidates(q.point, 3.5, cb);
    for (const std::uint32_t i : cb) {
      const RoadInfo& l = want.layers().links[i];
      if (computeBazierDistanceToCurve(q.point, l.coords) <= (l.lanenum * 3.5) * 0.8 &&
          !std::binary_search(ca.begin(), ca.end(), i)) {
        ++failures;
      }
    }
  }
  EXPECT_EQ(failures, 0) << "of " << queries.size() << " queries";
}

// ---- Link cursors ------------------------------------------------------------------

// Where a link's tree box (one segment's, for a link of two points) has its
// borders: the segment's box widened by the link's reach plus the index's
// margin of 1e-9 of the reach and of the coordinates' magnitude.
Point onBoxBorder(Rng& rng, const RoadInfo& link) {
  const Point& a = link.coords[0];
  const Point& b = link.coords[1];
  const double t = (static_cast<double>(link.lanenum) * 3.5) * 0.8;
  const double magnitude =
      std::max(std::max(std::abs(a.x), std::abs(b.x)), std::max(std::abs(a.y), std::abs(b.y)));
  const double m = t + t * 1e-9 + magnitude * 1e-9 + 1e-100;
  Point p(rng.range(std::min(a.x, b.x), std::max(a.x, b.x)),
          rng.range(std::min(a.y, b.y), std::max(a.y, b.y)), 0.0);
  switch (rng.below(4)) {
    case 0:
      p.x = std::min(a.x, b.x) - m;
      break;
    case 1:
      p.x = std::max(a.x, b.x) + m;
      break;
    case 2:
      p.y = std::min(a.y, b.y) - m;
      break;
    default:
      p.y = std::max(a.y, b.y) + m;
  }
  return p;
}

// A drive over the map for the cursor: random walks of short steps (many
// points per window) broken by jumps to the points where answers are decided
// (`anchors`, non-finite ones among them), each jump sometimes followed by the
// points at exactly `window` from it and one ulp beyond (the borders of the
// window fetched at the jump), points on links' box borders and on their
// segments, and NaN points amid a walk.
std::vector<Point> randomDrive(MapGen& g, const MapLayers& m, const std::vector<Query>& anchors,
                               double window, std::size_t n) {
  Rng& rng = g.rng();
  const double step = g.scenario().span * 0.01;
  std::vector<Point> out;
  Point p = anchors.front().point;
  while (out.size() < n) {
    const double r = rng.uniform();
    if (r < 0.06 || !std::isfinite(p.x) || !std::isfinite(p.y)) {
      p = anchors[rng.below(anchors.size())].point;
      out.push_back(p);
      if (rng.chance(0.5)) {
        const double sign = rng.chance(0.5) ? 1.0 : -1.0;
        Point border = p;
        (rng.chance(0.5) ? border.x : border.y) += sign * window;
        out.push_back(border);
        Point beyond = border;
        beyond.x = std::nextafter(beyond.x, sign * INF);
        out.push_back(beyond);
      }
      continue;
    }
    if (r < 0.1) {
      const RoadInfo& link = m.links[rng.below(m.links.size())];
      if (link.coords.size() == 2) {
        p = onBoxBorder(rng, link);
        out.push_back(p);
        continue;
      }
    }
    if (r < 0.14) {
      // A point of a segment as the distance computes it: within any reach >= 0.
      const std::vector<Point>& pts = m.links[rng.below(m.links.size())].coords;
      if (pts.size() >= 2) {
        const std::size_t i = rng.below(pts.size() - 1);
        const double t = rng.uniform();
        p = Point(pts[i].x + t * (pts[i + 1].x - pts[i].x),
                  pts[i].y + t * (pts[i + 1].y - pts[i].y), 0.0);
        out.push_back(p);
        continue;
      }
    }
    if (r < 0.16) out.push_back(Point(NaN, p.y, 0.0));
    p.x += rng.range(-step, step);
    p.y += rng.range(-step, step);
    out.push_back(p);
  }
  return out;
}

//! Drives cursors with several windows over `map`: every answer is the very
//! record that map.matchLink / matchLinkHead give. Returns how many of the
//! answers were links rather than the placeholder.
int expectCursorsAgree(const HdMap& map, MapGen& g, const MapLayers& m,
                       const std::vector<Query>& anchors) {
  const double span = g.scenario().span;
  int links = 0;
  for (const double window :
       {HdMap::LinkCursor::DEFAULT_WINDOW, 0.0, span * 0.02, span * 0.2, -span * 0.02}) {
    SCOPED_TRACE("window " + std::to_string(window));
    const std::vector<Point> drive = randomDrive(g, m, anchors, window, 1000);
    HdMap::LinkCursor cursor(map, window);
    HdMap::LinkCursor head_cursor(map, window);
    int failures = 0;
    for (const Point& p : drive) {
      const RoadInfo& want = map.matchLink(p);
      const bool ok =
          &cursor.matchLink(p) == &want && &head_cursor.matchLinkHead(p) == &map.matchLinkHead(p);
      if (!ok && ++failures <= 10) {
        ADD_FAILURE() << "cursor differs at " << describe(Query{p, 0.0});
      }
      links += indexIn(map.layers().links, want) >= 0;
    }
    EXPECT_EQ(failures, 0) << "of " << drive.size() << " points";
  }
  return links;
}

}  // namespace

class HdMapDiff : public testing::TestWithParam<Scenario> {};

// A cursor answers every point of a drive as the map does, on the map built
// from records (the Boost tree) and on its compiled file (the packed tree).
TEST_P(HdMapDiff, LinkCursorsAgreeWithMatchLink) {
  const Scenario& s = GetParam();
  MapGen g(s, 4242 + static_cast<std::uint64_t>(s.span));
  const MapLayers m = randomMap(g, 300, 40, 20);
  const std::vector<Query> anchors = randomQueries(g, m, 300);
  const HdMap map{MapLayers(m)};
  EXPECT_GE(expectCursorsAgree(map, g, m, anchors), 20);
  testing_support::TempDir dir;
  const HdMap compiled = compiledOf(m, dir);
  EXPECT_GE(expectCursorsAgree(compiled, g, m, anchors), 20);
}

// The same random maps compiled and opened from the file answer alike.
TEST_P(HdMapDiff, CompiledMapsAgreeWithTheLinearQueries) {
  const Scenario& s = GetParam();
  MapGen g(s, 31337 + static_cast<std::uint64_t>(s.span));
  const MapLayers m = randomMap(g, 300, 300, 150);
  const std::vector<Query> queries = randomQueries(g, m, 600);
  testing_support::TempDir dir;
  const HdMap map = compiledOf(m, dir, 4);
  EXPECT_TRUE(map.isCompiled());
  expectSameAnswers(map, m, queries);
  expectSameDerived(map, HdMap(MapLayers(m)), queries);
  const Coverage c = coverage(map, queries);
  EXPECT_GE(c.links, 10);
  EXPECT_GE(c.radius_hits, 10);
}

TEST_P(HdMapDiff, RandomMapsAgreeWithTheLinearQueries) {
  const Scenario& s = GetParam();
  for (std::uint64_t seed = 1; seed <= 2; ++seed) {
    SCOPED_TRACE(std::string(s.name) + ", seed " + std::to_string(seed));
    MapGen g(s, seed * 7919 + static_cast<std::uint64_t>(s.span));
    const MapLayers m = randomMap(g, 300, 300, 150);
    const HdMap map{MapLayers(m)};
    const std::vector<Query> queries = randomQueries(g, m, 600);
    expectSameAnswers(map, m, queries);
    const Coverage c = coverage(map, queries);
    // Enough queries land on real features for the comparison to mean something.
    EXPECT_GE(c.links, 10);
    EXPECT_GE(c.lanes, 10);
    EXPECT_GE(c.radius_hits, 10);
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, HdMapDiff, testing::ValuesIn(SCENARIOS),
                         [](const testing::TestParamInfo<Scenario>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

// Maps where one layer holds nothing, or only features that can never match.
TEST(HdMapDiffCases, EmptyAndDegenerateLayersAgree) {
  MapGen g(SCENARIOS[0], 99);
  MapLayers m = randomMap(g, 50, 50, 30);
  const std::vector<Query> queries = randomQueries(g, m, 300);
  {
    SCOPED_TRACE("all layers empty");
    expectSameAnswers(HdMap(MapLayers{}), MapLayers{}, queries);
  }
  {
    SCOPED_TRACE("only one-point and NaN features");
    MapLayers d = m;
    for (auto& r : d.links) r.coords.resize(std::min<std::size_t>(r.coords.size(), 1));
    for (auto& r : d.lanes) r.coords = {Point(NaN, 1.0, 0.0), Point(2.0, NaN, 0.0)};
    for (auto& r : d.signals) r.coords.clear();
    for (auto& r : d.stoplines) r.coords = {Point(NaN, NaN, 0.0)};
    expectSameAnswers(HdMap(MapLayers(d)), d, queries);
  }
  {
    SCOPED_TRACE("unbounded lanes");
    MapLayers d = m;
    for (std::size_t i = 0; i < d.lanes.size(); ++i) {
      if (i % 7 == 3) {
        d.lanes[i].width = INF;
      } else {
        d.lanes[i].width = NaN;
      }
    }
    expectSameAnswers(HdMap(MapLayers(d)), d, queries);
    testing_support::TempDir dir;
    expectSameAnswers(compiledOf(d, dir), d, queries);
  }
  {
    SCOPED_TRACE("all layers empty, compiled");
    testing_support::TempDir dir;
    expectSameAnswers(compiledOf(MapLayers{}, dir), MapLayers{}, queries);
  }
  {
    SCOPED_TRACE("degenerate layers, compiled");
    MapLayers d = m;
    for (auto& r : d.links) r.coords.resize(std::min<std::size_t>(r.coords.size(), 1));
    for (auto& r : d.stoplines) r.coords = {Point(NaN, NaN, 0.0)};
    testing_support::TempDir dir;
    expectSameAnswers(compiledOf(d, dir), d, queries);
  }
}

// Cursors on maps without links, and on maps whose links are all candidates
// everywhere (their boxes overflow) or can never match.
TEST(HdMapDiffCases, LinkCursorsOnEmptyAndDegenerateLinks) {
  MapGen g(SCENARIOS[0], 77);
  const MapLayers m = randomMap(g, 60, 40, 20);
  const std::vector<Query> anchors = randomQueries(g, m, 200);
  testing_support::TempDir dir;
  {
    SCOPED_TRACE("no links");
    MapLayers none = m;
    none.links.clear();
    const HdMap map{MapLayers(none)};
    HdMap::LinkCursor cursor(map);
    for (const Query& q : anchors) {
      ASSERT_EQ(&cursor.matchLink(q.point), &map.matchLink(q.point));
      ASSERT_EQ(&cursor.matchLinkHead(q.point), &map.matchLinkHead(q.point));
    }
    const HdMap compiled = compiledOf(none, dir);
    HdMap::LinkCursor on_file(compiled);
    for (const Query& q : anchors)
      ASSERT_EQ(&on_file.matchLink(q.point), &compiled.matchLink(q.point));
  }
  {
    // Every third link reaches out to the largest coordinates: its widened
    // boxes overflow and it is a candidate for every point.
    SCOPED_TRACE("everywhere and degenerate links");
    MapLayers d = m;
    for (std::size_t i = 0; i < d.links.size(); ++i) {
      if (i % 3 == 0) d.links[i].coords.push_back(Point(BIG, BIG, 0.0));
      if (i % 5 == 1) d.links[i].coords.resize(std::min<std::size_t>(d.links[i].coords.size(), 1));
    }
    const HdMap map{MapLayers(d)};
    EXPECT_GE(expectCursorsAgree(map, g, d, anchors), 20);
    testing_support::TempDir file_dir;
    EXPECT_GE(expectCursorsAgree(compiledOf(d, file_dir), g, d, anchors), 20);
  }
}

// The whole way from files: a random map written as the eight tables, read by
// HdMap::fromDirectory, answers as the free functions reading the same files.
TEST(HdMapDiffCases, FromDirectoryAgreesWithTheFreeFunctions) {
  using testing_support::TempDir;
  using testing_support::writeFile;
  MapGen g(SCENARIOS[2], 2024);
  const MapLayers m = randomMap(g, 120, 120, 60);
  const std::vector<Query> queries = randomQueries(g, m, 150);

  auto num = [](double v) {
    char buf[64];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  };
  auto coords = [&](const std::vector<Point>& pts) {
    std::string s = "\"[";
    for (std::size_t i = 0; i < pts.size(); ++i) {
      s += (i ? ",[" : "[") + num(pts[i].x) + "," + num(pts[i].y) + "]";
    }
    return s + "]\"";
  };
  auto ids = [](const std::vector<int>& v) {
    std::string s = "\"[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) s += ',';
      s += std::to_string(v[i]);
    }
    return s + "]\"";
  };
  auto str = [](int v) { return std::to_string(v); };

  TempDir dir;
  std::string t =
      "link_id,link_fc,link_type,link_speed_max,link_speed_min,link_direction,"
      "link_lanenum,link_coords\n";
  for (const auto& r : m.links) {
    t += str(r.id) + "," + str(r.fc) + "," + str(r.type) + "," + str(r.speed_max) + "," +
         str(r.speed_min) + "," + str(r.direction) + "," + str(r.lanenum) + "," + coords(r.coords) +
         "\n";
  }
  writeFile(dir.file("hd_link.csv"), t);
  t = "lane_id,lane_length,lane_type,lane_width,lane_turn,lane_ref_link,lane_speed_max,"
      "lane_speed_min,lane_coords\n";
  for (const auto& r : m.lanes) {
    t += str(r.id) + "," + num(r.length) + "," + str(r.type) + "," + num(r.width) + "," +
         str(r.turn) + "," + str(r.ref_link) + "," + str(r.speed_max) + "," + str(r.speed_min) +
         "," + coords(r.coords) + "\n";
  }
  writeFile(dir.file("hd_lane.csv"), t);
  t = "inter_id,inter_type,inter_in_shape,inter_ref_link,inter_coords\n";
  for (const auto& r : m.inters) {
    t += str(r.id) + "," + str(r.type) + "," + str(r.in_shape) + "," + ids(r.ref_link) + "," +
         coords(r.coords) + "\n";
  }
  writeFile(dir.file("hd_intersections.csv"), t);
  t = "cross_id,cross_coords\n";
  for (const auto& r : m.crosswalks) t += str(r.id) + "," + coords(r.coords) + "\n";
  writeFile(dir.file("hd_crosswalks.csv"), t);
  t = "sign_id,sign_type,sign_type1,sign_ref_link,sign_coords\n";
  for (const auto& r : m.signals) {
    t += str(r.id) + "," + str(r.type) + "," + str(r.type1) + "," + str(r.ref_link) + "," +
         coords(r.coords) + "\n";
  }
  writeFile(dir.file("hd_sign.csv"), t);
  t = "trafficlight_id,trafficlight_ref_link,trafficlight_ref_lane,trafficlight_type,"
      "trafficlight_head,trafficlight_coords\n";
  for (const auto& r : m.trafficlights) {
    t += str(r.id) + "," + str(r.ref_link) + "," + ids(r.ref_lane) + "," + str(r.type) + "," +
         ids(r.head) + "," + coords(r.coords) + "\n";
  }
  writeFile(dir.file("hd_trafficlight.csv"), t);
  t = "stopline_id,stopline_ref_link,stopline_ref_lane,stopline_color,stopline_type,"
      "stopline_coords\n";
  for (const auto& r : m.stoplines) {
    t += str(r.id) + "," + str(r.ref_link) + "," + ids(r.ref_lane) + "," + str(r.color) + "," +
         str(r.type) + "," + coords(r.coords) + "\n";
  }
  writeFile(dir.file("hd_stopline.csv"), t);
  t = "arrow_id,arrow_ref_lane,arrow_direction,arrow_coords\n";
  for (const auto& r : m.arrows) {
    t += str(r.id) + "," + str(r.ref_lane) + "," + ids(r.direction) + "," + coords(r.coords) + "\n";
  }
  writeFile(dir.file("hd_arrow.csv"), t);

  const auto loaded = layer_test::captureStderr([&] { return HdMap::fromDirectory(dir.path()); });
  EXPECT_EQ(loaded.err, "");
  const HdMap& map = loaded.value;
  ASSERT_EQ(map.layers().links.size(), m.links.size());
  ASSERT_EQ(map.layers().arrows.size(), m.arrows.size());

  layer_test::CoutFormatGuard guard;
  testing::internal::CaptureStderr();
  int failures = 0;
  int reported = 0;
  for (const Query& q : queries) {
    const Point& p = q.point;
    const double r = q.radius;
    bool ok = agree("link", q, map.link(p), getLink(dir.file("hd_link.csv"), p), reported);
    ok &= agree("lane", q, map.lane(p), getLane(dir.file("hd_lane.csv"), p), reported);
    ok &= agree("inters", q, map.inters(p, r), getInters(dir.file("hd_intersections.csv"), p, r),
                reported);
    ok &= agree("crosswalks", q, map.crosswalks(p, r),
                getCrosswalks(dir.file("hd_crosswalks.csv"), p, r), reported);
    ok &=
        agree("signals", q, map.signals(p, r), getSignals(dir.file("hd_sign.csv"), p, r), reported);
    ok &= agree("forwardTrafficlights", q, map.forwardTrafficlights(p, r),
                getForwardTrafficlight(dir.file("hd_trafficlight.csv"), p, r), reported);
    ok &= agree("stoplines", q, map.stoplines(p, r), getStopline(dir.file("hd_stopline.csv"), p, r),
                reported);
    ok &= agree("arrows", q, map.arrows(p, r), getArrow(dir.file("hd_arrow.csv"), p, r), reported);
    if (!ok) ++failures;
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(failures, 0);
}
