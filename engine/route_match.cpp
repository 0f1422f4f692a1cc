// Matching a whole trajectory: Viterbi over the candidates of its positions,
// emission costs from findCandidates, transition costs from the link graph,
// block by block, each block over a window of its own (so blocks can be
// decoded on many threads).
#include <egomap/engine.h>
#include <egomap/matching.h>
#include <egomap/utils.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "candidate_window.h"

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

// The least of cost[p] + into[p] over p < n and the first p that gives it
// (infinity and 0 when none is below infinity). Many: four minima over every
// fourth p, so that the comparisons do not wait on one another, then the
// least of them, the lowest p of equal ones: each holds the first p of its
// own least, so the first p of the least overall is among them.
inline void cheapestVia(const double* cost, const double* into, std::size_t n, double& best,
                        std::uint8_t& from) {
  constexpr double INF = std::numeric_limits<double>::infinity();
  if (n < 8) {
    // Few: one run, the first p of the least kept by the strict comparison.
    best = INF;
    std::size_t first = 0;
    for (std::size_t p = 0; p < n; ++p) {
      const double via = cost[p] + into[p];
      const bool less = via < best;
      first = less ? p : first;
      best = less ? via : best;
    }
    from = static_cast<std::uint8_t>(first);
    return;
  }
  double low0 = INF, low1 = INF, low2 = INF, low3 = INF;
  std::size_t at0 = 0, at1 = 0, at2 = 0, at3 = 0;
  // Written without branches: which p wins is data, not a jump to predict.
  const auto take = [cost, into](double& low, std::size_t& at, std::size_t p) {
    const double via = cost[p] + into[p];
    const bool less = via < low;
    at = less ? p : at;
    low = less ? via : low;
  };
  std::size_t p = 0;
  for (; p + 4 <= n; p += 4) {
    take(low0, at0, p);
    take(low1, at1, p + 1);
    take(low2, at2, p + 2);
    take(low3, at3, p + 3);
  }
  if (p < n) take(low0, at0, p);
  if (p + 1 < n) take(low1, at1, p + 1);
  if (p + 2 < n) take(low2, at2, p + 2);
  best = INF;
  std::size_t first = 0;
  const auto merge = [&](double low, std::size_t at) {
    const bool wins = low < best || (low == best && low < INF && at < first);
    first = wins ? at : first;
    best = wins ? low : best;
  };
  merge(low0, at0);
  merge(low1, at1);
  merge(low2, at2);
  merge(low3, at3);
  from = static_cast<std::uint8_t>(first);
}

// One unbroken part of the trajectory, its positions decided as its paths
// meet and the rest when it ends. Per undecided position it keeps, for each
// candidate, the predecessor on its cheapest path (1 byte), plus a byte for
// the count; the candidates' link indices (4 bytes each) only when they differ
// from the previous position's, which along a link they rarely do: candidates
// are kept in table order for that.
class Trellis {
 public:
  //! Whether a part is in progress.
  bool active() const { return active_; }
  //! Positions of the part not decided yet.
  std::size_t undecided() const { return counts_.size(); }

  //! Adds the next position's candidates (1 to 127, findCandidates' cap: the
  //! high bit of a count marks new links; ascending link indices). The part's
  //! first position's paths cost their emission; each later one extends the
  //! cheapest path among the previous position's.
  //! `weight`: that of the position's emission costs (routeWeight).
  //! `steps`, when given: the step costs from the candidates `from` (ascending
  //! links) to these, as transitions() lays them out, used when `from` are
  //! the last position's.
  void add(std::span<const RouteCandidate> candidates, const LinkGraph& graph,
           const MatchParams& params, bool standing, double weight,
           std::span<const RouteCandidate> from = {}, const double* steps = nullptr) {
    next_.assign(candidates.size(), 0.0);
    if (active_) transitions(candidates, graph, params, standing, from, steps);
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      std::uint8_t from = 0;
      double best = 0.0;
      if (active_) {
        const std::size_t n = cost_.size();
        cheapestVia(cost_.data(), &step_cost_[c * n], n, best, from);
      }
      next_[c] = best + weight * candidates[c].cost;
      back_.push_back(from);
    }
    // Costs relative to the cheapest path keep the numbers small on long parts.
    const double floor = *std::min_element(next_.begin(), next_.end());
    for (double& v : next_) v -= floor;
    // Each candidate's share of the paths so far: exp(-cost) normalised (a
    // lone candidate's cost is 0 now, unless it was not finite: its exp is 1,
    // its share all).
    if (!with_shares_) {
      // Not asked for: no share kept.
    } else if (next_.size() == 1 && next_[0] == 0.0) {
      share_.push_back(static_cast<std::uint16_t>(SHARE_ONE));
    } else {
      weights_.clear();
      double sum = 0.0;
      for (const double v : next_) {
        weights_.push_back(std::exp(-v));
        sum += weights_.back();
      }
      for (const double w : weights_) {
        share_.push_back(static_cast<std::uint16_t>(std::lround(SHARE_ONE * w / sum)));
      }
    }
    cost_.swap(next_);

    // A stored position's list is the last one marked new at or before it; the
    // first stored position always has one.
    bool same = !counts_.empty() && last_.size() == candidates.size();
    for (std::size_t c = 0; same && c < candidates.size(); ++c)
      same = last_[c] == candidates[c].link;
    auto count = static_cast<std::uint8_t>(candidates.size());
    if (!same) {
      last_.clear();
      for (const RouteCandidate& c : candidates) last_.push_back(c.link);
      links_.insert(links_.end(), last_.begin(), last_.end());
      count |= NEW_LINKS;
    }
    counts_.push_back(count);
    active_ = true;
    if (counts_.size() >= check_at_) decideMet(out_);
  }

  //! The part ends: decides every position left along the cheapest path.
  void finish() {
    if (!active_) return;
    if (!counts_.empty()) {
      locate();
      decide(counts_.size() - 1, argmin(cost_), out_, share_out_);
    }
    active_ = false;
    cost_.clear();
    last_.clear();
    check_at_ = FIRST_CHECK;
  }

  //! Whether the candidates' shares are kept (shares() holds 0 without).
  //! Set before the first add().
  void keepShares(bool keep) { with_shares_ = keep; }

  //! The candidate (of those last added) at the end of the cheapest path.
  std::size_t best() const { return argmin(cost_); }

  //! The links decided so far, in order, not taken yet.
  std::vector<std::uint32_t>& decided() { return out_; }
  //! Their shares (of SHARE_ONE), as decided().
  std::vector<std::uint16_t>& shares() { return share_out_; }

  static constexpr double SHARE_ONE = 65535.0;

 private:
  static constexpr std::uint8_t NEW_LINKS = 0x80;
  // The undecided stretch is searched for a meeting point when it reaches
  // check_at_ positions, then when it has grown by half: the searches cost O(1)
  // per position whatever the stretch.
  static constexpr std::size_t FIRST_CHECK = 64;

  // The transition costs from the last position's candidates to `candidates`
  // (step_cost_[c * previous + p]); along a link the lists repeat, and so do
  // these.
  void transitions(std::span<const RouteCandidate> candidates, const LinkGraph& graph,
                   const MatchParams& params, bool standing, std::span<const RouteCandidate> from,
                   const double* steps) {
    bool same = step_valid_ && standing == step_standing_ && step_from_ == last_ &&
                step_to_.size() == candidates.size();
    for (std::size_t c = 0; same && c < candidates.size(); ++c)
      same = step_to_[c] == candidates[c].link;
    if (same) return;
    step_from_ = last_;
    step_to_.clear();
    for (const RouteCandidate& c : candidates) step_to_.push_back(c.link);
    step_standing_ = standing;
    step_valid_ = true;
    step_cost_.resize(step_from_.size() * step_to_.size());
    bool given = steps != nullptr && from.size() == last_.size();
    for (std::size_t p = 0; given && p < from.size(); ++p) given = from[p].link == last_[p];
    if (given) {
      std::copy(steps, steps + step_cost_.size(), step_cost_.begin());
      return;
    }
    step_cost_.clear();
    routeStepCosts(graph, step_from_, step_to_, params, standing, step_cost_);
  }

  // Where each stored position's predecessors and link list begin.
  void locate() {
    back_at_.resize(counts_.size());
    list_at_.resize(counts_.size());
    std::size_t at = 0;
    std::size_t list = 0;
    std::size_t list_end = 0;
    for (std::size_t k = 0; k < counts_.size(); ++k) {
      const std::size_t n = counts_[k] & ~NEW_LINKS;
      if (counts_[k] & NEW_LINKS) {
        list = list_end;
        list_end += n;
      }
      back_at_[k] = at;
      list_at_[k] = list;
      at += n;
    }
  }

  // Searches back from the last position for the latest stored position s
  // through which all its candidates' paths run, and decides up to s.
  void decideMet(std::vector<std::uint32_t>& out) {
    locate();
    std::bitset<128> alive;
    for (std::size_t c = 0; c < cost_.size(); ++c) alive.set(c);
    for (std::size_t k = counts_.size(); k-- > 0;) {
      if (alive.count() == 1) {
        std::size_t j = 0;
        while (!alive.test(j)) ++j;
        decide(k, j, out, share_out_);
        break;
      }
      if (k == 0) break;
      std::bitset<128> before;
      const std::size_t n = counts_[k] & ~NEW_LINKS;
      for (std::size_t c = 0; c < n; ++c) {
        if (alive.test(c)) before.set(back_[back_at_[k] + c]);
      }
      alive = before;
    }
    check_at_ = counts_.size() + std::max(counts_.size() / 2, FIRST_CHECK);
  }

  // Decides stored positions 0..s, the path ending at candidate j of s, and
  // drops them. Needs locate().
  void decide(std::size_t s, std::size_t j, std::vector<std::uint32_t>& out,
              std::vector<std::uint16_t>& shares) {
    const std::size_t first = out.size();
    out.resize(first + s + 1);
    shares.resize(first + s + 1);
    for (std::size_t k = s + 1; k-- > 0;) {
      out[first + k] = links_[list_at_[k] + j];
      shares[first + k] = with_shares_ ? share_[back_at_[k] + j] : 0;
      j = back_[back_at_[k] + j];
    }
    if (s + 1 == counts_.size()) {
      links_.clear();
      back_.clear();
      share_.clear();
      counts_.clear();
      return;
    }
    back_.erase(back_.begin(), back_.begin() + static_cast<std::ptrdiff_t>(back_at_[s + 1]));
    if (with_shares_)
      share_.erase(share_.begin(), share_.begin() + static_cast<std::ptrdiff_t>(back_at_[s + 1]));
    links_.erase(links_.begin(), links_.begin() + static_cast<std::ptrdiff_t>(list_at_[s + 1]));
    counts_.erase(counts_.begin(), counts_.begin() + static_cast<std::ptrdiff_t>(s + 1));
    counts_.front() |= NEW_LINKS;
  }

  bool active_ = false;
  bool with_shares_ = true;
  std::size_t check_at_ = FIRST_CHECK;
  std::vector<std::uint32_t> links_;  //!< candidate link lists, each where it first appears
  std::vector<std::uint8_t> back_;    //!< per candidate: its predecessor in the previous position
  std::vector<std::uint16_t> share_;  //!< per candidate: its share of the paths (of SHARE_ONE)
  std::vector<std::uint8_t> counts_;  //!< candidates per position, NEW_LINKS when the list changed
  std::vector<std::uint32_t> last_;   //!< the last position's candidate links
  std::vector<double> cost_;          //!< cheapest path cost to each candidate of the last position
  std::vector<double> next_;
  std::vector<double> weights_;  //!< scratch of add(): exp(-cost) per candidate
  // The transition costs of the last step, kept while the lists repeat.
  bool step_valid_ = false;
  bool step_standing_ = false;
  std::vector<std::uint32_t> step_from_;
  std::vector<std::uint32_t> step_to_;
  std::vector<double> step_cost_;
  std::vector<std::size_t> back_at_;  //!< scratch of locate()
  std::vector<std::size_t> list_at_;
  std::vector<std::uint32_t> out_;
  std::vector<std::uint16_t> share_out_;
};

bool defaultGraph(const MatchParams& params) {
  const MatchParams defaults;
  return params.lane_half_width == defaults.lane_half_width &&
         params.join_tolerance == defaults.join_tolerance;
}

}  // namespace

std::size_t standingFlags(std::span<const TrajectoryPoint> points, bool ends,
                          const MatchParams& params, std::vector<std::uint8_t>& out,
                          const std::uint8_t* breaks) {
  const std::size_t n = points.size();
  out.resize(n);
  // The first position at least stand_window ahead, or the last before a
  // break: it only moves forward, as the window of each position ends no
  // earlier than that of the one before it in the same part.
  std::size_t ahead = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const TrajectoryPoint& p = points[i];
    ahead = std::max(ahead, i);
    while (ahead + 1 < n && points[ahead].time < p.time + params.stand_window) {
      if (breaks != nullptr ? breaks[ahead] == 1
                            : breaksChain(points[ahead], points[ahead + 1], params))
        break;
      ++ahead;
    }
    const TrajectoryPoint& a = points[ahead];
    if (!ends && ahead + 1 == n && a.time < p.time + params.stand_window) return i;
    // The window ahead only: the car stands from the moment it stops until
    // shortly before it moves again, so the link change that follows a stop
    // falls where the car starts to move.
    out[i] = !(a.time < p.time + params.stand_window) &&
             calculateDistance(a.x, a.y, p.x, p.y) < params.stand_distance;
  }
  return n;
}

double routeEmission(const RoadInfo& link, const LinkProjection& at, double hx, double hy,
                     bool standing, const MatchParams& params) {
  LinkProjection fit = at;
  // The link's lanenum lanes, each 2 * lane_half_width wide, lie side by side
  // about its polyline (as the lane table draws them): the distance to the
  // nearest lane's centreline from that to the polyline.
  const double width = 2.0 * params.lane_half_width;
  const double n = std::max(1.0, static_cast<double>(link.lanenum));
  const double band = params.lane_half_width * (n - 1.0);
  double lane = at.lateral - band;
  if (at.lateral < band && width > 0.0) {
    const double t = (at.lateral + band) / width;  // lane centres at whole t
    lane = std::abs(t - std::clamp(std::round(t), 0.0, n - 1.0)) * width;
  }
  fit.lateral = std::max(0.0, lane - params.lane_free);
  double moved_back = 0.0;  // cost of a standing car past the end moved back before it
  if (standing && params.stand_shift > 0.0 && (link.direction == 2 || link.direction == 3)) {
    // Signed position along the direction of travel, moved back unless it
    // lies within stand_creep past the link's first point.
    double s = at.beyond > 0.0 ? (at.past_last ? at.length + at.beyond : -at.beyond) : at.offset;
    if (link.direction == 3) s = at.length - s;
    if (s > at.length) moved_back = params.stand_past_cost;
    if (!(s > 0.0 && s <= params.stand_creep)) s -= params.stand_shift;
    fit.beyond = s < 0.0 ? -s : std::max(0.0, s - at.length);
  }
  // emissionCost with no lane band and the route's sigma.
  return std::min(
      params.emission_cap,
      emissionCostWith(link, fit, hx, hy, params, 0.0, params.route_sigma) + moved_back);
}

void RouteBias::observe(const RoadInfo& link, double px, double py, double seconds,
                        const MatchParams& params) {
  observe(link, link.coords, px, py, seconds, params);
}

void RouteBias::observe(const RoadInfo& link, std::span<const Point> c, double px, double py,
                        double seconds, const MatchParams& params, std::size_t nearest_given) {
  observe(across(c, px, py, nearest_given), link.lanenum, seconds, params);
}

RouteBias::Across RouteBias::across(std::span<const Point> c, double px, double py,
                                    std::size_t nearest_given) {
  // The nearest segment of positive length, the position between its ends.
  // The one given is it when it has a positive length: the first nearest of
  // all segments is the first nearest of those of positive length (a
  // segment's squared distance is computed alike either way).
  double best = std::numeric_limits<double>::infinity();
  std::size_t nearest = c.size();  // none
  if (c.size() >= 2 && nearest_given < c.size() - 1) {
    const std::size_t k = nearest_given;
    const double dx = c[k + 1].x - c[k].x;
    const double dy = c[k + 1].y - c[k].y;
    if (dx * dx + dy * dy > 0.0) nearest = k;
  }
  const bool given = nearest != c.size();
  for (std::size_t k = 0; !given && k + 1 < c.size(); ++k) {
    const double dx = c[k + 1].x - c[k].x;
    const double dy = c[k + 1].y - c[k].y;
    const double len2 = dx * dx + dy * dy;
    if (!(len2 > 0.0)) continue;
    const double t = ((px - c[k].x) * dx + (py - c[k].y) * dy) / len2;
    const double tc = std::clamp(t, 0.0, 1.0);
    const double ex = px - (c[k].x + tc * dx);
    const double ey = py - (c[k].y + tc * dy);
    const double d2 = ex * ex + ey * ey;
    if (!(d2 < best)) continue;
    best = d2;
    nearest = k;
  }
  // Its normal and the position across it, computed again for that segment
  // alone (the same operations on the same values).
  Across at;
  if (nearest != c.size()) {
    const std::size_t k = nearest;
    const double dx = c[k + 1].x - c[k].x;
    const double dy = c[k + 1].y - c[k].y;
    const double len2 = dx * dx + dy * dy;
    const double t = ((px - c[k].x) * dx + (py - c[k].y) * dy) / len2;
    const double tc = std::clamp(t, 0.0, 1.0);
    const double ex = px - (c[k].x + tc * dx);
    const double ey = py - (c[k].y + tc * dy);
    const bool end = (k == 0 && t < 0.0) || (k + 2 == c.size() && t > 1.0);
    const double len = std::sqrt(len2);
    at.nx = end ? 0.0 : -dy / len;
    at.ny = end ? 0.0 : dx / len;
    at.across = ex * at.nx + ey * at.ny;
  }
  return at;
}

void RouteBias::observe(const Across& at, int lanenum, double seconds, const MatchParams& params) {
  // Rows come at a steady rate: the fade of the last step is often this one's.
  if (!(seconds == fade_seconds_ && params.bias_time == fade_time_)) {
    fade_seconds_ = seconds;
    fade_time_ = params.bias_time;
    fade_ = std::exp(-seconds / params.bias_time);
  }
  const double fade = fade_;
  jxx_ *= fade;
  jxy_ *= fade;
  jyy_ *= fade;
  hx_ *= fade;
  hy_ *= fade;
  const double nx = at.nx;
  const double ny = at.ny;
  const double across = at.across;
  if (nx == 0.0 && ny == 0.0) return;  // beyond an end (or no segment): no normal
  // The distance from the centreline of the lane that the position, less the
  // offset expected, lies nearest (lanenum lanes side by side), so a
  // multi-lane road still tells an offset wider than half a lane.
  const double expected = bx_ * nx + by_ * ny;
  const double width = 2.0 * params.lane_half_width;
  const double n = std::max(1.0, static_cast<double>(lanenum));
  const double band = params.lane_half_width * (n - 1.0);
  double lane = across;
  if (width > 0.0) {
    lane -= std::clamp(std::round((across - expected + band) / width), 0.0, n - 1.0) * width - band;
  }
  // A jump (multipath) counts bias_clip metres from the offset expected at most.
  const double seen = expected + std::clamp(lane - expected, -params.bias_clip, params.bias_clip);
  jxx_ += seconds * nx * nx;
  jxy_ += seconds * nx * ny;
  jyy_ += seconds * ny * ny;
  hx_ += seconds * seen * nx;
  hy_ += seconds * seen * ny;
  solve(params);
}

void RouteBias::solve(const MatchParams& params) {
  const double axx = jxx_ + params.bias_prior;
  const double ayy = jyy_ + params.bias_prior;
  const double det = axx * ayy - jxy_ * jxy_;
  bx_ = (ayy * hx_ - jxy_ * hy_) / det;
  by_ = (axx * hy_ - jxy_ * hx_) / det;
}

std::pair<double, double> RouteBias::offset(const MatchParams& params) const {
  // Well inside bias_free by the squares (their rounding is far below the
  // margin): hypot would not exceed it either.
  const double free2 = params.bias_free * params.bias_free;
  if (params.bias_free >= 0.0 && bx_ * bx_ + by_ * by_ <= free2 * (1.0 - 1e-9)) return {0.0, 0.0};
  const double size = std::hypot(bx_, by_);
  if (!(size > params.bias_free)) return {0.0, 0.0};
  const double keep = 1.0 - params.bias_free / size;
  return {keep * bx_, keep * by_};
}

std::pair<double, double> RouteBias::together(const RouteBias& a, const RouteBias& b,
                                              const MatchParams& params) {
  RouteBias both;
  both.jxx_ = a.jxx_ + b.jxx_;
  both.jxy_ = a.jxy_ + b.jxy_;
  both.jyy_ = a.jyy_ + b.jyy_;
  both.hx_ = a.hx_ + b.hx_;
  both.hy_ = a.hy_ + b.hy_;
  both.solve(params);
  return both.offset(params);
}

double routeShiftedEmission(const RoadInfo& link, const TrajectoryPoint& point, double dx,
                            double dy, bool standing, const MatchParams& params) {
  return routeShiftedEmission(link, link.coords, point, dx, dy, standing, params);
}

double routeShiftedEmission(const RoadInfo& link, std::span<const Point> coords,
                            const TrajectoryPoint& point, double dx, double dy, bool standing,
                            const MatchParams& params) {
  const bool heading = std::isfinite(point.heading);
  const double hx = heading ? std::cos(point.heading) : 0.0;
  const double hy = heading ? std::sin(point.heading) : 0.0;
  const Point q(point.x - dx, point.y - dy, point.heading);
  return routeEmission(link, projectOnto(q, coords), hx, hy, standing, params);
}

double routeStepCost(const LinkGraph& graph, std::uint32_t from, std::uint32_t to,
                     const MatchParams& params, bool standing) {
  if (from == to) return 0.0;
  if (graph.follows(from, to)) return params.successor_cost;
  if (standing) return params.jump_cost;
  for (const std::uint32_t via : graph.successors(from)) {
    if (graph.follows(via, to)) return std::min(params.skip_cost, params.jump_cost);
  }
  return params.jump_cost;
}

void routeStepCosts(const LinkGraph& graph, std::span<const std::uint32_t> from,
                    std::span<const std::uint32_t> to, const MatchParams& params, bool standing,
                    std::vector<double>& out) {
  const std::size_t base = out.size();
  out.resize(base + from.size() * to.size(), params.jump_cost);
  double* step = out.data() + base;
  const std::size_t n = from.size();
  // Each link of `to` in the graph marked with its place (+1), so that the
  // links reached from a link of `from` find theirs at once; a list with a
  // link twice, or longer than a mark holds, is costed pair by pair, and so
  // is a link off the graph.
  thread_local std::vector<std::uint8_t> mark;
  const std::size_t links = graph.size();
  if (mark.size() < links) mark.resize(links, 0);
  const auto pairwise = [&](std::size_t c) {
    for (std::size_t p = 0; p < n; ++p)
      step[c * n + p] = routeStepCost(graph, from[p], to[c], params, standing);
  };
  const auto all_pairwise = [&] {
    for (std::size_t c = 0; c < to.size(); ++c) pairwise(c);
  };
  if (to.size() > 255) return all_pairwise();
  std::size_t marked = 0;
  bool unique = true;
  for (; marked < to.size(); ++marked) {
    const std::uint32_t t = to[marked];
    if (t >= links) continue;
    if (mark[t] != 0) {
      unique = false;
      break;
    }
    mark[t] = static_cast<std::uint8_t>(marked + 1);
  }
  if (unique) {
    const auto at = [&](std::uint32_t link) -> std::size_t {
      return link < links ? mark[link] : 0;
    };
    const double skip = std::min(params.skip_cost, params.jump_cost);
    for (std::size_t p = 0; p < n; ++p) {
      // The weakest claim first, each stronger one written over it: through
      // a successor, onto a successor, staying.
      if (!standing) {
        for (const std::uint32_t via : graph.successors(from[p])) {
          for (const std::uint32_t t : graph.successors(via)) {
            if (const std::size_t c = at(t)) step[(c - 1) * n + p] = skip;
          }
        }
      }
      for (const std::uint32_t t : graph.successors(from[p])) {
        if (const std::size_t c = at(t)) step[(c - 1) * n + p] = params.successor_cost;
      }
      if (const std::size_t c = at(from[p])) step[(c - 1) * n + p] = 0.0;
    }
    for (std::size_t c = 0; c < to.size(); ++c) {
      if (to[c] >= links) pairwise(c);
    }
  }
  for (std::size_t k = 0; k < marked; ++k) {
    if (to[k] < links) mark[to[k]] = 0;
  }
  if (!unique) all_pairwise();
}

double routeWeight(const TrajectoryPoint* prev, const TrajectoryPoint& point, bool standing,
                   double stood, const MatchParams& params) {
  const double seconds = prev == nullptr
                             ? params.first_row_seconds
                             : std::clamp(point.time - prev->time, 0.0, params.max_row_seconds);
  if (!standing) return seconds;
  return stood < params.stand_hold ? params.stand_weight * seconds : 0.0;
}

namespace {

// Whether every emission cost findCandidates takes of a link within reach
// under `wide` (routeCandidatesIn's) is a finite number: finite, bounded
// weights, a positive sigma, a finite reach; the projections of a link
// within a finite reach are finite.
bool finiteCosts(const MatchParams& wide) {
  const auto bounded = [](double v) { return v >= 0.0 && v <= 1e6; };
  return wide.sigma >= 1e-6 && wide.sigma <= 1e6 && bounded(wide.linear_weight) &&
         bounded(wide.beyond_weight) && bounded(wide.heading_weight) &&
         bounded(wide.against_weight) && bounded(wide.lane_half_width) &&
         bounded(wide.reach_margin) && std::isfinite(wide.emission_cap) &&
         std::isfinite(wide.stand_past_cost);
}

// The params of the route's first search: every link within the route's
// reach, none pruned, up to 127 (then pruned by the route's costs).
MatchParams routeWide(const MatchParams& params) {
  MatchParams wide = params;
  wide.reach_margin = params.route_reach_margin;
  wide.prune_margin = std::numeric_limits<double>::infinity();
  wide.max_candidates = 127;
  return wide;
}

// routeCandidates, through `window` when given; `wide` is routeWide(params),
// `finite` finiteCosts(wide).
void routeCandidatesIn(CandidateWindow* window, const HdMap& map, const TrajectoryPoint& point,
                       bool standing, const MatchParams& params, const MatchParams& wide,
                       bool finite, std::vector<Candidate>& out) {
  const Point q = queryPoint(point);
  const bool heading = std::isfinite(q.z);
  const double hx = heading ? std::cos(q.z) : 0.0;
  const double hy = heading ? std::sin(q.z) : 0.0;
  const std::size_t limit =
      std::min<std::size_t>(std::max<std::size_t>(params.route_candidates, 1), 127);
  double best = std::numeric_limits<double>::infinity();
  if (window != nullptr && finite) {
    // findCandidates under `wide` keeps every link within reach (no NaN cost
    // to drop, an infinite prune margin) up to 127, in the order of its costs;
    // that order only picks which are kept when not all of them are.
    window->find(map, q, hx, hy, wide, out, false);
    const std::vector<const RoadInfo*>& heads = window->heads();
    for (std::size_t k = 0; k < out.size(); ++k) {
      Candidate& c = out[k];
      c.cost = routeEmission(heads.size() == out.size() ? *heads[k] : window->head(c.link), c.at,
                             hx, hy, standing, params);
      best = std::min(best, c.cost);
    }
    bool all = out.size() <= limit;
    for (std::size_t k = 0; all && k < out.size(); ++k)
      all = out[k].cost <= best + params.prune_margin;
    if (all) return;  // ascending links, as the sort below leaves them
    for (Candidate& c : out) c.cost = emissionCost(window->head(c.link), c.at, hx, hy, wide);
    stableSortByCost(out);
    if (out.size() > 127) out.resize(127);
    best = std::numeric_limits<double>::infinity();
    for (Candidate& c : out) {
      c.cost = routeEmission(window->head(c.link), c.at, hx, hy, standing, params);
      best = std::min(best, c.cost);
    }
  } else if (window != nullptr) {
    window->find(map, q, hx, hy, wide, out);
    for (Candidate& c : out) {
      c.cost = routeEmission(window->head(c.link), c.at, hx, hy, standing, params);
      best = std::min(best, c.cost);
    }
  } else {
    findCandidates(map, q, wide, out);
    const std::vector<RoadInfo>& links = map.links();
    for (Candidate& c : out) {
      c.cost = routeEmission(links[c.link], c.at, hx, hy, standing, params);
      best = std::min(best, c.cost);
    }
  }
  stableSortByCost(out);
  std::size_t keep = 0;
  while (keep < out.size() && keep < limit && out[keep].cost <= best + params.prune_margin) ++keep;
  out.resize(keep);
  // Table order, so that consecutive positions share their list.
  std::sort(out.begin(), out.end(),
            [](const Candidate& a, const Candidate& b) { return a.link < b.link; });
}

bool sameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// routeCandidates for the positions of a trajectory in order, with the same
// map and params: through one CandidateWindow, and a position equal to the
// previous one bit for bit (x, y, heading: all routeCandidates reads of it)
// and standing alike gets the previous one's list again.
class RouteFinder {
 public:
  std::span<const RouteCandidate> find(const HdMap& map, const TrajectoryPoint& point,
                                       bool standing, const MatchParams& params) {
    if (has_last_ && &map == map_ && &params == params_ && standing == last_standing_ &&
        sameBits(point.x, last_.x) && sameBits(point.y, last_.y) &&
        sameBits(point.heading, last_.heading))
      return kept_;
    // A finder serves one params object that does not change while it lives.
    if (&params != params_) {
      wide_ = routeWide(params);
      finite_ = finiteCosts(wide_);
    }
    routeCandidatesIn(&window_, map, point, standing, params, wide_, finite_, found_);
    kept_.clear();
    for (const Candidate& c : found_)
      kept_.push_back(RouteCandidate{c.link, c.cost, static_cast<std::uint32_t>(c.at.segment)});
    has_last_ = true;
    map_ = &map;
    params_ = &params;
    last_ = point;
    last_standing_ = standing;
    return kept_;
  }

 private:
  CandidateWindow window_;
  bool has_last_ = false;
  const HdMap* map_ = nullptr;
  const MatchParams* params_ = nullptr;
  MatchParams wide_;     //!< routeWide(*params_)
  bool finite_ = false;  //!< finiteCosts(wide_)
  TrajectoryPoint last_;
  bool last_standing_ = false;
  std::vector<Candidate> found_;
  std::vector<RouteCandidate> kept_;
};

}  // namespace

void routeCandidates(const HdMap& map, const TrajectoryPoint& point, bool standing,
                     const MatchParams& params, std::vector<Candidate>& out) {
  const MatchParams wide = routeWide(params);
  routeCandidatesIn(nullptr, map, point, standing, params, wide, finiteCosts(wide), out);
}

namespace {

// Which positions route_step takes, read along them in order: the first of
// a stretch, the first whose time falls in a new step, one next to a chain
// break, the last. Read within a piece, it takes every position the whole
// trajectory's reading takes, and a few more at the piece's ends.
class StepWalk {
 public:
  explicit StepWalk(double step) : step_(step) {}

  //! The next position `p`; `first`: none before it (or not known); whether
  //! a chain break comes before it and after it (`after` true also when the
  //! position after is not known).
  bool takes(const TrajectoryPoint& p, bool first, bool before, bool after) {
    if (!(step_ > 0.0)) return true;
    const double cell = std::floor(p.time / step_);
    // NaN times compare unequal: taken.
    const bool take = first || before || after || !(cell == cell_);
    cell_ = cell;
    return take;
  }

 private:
  double step_;
  double cell_ = 0.0;  // the step of the position before
};

bool sameLinks(std::span<const RouteCandidate> a, std::span<const RouteCandidate> b) {
  return std::equal(
      a.begin(), a.end(), b.begin(), b.end(),
      [](const RouteCandidate& x, const RouteCandidate& y) { return x.link == y.link; });
}

// For each of the first `n` of `points`, whether a chain break comes after
// it: 1 yes, 2 no, 0 not known (the last of `points`).
void chainBreaks(std::span<const TrajectoryPoint> points, std::size_t n, const MatchParams& params,
                 std::vector<std::uint8_t>& out) {
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = i + 1 < points.size() ? (breaksChain(points[i], points[i + 1], params) ? 1 : 2) : 0;
}

// The candidates of the first `n` of `points` that route_step takes (their
// flags in prep.standing, their chain breaks in prep.break_after) into `prep`, found through
// `finder`; with `graph`, the step costs from the one found before, where the trellis would not
// have them from the step before that.
void findTaken(const HdMap& map, std::span<const TrajectoryPoint> points, std::size_t n,
               const MatchParams& params, RouteFinder& finder, const LinkGraph* graph,
               RoutePrep& prep) {
  prep.end.clear();
  prep.candidates.clear();
  prep.steps.clear();
  prep.steps_end.clear();
  prep.found.assign(n, 0);
  // Room for a few candidates a position, so that the lists are not moved
  // (and their pages touched) as they grow.
  prep.end.reserve(n);
  prep.steps_end.reserve(n);
  prep.candidates.reserve(4 * n);
  const auto list_of = [&](std::size_t k) {
    const std::size_t begin = k == 0 ? 0 : prep.end[k - 1];
    return std::span<const RouteCandidate>(prep.candidates).subspan(begin, prep.end[k] - begin);
  };
  std::vector<std::uint32_t> from_links;
  std::vector<std::uint32_t> to_links;
  std::size_t before = n;  // the last position found, and the one found before it
  std::size_t before2 = n;
  StepWalk walk(params.route_step);
  bool broke = false;  // a chain break before position i
  for (std::size_t i = 0; i < n; ++i) {
    const bool known = i + 1 < points.size();
    const bool breaks = prep.break_after[i] == 1;
    const bool take = walk.takes(points[i], i == 0, broke, breaks || !known);
    broke = breaks;
    if (take) {
      const bool standing = prep.standing[i] != 0;
      const std::span<const RouteCandidate> found = finder.find(map, points[i], standing, params);
      prep.candidates.insert(prep.candidates.end(), found.begin(), found.end());
      prep.found[i] = 1;
    }
    prep.end.push_back(static_cast<std::uint32_t>(prep.candidates.size()));
    if (take && graph != nullptr && before != n) {
      const std::span<const RouteCandidate> to = list_of(i);
      const std::span<const RouteCandidate> from = list_of(before);
      const bool repeats = before2 != n && prep.standing[i] == prep.standing[before] &&
                           sameLinks(to, from) && sameLinks(from, list_of(before2));
      if (!repeats) {
        from_links.clear();
        to_links.clear();
        for (const RouteCandidate& p : from) from_links.push_back(p.link);
        for (const RouteCandidate& c : to) to_links.push_back(c.link);
        routeStepCosts(*graph, from_links, to_links, params, prep.standing[i] != 0, prep.steps);
      }
    }
    prep.steps_end.push_back(static_cast<std::uint32_t>(prep.steps.size()));
    if (take) {
      before2 = before;
      before = i;
    }
  }
}

}  // namespace

void RoutePrep::prepare(const HdMap& map, std::span<const TrajectoryPoint> points,
                        const MatchParams& params) {
  // Whether a chain break follows each position: read by both below.
  chainBreaks(points, points.size(), params, break_after);
  ready = standingFlags(points, false, params, standing, break_after.data());
  break_after.resize(ready);
  RouteFinder finder;
  // The graph the matcher steps on, when it is the map's own.
  const LinkGraph* graph = defaultGraph(params) ? &map.linkGraph() : nullptr;
  findTaken(map, points, ready, params, finder, graph, *this);
}

// Positions of a prepared piece first looked at for the standing windows left
// open by the piece before (doubled until they close).
constexpr std::size_t WAITING_LOOK = 64;

namespace {

// The heads and polylines of the links the offset estimate reads, copied out
// of the map once each (a compiled map holds them in its file), found by link
// index without a search.
class LinkShapes {
 public:
  explicit LinkShapes(const HdMap& map) : map_(map) {}

  const RoadInfo& head(std::uint32_t link) { return heads_[at(link)]; }
  std::span<const Point> coords(std::uint32_t link) { return coords_[at(link)]; }

 private:
  std::size_t at(std::uint32_t link) {
    if (slot_.empty()) slot_.assign(map_.size("link"), -1);
    std::int32_t& k = slot_[link];
    if (k < 0) {
      k = static_cast<std::int32_t>(heads_.size());
      heads_.push_back(map_.linkHead(link));
      coords_.push_back(map_.linkCoords(link));
    }
    return static_cast<std::size_t>(k);
  }

  const HdMap& map_;
  std::vector<std::int32_t> slot_;  //!< per link: its place in heads_, or -1
  std::vector<RoadInfo> heads_;
  std::vector<std::span<const Point>> coords_;
};

// A position of a block's window: its piece and its place there.
struct WindowRow {
  const RoutePiece* piece;
  std::size_t k;
};

// The buffers of a block's decoding (BlockDecoder's and its window's), kept
// from block to block so that their pages are not faulted in again for each.
struct DecodeBuffers {
  std::vector<WindowRow> rows;
  std::vector<std::size_t> fed;
  std::vector<std::uint8_t> broke;
  std::vector<std::span<const RouteCandidate>> lists;
  std::deque<std::vector<RouteCandidate>> owned;
  std::vector<std::size_t> cand_at;
  std::vector<RouteBias> forward;
  std::vector<RouteBias> along;
  std::vector<std::uint32_t> seen_link;
  std::vector<RouteBias::Across> seen_at;
  std::vector<double> weights;
  std::vector<double> scored;
  std::vector<std::span<const RouteCandidate>> from;
  std::vector<const double*> steps;
  std::vector<std::pair<double, double>> offsets;
  std::vector<double> cost_a;
  std::vector<double> cost_b;
  std::vector<std::uint32_t> links;
  std::vector<std::uint16_t> shares;
};

// The decodings' buffers, shared by the threads: a decoding takes a set and
// gives it back, so there are as many as blocks were ever decoded at once (a
// set per thread would grow with every thread that decoded a block, to
// megabytes each).
class DecodePool {
 public:
  std::unique_ptr<DecodeBuffers> take() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (free_.empty()) return std::make_unique<DecodeBuffers>();
    std::unique_ptr<DecodeBuffers> b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void give(std::unique_ptr<DecodeBuffers> b) {
    const std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(b));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<DecodeBuffers>> free_;
};

DecodePool& decodePool() {
  static DecodePool pool;
  return pool;
}

// A set of buffers taken from the pool while it lives.
class DecodeLease {
 public:
  DecodeLease() : b_(decodePool().take()) {}
  ~DecodeLease() { decodePool().give(std::move(b_)); }
  DecodeLease(const DecodeLease&) = delete;
  DecodeLease& operator=(const DecodeLease&) = delete;
  // The buffers, emptied.
  DecodeBuffers& cleared();

 private:
  std::unique_ptr<DecodeBuffers> b_;
};

DecodeBuffers& DecodeLease::cleared() {
  DecodeBuffers& b = *b_;
  b.rows.clear();
  b.fed.clear();
  b.cand_at.clear();
  b.broke.clear();
  b.lists.clear();
  b.owned.clear();
  b.forward.clear();
  b.along.clear();
  b.seen_link.clear();
  b.seen_at.clear();
  b.weights.clear();
  b.scored.clear();
  b.from.clear();
  b.steps.clear();
  b.offsets.clear();
  b.cost_a.clear();
  b.cost_b.clear();
  b.links.clear();
  b.shares.clear();
  return b;
}

// One block's decoding: a trellis and an offset estimate of its own, fed the
// positions of the block's window in order (those route_step takes), and the
// positions between them decided after.
class BlockDecoder {
 public:
  BlockDecoder(const HdMap& map, const MatchParams& params, const LinkGraph& graph, bool shares)
      : map_(map), params_(params), graph_(graph), shapes_(map) {
    keep_shares_ = shares;
    trellis_.keepShares(shares);
  }

  // Room for the window's positions, kept with the decoding's buffers.
  std::vector<WindowRow>& windowRows() { return buf_.rows; }

  // Decides every position of a window, into links() and shares().
  void decide(std::span<const WindowRow> rows) {
    const MatchParams& params = params_;
    const std::size_t n = rows.size();
    const auto point = [rows](std::size_t j) -> const TrajectoryPoint& {
      return rows[j].piece->points[rows[j].k];
    };
    StepWalk walk(params.route_step);
    bool broke = false;  // a chain break before position j
    for (std::size_t j = 0; j < n; ++j) {
      bool breaks = false;
      if (j + 1 < n) {
        // Prepared with the piece where the next position is its next one.
        const RoutePrep& prep = rows[j].piece->prep;
        const bool next_in_piece =
            rows[j + 1].piece == rows[j].piece && rows[j + 1].k == rows[j].k + 1;
        const std::uint8_t known =
            next_in_piece && rows[j].k < prep.break_after.size() ? prep.break_after[rows[j].k] : 0;
        breaks = known != 0 ? known == 1 : breaksChain(point(j), point(j + 1), params);
      }
      const bool take = walk.takes(point(j), j == 0, broke, breaks || j + 1 == n);
      const bool restart = broke;
      broke = breaks;
      if (take) feedRow(rows[j], restart, j);
    }
    trellis_.finish();
    if (twoSided() && !fed_.empty() && offsetSeen()) again(rows);
    fill(rows);
  }

  // Decodes the fed positions again, each scored at the offset of the
  // observations before it and after it together, both read along the links
  // decided and fading with bias_time_both (with 0: those before as fed);
  // not at all where that is the offset each was fed at.
  void again(std::span<const WindowRow> rows) {
    const MatchParams& params = params_;
    const std::vector<std::uint32_t> first = trellis_.decided();
    const std::size_t m = fed_.size();
    const auto at = [&](std::size_t i) -> const TrajectoryPoint& {
      return rows[fed_[i]].piece->points[rows[fed_[i]].k];
    };
    std::vector<std::pair<double, double>> both(m);
    // The seconds each fed position weighs read backwards: to the next one.
    const auto back_seconds = [&](std::size_t i) {
      return i + 1 == m || broke_[i + 1] != 0
                 ? params.first_row_seconds
                 : std::clamp(at(i + 1).time - at(i).time, 0.0, params.max_row_seconds);
    };
    const auto segment_of = [&](std::size_t i) {
      std::size_t segment = RouteBias::UNKNOWN;
      for (const RouteCandidate& k : lists_[i]) {
        if (k.link == first[i]) segment = k.segment;
      }
      return segment;
    };
    // Where fed position i lies across the link decided: as the first pass
    // saw it where that observed the same link.
    const auto across_of = [&](std::size_t i) {
      if (seen_link_[i] == first[i]) return seen_at_[i];
      return RouteBias::across(shapes_.coords(first[i]), at(i).x, at(i).y, segment_of(i));
    };
    // With bias_time_both, the forward estimates again, along the links decided.
    MatchParams both_params = params;
    const bool own = params.bias_time_both > 0.0;
    if (own) {
      both_params.bias_time = params.bias_time_both;
      along_.assign(m, RouteBias());
      RouteBias f;
      for (std::size_t i = 0; i < m; ++i) {
        if (broke_[i] != 0) f.reset();
        along_[i] = f;
        if (first[i] == RouteMatcher::NO_LINK) continue;
        const double seconds = i == 0 || broke_[i] != 0 ? params.first_row_seconds
                                                        : std::clamp(at(i).time - at(i - 1).time,
                                                                     0.0, params.max_row_seconds);
        f.observe(across_of(i), shapes_.head(first[i]).lanenum, seconds, both_params);
      }
    }
    const std::vector<RouteBias>& ahead = own ? along_ : forward_;
    RouteBias back;
    bool moved = false;
    for (std::size_t i = m; i-- > 0;) {
      both[i] = RouteBias::together(ahead[i], back, both_params);
      // Within 20 cm of the offset fed: that one (closer makes no difference
      // worth scoring the position again).
      if (std::abs(both[i].first - offsets_[i].first) <= 0.2 &&
          std::abs(both[i].second - offsets_[i].second) <= 0.2)
        both[i] = offsets_[i];
      moved = moved || both[i] != offsets_[i];
      if (first[i] != RouteMatcher::NO_LINK) {
        back.observe(across_of(i), shapes_.head(first[i]).lanenum, back_seconds(i), both_params);
      }
      if (broke_[i] != 0) back.reset();
    }
    if (!moved) return;
    Trellis t;
    t.keepShares(keep_shares_);
    std::vector<RouteCandidate> c;
    for (std::size_t i = 0; i < m; ++i) {
      const WindowRow& row = rows[fed_[i]];
      const TrajectoryPoint& p = row.piece->points[row.k];
      const bool standing = row.piece->prep.standing[row.k] != 0;
      if (broke_[i] != 0) t.finish();
      c.assign(lists_[i].begin(), lists_[i].end());
      if (c.empty()) {
        t.finish();
        t.decided().push_back(RouteMatcher::NO_LINK);
        t.shares().push_back(0);
        continue;
      }
      const auto [dx, dy] = both[i];
      if (both[i] == offsets_[i]) {
        for (std::size_t k = 0; k < c.size(); ++k) c[k].cost = scored_[cand_at_[i] + k];
      } else if (dx != 0.0 || dy != 0.0) {
        for (RouteCandidate& k : c) {
          k.cost = routeShiftedEmission(shapes_.head(k.link), shapes_.coords(k.link), p, dx, dy,
                                        standing, params);
        }
      }
      t.add(c, graph_, params, standing, weights_[i], from_[i], steps_[i]);
      offsets_[i] = both[i];
    }
    t.finish();
    trellis_.decided() = t.decided();
    trellis_.shares() = t.shares();
  }

  std::vector<std::uint32_t>& links() { return links_; }
  std::vector<std::uint16_t>& shares() { return shares_; }

 private:
  bool twoSided() const { return params_.bias_two_sided != 0 && params_.bias_time > 0.0; }

  // Whether the estimate as fed came within half of bias_free of an offset
  // anywhere in the window (else the positions after each one are not read).
  bool offsetSeen() const {
    const double half = 0.5 * params_.bias_free;
    for (const RouteBias& b : forward_) {
      if (b.x() * b.x() + b.y() * b.y() > half * half) return true;
    }
    return bias_.x() * bias_.x() + bias_.y() * bias_.y() > half * half;
  }

  // Row j's candidates: prepared, or found here (valid until the next find).
  std::span<const RouteCandidate> candidatesOf(const WindowRow& row) {
    const RoutePrep& prep = row.piece->prep;
    if (prep.found.empty() || prep.found[row.k] != 0) {
      const std::size_t begin = row.k == 0 ? 0 : prep.end[row.k - 1];
      return std::span<const RouteCandidate>(prep.candidates)
          .subspan(begin, prep.end[row.k] - begin);
    }
    return finder_.find(map_, row.piece->points[row.k], prep.standing[row.k] != 0, params_);
  }

  // Feeds window position j, `row`, after a chain break or not.
  void feedRow(const WindowRow& row, bool broke, std::size_t j) {
    const RoutePrep& prep = row.piece->prep;
    const std::span<const RouteCandidate> list = candidatesOf(row);
    // Step costs from the position found before in the piece, when it has
    // them (the trellis uses them only if that is the one it was fed last).
    std::span<const RouteCandidate> from;
    const double* steps = nullptr;
    const std::size_t steps_begin = row.k == 0 ? 0 : prep.steps_end[row.k - 1];
    if (row.k > 0 && prep.steps_end[row.k] != steps_begin) {
      std::size_t b = row.k - 1;
      while (b > 0 && !prep.found.empty() && prep.found[b] == 0) --b;
      const std::size_t begin = b == 0 ? 0 : prep.end[b - 1];
      from = std::span<const RouteCandidate>(prep.candidates).subspan(begin, prep.end[b] - begin);
      steps = prep.steps.data() + steps_begin;
    }
    // The prepared lists stay with their piece; those found here do not.
    const bool stable = prep.found.empty() || prep.found[row.k] != 0;
    feed(row.piece->points[row.k], broke, prep.standing[row.k] != 0, list, stable, from, steps);
    fed_.push_back(j);
  }

  // The next position fed, whether a chain break comes before it, its
  // standing flag and candidates (`stable`: they outlive the window);
  // `from` and `steps` as Trellis::add's.
  void feed(const TrajectoryPoint& p, bool broke, bool standing,
            std::span<const RouteCandidate> candidates, bool stable,
            std::span<const RouteCandidate> from, const double* steps) {
    const MatchParams& params = params_;
    if (broke) {
      trellis_.finish();
      bias_.reset();
    }
    const bool again = twoSided();
    if (again) {
      // What the second decoding reads again.
      broke_.push_back(broke ? 1 : 0);
      if (cand_at_.empty()) cand_at_.push_back(0);
      cand_at_.push_back(cand_at_.back() + candidates.size());
      if (stable) {
        lists_.push_back(candidates);
      } else {
        owned_.emplace_back(candidates.begin(), candidates.end());
        lists_.emplace_back(owned_.back());
      }
      forward_.push_back(bias_);
      from_.push_back(from);
      steps_.push_back(steps);
    }
    if (candidates.empty()) {
      if (again) {
        weights_.push_back(0.0);
        seen_link_.push_back(RouteMatcher::NO_LINK);
        seen_at_.emplace_back();
      }
      // No link within reach: the placeholder, and the chain starts anew.
      trellis_.finish();
      trellis_.decided().push_back(RouteMatcher::NO_LINK);
      trellis_.shares().push_back(0);
      offsets_.emplace_back(0.0, 0.0);
      return;
    }
    const bool first = !trellis_.active();
    // How long the car has stood before this position, within the part.
    if (!standing || first || !prev_standing_) stand_from_ = p.time;
    const double weight =
        routeWeight(first ? nullptr : &prev_fed_, p, standing, p.time - stand_from_, params);
    if (again) weights_.push_back(weight);
    const double seconds = first ? params.first_row_seconds
                                 : std::clamp(p.time - prev_fed_.time, 0.0, params.max_row_seconds);
    prev_fed_ = p;
    prev_standing_ = standing;
    std::pair<double, double> offset{0.0, 0.0};
    if (params.bias_time > 0.0) {
      // The candidates scored at the position less the receiver's offset.
      offset = bias_.offset(params);
      const auto [dx, dy] = offset;
      if (dx != 0.0 || dy != 0.0) {
        rescored_.assign(candidates.begin(), candidates.end());
        for (RouteCandidate& c : rescored_) {
          c.cost = routeShiftedEmission(shapes_.head(c.link), shapes_.coords(c.link), p, dx, dy,
                                        standing, params);
        }
        candidates = rescored_;
      }
    }
    offsets_.push_back(offset);
    if (again) {
      for (const RouteCandidate& c : candidates) scored_.push_back(c.cost);
    }
    trellis_.add(candidates, graph_, params, standing, weight, from, steps);
    if (params.bias_time > 0.0) {
      const RouteCandidate& best = candidates[trellis_.best()];
      const RouteBias::Across at =
          RouteBias::across(shapes_.coords(best.link), p.x, p.y, best.segment);
      bias_.observe(at, shapes_.head(best.link).lanenum, seconds, params);
      if (again) {
        seen_link_.push_back(best.link);
        seen_at_.push_back(at);
      }
    }
  }

  // The cost of `link` at window position `row`, at the offset `offset`.
  double fillCost(std::uint32_t link, const WindowRow& row, std::pair<double, double> offset) {
    if (link == RouteMatcher::NO_LINK) return params_.emission_cap;
    return routeShiftedEmission(shapes_.head(link), shapes_.coords(link), row.piece->points[row.k],
                                offset.first, offset.second, row.piece->prep.standing[row.k] != 0,
                                params_);
  }

  // Every window position from the decided ones: between two fed positions,
  // their link where they share it, else the split between their links of
  // least summed cost (at the later one's offset), the earliest of equal ones.
  void fill(std::span<const WindowRow> rows) {
    const std::vector<std::uint32_t>& decided = trellis_.decided();
    const std::vector<std::uint16_t>& share = trellis_.shares();
    links_.assign(rows.size(), RouteMatcher::NO_LINK);
    shares_.assign(rows.size(), 0);
    for (std::size_t i = 0; i < fed_.size(); ++i) {
      links_[fed_[i]] = decided[i];
      shares_[fed_[i]] = share[i];
      if (i == 0 || fed_[i] == fed_[i - 1] + 1) continue;
      const std::size_t a = fed_[i - 1];
      const std::size_t b = fed_[i];
      const std::uint32_t la = decided[i - 1];
      const std::uint32_t lb = decided[i];
      const std::uint16_t s = std::min(share[i - 1], share[i]);
      std::size_t split = a + 1;
      if (la != lb) {
        cost_a_.clear();
        cost_b_.clear();
        double total = 0.0;
        for (std::size_t r = a + 1; r < b; ++r) {
          cost_a_.push_back(fillCost(la, rows[r], offsets_[i]));
          cost_b_.push_back(fillCost(lb, rows[r], offsets_[i]));
          total += cost_b_.back();
        }
        double best = total;
        for (std::size_t r = a + 1; r < b; ++r) {
          total += cost_a_[r - a - 1] - cost_b_[r - a - 1];
          if (total < best) {
            best = total;
            split = r + 1;
          }
        }
      }
      for (std::size_t r = a + 1; r < b; ++r) {
        links_[r] = r < split ? la : lb;
        shares_[r] = s;
      }
    }
  }

  const HdMap& map_;
  const MatchParams& params_;
  const LinkGraph& graph_;
  LinkShapes shapes_;
  RouteFinder finder_;
  Trellis trellis_;
  RouteBias bias_;
  TrajectoryPoint prev_fed_;  // the last position given to the trellis
  bool prev_standing_ = false;
  double stand_from_ = 0.0;  // when the car came to rest
  std::vector<RouteCandidate> rescored_;
  DecodeLease lease_;
  DecodeBuffers& buf_ = lease_.cleared();
  std::vector<std::size_t>& fed_ = buf_.fed;  // the window positions fed, in order
  // Per position fed, what the second decoding reads again: a break before
  // it, its candidates unshifted (those found here owned), the estimate
  // before it, its weight, the costs the trellis took (cand_at_: where each
  // one's begin), its steps.
  std::vector<std::uint8_t>& broke_ = buf_.broke;
  std::vector<std::span<const RouteCandidate>>& lists_ = buf_.lists;
  std::deque<std::vector<RouteCandidate>>& owned_ = buf_.owned;
  std::vector<std::size_t>& cand_at_ = buf_.cand_at;
  std::vector<RouteBias>& forward_ = buf_.forward;
  std::vector<RouteBias>& along_ = buf_.along;  // the estimates again, along the links decided
  // The link each observed as fed (NO_LINK: none) and where it lay across it.
  std::vector<std::uint32_t>& seen_link_ = buf_.seen_link;
  std::vector<RouteBias::Across>& seen_at_ = buf_.seen_at;
  std::vector<double>& weights_ = buf_.weights;
  std::vector<double>& scored_ = buf_.scored;
  std::vector<std::span<const RouteCandidate>>& from_ = buf_.from;
  std::vector<const double*>& steps_ = buf_.steps;
  bool keep_shares_ = true;
  // Per position fed, the offset it was scored at.
  std::vector<std::pair<double, double>>& offsets_ = buf_.offsets;
  std::vector<double>& cost_a_ = buf_.cost_a;
  std::vector<double>& cost_b_ = buf_.cost_b;
  std::vector<std::uint32_t>& links_ = buf_.links;  // per window position, decided
  std::vector<std::uint16_t>& shares_ = buf_.shares;
};

}  // namespace

struct RouteMatcher::Block {
  const HdMap* map = nullptr;
  const LinkGraph* graph = nullptr;
  MatchParams params;
  bool shares = true;
  std::size_t first = 0;       // the window's first position (numbered in the trajectory)
  std::size_t own_begin = 0;   // the block's own positions, [own_begin, own_end)
  std::size_t own_end = 0;     // (fewer where the trajectory ends first)
  std::size_t window_end = 0;  // one past the window's last position
  std::size_t size = 0;        // positions in the window so far
  // The window's positions: stretches [a, e) of pieces, in order. Steps are
  // given from the position before within a stretch only (a stretch starts
  // the window or a piece, whose first position has none).
  struct Stretch {
    std::shared_ptr<const RoutePiece> piece;
    std::size_t a = 0;
    std::size_t e = 0;
  };
  std::vector<Stretch> window;
  // 0 waiting, 1 being decoded, 2 decoded.
  std::atomic<int> state{0};
  Decided decided;  // decoded: of the block's own positions
  std::exception_ptr error;

  void append(const std::shared_ptr<const RoutePiece>& piece, std::size_t a, std::size_t e) {
    if (!window.empty() && window.back().piece == piece && window.back().e == a) {
      window.back().e = e;
    } else {
      window.push_back(Stretch{piece, a, e});
    }
    size += e - a;
  }
};

struct RouteMatcher::Impl {
  Impl(const HdMap& m, const MatchParams& p) : map(m), params(p) {
    if (!defaultGraph(params)) own.emplace(map.links(), params);
  }

  // The map's graph is looked up once (its first use builds it).
  const LinkGraph& graph() {
    if (graph_at == nullptr) graph_at = own ? &*own : &map.linkGraph();
    return *graph_at;
  }

  // Opens the blocks whose window starts at position `i`; returns the
  // position where the next one starts.
  std::size_t openAt(std::size_t i) {
    const std::size_t size = std::max<std::size_t>(params.route_block, 1);
    while (opened * size <= i + params.route_overlap) {
      auto b = std::make_shared<Block>();
      b->map = &map;
      b->graph = &graph();
      b->params = params;
      b->shares = shares;
      b->first = i;
      b->own_begin = opened * size;
      b->own_end = b->own_begin + size;
      b->window_end = b->own_end + params.route_overlap;
      open.push_back(b);
      held.push_back(std::move(b));
      ++opened;
    }
    return opened * size - params.route_overlap;  // above i
  }

  // Positions [a, e) of `piece` (their flags and candidates known), into the
  // window of every block they lie in, each stretch between the starts and
  // ends of windows at once.
  void feed(const std::shared_ptr<const RoutePiece>& piece, std::size_t a, std::size_t e) {
    while (a < e) {
      std::size_t stop = std::min(next + (e - a), openAt(next));
      if (!open.empty()) stop = std::min(stop, open.front()->window_end);
      const std::size_t n = stop - next;
      for (const std::shared_ptr<Block>& b : open) b->append(piece, a, a + n);
      next += n;
      a += n;
      while (!open.empty() && open.front()->window_end == next) close();
    }
  }

  // The first `n` waiting positions, standing as `flags` says: their
  // candidates found here, into the blocks; they leave `waiting`.
  void feedWaiting(std::size_t n) {
    if (n == 0) return;
    auto piece = std::make_shared<RoutePiece>();
    RoutePrep& prep = piece->prep;
    piece->points.assign(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n));
    prep.ready = n;
    prep.standing.assign(flags.begin(), flags.begin() + static_cast<std::ptrdiff_t>(n));
    // The position after the last, when known, tells whether it is taken.
    const std::size_t seen = std::min(waiting.size(), n + 1);
    chainBreaks(std::span<const TrajectoryPoint>(waiting).first(seen), n, params, prep.break_after);
    findTaken(map, std::span<const TrajectoryPoint>(waiting).first(seen), n, params, finder,
              nullptr, prep);
    waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n));
    feed(piece, 0, n);
  }

  // The first open block's window is in.
  void close() {
    std::shared_ptr<Block> b = std::move(open.front());
    open.pop_front();
    if (defer) {
      handed.push_back(std::move(b));
    } else {
      decode(*b);
    }
  }

  const HdMap& map;
  const MatchParams params;
  std::optional<LinkGraph> own;
  const LinkGraph* graph_at = nullptr;
  bool shares = true;
  bool defer = false;
  std::size_t next = 0;                        // number of the next position in the trajectory
  std::size_t opened = 0;                      // blocks opened in the trajectory
  std::deque<std::shared_ptr<Block>> open;     // blocks whose window is not in yet
  std::deque<std::shared_ptr<Block>> held;     // blocks whose links are not taken yet
  std::vector<std::shared_ptr<Block>> handed;  // closed, not handed out yet
  std::size_t added = 0;                       // positions fed, over all trajectories
  std::size_t taken = 0;                       // of them, decided and taken
  std::vector<TrajectoryPoint> waiting;        // positions whose standing window is still open
  std::vector<TrajectoryPoint> lookahead;      // scratch of add(): waiting and the first points
  std::vector<std::uint8_t> flags;
  RouteFinder finder;
};

RouteMatcher::RouteMatcher(const HdMap& map, const MatchParams& params)
    : impl_(std::make_unique<Impl>(map, params)) {}
RouteMatcher::~RouteMatcher() = default;

void RouteMatcher::decode(Block& b) {
  int idle = 0;
  if (!b.state.compare_exchange_strong(idle, 1)) return;
  try {
    BlockDecoder d(*b.map, b.params, *b.graph, b.shares);
    std::vector<WindowRow>& rows = d.windowRows();
    rows.reserve(b.size);
    for (const Block::Stretch& w : b.window) {
      for (std::size_t k = w.a; k < w.e; ++k) rows.push_back(WindowRow{w.piece.get(), k});
    }
    d.decide(rows);
    // None of its own where the trajectory ended in the overlap before them.
    const std::size_t from = std::min(b.own_begin - b.first, b.size);
    const std::size_t to = std::max(from, std::min(b.own_end, b.first + b.size) - b.first);
    const std::vector<std::uint32_t>& links = d.links();
    const std::vector<std::uint16_t>& shares = d.shares();
    b.decided.links.assign(links.begin() + static_cast<std::ptrdiff_t>(from),
                           links.begin() + static_cast<std::ptrdiff_t>(to));
    b.decided.shares.assign(shares.begin() + static_cast<std::ptrdiff_t>(from),
                            shares.begin() + static_cast<std::ptrdiff_t>(to));
  } catch (...) {
    b.error = std::current_exception();
  }
  // The window's pieces are no longer needed.
  b.window = {};
  b.state.store(2, std::memory_order_release);
  b.state.notify_all();
}

void RouteMatcher::add(std::span<const TrajectoryPoint> points, const RoutePrep* prep) {
  Impl& m = *impl_;
  if (prep != nullptr) {
    auto piece = std::make_shared<RoutePiece>();
    piece->points.assign(points.begin(), points.end());
    piece->prep = *prep;
    add(std::move(piece));
    return;
  }
  m.added += points.size();
  m.waiting.insert(m.waiting.end(), points.begin(), points.end());
  m.feedWaiting(standingFlags(m.waiting, false, m.params, m.flags));
}

void RouteMatcher::add(const std::shared_ptr<const RoutePiece>& piece) {
  Impl& m = *impl_;
  const std::span<const TrajectoryPoint> points(piece->points);
  m.added += points.size();
  const std::size_t old = m.waiting.size();
  // Standing depends only on a position and those after it within its
  // window (so the positions whose window is closed are a prefix): the
  // prepared flags are those of the whole trajectory, and the waiting
  // positions' need only as many of `points` as close their windows.
  std::size_t ready = old;
  if (old > 0) {
    std::size_t look = std::min(points.size(), WAITING_LOOK);
    for (;;) {
      m.lookahead.assign(m.waiting.begin(), m.waiting.end());
      m.lookahead.insert(m.lookahead.end(), points.begin(),
                         points.begin() + static_cast<std::ptrdiff_t>(look));
      ready = standingFlags(m.lookahead, false, m.params, m.flags);
      if (ready >= old || look == points.size()) break;
      look = std::min(points.size(), 2 * look);
    }
    ready = std::min(ready, old);
    m.feedWaiting(ready);
  }
  if (ready < old) {
    // Some waiting window is still open: so are those of all of `points`.
    m.waiting.insert(m.waiting.end(), points.begin(), points.end());
    return;
  }
  const std::size_t prepared = piece->prep.ready;
  m.feed(piece, 0, prepared);
  m.waiting.assign(points.begin() + static_cast<std::ptrdiff_t>(prepared), points.end());
}

void RouteMatcher::finish() {
  Impl& m = *impl_;
  standingFlags(m.waiting, true, m.params, m.flags);
  m.feedWaiting(m.waiting.size());
  while (!m.open.empty()) m.close();
  // A later position starts a trajectory of its own.
  m.next = 0;
  m.opened = 0;
}

void RouteMatcher::keepConfidence(bool keep) { impl_->shares = keep; }

double RouteMatcher::Decided::confidence(std::size_t k) const {
  return k < shares.size() ? shares[k] / Trellis::SHARE_ONE : 0.0;
}

void RouteMatcher::takeDecided(std::vector<Decided>& out) {
  Impl& m = *impl_;
  while (!m.held.empty() && m.held.front()->state.load(std::memory_order_acquire) == 2) {
    const std::shared_ptr<Block> b = std::move(m.held.front());
    m.held.pop_front();
    if (b->error) std::rethrow_exception(b->error);
    m.taken += b->decided.links.size();
    out.push_back(std::move(b->decided));
  }
}

void RouteMatcher::takeDecided(std::vector<std::uint32_t>& links, std::vector<double>* confidence) {
  std::vector<Decided> decided;
  takeDecided(decided);
  for (const Decided& d : decided) {
    links.insert(links.end(), d.links.begin(), d.links.end());
    if (confidence == nullptr) continue;
    for (std::size_t k = 0; k < d.shares.size(); ++k) confidence->push_back(d.confidence(k));
  }
}

std::size_t RouteMatcher::undecided() const { return impl_->added - impl_->taken; }

void RouteMatcher::deferBlocks(bool defer) { impl_->defer = defer; }

std::vector<std::shared_ptr<RouteMatcher::Block>> RouteMatcher::takeBlocks() {
  std::vector<std::shared_ptr<Block>> out;
  out.swap(impl_->handed);
  return out;
}

std::size_t RouteMatcher::blocksHeld() const { return impl_->held.size() - impl_->open.size(); }

void RouteMatcher::awaitFirst() {
  Impl& m = *impl_;
  if (m.held.size() == m.open.size()) return;  // none whose window is in
  Block& b = *m.held.front();
  decode(b);
  int state = b.state.load(std::memory_order_acquire);
  while (state != 2) {
    b.state.wait(state, std::memory_order_acquire);
    state = b.state.load(std::memory_order_acquire);
  }
}

void matchRoute(const HdMap& map, std::size_t count,
                const std::function<TrajectoryPoint(std::size_t)>& point_at,
                const std::function<void(std::size_t, const LinkMatch&)>& emit,
                const MatchParams& params, bool with_lane) {
  constexpr std::size_t BLOCK = 4096;
  const std::vector<RoadInfo>& links = map.links();
  static const RoadInfo placeholder = linkPlaceholder();
  RouteMatcher matcher(map, params);
  std::vector<TrajectoryPoint> block;
  std::vector<std::uint32_t> decided;
  std::vector<double> confidence;
  std::size_t next = 0;
  const auto drain = [&] {
    matcher.takeDecided(decided, &confidence);
    for (std::size_t k = 0; k < decided.size(); ++k) {
      const std::uint32_t link = decided[k];
      const Point p = queryPoint(point_at(next));
      LinkMatch m = link == RouteMatcher::NO_LINK ? describeMatch(map, placeholder, p, false)
                                                  : describeMatch(map, links[link], p, with_lane);
      m.confidence = confidence[k];
      emit(next++, m);
    }
    decided.clear();
    confidence.clear();
  };
  for (std::size_t b = 0; b < count; b += BLOCK) {
    block.clear();
    for (std::size_t i = b; i < std::min(count, b + BLOCK); ++i) block.push_back(point_at(i));
    matcher.add(block);
    drain();
  }
  matcher.finish();
  drain();
}

std::vector<LinkMatch> matchRoute(const HdMap& map, const std::vector<TrajectoryPoint>& points,
                                  const MatchParams& params, bool with_lane) {
  std::vector<LinkMatch> out(points.size());
  matchRoute(
      map, points.size(), [&points](std::size_t i) { return points[i]; },
      [&out](std::size_t i, const LinkMatch& m) { out[i] = m; }, params, with_lane);
  return out;
}
