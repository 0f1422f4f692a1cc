// Map matching on an indexed map: which link each position of a trajectory is
// on, beyond the first-link rule of HdMap::matchLink.
//
// The matchers are built from small stages, each usable on its own:
//   projectOnto      where a position lies against a link's polyline
//   emissionCost     how well a position and heading fit one link
//   findCandidates   the links near a position, scored and pruned
//   LinkGraph        which link follows which, inferred from the geometry
//   transitionCost   how plausible a step from one link to another is
//   breaksChain      whether two consecutive positions belong to one drive
//   matchNearest     one position alone: the candidate of least emission cost
//   matchRoute       a whole trajectory: the least-cost sequence (Viterbi)
//   RouteMatcher     the same, fed in pieces, decided block by block (on many threads)
#pragma once

#include <egomap/hd_map.h>
#include <egomap/map_types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

//! One position of a trajectory.
struct TrajectoryPoint {
  double time = 0.0;     //!< seconds; consecutive positions are compared, not absolute times
  double x = 0.0;        //!< map-frame x, metres
  double y = 0.0;        //!< map-frame y, metres
  double heading = 0.0;  //!< vehicle heading, radians from +x towards +y
};

//! The tunables of the matchers. The defaults were measured on simulated
//! cities with exact and with noisy positions; they need no tuning.
struct MatchParams {
  //! Half a lane: a link's polyline is the centre of all its lanes, so a car
  //! may lie lane_half_width * (lanenum - 1) to either side without penalty.
  double lane_half_width = 1.75;
  //! Scale of the position error, metres: the cost of lying `e` metres outside
  //! the lane band or beyond an end is (e / sigma)^2 / 2.
  double sigma = 1.0;
  //! A linear term beside the quadratic one: cost linear_weight * e / sigma,
  //! so that centimetres still tell apart links that start at the same point.
  double linear_weight = 1.0;
  //! Metres beyond a link's first or last point count this many times.
  double beyond_weight = 2.0;
  //! Cost of driving at angle a to the link's direction: heading_weight * (1 - cos a).
  //! Small, because the heading is the body's angle and lags on curves.
  double heading_weight = 0.5;
  //! Driving against a link's direction costs against_weight * max(0, -cos a)
  //! more: the other carriageway of a two-way street is driven the other way.
  double against_weight = 6.0;
  //! A link is a candidate within max(lanenum * 3.5 * 0.8, band + reach_margin)
  //! of the position: at least the first-link rule's reach.
  double reach_margin = 3.5;
  //! Candidates costlier than the best by more than this are dropped.
  double prune_margin = 12.0;
  //! At most this many candidates per position (the cheapest), at most 127.
  std::size_t max_candidates = 8;
  //! Gap allowed between a link's exit and its successor's entry beyond the
  //! lane bands of both links, metres.
  double join_tolerance = 0.5;
  //! Cost of moving onto a link that follows the current one (route: in
  //! seconds of unit emission cost, see emission_cap).
  double successor_cost = 0.3;
  //! Cost of moving onto any other link.
  double jump_cost = 40.0;
  //! A car that moves less than stand_distance metres in the stand_window
  //! seconds after a position stands there (a red light, a queue):
  //! it cannot change links, and its repeated, equally noisy positions count
  //! stand_weight times each, so a long stop does not outvote the drive.
  double stand_window = 1.5;
  double stand_distance = 2.25;
  double stand_weight = 3.0;
  //! A standing car waits before a junction, not in it: while it stands it is
  //! matched as if stand_shift metres back along each one-way link (moved
  //! back past its first point, it pays as a position before it), so a
  //! drifting position does not move a car
  //! waiting at a stop line into the junction, and a car that crept into a
  //! junction connector before it stopped stays there.
  double stand_shift = 4.0;
  //! A standing car whose position lies within stand_creep metres past a
  //! one-way link's first point is not moved back on that link: it crept over
  //! the line into a junction connector before it stopped.
  double stand_creep = 0.5;
  //! Route: a standing car past a link's last point, matched on it moved back,
  //! pays this: where it crept into the next link, that link wins the tie.
  double stand_past_cost = 0.2;
  //! Route: a stop is decided once, by the drive up to it and its first
  //! stand_hold seconds; its later positions count nothing, so a fix that
  //! drifts while the car waits cannot move it.
  double stand_hold = 3.0;
  //! Route: each position's emission cost counts for the seconds since the
  //! previous position (at most max_row_seconds; the first of a drive
  //! first_row_seconds), capped at emission_cap, so the cost of a link
  //! change is paid by seconds of poor fit, whatever the sampling rate, and
  //! a few wild positions cannot buy one.
  double emission_cap = 8.0;
  double max_row_seconds = 1.0;
  double first_row_seconds = 0.05;
  //! Route: metres around the centreline of a link's nearest lane free of
  //! cost, its lanenum lanes taken 2 * lane_half_width wide side by side
  //! about its polyline (as the lane table draws them; reading that table
  //! would cost the run a quarter of its time).
  double lane_free = 0.75;
  //! Route: the sigma of its emission costs. Wider than nearest's: a biased
  //! receiver puts whole seconds of fixes a metre or two off the lane, and
  //! their summed cost must not outweigh a junction's topology.
  double route_sigma = 1.5;
  //! Route: the reach_margin of the route matcher's candidates, wider than
  //! that of nearest, so that a biased or jumping position still finds its link.
  double route_reach_margin = 8.0;
  //! Route: at most this many candidates per position (the cheapest), at
  //! most 127; more than nearest's, as a biased position's link may rank
  //! low among a junction's connectors.
  std::size_t route_candidates = 16;
  //! Route: cost of moving onto a link that follows a successor of the
  //! current one (a junction connector passed between two samples).
  double skip_cost = 0.6;
  //! Route: a receiver's slowly varying offset (bias) is estimated from where
  //! the positions lie across the lanes of the cheapest path's links (see
  //! RouteBias), each position's weight fading with bias_time seconds (0: no
  //! estimate), and taken off the positions before their candidates are
  //! scored. bias_prior seconds of zero offset in every direction keep it at
  //! 0 where nothing observes it; an observation counts bias_clip metres from
  //! the offset expected at most (a jump).
  double bias_time = 10.0;
  double bias_prior = 0.5;
  double bias_clip = 1.5;
  //! Route: the offset estimate less bias_free metres is taken off, so that
  //! the map's own small errors (lanes a little narrower than
  //! 2 * lane_half_width) move no position.
  double bias_free = 0.3;
  //! Route: with 1, each window is decoded once more, every position scored
  //! at the offset estimated from the positions before it and those after it
  //! (both read along the links first decided, see bias_time_both) together, where
  //! that moves its offset by more than 20 cm; a change of offset is then met
  //! where it happens, not bias_time later. 0: the positions before only.
  std::size_t bias_two_sided = 1;
  //! Route, with bias_two_sided: the offsets read both ways along the links
  //! first decided fade with this time (seconds); 0: bias_time, the forward
  //! estimates as fed.
  double bias_time_both = 4.0;
  //! A time step longer than this (seconds), or backwards, breaks the chain.
  double max_time_gap = 2.0;
  //! A step longer than max_step + max_speed * dt (metres) breaks the chain.
  double max_step = 30.0;
  double max_speed = 80.0;  //!< metres per second
  //! Route: the trajectory is decoded in blocks of route_block positions
  //! (numbered from its first), each by a Viterbi and an offset estimate of
  //! its own run from route_overlap positions before the block to
  //! route_overlap after it, so that blocks can be decoded at once on many
  //! threads with the same result. The overlap lets the offset estimate
  //! settle (about 25 s at 20 Hz, 2.5 bias_time) and the paths meet on
  //! either side of a block's edges.
  std::size_t route_block = 16384;
  std::size_t route_overlap = 512;
  //! Route: the Viterbi takes one position per route_step seconds (the first
  //! whose time falls in each step, those next to a chain break and a
  //! window's first and last; 0: every position), which at 20 Hz is a
  //! sixth of the work. Each position between two it took gets their link
  //! where they share it; where they differ, the split between the two links
  //! of least summed emission cost, at the later one's offset estimate.
  double route_step = 0.3;
};

//! Where a position lies against a polyline.
struct LinkProjection {
  double distance = 0.0;  //!< metres to the nearest point of the polyline
  double offset = 0.0;    //!< metres along the polyline from its first point to that point
  double lateral = 0.0;   //!< metres to the nearest segment's line (== distance inside the ends)
  double beyond = 0.0;    //!< metres before the first or past the last point, along the end segment
  bool past_last = false;   //!< beyond lies past the last point (else before the first, or 0)
  double length = 0.0;      //!< metres, the whole polyline
  double tx = 1.0;          //!< unit direction of the nearest segment, in the order of the points
  double ty = 0.0;          //!< (1, 0) for a polyline of zero length
  std::size_t segment = 0;  //!< the nearest segment: points[segment] to points[segment + 1]
};

//! Projects `point` onto the polyline `points` (x and y only). The nearest
//! segment wins, the first of equal ones; `distance` is that of
//! computeBazierDistanceToCurve. Fewer than two points: distance is the
//! largest double. O(n).
//!
//!      beyond   p           p (lateral, beyond = 0)
//!     |<--->|   |           |
//!     p     a---c-----b-----c----d      offset of c: |a c| (+ earlier segments)
LinkProjection projectOnto(const Point& point, std::span<const Point> points);

//! How badly a position fits `link`, given its projection and the vehicle's
//! heading as a unit vector (hx, hy); 0 is a perfect fit.
//!   ((max(0, lateral - band)^2 + (beyond_weight * beyond)^2) / (2 sigma^2))
//!   + heading_weight * (1 - cos(angle to the link's direction of travel))
//! with band = lane_half_width * (lanenum - 1). link_direction 2 is travelled
//! in the order of the points, 3 against it, any other value either way.
//! `shift` moves the position that many metres back along a one-way link's
//! direction of travel before the cost is taken (two-way links: no shift).
double emissionCost(const RoadInfo& link, const LinkProjection& at, double hx, double hy,
                    const MatchParams& params, double shift = 0.0);

//! The matchers' reach of `link`, metres (see reach_margin).
double candidateReach(const RoadInfo& link, const MatchParams& params);

//! A link near a position.
struct Candidate {
  std::uint32_t link = 0;  //!< index into map.layers().links
  double cost = 0.0;       //!< emissionCost
  LinkProjection at;       //!< the position's projection onto the link
};

//! The links within reach of `point` (heading in point.z; a NaN or infinite
//! heading is left out of the costs), cheapest first,
//! equal costs in table order, pruned by prune_margin and max_candidates.
//! Empty when no link is within reach. `out` is overwritten. `shift` as for
//! emissionCost.
void findCandidates(const HdMap& map, const Point& point, const MatchParams& params,
                    std::vector<Candidate>& out, double shift = 0.0);

//! Successors inferred from the links' geometry: B follows A when an entry of B
//! lies within lane_half_width * ((lanes of A - 1) + (lanes of B - 1)) +
//! join_tolerance of an exit of A. A one-way link (link_direction 2 or 3)
//! enters at one end and exits at the other; any other link both ways at each.
class LinkGraph {
 public:
  explicit LinkGraph(const std::vector<RoadInfo>& links, const MatchParams& params = {});
  //! The graph of begins() and targets() as another graph gave them.
  LinkGraph(std::vector<std::uint32_t> begins, std::vector<std::uint32_t> targets)
      : begin_(std::move(begins)), targets_(std::move(targets)) {}

  //! Where each link's successors start in targets(), and their end: size() + 1 entries.
  std::span<const std::uint32_t> begins() const { return begin_; }
  //! Every link's successors, one link after the other.
  std::span<const std::uint32_t> targets() const { return targets_; }

  //! The links following `link`, ascending indices into the link table.
  std::span<const std::uint32_t> successors(std::uint32_t link) const;
  //! Whether `to` follows `from`. O(successors), a short scan of an
  //! ascending list (inline: the route matcher asks it per pair of candidates).
  bool follows(std::uint32_t from, std::uint32_t to) const {
    if (static_cast<std::size_t>(from) + 1 >= begin_.size()) return false;
    const std::uint32_t* t = targets_.data();
    for (std::uint32_t k = begin_[from], e = begin_[from + 1]; k < e; ++k) {
      if (t[k] >= to) return t[k] == to;
    }
    return false;
  }
  //! Number of links.
  std::size_t size() const { return begin_.empty() ? 0 : begin_.size() - 1; }

 private:
  std::vector<std::uint32_t> begin_;    //!< successors of i: targets_[begin_[i], begin_[i+1])
  std::vector<std::uint32_t> targets_;  //!< ascending within each link
};

//! Cost of the step from link `from` to link `to` between consecutive
//! positions: 0 staying, successor_cost onto a successor, jump_cost otherwise
//! (and for any change while the car stands).
double transitionCost(const LinkGraph& graph, std::uint32_t from, std::uint32_t to,
                      const MatchParams& params, bool standing = false);

//! Whether `next` starts a new drive after `prev`: time going back or jumping
//! by more than max_time_gap, or a step no car makes in that time (a scenario
//! restarted elsewhere). NaN times or positions break too.
bool breaksChain(const TrajectoryPoint& prev, const TrajectoryPoint& next,
                 const MatchParams& params);

//! The link chosen for a position, with where the position lies on it.
struct LinkMatch {
  const RoadInfo* link = nullptr;  //!< into map.layers().links, or the link placeholder
  double distance = 0.0;           //!< metres from the position to the link's polyline
  double offset = 0.0;             //!< metres along the link from its first point to the projection
  int lane_id = 0;                 //!< nearestLaneId when asked for, else the lane placeholder id
  //! How sure the matcher is of the link, 0 to 1: route, the chosen link's
  //! share of the cheapest paths to the position's candidates (each
  //! weighted exp(-cost)); nearest, its share of the candidates' exp(-cost)
  //! of emission; 1 for any other link, 0 for the link placeholder.
  double confidence = 1.0;
};

//! The lane of `link` (by lane_ref_link) whose centreline is nearest to
//! `point`, the first in table order of equal ones; the lane placeholder id
//! when the link has no lane of two points or more (or the map no lane table).
int nearestLaneId(const HdMap& map, const RoadInfo& link, const Point& point);
//! The lane nearestLaneId names, in map.layers().lanes; nullptr where it names
//! the lane placeholder.
const LaneInfo* nearestLane(const HdMap& map, const RoadInfo& link, const Point& point);

//! `link` with the details of `point` on it: distance and offset from
//! projectOnto, and nearestLaneId when `with_lane`. For a link of fewer than
//! two points, such as the link placeholder (a position on no link), distance
//! and offset are NaN and the lane is the lane placeholder.
LinkMatch describeMatch(const HdMap& map, const RoadInfo& link, const Point& point, bool with_lane);

//! The link of least emission cost for `point` alone (heading in point.z),
//! described as by describeMatch; the link placeholder when none is within reach.
LinkMatch matchNearest(const HdMap& map, const Point& point, const MatchParams& params = {},
                       bool with_lane = false);

//! Whether the car stands at each position of `points`, a stretch of a
//! trajectory in driving order: it moves less than stand_distance in the
//! stand_window seconds after the position, within its unbroken part (a chain
//! break, or the end of the trajectory, before the window ends: not standing).
//! Writes out[i] for the first positions whose window lies inside `points`
//! (`ends`: the trajectory ends with them, so all) and returns their number;
//! the others need the positions that follow. Each answer depends only on the
//! position and those after it. O(size).
//! `breaks`, when given, holds per position whether a chain break comes
//! after it (breaksChain with the next: 1 yes, 2 no; the last's is not read).
std::size_t standingFlags(std::span<const TrajectoryPoint> points, bool ends,
                          const MatchParams& params, std::vector<std::uint8_t>& out,
                          const std::uint8_t* breaks = nullptr);

//! The route matcher's candidates for `point`: findCandidates' links (within
//! route_reach_margin), each costed by routeEmission, the route_candidates
//! cheapest kept, in ascending link order. The matcher scores them again at
//! the position less its offset estimate (RouteBias) where that is not 0.
void routeCandidates(const HdMap& map, const TrajectoryPoint& point, bool standing,
                     const MatchParams& params, std::vector<Candidate>& out);

//! The route matcher's emission cost of `link` for a position projected at
//! `at`, heading as a unit vector (hx, hy) (0 0 when unknown): emissionCost
//! with the lateral distance taken to the centreline of the nearest of the
//! link's lanenum lanes, each 2 * lane_half_width wide side by side about its
//! polyline, less lane_free; a standing car moved stand_shift back along a
//! one-way link unless it lies within stand_creep past its first point;
//! capped at emission_cap.
double routeEmission(const RoadInfo& link, const LinkProjection& at, double hx, double hy,
                     bool standing, const MatchParams& params);

//! The route matcher's step cost from link `from` to link `to`: 0 staying,
//! any change while the car stands jump_cost, successor_cost onto a
//! successor, skip_cost onto a successor of a successor, jump_cost otherwise.
double routeStepCost(const LinkGraph& graph, std::uint32_t from, std::uint32_t to,
                     const MatchParams& params, bool standing);
//! routeStepCost from each of the links `from` to each of the links `to`,
//! appended to `out` to by to: out[c * from.size() + p] the step from
//! from[p] to to[c].
void routeStepCosts(const LinkGraph& graph, std::span<const std::uint32_t> from,
                    std::span<const std::uint32_t> to, const MatchParams& params, bool standing,
                    std::vector<double>& out);

//! The weight of a position's emission cost in the route matcher: the
//! seconds since the previous position of its part `prev` (at most
//! max_row_seconds), first_row_seconds for a part's first position (`prev`
//! null); when the car stands, times stand_weight for the first stand_hold
//! seconds of the stop (`stood`: seconds since it came to rest), 0 after.
double routeWeight(const TrajectoryPoint* prev, const TrajectoryPoint& point, bool standing,
                   double stood, const MatchParams& params);

//! The route matcher's running estimate of the receiver's slowly varying
//! offset (bias), from where the positions lie across the links of the
//! cheapest paths: a position's distance from the centreline of its link's
//! nearest lane (the lane nearest once the offset expected is taken off),
//! along the link's normal, observes the offset in that direction. The
//! observations are weighed by their seconds and fade with bias_time, so the
//! lateral offset of the road driven is known within seconds and, after a
//! turn, the other component too; bias_prior seconds of zero offset in every
//! direction keep it at 0 where nothing observes it, and an observation
//! counts bias_clip metres from the offset expected at most (a jump).
//! It depends only on the positions and the links given, in order.
class RouteBias {
 public:
  //! The estimate, metres in the map frame.
  double x() const { return bx_; }
  double y() const { return by_; }
  //! Forgets every observation (a new drive).
  void reset() { *this = RouteBias(); }
  //! The position (px, py) on `link`, `seconds` after the one before. A
  //! position beyond the link's ends observes nothing.
  void observe(const RoadInfo& link, double px, double py, double seconds,
               const MatchParams& params);
  //! As observe() with the link's polyline given apart (`link`'s own unused).
  //! `nearest`, when known: the segment of `coords` nearest the position, the
  //! first of equal ones (LinkProjection::segment), which spares the search.
  void observe(const RoadInfo& link, std::span<const Point> coords, double px, double py,
               double seconds, const MatchParams& params, std::size_t nearest = UNKNOWN);
  static constexpr std::size_t UNKNOWN = static_cast<std::size_t>(-1);
  //! Where a position lies across a polyline: the unit normal of its nearest
  //! segment of positive length and the signed distance along it; the normal
  //! 0 0 beyond an end (or without a segment).
  struct Across {
    double nx = 0.0;
    double ny = 0.0;
    double across = 0.0;
  };
  //! Where (px, py) lies across `coords`, `nearest` as observe()'s: what
  //! observe() reads of the polyline, kept for observing the same position
  //! on the same link again.
  static Across across(std::span<const Point> coords, double px, double py,
                       std::size_t nearest = UNKNOWN);
  //! observe() of a position on a link of `lanenum` lanes lying `at` across it.
  void observe(const Across& at, int lanenum, double seconds, const MatchParams& params);
  //! The offset taken off the positions: the estimate shortened by
  //! bias_free metres, (0, 0) within it.
  std::pair<double, double> offset(const MatchParams& params) const;
  //! The offset (as offset()) of the observations of both estimates
  //! together, the prior counted once.
  static std::pair<double, double> together(const RouteBias& a, const RouteBias& b,
                                            const MatchParams& params);

 private:
  // The estimate from the observations and the prior.
  void solve(const MatchParams& params);

  double jxx_ = 0.0, jxy_ = 0.0, jyy_ = 0.0;  // the observations' information, seconds
  double hx_ = 0.0, hy_ = 0.0;
  double bx_ = 0.0, by_ = 0.0;
  // exp(-fade_seconds_ / fade_time_), that of the last observation.
  double fade_seconds_ = std::numeric_limits<double>::quiet_NaN();
  double fade_time_ = 0.0;
  double fade_ = 1.0;
};

//! routeEmission of `link` for `point` moved by (-dx, -dy) metres, heading
//! point.heading (left out when not finite).
double routeShiftedEmission(const RoadInfo& link, const TrajectoryPoint& point, double dx,
                            double dy, bool standing, const MatchParams& params);
//! As above with the link's polyline given apart (`link`'s own unused).
double routeShiftedEmission(const RoadInfo& link, std::span<const Point> coords,
                            const TrajectoryPoint& point, double dx, double dy, bool standing,
                            const MatchParams& params);

//! What the route matcher's Viterbi keeps of a candidate.
struct RouteCandidate {
  std::uint32_t link = 0;  //!< index into map.layers().links
  double cost = 0.0;       //!< emissionCost
  //! The link's segment nearest the position (LinkProjection::segment).
  std::uint32_t segment = 0;
};

//! The standing flags and candidates of a stretch of positions, prepared
//! apart from the matcher (on any thread) and handed to RouteMatcher::add.
struct RoutePrep {
  std::size_t ready = 0;                   //!< positions prepared: the first `ready` of the stretch
  std::vector<std::uint8_t> standing;      //!< per prepared position, 1 when the car stands
  std::vector<std::uint32_t> end;          //!< per prepared position, the end of its candidates
  std::vector<RouteCandidate> candidates;  //!< all candidates, position after position
  //! Step costs (routeStepCost on the map's link graph, standing as the later
  //! position) from a prepared position's candidates to the next one's, each
  //! list changed (candidates of the later position, then of the earlier, in
  //! their order); none with a graph of other params.
  std::vector<double> steps;
  std::vector<std::uint32_t> steps_end;  //!< per prepared position, the end of its steps
  //! Per prepared position, 1 when its candidates were found (the positions
  //! route_step would take, read within the stretch: its first and last, and
  //! those next to a chain break); the others' lists are empty, found when
  //! needed. Steps run from the position before that was found.
  std::vector<std::uint8_t> found;
  //! Per prepared position, whether a chain break comes after it: 1 yes, 2
  //! no, 0 not known (the stretch's last).
  std::vector<std::uint8_t> break_after;

  //! Prepares `points` (standingFlags with ends false, then routeCandidates).
  void prepare(const HdMap& map, std::span<const TrajectoryPoint> points,
               const MatchParams& params);
};

//! Positions and their RoutePrep, shared by the route matcher's blocks
//! (RouteMatcher::add takes it without a copy).
struct RoutePiece {
  std::vector<TrajectoryPoint> points;
  RoutePrep prep;  //!< RoutePrep::prepare on `points`
};

//! The route matcher fed in pieces: positions go in by add(), in driving
//! order, and are decided block by block (MatchParams::route_block), with
//! the links matchRoute chooses for the whole trajectory, whatever the
//! pieces.
//!
//! Each block is decoded alone: a Viterbi over its window, the block and
//! route_overlap positions either side, with an offset estimate started
//! afresh at the window's first position; the block's own positions take
//! the links of the window's cheapest path. Within a window a position is
//! final at a chain break (each unbroken part is decided on its own), at a
//! position without candidates, and where all surviving paths agree: when
//! every candidate of the last position traces back to the same candidate of
//! an earlier position s, every later path runs through it, so the cheapest
//! path up to s is decided (searched for when the undecided stretch reaches
//! 64 positions, then each time it has doubled, so O(1) per position).
//!
//! A block is decoded once its window is in (or the trajectory ends), by
//! add() or finish() themselves, or, with deferBlocks(true), by the caller:
//! takeBlocks() hands out the blocks whose window is in, to be decoded by
//! decode() on any thread, and takeDecided() hands out the links of the
//! decoded blocks, in order.
//!
//! Memory: the window of each block not decoded yet (its positions and
//! their candidates) and the positions whose standing window is still open.
class RouteMatcher {
 public:
  //! Link index of a position on no link (the link placeholder).
  static constexpr std::uint32_t NO_LINK = 0xFFFFFFFFu;
  //! A block's window, its positions and their candidates, and once decoded
  //! its links; self-contained but for the map and its link graph.
  struct Block;

  explicit RouteMatcher(const HdMap& map, const MatchParams& params = {});
  ~RouteMatcher();
  RouteMatcher(const RouteMatcher&) = delete;
  RouteMatcher& operator=(const RouteMatcher&) = delete;

  //! The next positions; `prep`, when given, holds their prepared flags and
  //! candidates (RoutePrep::prepare on the same points), else they are found here.
  void add(std::span<const TrajectoryPoint> points, const RoutePrep* prep = nullptr);
  //! The same for a prepared piece, kept (not copied) until the blocks that
  //! hold its positions are decoded; the caller must not change it after.
  void add(const std::shared_ptr<const RoutePiece>& piece);
  //! The trajectory ends: every block's window is in (its positions are
  //! decided, or with deferred blocks handed out). A later add() starts a new
  //! trajectory.
  void finish();
  //! Whether takeDecided's confidences are computed (the default); without,
  //! they are 0 and the matcher spends nothing on them. Set before add().
  void keepConfidence(bool keep);
  //! The links one decoded block decided, for its own positions in driving
  //! order (indices into map.layers().links, or NO_LINK).
  struct Decided {
    std::vector<std::uint32_t> links;
    std::vector<std::uint16_t> shares;  //!< with confidences kept: per link, its share of the paths
    //! Link k's confidence (see LinkMatch; 0 for NO_LINK and without confidences).
    double confidence(std::size_t k) const;
  };
  //! Moves out what the blocks decoded since the last call decided, a
  //! Decided per block, in order, onto `out`. Rethrows what a block's
  //! decoding threw.
  void takeDecided(std::vector<Decided>& out);
  //! Appends the links decided since the last call (indices into
  //! map.layers().links, or NO_LINK), in driving order, to `links`, and
  //! their confidence (see LinkMatch; 0 for NO_LINK) to `confidence` if given.
  //! Rethrows what a block's decoding threw.
  void takeDecided(std::vector<std::uint32_t>& links, std::vector<double>* confidence = nullptr);
  //! Positions added and not decided yet.
  std::size_t undecided() const;

  //! Whether the caller decodes the blocks (see takeBlocks). Set before add().
  void deferBlocks(bool defer);
  //! With deferred blocks: the blocks whose window is in, handed out once
  //! each, in order, to be decoded while the matcher lives (a block reads its
  //! link graph, which may be the matcher's). The matcher keeps them too,
  //! until their links are taken.
  std::vector<std::shared_ptr<Block>> takeBlocks();
  //! Decodes `block` on the calling thread, unless a thread already does or
  //! did: any thread, at once with other blocks and with the matcher. Throws
  //! nothing: what the decoding threw is rethrown by takeDecided.
  static void decode(Block& block);
  //! Blocks handed out or not, whose links are not taken yet.
  std::size_t blocksHeld() const;
  //! Decodes the first block held, or waits until the thread that decodes it
  //! is done: its links are then ready for takeDecided.
  void awaitFirst();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

//! The least-cost sequence of links for the `count` positions given by
//! `point_at(0)` ... `point_at(count - 1)` in driving order: candidates per
//! position, emission plus transition costs, Viterbi over each block's window
//! (see RouteMatcher). The chain is broken (and each part decided on its own)
//! where breaksChain says so and at positions with no candidate, which get
//! the link placeholder. `emit(i, match)` is called once for every position,
//! in driving order, as their blocks are decided (point_at is asked again for
//! a position's details).
//! Memory: that of RouteMatcher, plus a piece of 4096 positions.
void matchRoute(const HdMap& map, std::size_t count,
                const std::function<TrajectoryPoint(std::size_t)>& point_at,
                const std::function<void(std::size_t, const LinkMatch&)>& emit,
                const MatchParams& params = {}, bool with_lane = false);

//! matchRoute on a vector: one match per position, in order.
std::vector<LinkMatch> matchRoute(const HdMap& map, const std::vector<TrajectoryPoint>& points,
                                  const MatchParams& params = {}, bool with_lane = false);
