// An HD map loaded once and indexed, for callers that query it many times
// (the annotation run, simulation loops). Answers are those of the free layer
// queries of engine.h on the same records, without their per-call reading.
#pragma once

#include <egomap/map_types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class LinkGraph;
namespace compiled {
struct Info;
}

//! The records of the eight map layers, each in table order.
struct MapLayers {
  std::vector<RoadInfo> links{};                  //!< hd_link.csv
  std::vector<LaneInfo> lanes{};                  //!< hd_lane.csv
  std::vector<InterInfo> inters{};                //!< hd_intersections.csv
  std::vector<CrosswalkInfo> crosswalks{};        //!< hd_crosswalks.csv
  std::vector<SignalInfo> signals{};              //!< hd_sign.csv
  std::vector<TrafficlightInfo> trafficlights{};  //!< hd_trafficlight.csv
  std::vector<StoplineInfo> stoplines{};          //!< hd_stopline.csv
  std::vector<ArrowInfo> arrows{};                //!< hd_arrow.csv
};

//! Reads the eight tables of `map_dir` (map_dir + "/hd_link.csv", ...) through
//! their readers, in the order of the fields above. A table that is missing or
//! unusable leaves its layer empty; the readers report on standard error.
MapLayers readMapLayers(const std::string& map_dir);
//! As above, each table's rows converted on `threads` threads (readMapTable):
//! the same layers and the same standard error bytes.
MapLayers readMapLayers(const std::string& map_dir, unsigned threads);

//! The map's records with an R-tree per layer: runs of consecutive segments of
//! links and lanes (each box widened by the feature's own match distance), centroids of the
//! point-like features. Built once, then only queried; queries are const and
//! may run concurrently. Queries write nothing (no "没有读取到…" line) and leave
//! standard output's format alone.
//!
//! Every query returns what its free function (getLink, getLane, getInters,
//! getCrosswalks, getSignals, getForwardTrafficlight, getStopline, getArrow)
//! returns on a table holding the same records: the same records in the same
//! order, the same placeholder, the same empty results. The index only narrows
//! the candidates; each candidate then passes the free function's own test.
class HdMap {
 public:
  //! Indexes `layers`; the map keeps the records. O(n log n) in the segments.
  explicit HdMap(MapLayers layers);
  //! As above, the index built on `threads` threads; it answers alike.
  HdMap(MapLayers layers, unsigned threads);
  //! HdMap(readMapLayers(map_dir)).
  static HdMap fromDirectory(const std::string& map_dir);
  //! HdMap(readMapLayers(map_dir, threads), threads).
  static HdMap fromDirectory(const std::string& map_dir, unsigned threads);
  //! The map at `path`: a directory of tables (fromDirectory), or a compiled
  //! map file (openCompiled), whose tables' messages are then written as
  //! reading the tables wrote them. Throws std::runtime_error for a file that
  //! is not a sound compiled map of this version.
  static HdMap open(const std::string& path);
  //! The compiled map file at `path` (egomap/compiled_map.h), mapped read-only
  //! and checked; writes nothing. Answers every query as the map built from its
  //! tables. Throws std::runtime_error "<path>: <what is wrong>".
  static HdMap openCompiled(const std::string& path);

  HdMap(HdMap&&) noexcept;
  HdMap& operator=(HdMap&&) noexcept;
  HdMap(const HdMap&) = delete;
  HdMap& operator=(const HdMap&) = delete;
  ~HdMap();

  //! The records, in table order. A compiled map copies them out of its file
  //! on the first call (safe from concurrent callers); its queries do not need them.
  const MapLayers& layers() const;

  //! layers().links alone: a compiled map copies only the links out of its file.
  const std::vector<RoadInfo>& links() const;
  //! Link `i` (an index into links()) without its list columns (link_coords
  //! empty), for callers that read its polyline through linkCoords(): a
  //! compiled map copies no shape out of its file.
  RoadInfo linkHead(std::size_t i) const;
  //! The polyline of link `i` (an index into links()): read in place from a
  //! compiled map file, copying nothing.
  std::span<const Point> linkCoords(std::size_t i) const;
  //! layers().lanes alone: a compiled map copies only the lanes out of its file.
  const std::vector<LaneInfo>& lanes() const;
  //! The number of records of the layer named `layer` ("link", ...); 0 for
  //! an unknown name. Copies nothing.
  std::size_t size(std::string_view layer) const;

  //! Checks the arrays of the layer named `layer` in a compiled map file now
  //! rather than at its first query (throws std::runtime_error for an unsound
  //! file); nothing for a map built from records.
  void check(std::string_view layer) const;
  //! Whether the map was opened from a compiled map file.
  bool isCompiled() const;
  //! What the compiled map file says of itself (egomap/compiled_map.h); nullptr
  //! for a map built from records.
  const compiled::Info* compiledInfo() const;
  //! Writes the messages that reading the table of `layer` ("link", "lane", ...)
  //! wrote when the compiled map was built, in the current language; nothing
  //! for a map built from records.
  void writeTableMessages(std::string_view layer) const;

  // ---- Links and lanes: the first feature in table order within its distance.

  //! Empty when the layer is empty, else the first link within
  //! (lanenum*3.5)*0.8 of `point`, or the link placeholder.
  std::vector<RoadInfo> link(const Point& point) const;
  //! As link() without the copy: a reference into layers().links, or to the
  //! link placeholder (also when the layer is empty), like the free matchLink.
  const RoadInfo& matchLink(const Point& point) const;

  //! As matchLink() for callers that read the link's attributes only: a map
  //! opened from a compiled file answers with a copy of the record without its
  //! list columns (link_coords empty), copying no shape out of the file; any
  //! other map with matchLink()'s own record.
  const RoadInfo& matchLinkHead(const Point& point) const;

  class LinkCursor;

  //! Empty when the layer is empty, else the first lane of at least two points
  //! within its width of `point`, or the lane placeholder.
  std::vector<LaneInfo> lane(const Point& point) const;
  //! As lane() without the copy: a reference into layers().lanes, or to the
  //! lane placeholder (also when the layer is empty), like the free matchLane.
  const LaneInfo& matchLane(const Point& point) const;

  // ---- What the matchers of <egomap/matching.h> build on.

  //! Appends to `out` (after clearing it) the indices of the links that may
  //! pass within (lanenum*3.5)*0.8 + `extra` of `point`: a superset, ascending,
  //! unique. Each candidate still needs its exact distance test.
  void linkCandidates(const Point& point, double extra, std::vector<std::uint32_t>& out) const;
  //! The least and the largest link_lanenum of the links (0, 0 without links);
  //! computed on first use (safe from concurrent callers).
  std::pair<int, int> laneCountRange() const;
  //! The links' successors inferred from their geometry with the default
  //! MatchParams, built on first use (safe from concurrent callers).
  const LinkGraph& linkGraph() const;
  //! Indices into layers().lanes of the lanes whose lane_ref_link is
  //! `link_id`, in table order; built on first use (safe from concurrent callers).
  std::span<const std::uint32_t> lanesOfLink(int link_id) const;

  // ---- Point-like layers: every feature whose centroid lies within `radius`
  // (inclusive; a NaN or negative radius qualifies nothing), ascending by
  // distance, features at equal distance in table order; the placeholder
  // alone when none qualifies. The forward layers also require the centroid
  // to lie ahead of the heading in point.z.

  //! The point-like layers, for nearby().
  enum class NearbyLayer { INTERSECTION, CROSSWALK, SIGN, TRAFFICLIGHT, STOPLINE, ARROW };
  //! A qualifying feature: its index into the layer's records and the
  //! distance from the point to its centroid.
  struct Nearby {
    std::uint32_t index;
    double distance;
  };
  //! Replaces `out` with the features that the layer's query below returns,
  //! in its order, without copying records: empty where the query answers
  //! nothing or its placeholder. Reuse `out` across calls to avoid allocating.
  void nearby(NearbyLayer layer, const Point& point, double radius, std::vector<Nearby>& out) const;
  //! The id of record `index` of the layer, as nearby() names it, without
  //! copying records (a compiled map reads it from its file); throws
  //! std::out_of_range for an index outside the layer.
  int nearbyId(NearbyLayer layer, std::uint32_t index) const;

  //! Empty when the layer is empty.
  std::vector<InterInfo> inters(const Point& point, double radius) const;
  //! Empty when the layer is empty.
  std::vector<CrosswalkInfo> crosswalks(const Point& point, double radius) const;
  //! Empty when the layer is empty.
  std::vector<SignalInfo> signals(const Point& point, double radius) const;
  //! The placeholder when the layer is empty.
  std::vector<TrafficlightInfo> forwardTrafficlights(const Point& point, double radius) const;
  //! The placeholder when the layer is empty.
  std::vector<StoplineInfo> stoplines(const Point& point, double radius) const;
  //! Empty when the layer is empty.
  std::vector<ArrowInfo> arrows(const Point& point, double radius) const;

 private:
  struct Index;

  mutable MapLayers layers_;  //!< a compiled map fills it on first use
  std::unique_ptr<const Index> index_;
};

//! HdMap::matchLink and matchLinkHead for a sequence of points, each answered
//! as the map answers it, made cheap for points close to one another (the
//! positions of a trajectory): one tree query fetches the links' boxes around
//! a point, enlarged by the window, and every later point within that window
//! is answered from them. A point outside the window queries the tree again.
//! A cursor belongs to one thread; the map must outlive it, stay where it is
//! (not moved from) and stays const.
class HdMap::LinkCursor {
 public:
  //! Half the side of the square fetched around a point, in map units.
  static constexpr double DEFAULT_WINDOW = 20.0;

  //! A cursor on `map`; `window` is the half side of the square of each tree
  //! query (a negative or NaN window counts as 0, an infinite one leaves every
  //! point to the map). Fetches nothing yet.
  explicit LinkCursor(const HdMap& map, double window = DEFAULT_WINDOW);

  //! map.matchLink(point): the same record, by reference.
  const RoadInfo& matchLink(const Point& point);
  //! map.matchLinkHead(point): the same record, by reference.
  const RoadInfo& matchLinkHead(const Point& point);

 private:
  //! A box of the link tree (borders included) and the link it belongs to.
  struct Entry {
    double min_x;
    double min_y;
    double max_x;
    double max_y;
    std::uint32_t link;
  };

  //! The index of the first link within its reach of the finite `point`, or -1.
  std::int64_t first(const Point& point);
  //! Fetches the entries of the window around `point`; false when the window
  //! cannot be formed (it would overflow).
  bool fetch(const Point& point);

  const HdMap* map_;
  double window_;
  bool fetched_ = false;
  double lo_x_ = 0.0;  //!< the window fetched: [lo_x_, hi_x_] x [lo_y_, hi_y_]
  double lo_y_ = 0.0;
  double hi_x_ = 0.0;
  double hi_y_ = 0.0;
  std::vector<Entry> entries_;  //!< the boxes meeting the window, ascending by link
};
