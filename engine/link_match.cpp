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

double laneBand(const RoadInfo& link, const MatchParams& params) {
  return params.lane_half_width * std::max(0.0, static_cast<double>(link.lanenum) - 1.0);
}

}  // namespace

LinkProjection projectOnto(const Point& point, const std::vector<Point>& points) {
  LinkProjection best;
  if (points.size() < 2) {
    best.distance = FAR;
    best.lateral = FAR;
    return best;
  }
  double best_distance = FAR;
  std::size_t best_segment = 0;
  double best_t = 0.0;
  double best_length = 0.0;
  double along = 0.0;  // length of the segments before the current one
  const std::size_t segments = points.size() - 1;
  for (std::size_t s = 0; s < segments; ++s) {
    const Point& a = points[s];
    const Point& b = points[s + 1];
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    const double len2 = dx * dx + dy * dy;
    const double length = std::sqrt(len2);
    // The clamped projection and its distance as pointToSegmentDistance computes them.
    double t = 0.0;
    double distance = 0.0;
    if (len2 == 0.0) {
      const double ex = point.x - a.x;
      const double ey = point.y - a.y;
      distance = std::sqrt(ex * ex + ey * ey);
    } else {
      t = ((point.x - a.x) * dx + (point.y - a.y) * dy) / len2;
      const double tc = std::max(0.0, std::min(1.0, t));
      const double ex = a.x + tc * dx - point.x;
      const double ey = a.y + tc * dy - point.y;
      distance = std::sqrt(ex * ex + ey * ey);
    }
    if (distance < best_distance) {
      best_distance = distance;
      best_segment = s;
      best_t = t;
      best_length = length;
      best.offset = along + std::max(0.0, std::min(1.0, t)) * length;
      if (length > 0.0) {
        best.tx = dx / length;
        best.ty = dy / length;
      } else {
        best.tx = 1.0;
        best.ty = 0.0;
      }
    }
    along += length;
  }
  best.length = along;
  best.distance = best_distance;
  best.lateral = best_distance;
  best.beyond = 0.0;
  if (!(best_distance < FAR)) return best;  // NaN or unreachable: nothing more to say
  const bool before_first = best_segment == 0 && best_t < 0.0;
  const bool past_last = best_segment + 1 == segments && best_t > 1.0;
  if ((before_first || past_last) && best_length > 0.0) {
    best.beyond = (before_first ? -best_t : best_t - 1.0) * best_length;
    best.past_last = !before_first;
    const Point& a = points[best_segment];
    const double cross = (point.x - a.x) * best.ty - (point.y - a.y) * best.tx;
    best.lateral = std::abs(cross);
  }
  return best;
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
  // reach exceeds it by at most reach_margin.
  map.linkCandidates(point, params.reach_margin, near);
  const std::vector<RoadInfo>& links = map.layers().links;
  // Without a usable heading every link gets the same heading cost.
  const bool heading = std::isfinite(point.z);
  const double hx = heading ? std::cos(point.z) : 0.0;
  const double hy = heading ? std::sin(point.z) : 0.0;
  double best = FAR;
  for (std::uint32_t i : near) {
    const RoadInfo& link = links[i];
    const LinkProjection at = projectOnto(point, link.coords);
    if (!(at.distance <= candidateReach(link, params))) continue;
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
  const std::vector<LaneInfo>& lanes = map.layers().lanes;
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
  return best != nullptr ? best->id : lanePlaceholder().id;
}

LinkMatch describeMatch(const HdMap& map, const RoadInfo& link, const Point& point,
                        bool with_lane) {
  static const int LANE_PLACEHOLDER_ID = lanePlaceholder().id;
  LinkMatch m{&link, std::numeric_limits<double>::quiet_NaN(),
              std::numeric_limits<double>::quiet_NaN(), LANE_PLACEHOLDER_ID};
  if (link.coords.size() < 2) return m;  // the link placeholder: no position on it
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
  static const RoadInfo PLACEHOLDER = linkPlaceholder();
  if (candidates.empty()) return describeMatch(map, PLACEHOLDER, point, false);
  return describeMatch(map, map.layers().links[candidates.front().link], point, with_lane);
}
