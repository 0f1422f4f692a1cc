// Matching a whole trajectory: Viterbi over the candidates of its positions,
// emission costs from findCandidates, transition costs from the link graph.
#include <egomap/engine.h>
#include <egomap/matching.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace {

Point queryPoint(const TrajectoryPoint& p) { return Point(p.x, p.y, p.heading); }

// The cheapest entry, the first of equal ones.
std::size_t argmin(const std::vector<double>& costs) {
  std::size_t best = 0;
  for (std::size_t k = 1; k < costs.size(); ++k) {
    if (costs[k] < costs[best]) best = k;
  }
  return best;
}

// One unbroken part of the trajectory, decided when it ends. Per position it
// keeps the candidates' link indices and, for each, the predecessor on its
// cheapest path: 5 bytes per candidate, plus one per position.
class Trellis {
 public:
  bool empty() const { return counts_.empty(); }

  //! Adds the next position's candidates (at least one). The first position's
  //! paths cost their emission; each later one extends the cheapest path
  //! among the previous position's candidates.
  void add(const std::vector<Candidate>& candidates, const LinkGraph& graph,
           const MatchParams& params, bool standing) {
    next_.assign(candidates.size(), 0.0);
    const std::size_t prev_at = links_.size() - (empty() ? 0 : counts_.back());
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      std::uint8_t from = 0;
      double best = 0.0;
      if (!empty()) {
        best = std::numeric_limits<double>::infinity();
        for (std::size_t p = 0; p < cost_.size(); ++p) {
          const double via = cost_[p] + transitionCost(graph, links_[prev_at + p],
                                                       candidates[c].link, params, standing);
          if (via < best) {
            best = via;
            from = static_cast<std::uint8_t>(p);
          }
        }
      }
      next_[c] = best + (standing ? params.stand_weight : 1.0) * candidates[c].cost;
      links_.push_back(candidates[c].link);
      back_.push_back(from);
    }
    // Costs relative to the cheapest path keep the numbers small on long parts.
    const double floor = *std::min_element(next_.begin(), next_.end());
    for (double& v : next_) v -= floor;
    cost_.swap(next_);
    counts_.push_back(static_cast<std::uint8_t>(candidates.size()));
  }

  //! Walks the cheapest path back from the last position: `decide(k, link)`
  //! for the part's k-th position, last first. Leaves the trellis empty.
  template <class F>
  void decide(F decide) {
    if (empty()) return;
    std::size_t j = argmin(cost_);
    std::size_t at = links_.size();
    for (std::size_t k = counts_.size(); k-- > 0;) {
      at -= counts_[k];
      decide(k, links_[at + j]);
      j = back_[at + j];
    }
    links_.clear();
    back_.clear();
    counts_.clear();
    cost_.clear();
  }

 private:
  std::vector<std::uint32_t> links_;  //!< candidate links, position after position
  std::vector<std::uint8_t> back_;    //!< per candidate: its predecessor in the previous position
  std::vector<std::uint8_t> counts_;  //!< candidates per position
  std::vector<double> cost_;          //!< cheapest path cost to each candidate of the last position
  std::vector<double> next_;
};

// Whether the car stands at each position: it moves less than stand_distance
// in the next stand_window seconds (within one unbroken part). Positions are
// asked for in increasing order.
class StandingDetector {
 public:
  StandingDetector(std::size_t count, const std::function<TrajectoryPoint(std::size_t)>& point_at,
                   const MatchParams& params)
      : count_(count), point_at_(point_at), params_(params) {}

  //! Position i starts a new part: nothing before it counts.
  void restart(std::size_t i) { ahead_ = i; }

  bool standing(std::size_t i, const TrajectoryPoint& p) {
    if (ahead_ < i) ahead_ = i;
    TrajectoryPoint ahead = point_at_(ahead_);
    while (ahead_ + 1 < count_ && ahead.time < p.time + params_.stand_window) {
      const TrajectoryPoint next = point_at_(ahead_ + 1);
      if (breaksChain(ahead, next, params_)) break;
      ++ahead_;
      ahead = next;
    }
    // The window ahead only: the car stands from the moment it stops until
    // shortly before it moves again, so the link change that follows a stop
    // falls where the car starts to move.
    return !(ahead.time < p.time + params_.stand_window) &&
           std::hypot(ahead.x - p.x, ahead.y - p.y) < params_.stand_distance;
  }

 private:
  std::size_t count_;
  const std::function<TrajectoryPoint(std::size_t)>& point_at_;
  const MatchParams& params_;
  std::size_t ahead_ = 0;
};

bool defaultGraph(const MatchParams& params) {
  const MatchParams defaults;
  return params.lane_half_width == defaults.lane_half_width &&
         params.join_tolerance == defaults.join_tolerance;
}

}  // namespace

void matchRoute(const HdMap& map, std::size_t count,
                const std::function<TrajectoryPoint(std::size_t)>& point_at,
                const std::function<void(std::size_t, const LinkMatch&)>& emit,
                const MatchParams& params, bool with_lane) {
  if (count == 0) return;
  std::optional<LinkGraph> own;
  if (!defaultGraph(params)) own.emplace(map.layers().links, params);
  const LinkGraph& graph = own ? *own : map.linkGraph();
  const std::vector<RoadInfo>& links = map.layers().links;
  static const RoadInfo PLACEHOLDER = linkPlaceholder();

  Trellis trellis;
  std::size_t part_start = 0;
  const auto decidePart = [&] {
    trellis.decide([&](std::size_t k, std::uint32_t link) {
      const std::size_t i = part_start + k;
      emit(i, describeMatch(map, links[link], queryPoint(point_at(i)), with_lane));
    });
  };

  std::vector<Candidate> candidates;
  StandingDetector stands(count, point_at, params);
  TrajectoryPoint prev;
  for (std::size_t i = 0; i < count; ++i) {
    const TrajectoryPoint p = point_at(i);
    if (i > 0 && breaksChain(prev, p, params)) {
      decidePart();
      stands.restart(i);
    }
    prev = p;
    const bool standing = stands.standing(i, p);
    findCandidates(map, queryPoint(p), params, candidates, standing ? params.stand_shift : 0.0);
    if (candidates.empty()) {
      // No link within reach: the placeholder, and the chain starts anew.
      decidePart();
      emit(i, describeMatch(map, PLACEHOLDER, queryPoint(p), false));
      continue;
    }
    if (trellis.empty()) part_start = i;
    trellis.add(candidates, graph, params, standing);
  }
  decidePart();
}

std::vector<LinkMatch> matchRoute(const HdMap& map, const std::vector<TrajectoryPoint>& points,
                                  const MatchParams& params, bool with_lane) {
  std::vector<LinkMatch> out(points.size());
  matchRoute(
      map, points.size(), [&points](std::size_t i) { return points[i]; },
      [&out](std::size_t i, const LinkMatch& m) { out[i] = m; }, params, with_lane);
  return out;
}
