/*
 * Works out which extra columns a run writes for a row's surroundings and fills them in. The
 * tables to load, the column names, the slots of RowContext and its cells come from walks over the
 * same layer registry in the same order, so a name and its cell share a position. RowContext is
 * built once per run; its compute() produces the cells of a single row, which the append methods
 * turn into text and contextColumns() into numbers. Route distances need later rows, so RouteAhead
 * supplies them and they take the positions after the row's own cells.
 */
#include "context.h"

#include <egomap/csv_writer.h>
#include <egomap/layers.h>
#include <egomap/matching.h>

#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "route_ahead.h"

namespace run {

namespace {

// What the context writes of each point-like layer: the prefix of its columns,
// whether a count follows the distance, and its nearby() layer.
template <class Record>
struct ContextLayer;
// The primary template has no definition, so a new point-like record in the registry does not
// compile until it gets a specialization here.
template <>
struct ContextLayer<InterInfo> {
  static constexpr std::string_view PREFIX = "inter";
  static constexpr bool COUNT = false;
  static constexpr HdMap::NearbyLayer NEARBY = HdMap::NearbyLayer::INTERSECTION;
};
template <>
struct ContextLayer<CrosswalkInfo> {
  static constexpr std::string_view PREFIX = "crosswalk";
  static constexpr bool COUNT = true;
  static constexpr HdMap::NearbyLayer NEARBY = HdMap::NearbyLayer::CROSSWALK;
};
template <>
struct ContextLayer<SignalInfo> {
  static constexpr std::string_view PREFIX = "sign";
  static constexpr bool COUNT = true;
  static constexpr HdMap::NearbyLayer NEARBY = HdMap::NearbyLayer::SIGN;
};
template <>
struct ContextLayer<TrafficlightInfo> {
  static constexpr std::string_view PREFIX = "trafficlight";
  static constexpr bool COUNT = false;
  static constexpr HdMap::NearbyLayer NEARBY = HdMap::NearbyLayer::TRAFFICLIGHT;
};
template <>
struct ContextLayer<StoplineInfo> {
  static constexpr std::string_view PREFIX = "stopline";
  static constexpr bool COUNT = false;
  static constexpr HdMap::NearbyLayer NEARBY = HdMap::NearbyLayer::STOPLINE;
};
template <>
struct ContextLayer<ArrowInfo> {
  static constexpr std::string_view PREFIX = "arrow";
  static constexpr bool COUNT = false;
  static constexpr HdMap::NearbyLayer NEARBY = HdMap::NearbyLayer::ARROW;
};

// Calls visit(layer) for each context layer of `options`, in the registry's order.
template <class Visitor>
void forEachContextLayer(const Options& options, Visitor&& visit) {
  layers::forEachLayer([&](auto layer) {
    using L = decltype(layer);
    // Has to be `if constexpr`: the visitors use ContextLayer<Record>, which does not exist for
    // the link table, so they must not be instantiated for it.
    if constexpr (!std::is_same_v<typename L::Record, RoadInfo>) {
      if (options.context.has(L::NAME)) visit(layer);
    }
  });
}

// The first flag clears `empty`, which is true in a default cell.
ContextCell integer(double v) { return ContextCell{v, false, true}; }
ContextCell real(double v) { return ContextCell{v, false, false}; }

}  // namespace

bool readsLanes(const Options& options) {
  return options.match.details || options.context.has(layers::Layer<LaneInfo>::NAME) ||
         writesRouteDistances(options);
}

bool writesRouteDistances(const Options& options) {
  return options.match.matcher == Match::ROUTE &&
         (options.context.has(layers::Layer<StoplineInfo>::NAME) ||
          options.context.has(layers::Layer<TrafficlightInfo>::NAME));
}

std::vector<std::string_view> runTables(const Options& options) {
  std::vector<std::string_view> tables;
  layers::forEachLayer([&](auto layer) {
    using L = decltype(layer);
    using Record = typename L::Record;
    bool reads = options.context.has(L::NAME);
    // Links are loaded whatever the context options say; lanes can be needed without the lane
    // context, so readsLanes() decides for them.
    if constexpr (std::is_same_v<Record, RoadInfo>) reads = true;
    if constexpr (std::is_same_v<Record, LaneInfo>) reads = readsLanes(options);
    if (reads) tables.push_back(L::TABLE_FILE);
  });
  return tables;
}

std::vector<std::string> contextColumnNames(const Options& options) {
  std::vector<std::string> names;
  forEachContextLayer(options, [&](auto layer) {
    using Record = typename decltype(layer)::Record;
    if constexpr (std::is_same_v<Record, LaneInfo>) {
      names.emplace_back("lane_id");
      names.emplace_back("lane_width");
      names.emplace_back("lane_turn");
    } else {
      using C = ContextLayer<Record>;
      const std::string prefix(C::PREFIX);
      names.push_back(prefix + "_id");
      names.push_back(prefix + "_distance");
      if (C::COUNT) names.push_back(prefix + "_count");
    }
  });
  // These names must stay last: contextColumns() finds the route columns at index
  // RowContext::cells(). With crosswalk and stopline that is 3 + 2 = 5.
  if (writesRouteDistances(options)) {
    for (std::string_view layer :
         {layers::Layer<StoplineInfo>::NAME, layers::Layer<TrafficlightInfo>::NAME}) {
      if (options.context.has(layer)) names.push_back(std::string(layer) + "_route_distance");
    }
  }
  return names;
}

RowContext::RowContext(const HdMap& map, const Options& options)
    : map_(map), radius_(options.context.radius), lane_(false) {
  // The cell counts added here must equal what compute() pushes for the same slot, otherwise later
  // columns shift.
  forEachContextLayer(options, [&](auto layer) {
    using Record = typename decltype(layer)::Record;
    if constexpr (std::is_same_v<Record, LaneInfo>) {
      lane_ = true;
      layers_.push_back(Slot{true, HdMap::NearbyLayer::INTERSECTION, false});  // nearby unused
      cells_ += 3;
    } else {
      layers_.push_back(Slot{false, ContextLayer<Record>::NEARBY, ContextLayer<Record>::COUNT});
      cells_ += ContextLayer<Record>::COUNT ? 3 : 2;
    }
  });
}

void RowContext::compute(const Point& p, const RoadInfo& link,
                         std::vector<ContextCell>& out) const {
  compute(p, &link, true, out);
}

void RowContext::compute(const Point& p, const RoadInfo* link, bool nearby_layers,
                         std::vector<ContextCell>& out) const {
  out.clear();
  // Scratch space that keeps its capacity from row to row; being per thread, it lets this const
  // method run on several threads at once.
  thread_local std::vector<HdMap::Nearby> found;
  for (const Slot& slot : layers_) {
    // A lane slot needs a link, the other slots need `nearby_layers`. This is how appendLane() and
    // appendNearby() each get their share of one loop.
    if (slot.lane ? link == nullptr : !nearby_layers) continue;
    if (slot.lane) {
      // The matched link's lane as the details name it; on no link, the lane query's.
      const LaneInfo* lane = nullptr;
      if (link->coords.size() >= 2) {
        lane = nearestLane(map_, *link, p);
      } else {
        const std::vector<LaneInfo>& lanes = map_.lanes();
        const LaneInfo& any = map_.matchLane(p);
        // matchLane() gives a reference even when it has no lane to offer. Only an address inside
        // the map's own lane array is taken as a lane; otherwise the cells stay empty.
        if (!lanes.empty() && &any >= lanes.data() && &any < lanes.data() + lanes.size())
          lane = &any;
      }
      if (lane != nullptr) {
        out.push_back(integer(lane->id));
        out.push_back(real(lane->width));
        out.push_back(integer(lane->turn));
      } else {
        // Default cells are empty, and three of them hold the places of id, width and turn so that
        // the following columns stay aligned.
        out.resize(out.size() + 3);
      }
      continue;
    }
    const HdMap::NearbyLayer nearby = slot.nearby;
    map_.nearby(nearby, p, radius_, found);
    if (found.empty()) {
      out.resize(out.size() + 2);
    } else {
      const int id = map_.nearbyId(nearby, found.front().index);
      out.push_back(integer(id));
      out.push_back(real(found.front().distance));
    }
    // Written even when nothing was found: a crosswalk slot without a hit becomes ",,,0", two
    // empty cells and a zero count.
    if (slot.count) out.push_back(integer(static_cast<double>(found.size())));
  }
}

void RowContext::append(const Point& p, const RoadInfo& link, std::string& out) const {
  thread_local std::vector<ContextCell> cells;
  compute(p, &link, true, cells);
  for (const ContextCell& c : cells) appendCell(c, out);
}

void RowContext::appendLane(const Point& p, const RoadInfo& link, std::string& out) const {
  thread_local std::vector<ContextCell> cells;
  compute(p, &link, false, cells);
  for (const ContextCell& c : cells) appendCell(c, out);
}

void RowContext::appendNearby(const Point& p, std::string& out) const {
  thread_local std::vector<ContextCell> cells;
  compute(p, nullptr, true, cells);
  for (const ContextCell& c : cells) appendCell(c, out);
}

void appendCell(const ContextCell& c, std::string& out) {
  // The comma comes before the emptiness test, so an empty cell still takes up its column.
  out += ',';
  if (c.empty) return;
  if (c.integer) {
    io::appendValue(out, static_cast<long long>(c.value));
  } else {
    io::appendValue(out, c.value);
  }
}

void appendDetails(const RowMatch& match, const RowContext& context, std::string& out) {
  appendDetailColumns(match, out, !context.writesLane());
}

std::vector<std::vector<double>> contextColumns(const HdMap& map, const Options& options,
                                                const std::vector<EgoRow>& rows,
                                                const std::vector<RowMatch>& matches) {
  const RowContext context(map, options);
  RouteAhead ahead(map, options);
  ahead.keepDistances();
  // Counts the route distance columns too, so it can exceed the number of cells that compute()
  // returns.
  const std::size_t count = contextColumnNames(options).size();
  std::vector<std::vector<double>> columns(count, std::vector<double>(rows.size()));
  std::vector<ContextCell> cells;
  std::vector<std::pair<double, double>> distances;
  const std::vector<RoadInfo>& links = map.links();
  std::string ignored;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const EgoRow& r = rows[i];
    // `matches` must have an entry with a non-null link for each row; a row on no link points to
    // the placeholder.
    const RoadInfo& link = *matches[i].link;
    context.compute(Point(r.x, r.y, r.h), link, cells);
    for (std::size_t c = 0; c < cells.size(); ++c) {
      // A column of doubles has no empty state, so NaN marks the missing value.
      columns[c][i] = cells[c].empty ? std::numeric_limits<double>::quiet_NaN() : cells[c].value;
    }
    if (!ahead.active()) continue;
    // Tells a link of the map from the placeholder by address; for a map link the distance from
    // the start of the array is its index.
    const bool on_link =
        !links.empty() && &link >= links.data() && &link < links.data() + links.size();
    const auto index =
        on_link ? static_cast<std::uint32_t>(&link - links.data()) : RouteMatcher::NO_LINK;
    ahead.add(index, TrajectoryPoint{r.sim_time, r.x, r.y, r.h}, std::string());
    // The text output is not wanted here, but it is taken and cleared after each row so that it
    // does not pile up.
    ahead.take(ignored);
    ignored.clear();
  }
  if (ahead.active()) {
    // Rows near the end may still be waiting for rows ahead of them; end() has to come before the
    // distances are taken.
    ahead.end();
    ahead.take(ignored);
    ahead.takeDistances(distances);
    const std::size_t first = context.cells();
    for (std::size_t i = 0; i < distances.size(); ++i) {
      columns[first][i] = distances[i].first;
      if (first + 1 < count) columns[first + 1][i] = distances[i].second;
    }
  }
  return columns;
}

}  // namespace run
