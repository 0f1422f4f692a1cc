/*
 * Finds how far ahead of each row the next feature of each kind lies and appends that to the row's
 * line. The constructor indexes the features by link once; add() then gives each row a stretch and
 * moves the waiting searches on as stretches arrive, and end() settles the rest. take() drains
 * only the complete rows at the front of rows_, counted by pending_. Stretch numbers run on across
 * routes, and first_stretch_ turns them into positions in stretches_.
 */
#include "route_ahead.h"

#include <egomap/csv_writer.h>
#include <egomap/layers.h>
#include <egomap/utils.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "context.h"

namespace run {

namespace {

constexpr double NONE = std::numeric_limits<double>::quiet_NaN();

// The links each feature of `features` refers to (its ref_link and its lanes'
// ref_link), with the offset of its centroid's projection onto each.
template <class Record>
void placeOnLinks(const HdMap& map, const std::vector<Record>& features,
                  std::vector<std::uint32_t>& begin, std::vector<double>& offset) {
  const MapLayers& l = map.layers();
  std::unordered_map<int, std::vector<std::uint32_t>> link_of_id;
  // Links may share an id; a feature that refers to it is then placed on each of them.
  for (std::uint32_t i = 0; i < l.links.size(); ++i) link_of_id[l.links[i].id].push_back(i);
  std::unordered_map<int, int> link_of_lane;
  for (const LaneInfo& lane : l.lanes) link_of_lane.emplace(lane.id, lane.ref_link);

  std::vector<std::pair<std::uint32_t, double>> placed;  // (link, offset), by feature
  std::vector<int> ids;
  for (const Record& f : features) {
    ids.assign(1, f.ref_link);
    for (const int lane : f.ref_lane) {
      const auto it = link_of_lane.find(lane);
      if (it != link_of_lane.end()) ids.push_back(it->second);
    }
    std::sort(ids.begin(), ids.end());
    // A feature often names the same link directly and through its lanes; without this it would be
    // placed there twice.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    const Point g = calculateCentroid(f.coords);
    for (const int id : ids) {
      const auto it = link_of_id.find(id);
      if (it == link_of_id.end()) continue;
      for (const std::uint32_t link : it->second) {
        if (l.links[link].coords.size() < 2) continue;
        placed.emplace_back(link, projectOnto(g, l.links[link].coords).offset);
      }
    }
  }
  std::stable_sort(placed.begin(), placed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Counts go one slot up, so the running sum turns them into start positions. Features on links
  // 0, 0 and 2 of three give 0, 2, 0, 1, then 0, 2, 2, 3: link 1 has an empty range.
  begin.assign(l.links.size() + 1, 0);
  for (const auto& p : placed) ++begin[p.first + 1];
  for (std::size_t i = 1; i < begin.size(); ++i) begin[i] += begin[i - 1];
  offset.clear();
  for (const auto& p : placed) offset.push_back(p.second);
}

}  // namespace

RouteAhead::RouteAhead(const HdMap& map, const Options& options)
    : map_(map), params_(options.match.params), radius_(options.context.radius) {
  if (!writesRouteDistances(options)) return;
  // In column order: stop lines, then traffic lights.
  if (options.context.has(layers::Layer<StoplineInfo>::NAME)) {
    // kinds_ doubles as the slot, so traffic lights take slot 0 when stop lines are not asked for.
    placeOnLinks(map, map.layers().stoplines, on_[kinds_].begin, on_[kinds_].offset);
    ++kinds_;
  }
  if (options.context.has(layers::Layer<TrafficlightInfo>::NAME)) {
    placeOnLinks(map, map.layers().trafficlights, on_[kinds_].begin, on_[kinds_].offset);
    ++kinds_;
  }
}

bool RouteAhead::complete(const Row& row) const {
  for (int k = 0; k < kinds_; ++k) {
    if (!row.search[k].done) return false;
  }
  return true;
}

void RouteAhead::advance(Row& row, bool ended) {
  for (int k = 0; k < kinds_; ++k) {
    Search& s = row.search[k];
    while (!s.done) {
      // The search has used up the known stretches. It keeps its place and resumes here when the
      // next one arrives, unless the route is over.
      if (s.next >= next_stretch_) {
        if (ended) {
          s.done = true;
          s.distance = NONE;
        }
        break;
      }
      const Stretch& st = stretch(s.next);
      const bool own = s.next == row.stretch;
      double best = std::numeric_limits<double>::infinity();
      const OnLinks& on = on_[k];
      for (std::uint32_t i = on.begin[st.link]; i < on.begin[st.link + 1]; ++i) {
        const double along = st.forward ? on.offset[i] : st.length - on.offset[i];
        if (own) {
          if (along >= row.along) best = std::min(best, along - row.along);
        } else {
          best = std::min(best, s.travelled + along);
        }
      }
      // The nearest feature on the first stretch that has one settles the search, since later
      // stretches lie farther on. One beyond the radius gives no distance.
      if (best < std::numeric_limits<double>::infinity()) {
        s.done = true;
        s.distance = best <= radius_ ? best : NONE;
        break;
      }
      // A row 30 along a link of 100 leaves 70; after a link of 50 without features travelled is
      // 120, so a feature 20 into the third link is at 140.
      s.travelled += own ? st.length - row.along : st.length;
      ++s.next;
      if (s.travelled > radius_) {
        s.done = true;
        s.distance = NONE;
      }
    }
  }
}

void RouteAhead::endRoute() {
  // Must run before a stretch of the next route is added, or the waiting rows would search on into
  // it.
  for (std::size_t i = pending_; i < rows_.size(); ++i) advance(rows_[i], true);
  pending_ = rows_.size();
  stretches_.clear();
  first_stretch_ = next_stretch_;
  on_route_ = false;
}

void RouteAhead::add(std::uint32_t link, const TrajectoryPoint& point, std::string line) {
  Row row;
  row.line = std::move(line);
  if (link == RouteMatcher::NO_LINK) {
    endRoute();
    // The searches are born done. endRoute() has just completed all the earlier rows, so counting
    // this one keeps pending_ equal to the size of rows_.
    for (int k = 0; k < kinds_; ++k) row.search[k] = Search{true, NONE, 0, 0.0};
    rows_.push_back(std::move(row));
    ++pending_;
    return;
  }
  const bool continues = on_route_ && !breaksChain(last_, point, params_);
  if (!continues) endRoute();
  const RoadInfo& l = map_.links()[link];
  const LinkProjection at = projectOnto(Point(point.x, point.y, point.heading), l.coords);
  const bool new_stretch = !continues || link != last_link_;
  if (new_stretch) {
    bool forward = true;
    if (l.direction == 3) {
      forward = false;
    } else if (l.direction != 2) {
      // Written as a negated comparison so that a heading square to the link, or a NaN, counts as
      // forward.
      forward = !(std::cos(point.heading) * at.tx + std::sin(point.heading) * at.ty < 0.0);
    }
    stretches_.push_back(Stretch{link, forward, at.length});
    ++next_stretch_;
  }
  row.stretch = next_stretch_ - 1;
  const Stretch& st = stretch(row.stretch);
  // Measured in the direction of travel: offset 30 on a link of 100 travelled backwards is 70
  // along.
  row.along = st.forward ? at.offset : st.length - at.offset;
  for (int k = 0; k < kinds_; ++k) row.search[k].next = row.stretch;
  rows_.push_back(std::move(row));
  // Only a new stretch can move earlier rows on; on the same one they have already searched all
  // there is, so the new row alone is advanced.
  if (new_stretch) {
    for (std::size_t i = pending_; i < rows_.size(); ++i) advance(rows_[i], false);
  } else {
    advance(rows_.back(), false);
  }
  on_route_ = true;
  last_ = point;
  last_link_ = link;
  while (pending_ < rows_.size() && complete(rows_[pending_])) ++pending_;
  // Stretches before the first incomplete row's own are not looked at again.
  const std::uint64_t keep = pending_ < rows_.size() ? rows_[pending_].stretch : next_stretch_ - 1;
  // When no row is waiting, the last stretch still stays, because the next row may be on the same
  // link and reads it.
  while (!stretches_.empty() && first_stretch_ < keep) {
    stretches_.pop_front();
    ++first_stretch_;
  }
}

void RouteAhead::end() { endRoute(); }

std::uint64_t RouteAhead::take(std::string& out) {
  std::uint64_t n = 0;
  // A complete row behind an incomplete one is not counted in pending_ and waits, which keeps the
  // input order.
  while (pending_ > 0) {
    Row& row = rows_.front();
    out += row.line;
    for (int k = 0; k < kinds_; ++k) {
      out += ',';
      // No distance leaves the column empty, but its comma is still written.
      if (!std::isnan(row.search[k].distance)) io::appendValue(out, row.search[k].distance);
    }
    out += '\n';
    if (keep_distances_) {
      distances_.emplace_back(row.search[0].distance, kinds_ > 1 ? row.search[1].distance : NONE);
    }
    rows_.pop_front();
    --pending_;
    ++n;
  }
  return n;
}

void RouteAhead::clear() {
  rows_.clear();
  stretches_.clear();
  // Numbering goes on from next_stretch_, so the emptied deque and the next stretch added agree on
  // position 0.
  first_stretch_ = next_stretch_;
  pending_ = 0;
  on_route_ = false;
}

void RouteAhead::takeDistances(std::vector<std::pair<double, double>>& out) {
  out = std::move(distances_);
  distances_.clear();
}

}  // namespace run
