// The indexed map. Each query asks an R-tree for candidates and then applies
// the free query's own test to them, so the answers are those of the linear
// scans: the index may only ever add candidates, never lose one.
#include <egomap/engine.h>
#include <egomap/hd_map.h>
#include <egomap/layers.h>
#include <egomap/matching.h>
#include <egomap/utils.h>

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "radius_query.h"
#include "rtree.h"
#include "worker_pool.h"

namespace {

using namespace rtree;
using SegmentEntry = BoxEntry;     // widened segment box, feature index
using CentroidEntry = PointEntry;  // centroid, feature index
using Candidates = boost::container::small_vector<std::uint32_t, 32>;

constexpr double FAR = std::numeric_limits<double>::max();

// A box widened by exactly the match distance could lose a matching point to
// rounding: the computed distance carries a few ulps of error relative to the
// distance and to the coordinates, and squares of tiny differences underflow
// (an error below 1e-161 after the root). The margin lies orders of magnitude
// above both and far below any map's precision; the exact test decides.
constexpr double REL_MARGIN = 1e-9;
constexpr double ABS_MARGIN = 1e-100;

double widened(double distance, double magnitude) {
  return distance + distance * REL_MARGIN + magnitude * REL_MARGIN + ABS_MARGIN;
}

bool finite(double a, double b) { return std::isfinite(a) && std::isfinite(b); }

// Records of all layers together below which a map is indexed on one thread.
constexpr std::size_t SMALL_MAP = 20000;

// The trees hold 32-bit feature indices.
void checkCount(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("HdMap: too many features");
}

// Match distance of a link, computed as matchLink computes it.
double linkReach(const RoadInfo& link) { return (static_cast<double>(link.lanenum) * 3.5) * 0.8; }
double laneReach(const LaneInfo& lane) { return lane.width; }

// Boxes over the segments of links or lanes, each widened by its feature's
// match distance.
//
//     +-----------------+   a point within `reach` of segment a-b lies in the
//     |  a------------b |   box of a-b widened by `reach` (plus the margin)
//     +-----------------+
//
// A feature can be within its reach of a point only through a segment whose
// distance is <= reach: a NaN distance never replaces the running minimum, and
// the minimum starts at the largest double, which only an unbounded reach (the
// largest double or infinity) accepts. Such features are candidates for every
// point. A feature of fewer than two points has the largest double as its
// distance; no link's reach gets there and lanes skip it, so it is left out.
//
// The tree holds one box per run of consecutive segments rather than one per
// segment: the union of the run's widened segment boxes, which holds every
// point any of them holds. A segment joins the run while the union stays within
// RUN_SLACK times the area of the run's segment boxes (straight stretches
// merge, a corner starts a new run): the tree gets several times fewer entries
// to load and to search, at the price of few extra candidates, each of which
// the exact test turns down.
// The implicit move assignment does not throw: an rtree's move assignment copies
// the nodes (which may throw) only when the allocators differ, and std::allocator's
// never do.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct PolylineIndex {
  bgi::rtree<SegmentEntry, TreeParams> tree;
  std::vector<std::uint32_t> everywhere;  //!< candidates for every point, ascending

  //! The boxes of records [first, last) and the features among them that are
  //! candidates everywhere, in record order.
  struct Boxes {
    std::vector<SegmentEntry> entries;
    std::vector<std::uint32_t> everywhere;
  };

  static constexpr std::size_t MAX_RUN = 16;  //!< segments in one box at most
  static constexpr double RUN_SLACK = 1.5;

  template <class Record, class Reach>
  static void addBoxes(const std::vector<Record>& records, std::size_t first, std::size_t last,
                       Reach reach, Boxes& out) {
    for (std::size_t i = first; i < last; ++i) {
      const std::vector<Point>& pts = records[i].coords;
      const double t = reach(records[i]);
      if (pts.size() < 2 || !(t >= 0.0)) continue;  // never within: NaN or negative reach
      const auto id = static_cast<std::uint32_t>(i);
      if (t >= FAR) {
        out.everywhere.push_back(id);
        continue;
      }
      const std::size_t start = out.entries.size();
      bool bounded = true;
      bool open = false;  // a run is being extended
      TreeBox run;
      double run_area = 0.0;  // of the boxes of the run's segments, summed
      std::size_t run_length = 0;
      for (std::size_t s = 0; s + 1 < pts.size(); ++s) {
        const Point& a = pts[s];
        const Point& b = pts[s + 1];
        // A segment with a NaN or infinite end measures NaN or infinity.
        if (!finite(a.x, a.y) || !finite(b.x, b.y)) continue;
        const double m = widened(t, std::max(std::max(std::abs(a.x), std::abs(b.x)),
                                             std::max(std::abs(a.y), std::abs(b.y))));
        const TreePoint lo(std::min(a.x, b.x) - m, std::min(a.y, b.y) - m);
        const TreePoint hi(std::max(a.x, b.x) + m, std::max(a.y, b.y) + m);
        if (!finite(lo.get<0>(), lo.get<1>()) || !finite(hi.get<0>(), hi.get<1>())) {
          bounded = false;  // the widened box overflows: keep the feature out of the tree
          break;
        }
        const TreeBox box(lo, hi);
        const double box_area = area(box);
        if (open && run_length < MAX_RUN) {
          TreeBox joined = run;
          bg::expand(joined, box);
          // Any choice is sound (the union holds both); NaN or overflowing
          // areas simply start a new run.
          if (area(joined) <= RUN_SLACK * (run_area + box_area)) {
            run = joined;
            run_area += box_area;
            ++run_length;
            continue;
          }
        }
        if (open) out.entries.emplace_back(run, id);
        run = box;
        run_area = box_area;
        run_length = 1;
        open = true;
      }
      if (!bounded) {
        out.entries.resize(start);
        out.everywhere.push_back(id);
      } else if (open) {
        out.entries.emplace_back(run, id);
      }
    }
  }

  static double area(const TreeBox& b) {
    return (b.max_corner().get<0>() - b.min_corner().get<0>()) *
           (b.max_corner().get<1>() - b.min_corner().get<1>());
  }

  //! The boxes of all records, computed by chunks of records on `pool` and
  //! joined in record order, so the same whatever the number of threads.
  template <class Record, class Reach>
  static Boxes boxes(const std::vector<Record>& records, Reach reach, par::WorkerPool& pool) {
    checkCount(records.size());
    constexpr std::size_t CHUNK = 4096;  // records per task
    const std::size_t chunks = (records.size() + CHUNK - 1) / CHUNK;
    std::vector<Boxes> parts(chunks);
    pool.run(chunks, [&](std::size_t c) {
      addBoxes(records, c * CHUNK, std::min(records.size(), (c + 1) * CHUNK), reach, parts[c]);
    });
    if (parts.size() == 1) return std::move(parts[0]);
    Boxes all;
    std::size_t entries = 0;
    std::size_t everywhere = 0;
    for (const Boxes& p : parts) {
      entries += p.entries.size();
      everywhere += p.everywhere.size();
    }
    all.entries.reserve(entries);
    all.everywhere.reserve(everywhere);
    for (const Boxes& p : parts) {
      all.entries.insert(all.entries.end(), p.entries.begin(), p.entries.end());
      all.everywhere.insert(all.everywhere.end(), p.everywhere.begin(), p.everywhere.end());
    }
    return all;
  }

  //! Bulk-loads the tree from `b`.
  static PolylineIndex build(Boxes b) {
    PolylineIndex index;
    index.everywhere = std::move(b.everywhere);
    index.tree = decltype(index.tree)(b.entries.begin(), b.entries.end());
    return index;
  }

  //! Indices of the features that may be within reach of `p`, ascending, unique.
  void candidates(const Point& p, Candidates& out) const {
    out.clear();
    // A NaN or infinite point measures NaN or infinity to every finite segment.
    if (finite(p.x, p.y)) {
      tree.query(bgi::intersects(TreePoint(p.x, p.y)),
                 boost::make_function_output_iterator(
                     [&out](const SegmentEntry& e) { out.push_back(e.second); }));
    }
    out.insert(out.end(), everywhere.begin(), everywhere.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }

  //! The first record in table order within its reach of `p`, or nullptr; the
  //! test is that of matchLink / matchLane, on the whole polyline.
  template <class Record, class Reach>
  const Record* firstWithin(const std::vector<Record>& records, const Point& p, Reach reach) const {
    Candidates c;
    candidates(p, c);
    for (std::uint32_t i : c) {
      const Record& r = records[i];
      if (computeBazierDistanceToCurve(p, r.coords) <= reach(r)) return &r;
    }
    return nullptr;
  }
};

// Centroids of point-like features. A feature qualifies when the distance d
// from the point to its centroid is <= radius, so its centroid lies in the
// square of the radius (plus the margin) around the point. NaN and infinite
// centroids stay out of the tree: from a finite point their distance is NaN or
// infinite, which only an infinite radius admits, and that radius is answered
// by the linear scan.
// The implicit move assignment does not throw: an rtree's move assignment copies
// the nodes (which may throw) only when the allocators differ, and std::allocator's
// never do.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct CentroidIndex {
  bgi::rtree<CentroidEntry, TreeParams> tree;
  std::vector<Point> centroids;  //!< calculateCentroid of every record, in table order

  template <class Record>
  static CentroidIndex build(const std::vector<Record>& records) {
    checkCount(records.size());
    CentroidIndex index;
    index.centroids.reserve(records.size());
    std::vector<CentroidEntry> entries;
    entries.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      const Point g = calculateCentroid(records[i].coords);
      index.centroids.push_back(g);
      if (finite(g.x, g.y))
        entries.emplace_back(TreePoint(g.x, g.y), static_cast<std::uint32_t>(i));
    }
    index.tree = decltype(index.tree)(entries.begin(), entries.end());
    return index;
  }

  //! Appends to `out` (after clearing it) what engine::qualifyingByDistance
  //! gives on `records`, with each distance: the qualifying indices ascending
  //! by distance, equal distances in table order.
  template <class Record>
  void nearby(const std::vector<Record>& records, const Point& p, double radius,
              engine::Filter filter, std::vector<HdMap::Nearby>& out) const {
    out.clear();
    if (!(radius >= 0.0)) return;  // every distance is >= 0 or NaN
    const auto scan = [&] {
      for (std::size_t i : engine::qualifyingByDistance(records, p, radius, filter)) {
        const Point& g = centroids[i];
        out.push_back({static_cast<std::uint32_t>(i), calculateDistance(p.x, p.y, g.x, g.y)});
      }
    };
    if (std::isinf(radius)) return scan();
    if (!finite(p.x, p.y)) return;  // NaN or infinite distance to every centroid
    const double m = widened(radius, std::max(std::abs(p.x), std::abs(p.y)));
    const TreePoint lo(p.x - m, p.y - m);
    const TreePoint hi(p.x + m, p.y + m);
    if (!finite(lo.get<0>(), lo.get<1>()) || !finite(hi.get<0>(), hi.get<1>())) return scan();
    tree.query(bgi::intersects(TreeBox(lo, hi)),
               boost::make_function_output_iterator([&](const CentroidEntry& e) {
                 const Point& g = centroids[e.second];
                 const double d = calculateDistance(p.x, p.y, g.x, g.y);
                 if (!(d <= radius)) return;
                 if (filter == engine::Filter::WITHIN_AND_AHEAD && !isAhead(p, g)) return;
                 out.push_back({e.second, d});
               }));
    std::sort(out.begin(), out.end(), [](const HdMap::Nearby& a, const HdMap::Nearby& b) {
      return a.distance < b.distance || (a.distance == b.distance && a.index < b.index);
    });
  }

  //! The qualifying indices alone, in the order of nearby().
  template <class Record>
  std::vector<std::size_t> qualifying(const std::vector<Record>& records, const Point& p,
                                      double radius, engine::Filter filter) const {
    thread_local std::vector<HdMap::Nearby> hits;
    nearby(records, p, radius, filter, hits);
    std::vector<std::size_t> order;
    order.reserve(hits.size());
    for (const auto& h : hits) order.push_back(h.index);
    return order;
  }
};

template <class Record>
const Record& placeholderOf(Record (*make)()) {
  // One static per record type (make is the same function for a given Record).
  static const Record placeholder = make();
  return placeholder;
}

}  // namespace

struct HdMap::Index {
  PolylineIndex links;
  PolylineIndex lanes;
  CentroidIndex inters;
  CentroidIndex crosswalks;
  CentroidIndex signals;
  CentroidIndex trafficlights;
  CentroidIndex stoplines;
  CentroidIndex arrows;

  // Built on first use by the matchers, so maps that never match pay nothing.
  mutable std::once_flag range_once;
  mutable std::pair<int, int> lane_range{0, 0};
  mutable std::once_flag graph_once;
  mutable std::unique_ptr<const LinkGraph> graph;
  mutable std::once_flag lanes_once;
  mutable std::vector<int> lane_links;            //!< lane_ref_link of lane_order[i], ascending
  mutable std::vector<std::uint32_t> lane_order;  //!< lane indices by (lane_ref_link, index)
};

MapLayers readMapLayers(const std::string& map_dir) { return readMapLayers(map_dir, 1); }

MapLayers readMapLayers(const std::string& map_dir, unsigned threads) {
  const TableReadOptions options{threads, 0};
  MapLayers read;
  layers::forEachLayer([&](auto layer) {
    using Record = typename decltype(layer)::Record;
    read.*decltype(layer)::MEMBER =
        readMapTable<Record>(layers::tablePath<Record>(map_dir), options);
  });
  return read;
}

HdMap::HdMap(MapLayers layers) : HdMap(std::move(layers), 1) {}

HdMap::HdMap(MapLayers layers, unsigned threads) : layers_(std::move(layers)) {
  // A small map is indexed on the caller's thread: starting threads would cost
  // more than they save.
  const MapLayers& l = layers_;
  const std::size_t records = l.links.size() + l.lanes.size() + l.inters.size() +
                              l.crosswalks.size() + l.signals.size() + l.trafficlights.size() +
                              l.stoplines.size() + l.arrows.size();
  par::WorkerPool pool(records < SMALL_MAP ? 1 : threads);
  // The boxes of links and lanes by chunks of records, then every tree at
  // once: each tree is built by one thread, the largest taking longest.
  PolylineIndex::Boxes link_boxes = PolylineIndex::boxes(layers_.links, linkReach, pool);
  PolylineIndex::Boxes lane_boxes = PolylineIndex::boxes(layers_.lanes, laneReach, pool);
  auto index = std::make_unique<Index>();
  Index& x = *index;
  const std::function<void()> builds[] = {
      [&] { x.links = PolylineIndex::build(std::move(link_boxes)); },
      [&] { x.lanes = PolylineIndex::build(std::move(lane_boxes)); },
      [&] { x.inters = CentroidIndex::build(layers_.inters); },
      [&] { x.crosswalks = CentroidIndex::build(layers_.crosswalks); },
      [&] { x.signals = CentroidIndex::build(layers_.signals); },
      [&] { x.trafficlights = CentroidIndex::build(layers_.trafficlights); },
      [&] { x.stoplines = CentroidIndex::build(layers_.stoplines); },
      [&] { x.arrows = CentroidIndex::build(layers_.arrows); },
  };
  pool.run(std::size(builds), [&](std::size_t i) { builds[i](); });
  index_ = std::move(index);
}

HdMap HdMap::fromDirectory(const std::string& map_dir) { return HdMap(readMapLayers(map_dir)); }

HdMap HdMap::fromDirectory(const std::string& map_dir, unsigned threads) {
  return HdMap(readMapLayers(map_dir, threads), threads);
}

HdMap::HdMap(HdMap&&) noexcept = default;
HdMap& HdMap::operator=(HdMap&&) noexcept = default;
HdMap::~HdMap() = default;

const RoadInfo& HdMap::matchLink(const Point& point) const {
  const RoadInfo* link = index_->links.firstWithin(layers_.links, point, linkReach);
  return link != nullptr ? *link : placeholderOf(linkPlaceholder);
}

std::vector<RoadInfo> HdMap::link(const Point& point) const {
  if (layers_.links.empty()) return {};
  return {matchLink(point)};
}

const LaneInfo& HdMap::matchLane(const Point& point) const {
  const LaneInfo* lane = index_->lanes.firstWithin(layers_.lanes, point, laneReach);
  return lane != nullptr ? *lane : placeholderOf(lanePlaceholder);
}

std::vector<LaneInfo> HdMap::lane(const Point& point) const {
  if (layers_.lanes.empty()) return {};
  return {matchLane(point)};
}

void HdMap::linkCandidates(const Point& point, double extra,
                           std::vector<std::uint32_t>& out) const {
  out.clear();
  const PolylineIndex& links = index_->links;
  if (finite(point.x, point.y)) {
    // Boxes widened by each link's reach contain every point within that
    // reach; the box of `extra` around the point meets them within reach + extra.
    const double m = widened(std::max(extra, 0.0), std::max(std::abs(point.x), std::abs(point.y)));
    const TreeBox box(TreePoint(point.x - m, point.y - m), TreePoint(point.x + m, point.y + m));
    links.tree.query(bgi::intersects(box),
                     boost::make_function_output_iterator(
                         [&out](const SegmentEntry& e) { out.push_back(e.second); }));
  }
  out.insert(out.end(), links.everywhere.begin(), links.everywhere.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

std::pair<int, int> HdMap::laneCountRange() const {
  std::call_once(index_->range_once, [this] {
    const std::vector<RoadInfo>& links = layers_.links;
    if (links.empty()) return;
    auto& range = index_->lane_range;
    range = {links.front().lanenum, links.front().lanenum};
    for (const RoadInfo& l : links) {
      range.first = std::min(range.first, l.lanenum);
      range.second = std::max(range.second, l.lanenum);
    }
  });
  return index_->lane_range;
}

const LinkGraph& HdMap::linkGraph() const {
  std::call_once(index_->graph_once,
                 [this] { index_->graph = std::make_unique<const LinkGraph>(layers_.links); });
  return *index_->graph;
}

std::span<const std::uint32_t> HdMap::lanesOfLink(int link_id) const {
  const Index& index = *index_;
  std::call_once(index.lanes_once, [this, &index] {
    const std::vector<LaneInfo>& lanes = layers_.lanes;
    std::vector<std::pair<int, std::uint32_t>> by_link;
    by_link.reserve(lanes.size());
    for (std::size_t i = 0; i < lanes.size(); ++i)
      by_link.emplace_back(lanes[i].ref_link, static_cast<std::uint32_t>(i));
    std::sort(by_link.begin(), by_link.end());
    index.lane_links.reserve(by_link.size());
    index.lane_order.reserve(by_link.size());
    for (const auto& [link, lane] : by_link) {
      index.lane_links.push_back(link);
      index.lane_order.push_back(lane);
    }
  });
  const auto range = std::equal_range(index.lane_links.begin(), index.lane_links.end(), link_id);
  const auto first = static_cast<std::size_t>(range.first - index.lane_links.begin());
  const auto count = static_cast<std::size_t>(range.second - range.first);
  return std::span<const std::uint32_t>(index.lane_order).subspan(first, count);
}

std::vector<InterInfo> HdMap::inters(const Point& point, double radius) const {
  const auto& records = layers_.inters;
  if (records.empty()) return {};
  return engine::collect(records,
                         index_->inters.qualifying(records, point, radius, engine::Filter::WITHIN),
                         placeholderOf(interPlaceholder));
}

std::vector<CrosswalkInfo> HdMap::crosswalks(const Point& point, double radius) const {
  const auto& records = layers_.crosswalks;
  if (records.empty()) return {};
  return engine::collect(
      records, index_->crosswalks.qualifying(records, point, radius, engine::Filter::WITHIN),
      placeholderOf(crosswalkPlaceholder));
}

std::vector<SignalInfo> HdMap::signals(const Point& point, double radius) const {
  const auto& records = layers_.signals;
  if (records.empty()) return {};
  return engine::collect(records,
                         index_->signals.qualifying(records, point, radius, engine::Filter::WITHIN),
                         placeholderOf(signalPlaceholder));
}

std::vector<TrafficlightInfo> HdMap::forwardTrafficlights(const Point& point, double radius) const {
  const auto& records = layers_.trafficlights;
  return engine::collect(
      records,
      index_->trafficlights.qualifying(records, point, radius, engine::Filter::WITHIN_AND_AHEAD),
      placeholderOf(trafficlightPlaceholder));
}

std::vector<StoplineInfo> HdMap::stoplines(const Point& point, double radius) const {
  const auto& records = layers_.stoplines;
  return engine::collect(
      records,
      index_->stoplines.qualifying(records, point, radius, engine::Filter::WITHIN_AND_AHEAD),
      placeholderOf(stoplinePlaceholder));
}

std::vector<ArrowInfo> HdMap::arrows(const Point& point, double radius) const {
  const auto& records = layers_.arrows;
  if (records.empty()) return {};
  return engine::collect(
      records, index_->arrows.qualifying(records, point, radius, engine::Filter::WITHIN_AND_AHEAD),
      placeholderOf(arrowPlaceholder));
}

void HdMap::nearby(NearbyLayer layer, const Point& point, double radius,
                   std::vector<Nearby>& out) const {
  using engine::Filter;
  switch (layer) {
    case NearbyLayer::INTERSECTION:
      return index_->inters.nearby(layers_.inters, point, radius, Filter::WITHIN, out);
    case NearbyLayer::CROSSWALK:
      return index_->crosswalks.nearby(layers_.crosswalks, point, radius, Filter::WITHIN, out);
    case NearbyLayer::SIGN:
      return index_->signals.nearby(layers_.signals, point, radius, Filter::WITHIN, out);
    case NearbyLayer::TRAFFICLIGHT:
      return index_->trafficlights.nearby(layers_.trafficlights, point, radius,
                                          Filter::WITHIN_AND_AHEAD, out);
    case NearbyLayer::STOPLINE:
      return index_->stoplines.nearby(layers_.stoplines, point, radius, Filter::WITHIN_AND_AHEAD,
                                      out);
    case NearbyLayer::ARROW:
      return index_->arrows.nearby(layers_.arrows, point, radius, Filter::WITHIN_AND_AHEAD, out);
  }
  out.clear();
}
