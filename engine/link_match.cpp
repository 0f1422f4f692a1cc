// Matching one position: projection onto a link, the emission cost, the
// candidate search and the nearest-link rule, plus the details of a match.
#include <egomap/engine.h>
#include <egomap/matching.h>
#include <egomap/utils.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double FAR = std::numeric_limits<double>::max();

double firstRuleReach(const RoadInfo& link) {
  return (static_cast<double>(link.lanenum) * 3.5) * 0.8;
}

int lanePlaceholderId() {
  static const int id = lanePlaceholder().id;
  return id;
}

double laneBand(const RoadInfo& link, const MatchParams& params) {
  return params.lane_half_width * std::max(0.0, static_cast<double>(link.lanenum) - 1.0);
}

}  // namespace

namespace {

// The segment of a polyline nearest a point, by squared distance: the root of
// the least square is the least root, so the distance is that of
// computeBazierDistanceToCurve. Each segment's clamped projection and distance
// are computed as pointToSegmentDistance computes them.
struct NearestSegment {
  bool found = false;  //!< some segment measured a number (not NaN)
  double d2 = 0.0;     //!< squared distance to it
  std::size_t segment = 0;
  double t = 0.0;  //!< unclamped projection parameter along it
};

NearestSegment nearestSegment(const Point& point, const std::vector<Point>& points) {
  NearestSegment best;
  const std::size_t segments = points.size() - 1;
  for (std::size_t s = 0; s < segments; ++s) {
    const Point& a = points[s];
    const Point& b = points[s + 1];
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    const double len2 = dx * dx + dy * dy;
    double t = 0.0;
    double d2 = 0.0;
    if (len2 == 0.0) {
      const double ex = point.x - a.x;
      const double ey = point.y - a.y;
      d2 = ex * ex + ey * ey;
    } else {
      t = ((point.x - a.x) * dx + (point.y - a.y) * dy) / len2;
      const double tc = std::max(0.0, std::min(1.0, t));
      const double ex = a.x + tc * dx - point.x;
      const double ey = a.y + tc * dy - point.y;
      d2 = ex * ex + ey * ey;
    }
    if (!best.found || d2 < best.d2) best = NearestSegment{!std::isnan(d2), d2, s, t};
  }
  return best;
}

// The rest of the projection once the nearest segment is known.
LinkProjection complete(const Point& point, const std::vector<Point>& points,
                        const NearestSegment& near) {
  LinkProjection best;
  if (!near.found) {
    best.distance = FAR;  // no measurable segment: never within reach
    best.lateral = FAR;
    return best;
  }
  const std::size_t segments = points.size() - 1;
  double along = 0.0;  // length of the segments before the nearest one
  double total = 0.0;
  for (std::size_t s = 0; s < segments; ++s) {
    const double length =
        calculateDistance(points[s + 1].x, points[s + 1].y, points[s].x, points[s].y);
    if (s < near.segment) along += length;
    total += length;
  }
  const Point& a = points[near.segment];
  const Point& b = points[near.segment + 1];
  const double dx = b.x - a.x;
  const double dy = b.y - a.y;
  const double length = std::sqrt(dx * dx + dy * dy);
  if (length > 0.0) {
    best.tx = dx / length;
    best.ty = dy / length;
  }
  best.length = total;
  best.offset = along + std::max(0.0, std::min(1.0, near.t)) * length;
  best.distance = std::sqrt(near.d2);
  best.lateral = best.distance;
  const bool before_first = near.segment == 0 && near.t < 0.0;
  const bool past_last = near.segment + 1 == segments && near.t > 1.0;
  if ((before_first || past_last) && length > 0.0) {
    best.beyond = (before_first ? -near.t : near.t - 1.0) * length;
    best.past_last = !before_first;
    best.lateral = std::abs((point.x - a.x) * best.ty - (point.y - a.y) * best.tx);
  }
  return best;
}

}  // namespace

LinkProjection projectOnto(const Point& point, const std::vector<Point>& points) {
  if (points.size() < 2) {
    LinkProjection none;
    none.distance = FAR;
    none.lateral = FAR;
    return none;
  }
  return complete(point, points, nearestSegment(point, points));
}

double emissionCost(const RoadInfo& link, const LinkProjection& at, double hx, double hy,
                    const MatchParams& params, double shift) {
  const double outside = std::max(0.0, at.lateral - laneBand(link, params));
  double past = at.beyond;
  if (shift != 0.0 && (link.direction == 2 || link.direction == 3)) {
    // Signed position along the direction of travel, then moved back.
    double s = at.beyond > 0.0 ? (at.past_last ? at.length + at.beyond : -at.beyond) : at.offset;
    if (link.direction == 3) s = at.length - s;
    s -= shift;
    past = s < 0.0 ? -s : std::max(0.0, s - at.length);
  }
  const double beyond = params.beyond_weight * past;
  const double excess = std::sqrt(outside * outside + beyond * beyond);
  const double position = params.linear_weight * excess / params.sigma +
                          (excess * excess) / (2.0 * params.sigma * params.sigma);
  double along = hx * at.tx + hy * at.ty;  // cosine of the angle to the points' order
  if (link.direction == 3) {
    along = -along;
  } else if (link.direction != 2) {
    along = std::abs(along);
  }
  return position + params.heading_weight * (1.0 - along) +
         params.against_weight * std::max(0.0, -along);
}

double candidateReach(const RoadInfo& link, const MatchParams& params) {
  return std::max(firstRuleReach(link), laneBand(link, params) + params.reach_margin);
}

void findCandidates(const HdMap& map, const Point& point, const MatchParams& params,
                    std::vector<Candidate>& out, double shift) {
  out.clear();
  thread_local std::vector<std::uint32_t> near;
  // The tree's boxes are widened by the first rule's reach; the matchers'
  // reach exceeds it by a margin linear in the lane count, so at most by its
  // value at the least or the largest lane count of the map.
  const auto [fewest, most] = map.laneCountRange();
  double extra = 0.0;
  for (int n : {fewest, most}) {
    RoadInfo probe;
    probe.lanenum = n;
    extra = std::max(extra, candidateReach(probe, params) - firstRuleReach(probe));
  }
  map.linkCandidates(point, extra, near);
  const std::vector<RoadInfo>& links = map.links();
  // Without a usable heading every link gets the same heading cost.
  const bool heading = std::isfinite(point.z);
  const double hx = heading ? std::cos(point.z) : 0.0;
  const double hy = heading ? std::sin(point.z) : 0.0;
  double best = FAR;
  for (std::uint32_t i : near) {
    const RoadInfo& link = links[i];
    if (link.coords.size() < 2) continue;
    const NearestSegment near = nearestSegment(point, link.coords);
    const double reach = candidateReach(link, params);
    if (!near.found || !(near.d2 <= reach * reach)) continue;
    const LinkProjection at = complete(point, link.coords, near);
    if (!(at.distance <= reach)) continue;
    const double cost = emissionCost(link, at, hx, hy, params, shift);
    if (!(cost <= best + params.prune_margin)) continue;  // also drops a NaN cost
    best = std::min(best, cost);
    out.push_back(Candidate{i, cost, at});
  }
  // Cheapest first; the sort is stable, so equal costs stay in table order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Candidate& a, const Candidate& b) { return a.cost < b.cost; });
  std::size_t keep = 0;
  const std::size_t limit =
      std::min<std::size_t>(std::max<std::size_t>(params.max_candidates, 1), 127);
  while (keep < out.size() && keep < limit && out[keep].cost <= best + params.prune_margin) ++keep;
  out.resize(keep);
}

int nearestLaneId(const HdMap& map, const RoadInfo& link, const Point& point) {
  const LaneInfo* lane = nearestLane(map, link, point);
  return lane != nullptr ? lane->id : lanePlaceholderId();
}

const LaneInfo* nearestLane(const HdMap& map, const RoadInfo& link, const Point& point) {
  const std::vector<LaneInfo>& lanes = map.lanes();
  const LaneInfo* best = nullptr;
  double best_distance = FAR;
  for (std::uint32_t i : map.lanesOfLink(link.id)) {
    const LaneInfo& lane = lanes[i];
    if (lane.coords.size() < 2) continue;
    const double d = computeBazierDistanceToCurve(point, lane.coords);
    if (best == nullptr || d < best_distance) {
      best = &lane;
      best_distance = d;
    }
  }
  return best;
}

LinkMatch describeMatch(const HdMap& map, const RoadInfo& link, const Point& point,
                        bool with_lane) {
  LinkMatch m{&link, std::numeric_limits<double>::quiet_NaN(),
              std::numeric_limits<double>::quiet_NaN(), lanePlaceholderId()};
  if (link.coords.size() < 2) {  // the link placeholder: no position on it
    m.confidence = 0.0;
    return m;
  }
  const LinkProjection at = projectOnto(point, link.coords);
  m.distance = at.distance;
  m.offset = at.offset;
  if (with_lane) m.lane_id = nearestLaneId(map, link, point);
  return m;
}

LinkMatch matchNearest(const HdMap& map, const Point& point, const MatchParams& params,
                       bool with_lane) {
  thread_local std::vector<Candidate> candidates;
  findCandidates(map, point, params, candidates);
  static const RoadInfo placeholder = linkPlaceholder();
  if (candidates.empty()) return describeMatch(map, placeholder, point, false);
  const Candidate& best = candidates.front();
  const RoadInfo& link = map.links()[best.link];
  double sum = 0.0;  // of exp(-cost) relative to the best
  for (const Candidate& c : candidates) sum += std::exp(best.cost - c.cost);
  return LinkMatch{&link, best.at.distance, best.at.offset,
                   with_lane ? nearestLaneId(map, link, point) : lanePlaceholderId(), 1.0 / sum};
}
