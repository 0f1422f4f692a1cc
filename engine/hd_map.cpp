// The indexed map. Each query asks an R-tree for candidates and then applies
// the free query's own test to them, so the answers are those of the linear
// scans: the index may only ever add candidates, never lose one.
#include <egomap/compiled_map.h>
#include <egomap/engine.h>
#include <egomap/hd_map.h>
#include <egomap/layers.h>
#include <egomap/matching.h>
#include <egomap/utils.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <boost/container/small_vector.hpp>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <span>
#include <stdexcept>
#include <utility>

#include "compiled_format.h"
#include "diagnostics.h"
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

// Whether computeBazierDistanceToCurve(p, pts) <= reach, stopping at the first
// segment within reach. That distance is the least of FAR and the segments'
// distances that are not NaN (std::min keeps its first operand against a NaN),
// and a least value is <= reach exactly when one of its operands is; a NaN
// distance is <= nothing, so it may stay among the operands tried.
bool withinReach(const Point& p, std::span<const Point> pts, double reach) {
  if (FAR <= reach) return true;  // FAR, the distance of any polyline at most, is within
  for (std::size_t s = 0; s + 1 < pts.size(); ++s) {
    if (pointToSegmentDistance(p, pts[s], pts[s + 1]) <= reach) return true;
  }
  return false;
}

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
  compiled::PackedTree packed;            //!< used in place of `tree` for a compiled map
  bool is_packed = false;

  //! Calls f(feature) for the entries whose box meets [lo, hi].
  template <class F>
  void query(const TreePoint& lo, const TreePoint& hi, F&& f) const {
    if (is_packed) {
      packed.query(compiled::Box{lo.get<0>(), lo.get<1>(), hi.get<0>(), hi.get<1>()}, f);
    } else {
      tree.query(
          bgi::intersects(TreeBox(lo, hi)),
          boost::make_function_output_iterator([&f](const SegmentEntry& e) { f(e.second); }));
    }
  }

  //! Calls f(box, feature) for the entries whose box meets `q`: `box` holds
  //! (borders included) exactly the points at which candidates() finds the
  //! entry. That is the entry's box, or for a packed tree PackedTree::queryReached's.
  template <class F>
  void queryBoxes(const compiled::Box& q, F&& f) const {
    if (is_packed) {
      packed.queryReached(q, f);
    } else {
      tree.query(bgi::intersects(TreeBox(TreePoint(q.min_x, q.min_y), TreePoint(q.max_x, q.max_y))),
                 boost::make_function_output_iterator([&f](const SegmentEntry& e) {
                   const TreeBox& b = e.first;
                   f(compiled::Box{b.min_corner().get<0>(), b.min_corner().get<1>(),
                                   b.max_corner().get<0>(), b.max_corner().get<1>()},
                     e.second);
                 }));
    }
  }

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
      if (is_packed) {
        packed.query(compiled::Box{p.x, p.y, p.x, p.y},
                     [&out](std::uint32_t i) { out.push_back(i); });
      } else {
        tree.query(bgi::intersects(TreePoint(p.x, p.y)),
                   boost::make_function_output_iterator(
                       [&out](const SegmentEntry& e) { out.push_back(e.second); }));
      }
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
      if (withinReach(p, r.coords, reach(r))) return &r;
    }
    return nullptr;
  }

  //! As firstWithin on a compiled layer: the index of the record, or -1.
  //! `reach(i)` is record i's match distance; the distance is computed as
  //! computeBazierDistanceToCurve computes it.
  template <class Record, class Reach>
  std::int64_t firstIndexWithin(const compiled::LayerData& layer, const Point& p,
                                Reach reach) const {
    Candidates c;
    candidates(p, c);
    for (std::uint32_t i : c) {
      const std::span<const Point> pts = compiled::coordsAt<Record>(layer, i);
      if (pts.size() < 2) continue;  // the largest double: never within a finite reach
      if (withinReach(p, pts, reach(i))) return i;
    }
    return -1;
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
  std::vector<Point> owned;          //!< the centroids of a map built from records
  std::span<const Point> centroids;  //!< calculateCentroid of every record, in table order
  compiled::PackedTree packed;       //!< used in place of `tree` for a compiled map
  bool is_packed = false;

  //! calculateCentroid of every record, in table order.
  template <class Record>
  static std::vector<Point> centroidsOf(const std::vector<Record>& records) {
    std::vector<Point> g;
    g.reserve(records.size());
    for (const Record& r : records) g.push_back(calculateCentroid(r.coords));
    return g;
  }

  template <class Record>
  static CentroidIndex build(const std::vector<Record>& records) {
    checkCount(records.size());
    CentroidIndex index;
    index.owned = centroidsOf(records);
    index.centroids = index.owned;
    std::vector<CentroidEntry> entries;
    entries.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      const Point& g = index.owned[i];
      if (finite(g.x, g.y))
        entries.emplace_back(TreePoint(g.x, g.y), static_cast<std::uint32_t>(i));
    }
    index.tree = decltype(index.tree)(entries.begin(), entries.end());
    return index;
  }

  //! The index of a compiled layer: its centroids and packed tree, in the file.
  static CentroidIndex view(const compiled::LayerData& layer) {
    CentroidIndex index;
    index.centroids = layer.centroids;
    index.packed = layer.tree;
    index.is_packed = true;
    return index;
  }

  //! Appends to `out` (after clearing it) what engine::qualifyingByDistance
  //! gives on the records, with each distance: the qualifying indices ascending
  //! by distance, equal distances in table order.
  void nearby(const Point& p, double radius, engine::Filter filter,
              std::vector<HdMap::Nearby>& out) const {
    out.clear();
    if (!(radius >= 0.0)) return;  // every distance is >= 0 or NaN
    const auto consider = [&](std::uint32_t i) {
      const Point& g = centroids[i];
      const double d = calculateDistance(p.x, p.y, g.x, g.y);
      if (!(d <= radius)) return;
      if (filter == engine::Filter::WITHIN_AND_AHEAD && !isAhead(p, g)) return;
      out.push_back({i, d});
    };
    const auto sorted = [&] {
      std::sort(out.begin(), out.end(), [](const HdMap::Nearby& a, const HdMap::Nearby& b) {
        return a.distance < b.distance || (a.distance == b.distance && a.index < b.index);
      });
    };
    // Every centroid, in table order: the linear scan of qualifyingByDistance.
    const auto scan = [&] {
      for (std::size_t i = 0; i < centroids.size(); ++i) consider(static_cast<std::uint32_t>(i));
      sorted();
    };
    if (std::isinf(radius)) return scan();
    if (!finite(p.x, p.y)) return;  // NaN or infinite distance to every centroid
    const double m = widened(radius, std::max(std::abs(p.x), std::abs(p.y)));
    const TreePoint lo(p.x - m, p.y - m);
    const TreePoint hi(p.x + m, p.y + m);
    if (!finite(lo.get<0>(), lo.get<1>()) || !finite(hi.get<0>(), hi.get<1>())) return scan();
    if (is_packed) {
      packed.query(compiled::Box{lo.get<0>(), lo.get<1>(), hi.get<0>(), hi.get<1>()}, consider);
    } else {
      tree.query(bgi::intersects(TreeBox(lo, hi)),
                 boost::make_function_output_iterator(
                     [&](const CentroidEntry& e) { consider(e.second); }));
    }
    sorted();
  }

  //! The qualifying indices alone, in the order of nearby().
  std::vector<std::size_t> qualifying(const Point& p, double radius, engine::Filter filter) const {
    thread_local std::vector<HdMap::Nearby> hits;
    nearby(p, radius, filter, hits);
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

  // A map opened from a compiled file answers from the mapped arrays; its
  // records are copied into layers_ only when asked for by reference.
  std::shared_ptr<const compiled::File> file;
  mutable std::array<std::once_flag, layers::COUNT> layer_once;
  mutable std::once_flag heads_once;
  mutable std::vector<RoadInfo> link_heads;  //!< the links without their list columns

  //! The layer's arrays in the file, checked (File::ensure) on first use.
  template <class Record>
  static const compiled::LayerData& fileLayer(const HdMap& m) {
    m.index_->file->ensure(compiled::layerIndex<Record>());
    return m.index_->file->layers[compiled::layerIndex<Record>()];
  }
  //! Checks the layer's arrays before a query reads them (a compiled map only).
  template <class Record>
  static void ready(const HdMap& m) {
    if (m.index_->file) m.index_->file->ensure(compiled::layerIndex<Record>());
  }

  //! The records of the layer of `Record`, copied out of a compiled file on first use.
  template <class Record>
  static const std::vector<Record>& records(const HdMap& m) {
    std::vector<Record>& v = m.layers_.*layers::Layer<Record>::MEMBER;
    if (m.index_->file) {
      std::call_once(m.index_->layer_once[compiled::layerIndex<Record>()], [&] {
        const compiled::LayerData& d = fileLayer<Record>(m);
        v.reserve(d.count);
        for (std::size_t i = 0; i < d.count; ++i) v.push_back(compiled::recordAt<Record>(d, i));
      });
    }
    return v;
  }

  template <class Record>
  static std::size_t count(const HdMap& m) {
    if (m.index_->file) return m.index_->file->layers[compiled::layerIndex<Record>()].count;
    return (m.layers_.*layers::Layer<Record>::MEMBER).size();
  }

  template <class Record>
  static Record copy(const HdMap& m, std::size_t i) {
    if (m.index_->file) return compiled::recordAt<Record>(fileLayer<Record>(m), i);
    return (m.layers_.*layers::Layer<Record>::MEMBER)[i];
  }

  //! Copies of the records at `order`, or the layer's placeholder alone.
  template <class Record>
  static std::vector<Record> answer(const HdMap& m, const std::vector<std::size_t>& order) {
    std::vector<Record> result;
    if (order.empty()) {
      result.push_back(placeholderOf(layers::Layer<Record>::placeholder));
      return result;
    }
    result.reserve(order.size());
    for (std::size_t i : order) result.push_back(copy<Record>(m, i));
    return result;
  }

  //! Link `i` of a compiled map without its list columns, the heads copied
  //! out of the file on first use.
  static const RoadInfo& linkHead(const HdMap& m, std::size_t i) {
    std::call_once(m.index_->heads_once, [&m] {
      const compiled::LayerData& d = fileLayer<RoadInfo>(m);
      m.index_->link_heads.reserve(d.count);
      for (std::size_t k = 0; k < d.count; ++k)
        m.index_->link_heads.push_back(compiled::recordAt<RoadInfo>(d, k, false));
    });
    return m.index_->link_heads[i];
  }

  //! The index of the first link within its reach of `point`, or -1.
  std::int64_t firstLink(const HdMap& m, const Point& point) const {
    const compiled::LayerData& d = fileLayer<RoadInfo>(m);
    const int* lanenum = compiled::scalarColumn(d, &RoadInfo::lanenum);
    return links.firstIndexWithin<RoadInfo>(d, point, [lanenum](std::size_t i) {
      return (static_cast<double>(lanenum[i]) * 3.5) * 0.8;
    });
  }
  //! The index of the first lane within its width of `point`, or -1.
  std::int64_t firstLane(const HdMap& m, const Point& point) const {
    const compiled::LayerData& d = fileLayer<LaneInfo>(m);
    const double* width = compiled::scalarColumn(d, &LaneInfo::width);
    return lanes.firstIndexWithin<LaneInfo>(d, point, [width](std::size_t i) { return width[i]; });
  }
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

HdMap HdMap::openCompiled(const std::string& path) {
  std::shared_ptr<const compiled::File> file = compiled::openFile(path);
  HdMap map{MapLayers{}};
  auto index = std::make_unique<Index>();
  const auto polyline = [](PolylineIndex& p, const compiled::LayerData& d) {
    p.packed = d.tree;
    p.is_packed = true;
    p.everywhere.assign(d.everywhere.begin(), d.everywhere.end());
  };
  const auto& fl = file->layers;
  using compiled::layerIndex;
  polyline(index->links, fl[layerIndex<RoadInfo>()]);
  polyline(index->lanes, fl[layerIndex<LaneInfo>()]);
  index->inters = CentroidIndex::view(fl[layerIndex<InterInfo>()]);
  index->crosswalks = CentroidIndex::view(fl[layerIndex<CrosswalkInfo>()]);
  index->signals = CentroidIndex::view(fl[layerIndex<SignalInfo>()]);
  index->trafficlights = CentroidIndex::view(fl[layerIndex<TrafficlightInfo>()]);
  index->stoplines = CentroidIndex::view(fl[layerIndex<StoplineInfo>()]);
  index->arrows = CentroidIndex::view(fl[layerIndex<ArrowInfo>()]);
  index->file = std::move(file);
  map.index_ = std::move(index);
  return map;
}

HdMap HdMap::open(const std::string& path) {
  if (std::filesystem::is_directory(path)) return fromDirectory(path);
  HdMap map = openCompiled(path);
  for (const std::string_view name : layers::NAMES) map.writeTableMessages(name);
  return map;
}

bool HdMap::isCompiled() const { return index_->file != nullptr; }

const compiled::Info* HdMap::compiledInfo() const {
  return index_->file ? &index_->file->info : nullptr;
}

void HdMap::writeTableMessages(std::string_view layer) const {
  const compiled::File* file = index_->file.get();
  if (file == nullptr) return;
  for (std::size_t i = 0; i < layers::COUNT; ++i) {
    if (layers::NAMES[i] != layer) continue;
    diag::emitLines(diag::language() == diag::Language::EN ? file->diag_en[i] : file->diag_zh[i]);
  }
}

HdMap::HdMap(HdMap&&) noexcept = default;
HdMap& HdMap::operator=(HdMap&&) noexcept = default;
HdMap::~HdMap() = default;

const MapLayers& HdMap::layers() const {
  if (index_->file) {
    layers::forEachLayer(
        [this](auto layer) { Index::records<typename decltype(layer)::Record>(*this); });
  }
  return layers_;
}

const std::vector<RoadInfo>& HdMap::links() const { return Index::records<RoadInfo>(*this); }
const std::vector<LaneInfo>& HdMap::lanes() const { return Index::records<LaneInfo>(*this); }

RoadInfo HdMap::linkHead(std::size_t i) const {
  if (index_->file)
    return compiled::recordAt<RoadInfo>(Index::fileLayer<RoadInfo>(*this), i, false);
  const RoadInfo& link = layers_.links[i];
  RoadInfo head;
  layers::forEachColumn<RoadInfo>([&](const auto& col) {
    using Field = typename std::decay_t<decltype(col)>::FieldType;
    if constexpr (std::is_same_v<Field, int> || std::is_same_v<Field, double>)
      head.*col.member = link.*col.member;
  });
  return head;
}

std::span<const Point> HdMap::linkCoords(std::size_t i) const {
  if (!index_->file) return layers_.links[i].coords;
  return compiled::coordsAt<RoadInfo>(Index::fileLayer<RoadInfo>(*this), i);
}

std::size_t HdMap::size(std::string_view layer) const {
  std::size_t n = 0;
  layers::visitLayer(layer, [&](auto l) { n = Index::count<typename decltype(l)::Record>(*this); });
  return n;
}

const RoadInfo& HdMap::matchLink(const Point& point) const {
  if (index_->file) {
    const std::int64_t i = index_->firstLink(*this, point);
    return i < 0 ? placeholderOf(linkPlaceholder)
                 : Index::records<RoadInfo>(*this)[static_cast<std::size_t>(i)];
  }
  const RoadInfo* link = index_->links.firstWithin(layers_.links, point, linkReach);
  return link != nullptr ? *link : placeholderOf(linkPlaceholder);
}

const RoadInfo& HdMap::matchLinkHead(const Point& point) const {
  if (!index_->file) return matchLink(point);
  const std::int64_t i = index_->firstLink(*this, point);
  if (i < 0) return placeholderOf(linkPlaceholder);
  return Index::linkHead(*this, static_cast<std::size_t>(i));
}

// ---- The link cursor ---------------------------------------------------------
//
// Why a point p inside the window W gets the map's answer: matchLink tests, in
// ascending link order, the links of the tree entries that the point query
// finds at p and the links of `everywhere`. The Boost tree's point query finds
// the entries whose box holds p; such a box meets W, which holds p too, so the
// query for W finds them as well. The packed tree's point query finds an entry
// when every box on the way from the root to it holds p (by comparisons under
// which a NaN never excludes); each of those boxes then meets W, so the query
// for W walks the same way and finds the entry. queryBoxes() gives each entry
// found with the region where the point query finds it, and the cursor keeps
// the entries whose region holds p, by the point query's own comparisons:
// exactly the point query's entries. The everywhere links join with a region
// holding every finite point. The same exact test in the same ascending order
// then gives the same first link. Non-finite points, and windows that would
// overflow, are answered by the map itself.

namespace {
constexpr std::int64_t ASK_MAP = -2;  // first(): let the map answer
}  // namespace

HdMap::LinkCursor::LinkCursor(const HdMap& map, double window)
    : map_(&map), window_(window > 0.0 ? window : 0.0) {}

bool HdMap::LinkCursor::fetch(const Point& point) {
  fetched_ = false;
  const double lo_x = point.x - window_;
  const double lo_y = point.y - window_;
  const double hi_x = point.x + window_;
  const double hi_y = point.y + window_;
  if (!finite(lo_x, lo_y) || !finite(hi_x, hi_y)) return false;
  Index::ready<RoadInfo>(*map_);
  const PolylineIndex& links = map_->index_->links;
  entries_.clear();
  links.queryBoxes(compiled::Box{lo_x, lo_y, hi_x, hi_y},
                   [this](const compiled::Box& b, std::uint32_t link) {
                     entries_.push_back({b.min_x, b.min_y, b.max_x, b.max_y, link});
                   });
  constexpr double INF = std::numeric_limits<double>::infinity();
  for (const std::uint32_t link : links.everywhere)
    entries_.push_back({-INF, -INF, INF, INF, link});
  std::sort(entries_.begin(), entries_.end(),
            [](const Entry& a, const Entry& b) { return a.link < b.link; });
  lo_x_ = lo_x;
  lo_y_ = lo_y;
  hi_x_ = hi_x;
  hi_y_ = hi_y;
  fetched_ = true;
  return true;
}

std::int64_t HdMap::LinkCursor::first(const Point& point) {
  if (!finite(point.x, point.y)) return ASK_MAP;
  const bool inside = point.x >= lo_x_ && point.x <= hi_x_ && point.y >= lo_y_ && point.y <= hi_y_;
  if (!(fetched_ && inside) && !fetch(point)) return ASK_MAP;
  const compiled::File* file = map_->index_->file.get();
  const compiled::LayerData* layer =
      file != nullptr ? &file->layers[compiled::layerIndex<RoadInfo>()] : nullptr;
  const int* lanenum =
      layer != nullptr ? compiled::scalarColumn(*layer, &RoadInfo::lanenum) : nullptr;
  const std::vector<RoadInfo>& records = map_->layers_.links;
  bool tested = false;
  std::uint32_t last = 0;
  for (const Entry& e : entries_) {
    // The point query's test, under which a box holding a NaN holds every point.
    if (e.min_x > point.x || e.max_x < point.x || e.min_y > point.y || e.max_y < point.y) continue;
    if (tested && e.link == last) continue;  // the link's other boxes: tested already
    tested = true;
    last = e.link;
    if (layer != nullptr) {
      const std::span<const Point> pts = compiled::coordsAt<RoadInfo>(*layer, e.link);
      if (pts.size() < 2) continue;
      if (withinReach(point, pts, (static_cast<double>(lanenum[e.link]) * 3.5) * 0.8))
        return e.link;
    } else if (withinReach(point, records[e.link].coords, linkReach(records[e.link]))) {
      return e.link;
    }
  }
  return -1;
}

const RoadInfo& HdMap::LinkCursor::matchLink(const Point& point) {
  const std::int64_t i = first(point);
  if (i == ASK_MAP) return map_->matchLink(point);
  if (i < 0) return placeholderOf(linkPlaceholder);
  return Index::records<RoadInfo>(*map_)[static_cast<std::size_t>(i)];
}

const RoadInfo& HdMap::LinkCursor::matchLinkHead(const Point& point) {
  if (!map_->index_->file) return matchLink(point);
  const std::int64_t i = first(point);
  if (i == ASK_MAP) return map_->matchLinkHead(point);
  if (i < 0) return placeholderOf(linkPlaceholder);
  return Index::linkHead(*map_, static_cast<std::size_t>(i));
}

void HdMap::check(std::string_view layer) const {
  layers::visitLayer(layer, [&](auto l) { Index::ready<typename decltype(l)::Record>(*this); });
}

std::vector<RoadInfo> HdMap::link(const Point& point) const {
  if (Index::count<RoadInfo>(*this) == 0) return {};
  if (index_->file) {
    const std::int64_t i = index_->firstLink(*this, point);
    if (i < 0) return {placeholderOf(linkPlaceholder)};
    return {Index::copy<RoadInfo>(*this, static_cast<std::size_t>(i))};
  }
  return {matchLink(point)};
}

const LaneInfo& HdMap::matchLane(const Point& point) const {
  if (index_->file) {
    const std::int64_t i = index_->firstLane(*this, point);
    return i < 0 ? placeholderOf(lanePlaceholder)
                 : Index::records<LaneInfo>(*this)[static_cast<std::size_t>(i)];
  }
  const LaneInfo* lane = index_->lanes.firstWithin(layers_.lanes, point, laneReach);
  return lane != nullptr ? *lane : placeholderOf(lanePlaceholder);
}

std::vector<LaneInfo> HdMap::lane(const Point& point) const {
  if (Index::count<LaneInfo>(*this) == 0) return {};
  if (index_->file) {
    const std::int64_t i = index_->firstLane(*this, point);
    if (i < 0) return {placeholderOf(lanePlaceholder)};
    return {Index::copy<LaneInfo>(*this, static_cast<std::size_t>(i))};
  }
  return {matchLane(point)};
}

void HdMap::linkCandidates(const Point& point, double extra,
                           std::vector<std::uint32_t>& out) const {
  out.clear();
  Index::ready<RoadInfo>(*this);
  const PolylineIndex& links = index_->links;
  if (finite(point.x, point.y)) {
    // Boxes widened by each link's reach contain every point within that
    // reach; the box of `extra` around the point meets them within reach + extra.
    const double m = widened(std::max(extra, 0.0), std::max(std::abs(point.x), std::abs(point.y)));
    links.query(TreePoint(point.x - m, point.y - m), TreePoint(point.x + m, point.y + m),
                [&out](std::uint32_t i) { out.push_back(i); });
  }
  out.insert(out.end(), links.everywhere.begin(), links.everywhere.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

namespace {

std::pair<int, int> laneCounts(const std::vector<RoadInfo>& links) {
  std::pair<int, int> range{0, 0};
  if (links.empty()) return range;
  range = {links.front().lanenum, links.front().lanenum};
  for (const RoadInfo& l : links) {
    range.first = std::min(range.first, l.lanenum);
    range.second = std::max(range.second, l.lanenum);
  }
  return range;
}

// The lanes by (lane_ref_link, index): their links ascending, and the lanes.
std::pair<std::vector<int>, std::vector<std::uint32_t>> lanesByLink(
    const std::vector<LaneInfo>& lanes) {
  std::vector<std::pair<int, std::uint32_t>> by_link;
  by_link.reserve(lanes.size());
  for (std::size_t i = 0; i < lanes.size(); ++i)
    by_link.emplace_back(lanes[i].ref_link, static_cast<std::uint32_t>(i));
  std::sort(by_link.begin(), by_link.end());
  std::pair<std::vector<int>, std::vector<std::uint32_t>> out;
  out.first.reserve(by_link.size());
  out.second.reserve(by_link.size());
  for (const auto& [link, lane] : by_link) {
    out.first.push_back(link);
    out.second.push_back(lane);
  }
  return out;
}

}  // namespace

std::pair<int, int> HdMap::laneCountRange() const {
  if (index_->file) return index_->file->lane_range;
  std::call_once(index_->range_once, [this] { index_->lane_range = laneCounts(layers_.links); });
  return index_->lane_range;
}

const LinkGraph& HdMap::linkGraph() const {
  std::call_once(index_->graph_once, [this] {
    if (const compiled::File* f = index_->file.get()) {
      Index::ready<RoadInfo>(*this);
      index_->graph = std::make_unique<const LinkGraph>(
          std::vector<std::uint32_t>(f->graph_begin.begin(), f->graph_begin.end()),
          std::vector<std::uint32_t>(f->graph_targets.begin(), f->graph_targets.end()));
    } else {
      index_->graph = std::make_unique<const LinkGraph>(layers_.links);
    }
  });
  return *index_->graph;
}

std::span<const std::uint32_t> HdMap::lanesOfLink(int link_id) const {
  const Index& index = *index_;
  if (const compiled::File* f = index.file.get()) {
    Index::ready<LaneInfo>(*this);
    const auto range = std::equal_range(f->lane_links.begin(), f->lane_links.end(), link_id);
    return f->lane_order.subspan(static_cast<std::size_t>(range.first - f->lane_links.begin()),
                                 static_cast<std::size_t>(range.second - range.first));
  }
  std::call_once(index.lanes_once, [this, &index] {
    auto [links, order] = lanesByLink(layers_.lanes);
    index.lane_links = std::move(links);
    index.lane_order = std::move(order);
  });
  const auto range = std::equal_range(index.lane_links.begin(), index.lane_links.end(), link_id);
  const auto first = static_cast<std::size_t>(range.first - index.lane_links.begin());
  const auto count = static_cast<std::size_t>(range.second - range.first);
  return std::span<const std::uint32_t>(index.lane_order).subspan(first, count);
}

std::vector<InterInfo> HdMap::inters(const Point& point, double radius) const {
  if (Index::count<InterInfo>(*this) == 0) return {};
  Index::ready<InterInfo>(*this);
  return Index::answer<InterInfo>(*this,
                                  index_->inters.qualifying(point, radius, engine::Filter::WITHIN));
}

std::vector<CrosswalkInfo> HdMap::crosswalks(const Point& point, double radius) const {
  if (Index::count<CrosswalkInfo>(*this) == 0) return {};
  Index::ready<CrosswalkInfo>(*this);
  return Index::answer<CrosswalkInfo>(
      *this, index_->crosswalks.qualifying(point, radius, engine::Filter::WITHIN));
}

std::vector<SignalInfo> HdMap::signals(const Point& point, double radius) const {
  if (Index::count<SignalInfo>(*this) == 0) return {};
  Index::ready<SignalInfo>(*this);
  return Index::answer<SignalInfo>(
      *this, index_->signals.qualifying(point, radius, engine::Filter::WITHIN));
}

std::vector<TrafficlightInfo> HdMap::forwardTrafficlights(const Point& point, double radius) const {
  Index::ready<TrafficlightInfo>(*this);
  return Index::answer<TrafficlightInfo>(
      *this, index_->trafficlights.qualifying(point, radius, engine::Filter::WITHIN_AND_AHEAD));
}

std::vector<StoplineInfo> HdMap::stoplines(const Point& point, double radius) const {
  Index::ready<StoplineInfo>(*this);
  return Index::answer<StoplineInfo>(
      *this, index_->stoplines.qualifying(point, radius, engine::Filter::WITHIN_AND_AHEAD));
}

std::vector<ArrowInfo> HdMap::arrows(const Point& point, double radius) const {
  if (Index::count<ArrowInfo>(*this) == 0) return {};
  Index::ready<ArrowInfo>(*this);
  return Index::answer<ArrowInfo>(
      *this, index_->arrows.qualifying(point, radius, engine::Filter::WITHIN_AND_AHEAD));
}

namespace {

template <class Record>
int idAt(const HdMap& map, const MapLayers& records, const compiled::File* file, std::uint32_t i) {
  if (file == nullptr) return (records.*layers::Layer<Record>::MEMBER).at(i).id;
  const compiled::LayerData& d = file->layers[compiled::layerIndex<Record>()];
  if (i >= d.count) throw std::out_of_range("HdMap::nearbyId: no such record");
  (void)map;
  return compiled::scalarColumn(d, &Record::id)[i];
}

}  // namespace

int HdMap::nearbyId(NearbyLayer layer, std::uint32_t index) const {
  const compiled::File* file = index_->file.get();
  switch (layer) {
    case NearbyLayer::INTERSECTION:
      Index::ready<InterInfo>(*this);
      return idAt<InterInfo>(*this, layers_, file, index);
    case NearbyLayer::CROSSWALK:
      Index::ready<CrosswalkInfo>(*this);
      return idAt<CrosswalkInfo>(*this, layers_, file, index);
    case NearbyLayer::SIGN:
      Index::ready<SignalInfo>(*this);
      return idAt<SignalInfo>(*this, layers_, file, index);
    case NearbyLayer::TRAFFICLIGHT:
      Index::ready<TrafficlightInfo>(*this);
      return idAt<TrafficlightInfo>(*this, layers_, file, index);
    case NearbyLayer::STOPLINE:
      Index::ready<StoplineInfo>(*this);
      return idAt<StoplineInfo>(*this, layers_, file, index);
    case NearbyLayer::ARROW:
      Index::ready<ArrowInfo>(*this);
      return idAt<ArrowInfo>(*this, layers_, file, index);
  }
  throw std::out_of_range("HdMap::nearbyId: no such layer");
}

void HdMap::nearby(NearbyLayer layer, const Point& point, double radius,
                   std::vector<Nearby>& out) const {
  using engine::Filter;
  switch (layer) {
    case NearbyLayer::INTERSECTION:
      Index::ready<InterInfo>(*this);
      return index_->inters.nearby(point, radius, Filter::WITHIN, out);
    case NearbyLayer::CROSSWALK:
      Index::ready<CrosswalkInfo>(*this);
      return index_->crosswalks.nearby(point, radius, Filter::WITHIN, out);
    case NearbyLayer::SIGN:
      Index::ready<SignalInfo>(*this);
      return index_->signals.nearby(point, radius, Filter::WITHIN, out);
    case NearbyLayer::TRAFFICLIGHT:
      Index::ready<TrafficlightInfo>(*this);
      return index_->trafficlights.nearby(point, radius, Filter::WITHIN_AND_AHEAD, out);
    case NearbyLayer::STOPLINE:
      Index::ready<StoplineInfo>(*this);
      return index_->stoplines.nearby(point, radius, Filter::WITHIN_AND_AHEAD, out);
    case NearbyLayer::ARROW:
      Index::ready<ArrowInfo>(*this);
      return index_->arrows.nearby(point, radius, Filter::WITHIN_AND_AHEAD, out);
  }
  out.clear();
}

// ---- Writing a compiled map --------------------------------------------------

namespace {

// Restores the messages' language when the build has read the tables in the other one.
class LanguageScope {
 public:
  explicit LanguageScope(diag::Language language) : previous_(diag::language()) {
    diag::setLanguage(language);
  }
  ~LanguageScope() { diag::setLanguage(previous_); }
  LanguageScope(const LanguageScope&) = delete;
  LanguageScope& operator=(const LanguageScope&) = delete;

 private:
  diag::Language previous_;
};

compiled::SourceTable describeTable(const std::string& path, std::string_view name) {
  compiled::SourceTable t;
  t.name = std::string(name);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return t;
  t.present = true;
  t.size = static_cast<std::uint64_t>(st.st_size);
  t.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (!S_ISREG(st.st_mode)) return t;
  // Hashed through one small buffer: the table is never held whole.
  std::ifstream in(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  compiled::ContentHash hash;
  std::uint64_t got = 0;
  while (got < t.size) {
    const std::size_t want = std::min<std::uint64_t>(block.size(), t.size - got);
    if (!in.read(block.data(), static_cast<std::streamsize>(want))) return t;
    hash.add(std::string_view(block.data(), want));
    got += want;
  }
  t.hash = hash.value();
  return t;
}

template <class T>
void putNumber(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

void putText(std::string& out, std::string_view text) {
  putNumber<std::uint64_t>(out, text.size());
  out.append(text);
}

compiled::Box toBox(const TreeBox& b) {
  return {b.min_corner().get<0>(), b.min_corner().get<1>(), b.max_corner().get<0>(),
          b.max_corner().get<1>()};
}

// A layer's index arrays as written: a polyline layer's packed tree and
// features of every point, or a point-like layer's centroids and packed tree.
struct LayerIndex {
  compiled::PackedTreeData tree;
  std::vector<std::uint32_t> everywhere;
  std::vector<Point> centroids;
};

template <class Record>
void addColumns(const std::vector<Record>& records, compiled::SectionWriter& w) {
  layers::forEachColumn<Record>([&](const auto& col) {
    using Field = typename std::decay_t<decltype(col)>::FieldType;
    if constexpr (std::is_same_v<Field, int> || std::is_same_v<Field, double>) {
      std::vector<Field> values;
      values.reserve(records.size());
      for (const Record& r : records) values.push_back(r.*col.member);
      w.add(values);
    } else {
      std::vector<std::uint64_t> offsets;
      offsets.reserve(records.size() + 1);
      std::uint64_t at = 0;
      offsets.push_back(at);
      for (const Record& r : records) {
        at += (r.*col.member).size();
        offsets.push_back(at);
      }
      w.add(offsets);
      // The pool straight from the records: never gathered in memory.
      w.begin(sizeof(typename Field::value_type));
      for (const Record& r : records) w.append(std::span(r.*col.member));
      w.end();
    }
  });
}

// Writes the compiled map of `read`; with `owned` (the same layers, the caller's
// to give up) each layer's records are freed once written, so that the file's
// pages take the memory they held.
void writeLayers(const MapLayers& read, MapLayers* owned, const compiled::Sources& sources,
                 compiled::Sink& out, unsigned threads) {
  using compiled::Box;
  // The derived arrays, each layer's on a thread of its own.
  par::WorkerPool pool(threads);
  std::array<LayerIndex, layers::COUNT> index;
  std::unique_ptr<LinkGraph> graph;
  std::pair<std::vector<int>, std::vector<std::uint32_t>> lanes_of_links;
  std::vector<std::function<void()>> tasks;
  std::size_t l = 0;
  layers::forEachLayer([&](auto layer) {
    using L = decltype(layer);
    using Record = typename L::Record;
    LayerIndex& x = index[l++];
    const std::vector<Record>& records = read.*L::MEMBER;
    checkCount(records.size());
    tasks.emplace_back([&x, &records] {
      std::vector<std::pair<Box, std::uint32_t>> entries;
      if constexpr (L::QUERY == layers::Query::POINT) {
        par::WorkerPool one(1);
        PolylineIndex::Boxes b;
        if constexpr (std::is_same_v<Record, RoadInfo>) {
          b = PolylineIndex::boxes(records, linkReach, one);
        } else {
          b = PolylineIndex::boxes(records, laneReach, one);
        }
        entries.reserve(b.entries.size());
        for (const auto& [box, id] : b.entries) entries.emplace_back(toBox(box), id);
        x.everywhere = std::move(b.everywhere);
      } else {
        x.centroids = CentroidIndex::centroidsOf(records);
        for (std::size_t i = 0; i < x.centroids.size(); ++i) {
          const Point& g = x.centroids[i];
          if (finite(g.x, g.y)) entries.emplace_back(Box{g.x, g.y, g.x, g.y}, i);
        }
      }
      x.tree = compiled::packTree(std::move(entries));
    });
  });
  tasks.emplace_back([&] { graph = std::make_unique<LinkGraph>(read.links); });
  tasks.emplace_back([&] { lanes_of_links = lanesByLink(read.lanes); });
  pool.run(tasks.size(), [&](std::size_t i) { tasks[i](); });
  const auto range = laneCounts(read.links);

  compiled::SectionWriter w(out);
  std::string meta;
  putText(meta, sources.map_dir);
  l = 0;
  layers::forEachLayer([&](auto layer) {
    const compiled::SourceTable& t = sources.tables[l];
    // Records alone (no tables) still name each layer's table.
    putText(meta, decltype(layer)::TABLE_FILE);
    putNumber<std::uint8_t>(meta, t.present ? 1 : 0);
    putNumber(meta, t.size);
    putNumber(meta, t.mtime_ns);
    putNumber(meta, t.hash);
    putText(meta, sources.messages_zh[l]);
    putText(meta, sources.messages_en[l]);
    ++l;
  });
  w.addBytes(meta);
  l = 0;
  layers::forEachLayer([&](auto layer) {
    using L = decltype(layer);
    LayerIndex& x = index[l++];
    addColumns(read.*L::MEMBER, w);
    if (owned != nullptr) std::vector<typename L::Record>().swap(owned->*L::MEMBER);
    if constexpr (L::QUERY == layers::Query::POINT) {
      w.add(x.tree.boxes);
      w.add(x.tree.refs);
      w.add(x.everywhere);
    } else {
      w.add(x.centroids);
      w.add(x.tree.boxes);
      w.add(x.tree.refs);
    }
    x = LayerIndex{};
  });
  w.add(graph->begins());
  w.add(graph->targets());
  w.add(lanes_of_links.first);
  w.add(lanes_of_links.second);
  const std::vector<std::int32_t> counts{range.first, range.second};
  w.add(counts);
  w.finish();
}

}  // namespace

namespace {

// Reads the tables of `map_dir` as writeCompiledMap says and writes their compiled map to `out`.
void compileDirectory(const std::string& map_dir, compiled::Sink& out, unsigned threads) {
  using compiled::Sources;
  const diag::Language language = diag::language();
  const bool en = language == diag::Language::EN;
  MapLayers read;
  Sources sources;
  sources.map_dir = map_dir;
  {
    // Each table's size, time and hash, the eight at once.
    std::array<std::string, layers::COUNT> paths;
    std::array<std::string_view, layers::COUNT> names;
    std::size_t i = 0;
    layers::forEachLayer([&](auto layer) {
      using L = decltype(layer);
      paths[i] = layers::tablePath<typename L::Record>(map_dir);
      names[i++] = L::TABLE_FILE;
    });
    par::WorkerPool pool(threads);
    pool.run(layers::COUNT,
             [&](std::size_t t) { sources.tables[t] = describeTable(paths[t], names[t]); });
  }
  // The eight tables at once, each on a share of the threads as large as its
  // share of the bytes; their messages held and written in table order, as
  // read one after the other.
  std::uint64_t total = 0;
  for (const compiled::SourceTable& t : sources.tables) total += t.size;
  std::array<TableReadOptions, layers::COUNT> options{};
  for (std::size_t t = 0; t < layers::COUNT; ++t) {
    const std::uint64_t share =
        total == 0 ? 1 : (threads * sources.tables[t].size + total - 1) / total;
    options[t].threads = static_cast<unsigned>(std::clamp<std::uint64_t>(share, 1, threads));
  }
  std::vector<std::function<void(std::string&)>> reads;
  layers::forEachLayer([&](auto layer) {
    using L = decltype(layer);
    using Record = typename L::Record;
    const std::size_t t = reads.size();
    reads.emplace_back([&read, &map_dir, &options, t](std::string& text) {
      const diag::Capture capture(text);
      read.*L::MEMBER = readMapTable<Record>(layers::tablePath<Record>(map_dir), options[t]);
    });
  });
  const unsigned readers = std::min<unsigned>(threads, layers::COUNT);
  {
    par::WorkerPool pool(readers);
    pool.run(layers::COUNT, [&](std::size_t t) {
      reads[t](en ? sources.messages_en[t] : sources.messages_zh[t]);
    });
  }
  bool any = false;
  for (std::size_t t = 0; t < layers::COUNT; ++t) {
    const std::string& text = en ? sources.messages_en[t] : sources.messages_zh[t];
    diag::emitLines(text);
    any = any || !text.empty();
  }
  if (any) {
    // The same messages in the other language, for a run that asks for it.
    const LanguageScope scope(en ? diag::Language::ZH : diag::Language::EN);
    std::vector<std::function<void()>> again;
    std::size_t l = 0;
    layers::forEachLayer([&](auto layer) {
      using L = decltype(layer);
      using Record = typename L::Record;
      const std::size_t t = l++;
      if ((en ? sources.messages_en[t] : sources.messages_zh[t]).empty()) return;
      again.emplace_back([&map_dir, &options, &sources, en, t] {
        const diag::Capture capture(en ? sources.messages_zh[t] : sources.messages_en[t]);
        readMapTable<Record>(layers::tablePath<Record>(map_dir), options[t]);
      });
    });
    par::WorkerPool pool(std::min<unsigned>(threads, static_cast<unsigned>(again.size())));
    pool.run(again.size(), [&](std::size_t i) { again[i](); });
  }
  writeLayers(read, &read, sources, out, threads);
}

}  // namespace

void compiled::writeCompiledMap(const std::string& map_dir, std::ostream& out, unsigned threads) {
  StreamSink sink(out);
  compileDirectory(map_dir, sink, threads);
}

void compiled::writeCompiledMapFile(const std::string& map_dir, const std::string& path,
                                    const std::string& shown_as, unsigned threads) {
  FileSink sink(path, shown_as);
  compileDirectory(map_dir, sink, threads);
}

void compiled::writeCompiledMap(const MapLayers& read, const Sources& sources, std::ostream& out,
                                unsigned threads) {
  StreamSink sink(out);
  writeLayers(read, nullptr, sources, sink, threads);
}
