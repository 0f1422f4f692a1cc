// The road network as the route matcher sees it: successors inferred from the
// links' end points, the cost of a step between links, and chain breaks.
#include <egomap/matching.h>
#include <egomap/utils.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "rtree.h"

namespace {

using namespace rtree;
using EndEntry = PointEntry;  // a link's entry point, the link's index

double band(const RoadInfo& link, const MatchParams& params) {
  return params.lane_half_width * std::max(0.0, static_cast<double>(link.lanenum) - 1.0);
}

bool usable(const RoadInfo& link) {
  if (link.coords.size() < 2) return false;
  const Point& a = link.coords.front();
  const Point& b = link.coords.back();
  return std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(b.x) && std::isfinite(b.y);
}

// The ends a car drives onto a link through, and the ends it leaves through.
//   direction 2: a ---> b    enters at a, exits at b
//   direction 3: a <--- b    enters at b, exits at a
//   otherwise:   a <--> b    both ends both ways
template <class F>
void forEachEnd(const RoadInfo& link, bool entries, F f) {
  const Point& first = link.coords.front();
  const Point& last = link.coords.back();
  if (link.direction == 2) {
    f(entries ? first : last);
  } else if (link.direction == 3) {
    f(entries ? last : first);
  } else {
    f(first);
    f(last);
  }
}

}  // namespace

LinkGraph::LinkGraph(const std::vector<RoadInfo>& links, const MatchParams& params) {
  std::vector<EndEntry> entries;
  double widest = 0.0;
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (!usable(links[i])) continue;
    widest = std::max(widest, band(links[i], params));
    forEachEnd(links[i], true, [&](const Point& p) {
      entries.emplace_back(TreePoint(p.x, p.y), static_cast<std::uint32_t>(i));
    });
  }
  const bgi::rtree<EndEntry, TreeParams> tree(entries.begin(), entries.end());

  begin_.reserve(links.size() + 1);
  begin_.push_back(0);
  std::vector<std::uint32_t> found;
  for (std::size_t i = 0; i < links.size(); ++i) {
    found.clear();
    const RoadInfo& from = links[i];
    if (usable(from)) {
      forEachEnd(from, false, [&](const Point& exit) {
        const double r = band(from, params) + widest + params.join_tolerance;
        const TreeBox box(TreePoint(exit.x - r, exit.y - r), TreePoint(exit.x + r, exit.y + r));
        tree.query(bgi::intersects(box),
                   boost::make_function_output_iterator([&](const EndEntry& e) {
                     if (e.second == i) return;
                     const RoadInfo& to = links[e.second];
                     const double gap =
                         calculateDistance(e.first.get<0>(), e.first.get<1>(), exit.x, exit.y);
                     if (gap <= band(from, params) + band(to, params) + params.join_tolerance)
                       found.push_back(e.second);
                   }));
      });
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    targets_.insert(targets_.end(), found.begin(), found.end());
    begin_.push_back(static_cast<std::uint32_t>(targets_.size()));
  }
}

std::span<const std::uint32_t> LinkGraph::successors(std::uint32_t link) const {
  if (static_cast<std::size_t>(link) + 1 >= begin_.size()) return {};
  return std::span<const std::uint32_t>(targets_).subspan(begin_[link],
                                                          begin_[link + 1] - begin_[link]);
}

double transitionCost(const LinkGraph& graph, std::uint32_t from, std::uint32_t to,
                      const MatchParams& params, bool standing) {
  if (from == to) return 0.0;
  return !standing && graph.follows(from, to) ? params.successor_cost : params.jump_cost;
}

bool breaksChain(const TrajectoryPoint& prev, const TrajectoryPoint& next,
                 const MatchParams& params) {
  const double dt = next.time - prev.time;
  if (!(dt >= 0.0 && dt <= params.max_time_gap)) return true;
  const double step = calculateDistance(next.x, next.y, prev.x, prev.y);
  return !(step <= params.max_step + params.max_speed * dt);
}
