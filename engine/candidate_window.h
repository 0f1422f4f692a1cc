// findCandidates for a run of positions close to one another: one tree query
// and one pass over the links' segments serve every position within WINDOW
// (in x and in y) of the position that made them.
//
// Why the candidates are those of findCandidates, bit for bit: a link
// findCandidates accepts at q has a segment whose computed squared distance to
// q is at most reach^2. That segment lies within reach (plus rounding) of q in
// x and in y, so within reach + WINDOW of the window's anchor p: it is kept,
// and the link is among the tree's answer for p with extra + WINDOW, whose box
// holds q's box of extra (widened() grows with the distance and the
// coordinates' magnitude, and the query adds a margin far above rounding).
// Segments dropped lie farther than reach from every position of the window,
// so their squared distance exceeds reach^2: never the least one of a link
// that passes the distance test, never one equal to it, so the nearest segment
// among those kept is the same segment with the same numbers. A link whose
// nearest segment is farther than reach fails the test either way. Each
// link's lengths are summed in the order complete() sums them.
#pragma once

#include <egomap/hd_map.h>
#include <egomap/matching.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

//! std::stable_sort of `out` by cost, cheapest first: a few costs without a
//! NaN by insertion (the same order: with a strict order the stable one is
//! unique), the rest by std::stable_sort itself.
inline void stableSortByCost(std::vector<Candidate>& out) {
  const auto cheaper = [](const Candidate& a, const Candidate& b) { return a.cost < b.cost; };
  const bool few = out.size() <= 16 && std::none_of(out.begin(), out.end(), [](const Candidate& c) {
                     return std::isnan(c.cost);
                   });
  if (!few) {
    std::stable_sort(out.begin(), out.end(), cheaper);
    return;
  }
  for (std::size_t k = 1; k < out.size(); ++k) {
    if (!cheaper(out[k], out[k - 1])) continue;
    const Candidate moving = out[k];
    std::size_t j = k;
    for (; j > 0 && cheaper(moving, out[j - 1]); --j) out[j] = out[j - 1];
    out[j] = moving;
  }
}

//! emissionCost under `params` with its lane_half_width and sigma replaced by
//! these: the same cost, no copy of the params.
double emissionCostWith(const RoadInfo& link, const LinkProjection& at, double hx, double hy,
                        const MatchParams& params, double lane_half_width, double sigma,
                        double shift = 0.0);

class CandidateWindow {
 public:
  //! Metres, in x and in y, around the anchor within which a window serves.
  static constexpr double WINDOW = 6.0;
  //! Metres ahead of the position that makes a window, along its heading,
  //! that the window's anchor lies: the positions that follow along the
  //! heading stay in the window about twice as long.
  static constexpr double AHEAD = 5.7;

  //! The anchor of a window made at `point` with heading (hx, hy): AHEAD
  //! along the heading, or the point itself where that would not hold the
  //! point (no unit vector given).
  static Point anchorFor(const Point& point, double hx, double hy) {
    const Point ahead(point.x + AHEAD * hx, point.y + AHEAD * hy, 0.0);
    if (std::abs(ahead.x - point.x) <= WINDOW && std::abs(ahead.y - point.y) <= WINDOW)
      return ahead;
    return point;
  }

  //! findCandidates(map, point, params, out) with the heading's unit vector
  //! (hx, hy) given (0 0 for none). Reads the links through map.linkHead()
  //! and map.linkCoords(): a compiled map copies no shape. `costs` false:
  //! every link within reach, ascending, each cost 0, none pruned.
  void find(const HdMap& map, const Point& point, double hx, double hy, const MatchParams& params,
            std::vector<Candidate>& out, bool costs = true);
  //! The head (HdMap::linkHead) of a link the last find() answered.
  const RoadInfo& head(std::uint32_t link) const;
  //! After a find() with `costs` false at a finite point: the heads of its
  //! candidates, in their order (empty otherwise).
  const std::vector<const RoadInfo*>& heads() const { return heads_; }

 private:
  struct Entry {
    std::uint32_t link = 0;
    RoadInfo head;                  //!< without its polyline
    std::span<const Point> coords;  //!< its polyline
    double reach = 0.0;             //!< candidateReach
    std::uint32_t first = 0;        //!< its segments kept: segments_[first, last)
    std::uint32_t last = 0;
    std::uint32_t lengths = NO_LENGTHS;  //!< where its prefix lengths start in lengths_
  };
  static constexpr std::uint32_t NO_LENGTHS = 0xFFFFFFFFu;

  void fetch(const HdMap& map, const Point& anchor, const MatchParams& params);

  const HdMap* map_ = nullptr;
  bool valid_ = false;
  bool alone_ = false;  //!< the last position was not finite: its links are in others_
  double ax_ = 0.0;     //!< the anchor
  double ay_ = 0.0;
  double lane_half_width_ = 0.0;  //!< the params the window was made with
  double reach_margin_ = 0.0;
  double extra_ = 0.0;
  std::vector<std::uint32_t> near_;
  std::vector<Entry> entries_;  //!< ascending links
  std::vector<Entry> others_;   //!< the links of a position that is not finite, ascending
  std::vector<std::uint32_t> segments_;
  std::vector<const RoadInfo*> heads_;  //!< heads()
  std::vector<double>
      lengths_;  //!< per entry with lengths: its segments' prefix sums, then the total
};
