// Matching one position: projection onto a link, the emission cost, the
// candidate search and the nearest-link rule, plus the details of a match.
#include <egomap/engine.h>
#include <egomap/matching.h>
#include <egomap/utils.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "candidate_window.h"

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

// Segment s of `points` against `point`: its squared distance and unclamped
// projection parameter, as a candidate for `best`.
inline void measureSegment(const Point& point, std::span<const Point> points, std::size_t s,
                           NearestSegment& best) {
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

NearestSegment nearestSegment(const Point& point, std::span<const Point> points) {
  NearestSegment best;
  const std::size_t segments = points.size() - 1;
  for (std::size_t s = 0; s < segments; ++s) measureSegment(point, points, s, best);
  return best;
}

// The rest of the projection once the nearest segment is known.
// `prefix`, when given: the lengths of the segments summed in order, from 0
// before the first to the total after the last (prefixLengths).
LinkProjection complete(const Point& point, std::span<const Point> points,
                        const NearestSegment& near, const double* prefix = nullptr) {
  LinkProjection best;
  if (!near.found) {
    best.distance = FAR;  // no measurable segment: never within reach
    best.lateral = FAR;
    return best;
  }
  const std::size_t segments = points.size() - 1;
  double along = 0.0;  // length of the segments before the nearest one
  double total = 0.0;
  if (prefix != nullptr) {
    along = prefix[near.segment];
    total = prefix[segments];
  } else {
    for (std::size_t s = 0; s < segments; ++s) {
      const double length =
          calculateDistance(points[s + 1].x, points[s + 1].y, points[s].x, points[s].y);
      if (s < near.segment) along += length;
      total += length;
    }
  }
  best.segment = near.segment;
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

LinkProjection projectOnto(const Point& point, std::span<const Point> points) {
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
  return emissionCostWith(link, at, hx, hy, params, params.lane_half_width, params.sigma, shift);
}

double emissionCostWith(const RoadInfo& link, const LinkProjection& at, double hx, double hy,
                        const MatchParams& params, double lane_half_width, double sigma,
                        double shift) {
  const double band = lane_half_width * std::max(0.0, static_cast<double>(link.lanenum) - 1.0);
  const double outside = std::max(0.0, at.lateral - band);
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
  const double position =
      params.linear_weight * excess / sigma + (excess * excess) / (2.0 * sigma * sigma);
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

namespace {

// The lengths of the segments of `points` summed in order as complete() sums
// them: 0, then after each segment the sum so far.
void prefixLengths(std::span<const Point> points, std::vector<double>& out) {
  double sum = 0.0;
  out.push_back(sum);
  for (std::size_t s = 0; s + 1 < points.size(); ++s) {
    sum += calculateDistance(points[s + 1].x, points[s + 1].y, points[s].x, points[s].y);
    out.push_back(sum);
  }
}

// The tree's boxes are widened by the first rule's reach; the matchers'
// reach exceeds it by a margin linear in the lane count, so at most by its
// value at the least or the largest lane count of the map.
double candidateExtra(const HdMap& map, const MatchParams& params) {
  const auto [fewest, most] = map.laneCountRange();
  double extra = 0.0;
  for (int n : {fewest, most}) {
    RoadInfo probe;
    probe.lanenum = n;
    extra = std::max(extra, candidateReach(probe, params) - firstRuleReach(probe));
  }
  return extra;
}

// The candidate of `link` at `point` if it passes findCandidates' tests, given
// its nearest segment: appended to `out`, `best` lowered.
// `costs` false: every link within reach, its cost 0.
inline void consider(const Point& point, double hx, double hy, const MatchParams& params,
                     double shift, std::uint32_t i, const RoadInfo& link,
                     std::span<const Point> coords, double reach, const NearestSegment& near,
                     const double* prefix, double& best, std::vector<Candidate>& out,
                     bool costs = true) {
  const LinkProjection at = complete(point, coords, near, prefix);
  if (!(at.distance <= reach)) return;
  if (!costs) {
    out.push_back(Candidate{i, 0.0, at});
    return;
  }
  const double cost = emissionCost(link, at, hx, hy, params, shift);
  if (!(cost <= best + params.prune_margin)) return;  // also drops a NaN cost
  best = std::min(best, cost);
  out.push_back(Candidate{i, cost, at});
}

// Cheapest first, the order stable, so equal costs stay in table order, then
// pruned.
void sortAndKeep(std::vector<Candidate>& out, double best, const MatchParams& params) {
  stableSortByCost(out);
  std::size_t keep = 0;
  const std::size_t limit =
      std::min<std::size_t>(std::max<std::size_t>(params.max_candidates, 1), 127);
  while (keep < out.size() && keep < limit && out[keep].cost <= best + params.prune_margin) ++keep;
  out.resize(keep);
}

}  // namespace

void findCandidates(const HdMap& map, const Point& point, const MatchParams& params,
                    std::vector<Candidate>& out, double shift) {
  out.clear();
  thread_local std::vector<std::uint32_t> near;
  map.linkCandidates(point, candidateExtra(map, params), near);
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
    consider(point, hx, hy, params, shift, i, link, link.coords, reach, near, nullptr, best, out);
  }
  sortAndKeep(out, best, params);
}

void CandidateWindow::fetch(const HdMap& map, const Point& anchor, const MatchParams& params) {
  map_ = &map;
  valid_ = true;
  lane_half_width_ = params.lane_half_width;
  reach_margin_ = params.reach_margin;
  extra_ = candidateExtra(map, params);
  ax_ = anchor.x;
  ay_ = anchor.y;
  const double magnitude = std::max(std::abs(ax_), std::abs(ay_));
  // A margin far above the rounding of the boxes' corners.
  const double slack = 1e-9 * (magnitude + extra_ + WINDOW);
  map.linkCandidates(anchor, extra_ + WINDOW + slack, near_);
  entries_.clear();
  segments_.clear();
  lengths_.clear();
  for (const std::uint32_t i : near_) {
    const std::span<const Point> pts = map.linkCoords(i);
    if (pts.size() < 2) continue;
    RoadInfo head = map.linkHead(i);
    const double reach = candidateReach(head, params);
    // A segment whose box lies farther than this from the anchor, in x or in
    // y, is farther than reach from every position of the window.
    const double limit = reach + WINDOW + 1e-9 * (magnitude + reach + WINDOW) + 1e-100;
    const auto first = static_cast<std::uint32_t>(segments_.size());
    for (std::size_t s = 0; s + 1 < pts.size(); ++s) {
      const Point& a = pts[s];
      const Point& b = pts[s + 1];
      if (std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(b.x) && std::isfinite(b.y)) {
        const double gap = std::max(std::max(std::min(a.x, b.x) - ax_, ax_ - std::max(a.x, b.x)),
                                    std::max(std::min(a.y, b.y) - ay_, ay_ - std::max(a.y, b.y)));
        if (gap > limit) continue;
      }
      segments_.push_back(static_cast<std::uint32_t>(s));
    }
    const auto last = static_cast<std::uint32_t>(segments_.size());
    if (last != first)
      entries_.push_back(Entry{i, std::move(head), pts, reach, first, last, NO_LENGTHS});
  }
}

void CandidateWindow::find(const HdMap& map, const Point& point, double hx, double hy,
                           const MatchParams& params, std::vector<Candidate>& out, bool costs) {
  heads_.clear();
  if (!(std::isfinite(point.x) && std::isfinite(point.y))) {
    // Only the links within reach everywhere can be: findCandidates' scan.
    out.clear();
    alone_ = true;
    others_.clear();
    map.linkCandidates(point, candidateExtra(map, params), near_);
    double best = FAR;
    for (const std::uint32_t i : near_) {
      const std::span<const Point> pts = map.linkCoords(i);
      if (pts.size() < 2) continue;
      others_.push_back(Entry{i, map.linkHead(i), pts, 0.0, 0, 0, NO_LENGTHS});
      const Entry& e = others_.back();
      const NearestSegment near = nearestSegment(point, pts);
      const double reach = candidateReach(e.head, params);
      if (!near.found || !(near.d2 <= reach * reach)) continue;
      consider(point, hx, hy, params, 0.0, i, e.head, pts, reach, near, nullptr, best, out, costs);
    }
    if (costs) sortAndKeep(out, best, params);
    return;
  }
  alone_ = false;
  if (!valid_ || map_ != &map || params.lane_half_width != lane_half_width_ ||
      params.reach_margin != reach_margin_ || !(std::abs(point.x - ax_) <= WINDOW) ||
      !(std::abs(point.y - ay_) <= WINDOW))
    fetch(map, anchorFor(point, hx, hy), params);
  out.clear();
  double best = FAR;
  for (Entry& e : entries_) {
    NearestSegment near;
    for (std::uint32_t k = e.first; k < e.last; ++k)
      measureSegment(point, e.coords, segments_[k], near);
    if (!near.found || !(near.d2 <= e.reach * e.reach)) continue;
    if (e.lengths == NO_LENGTHS) {
      e.lengths = static_cast<std::uint32_t>(lengths_.size());
      prefixLengths(e.coords, lengths_);
    }
    const std::size_t before = out.size();
    consider(point, hx, hy, params, 0.0, e.link, e.head, e.coords, e.reach, near,
             &lengths_[e.lengths], best, out, costs);
    // With costs, the candidates are sorted and pruned below: no heads kept.
    if (!costs && out.size() != before) heads_.push_back(&e.head);
  }
  if (costs) sortAndKeep(out, best, params);
}

const RoadInfo& CandidateWindow::head(std::uint32_t link) const {
  const std::vector<Entry>& entries = alone_ ? others_ : entries_;
  const auto at = std::lower_bound(entries.begin(), entries.end(), link,
                                   [](const Entry& e, std::uint32_t l) { return e.link < l; });
  return at->head;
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
