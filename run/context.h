// The context columns of a row: the map around it, after the link's columns
// (and the details). Per context layer the first record its query returns at
// the row's map position and heading within the context radius, the distance
// to that record's centroid and, for crosswalks and signs, how many the query
// returns; for the lane layer the matched link's lane (the lane query's
// answer on no link) with its width and turn code. The route distances, which
// look ahead over later rows, are RouteAhead's (route_ahead.h).
#pragma once

#include <egomap/hd_map.h>
#include <egomap/run.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace run {

//! The map tables a run on `options` reads (hd_link.csv first), in the
//! registry's order.
std::vector<std::string_view> runTables(const Options& options);

//! Whether a run on `options` reads hd_lane.csv: for --details, the lane
//! context and the route distances (stop lines and lights may name lanes).
bool readsLanes(const Options& options);

//! Whether a run on `options` writes stopline_route_distance and
//! trafficlight_route_distance (the route matcher with those layers).
bool writesRouteDistances(const Options& options);

//! One field of a context column: a number, or empty.
struct ContextCell {
  double value = 0.0;
  bool empty = true;
  bool integer = false;  //!< written as an integer (ids, counts, codes)
};

//! The context columns of single rows on one map (all but the route
//! distances). Stateless after construction: safe on several threads at once.
class RowContext {
 public:
  RowContext(const HdMap& map, const Options& options);

  //! Whether any context column is written.
  bool active() const { return !layers_.empty(); }
  //! Whether the lane layer writes lane_id (when --details is on, the details
  //! then leave their own out).
  bool writesLane() const { return lane_; }
  //! Cells per row.
  std::size_t cells() const { return cells_; }

  //! The cells of the row at `p` (heading in p.z) on `link` (the link
  //! placeholder for a row on no link), in column order, into `out`.
  void compute(const Point& p, const RoadInfo& link, std::vector<ContextCell>& out) const;
  //! The same as text: ",cell" per cell.
  void append(const Point& p, const RoadInfo& link, std::string& out) const;
  //! append's two parts: the lane's cells, which depend on the link, and
  //! the point-like layers' cells (all that follow), which do not.
  void appendLane(const Point& p, const RoadInfo& link, std::string& out) const;
  void appendNearby(const Point& p, std::string& out) const;

 private:
  // The lane's cells when `link` is given, the point-like layers' when
  // `nearby_layers`: in column order.
  void compute(const Point& p, const RoadInfo* link, bool nearby_layers,
               std::vector<ContextCell>& out) const;

  const HdMap& map_;
  double radius_;
  bool lane_;
  // The context layers in column order: the lane, or a point-like layer and
  // whether its count is written.
  struct Slot {
    bool lane;
    HdMap::NearbyLayer nearby;
    bool count;
  };
  std::vector<Slot> layers_;
  std::size_t cells_ = 0;
};

//! Appends ",cell" of `c`: an integer, a number with six decimals, or nothing.
void appendCell(const ContextCell& c, std::string& out);

//! The detail columns of `match` for a run on `options` with `context`:
//! appendDetailColumns, lane_id left to the context when it writes the lane.
void appendDetails(const RowMatch& match, const RowContext& context, std::string& out);

}  // namespace run
