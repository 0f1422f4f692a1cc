// Matching a whole trajectory: Viterbi over the candidates of its positions,
// emission costs from findCandidates, transition costs from the link graph.
#include <egomap/engine.h>
#include <egomap/matching.h>
#include <egomap/utils.h>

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
// keeps, for each candidate, the predecessor on its cheapest path (1 byte),
// plus a byte for the count; the candidates' link indices (4 bytes each) only
// when they differ from the previous position's, which along a link they
// rarely do: candidates are kept in table order for that.
class Trellis {
 public:
  bool empty() const { return counts_.empty(); }

  //! Adds the next position's candidates (1 to 127, findCandidates' cap: the
  //! high bit of a count marks new links; ascending
  //! link indices). The first position's paths cost their emission; each
  //! later one extends the cheapest path among the previous position's.
  void add(const std::vector<Candidate>& candidates, const LinkGraph& graph,
           const MatchParams& params, bool standing) {
    next_.assign(candidates.size(), 0.0);
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      std::uint8_t from = 0;
      double best = 0.0;
      if (!empty()) {
        best = std::numeric_limits<double>::infinity();
        for (std::size_t p = 0; p < cost_.size(); ++p) {
          const double via =
              cost_[p] + transitionCost(graph, last_[p], candidates[c].link, params, standing);
          if (via < best) {
            best = via;
            from = static_cast<std::uint8_t>(p);
          }
        }
      }
      next_[c] = best + (standing ? params.stand_weight : 1.0) * candidates[c].cost;
      back_.push_back(from);
    }
    // Costs relative to the cheapest path keep the numbers small on long parts.
    const double floor = *std::min_element(next_.begin(), next_.end());
    for (double& v : next_) v -= floor;
    cost_.swap(next_);

    bool same = !empty() && last_.size() == candidates.size();
    for (std::size_t c = 0; same && c < candidates.size(); ++c)
      same = last_[c] == candidates[c].link;
    auto count = static_cast<std::uint8_t>(candidates.size());
    if (!same) {
      last_.clear();
      for (const Candidate& c : candidates) last_.push_back(c.link);
      links_.insert(links_.end(), last_.begin(), last_.end());
      count |= NEW_LINKS;
    }
    counts_.push_back(count);
  }

  //! Walks the cheapest path back from the last position: `decide(k, link)`
  //! for the part's k-th position, last first. Leaves the trellis empty.
  template <class F>
  void decide(F decide) {
    if (empty()) return;
    std::size_t j = argmin(cost_);
    std::size_t at = back_.size();     // end of the position's predecessors
    std::size_t list = links_.size();  // end of the link list in effect
    for (std::size_t k = counts_.size(); k-- > 0;) {
      const std::size_t n = counts_[k] & ~NEW_LINKS;
      at -= n;
      decide(k, links_[list - n + j]);
      j = back_[at + j];
      if (counts_[k] & NEW_LINKS) list -= n;
    }
    links_.clear();
    back_.clear();
    counts_.clear();
    cost_.clear();
    last_.clear();
  }

 private:
  static constexpr std::uint8_t NEW_LINKS = 0x80;

  std::vector<std::uint32_t> links_;  //!< candidate link lists, each where it first appears
  std::vector<std::uint8_t> back_;    //!< per candidate: its predecessor in the previous position
  std::vector<std::uint8_t> counts_;  //!< candidates per position, NEW_LINKS when the list changed
  std::vector<std::uint32_t> last_;   //!< the last position's candidate links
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
           calculateDistance(ahead.x, ahead.y, p.x, p.y) < params_.stand_distance;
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
  static const RoadInfo placeholder = linkPlaceholder();

  Trellis trellis;
  std::size_t part_start = 0;
  const auto decide_part = [&] {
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
      decide_part();
      stands.restart(i);
    }
    prev = p;
    const bool standing = stands.standing(i, p);
    findCandidates(map, queryPoint(p), params, candidates, standing ? params.stand_shift : 0.0);
    if (candidates.empty()) {
      // No link within reach: the placeholder, and the chain starts anew.
      decide_part();
      emit(i, describeMatch(map, placeholder, queryPoint(p), false));
      continue;
    }
    // Table order, so that consecutive positions share their list.
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.link < b.link; });
    if (trellis.empty()) part_start = i;
    trellis.add(candidates, graph, params, standing);
  }
  decide_part();
}

std::vector<LinkMatch> matchRoute(const HdMap& map, const std::vector<TrajectoryPoint>& points,
                                  const MatchParams& params, bool with_lane) {
  std::vector<LinkMatch> out(points.size());
  matchRoute(
      map, points.size(), [&points](std::size_t i) { return points[i]; },
      [&out](std::size_t i, const LinkMatch& m) { out[i] = m; }, params, with_lane);
  return out;
}
