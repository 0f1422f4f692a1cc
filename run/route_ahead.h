// The route distances of the route matcher's rows: for each row, the distance
// along the matched links ahead to the next stop line (traffic light) that
// refers to one of those links, within the context radius of travel.
//
// The route ahead of a row is the run of links its later rows are matched to,
// each link entered where the previous one was left, until a row on no link,
// a chain break (breaksChain) or the end of the run. A link is travelled in
// its direction (link_direction 2 along its points, 3 against them), any
// other link the way the first row on it heads. A feature refers to the links
// of its ref_link and of the lanes of its ref_lane; it lies on a link at the
// projection of its centroid. On the row's own link only features at or past
// the row's projection count.
//
//        row          stop line (ref_link B)
//   A ====*====>+ B  |
//               \\===|=====>      distance = rest of A + offset of the line on B
//
// A row is complete when its distances are known: a feature found, more than
// the radius travelled, or the route ended; rows leave in input order. Rows
// are held only while their route ahead is still unknown, so memory follows
// the rows of the last radius of travel (and of a car standing within it).
#pragma once

#include <egomap/hd_map.h>
#include <egomap/matching.h>
#include <egomap/run.h>

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace run {

class RouteAhead {
 public:
  //! Distances of the stopline and trafficlight layers that `options` has.
  RouteAhead(const HdMap& map, const Options& options);

  //! Whether the columns are written at all (writesRouteDistances).
  bool active() const { return kinds_ > 0; }

  //! The next row: its link (index into the links, or RouteMatcher::NO_LINK),
  //! its position and its line so far (no line end).
  void add(std::uint32_t link, const TrajectoryPoint& point, std::string line);
  //! The run ends: every row held is complete.
  void end();
  //! Appends the complete rows' lines, each with its distances and "\n", in
  //! input order, to `out`; returns how many.
  std::uint64_t take(std::string& out);
  //! Drops every row held (the run failed).
  void clear();

  //! Keeps the distances of the rows take() hands out, for takeDistances.
  void keepDistances() { keep_distances_ = true; }
  //! The distances of the rows taken since the last call, in input order
  //! (for contextColumns), NaN where none; the second is NaN with one kind.
  void takeDistances(std::vector<std::pair<double, double>>& out);

 private:
  // A stretch of rows on one link.
  struct Stretch {
    std::uint32_t link;
    bool forward;   // travelled in the order of its points
    double length;  // of the link's polyline
  };
  // A kind's search from one row.
  struct Search {
    bool done = false;
    double distance = 0.0;   // NaN: none
    std::uint64_t next = 0;  // the stretch to look at next
    double travelled = 0.0;  // to the entry of `next`
  };
  struct Row {
    std::uint64_t stretch = 0;  // its stretch (no stretch: on no link)
    double along = 0.0;         // travelled on its link to the row's projection
    std::string line;
    Search search[2];
  };

  // Along-positions of the features on each link: the features of kind k on
  // link i are at(k)[begin(k)[i], begin(k)[i + 1]).
  struct OnLinks {
    std::vector<std::uint32_t> begin;
    std::vector<double> offset;  // along the link's points, from its first
  };

  void advance(Row& row, bool ended);
  void endRoute();
  bool complete(const Row& row) const;
  const Stretch& stretch(std::uint64_t s) const { return stretches_[s - first_stretch_]; }

  const HdMap& map_;
  MatchParams params_;
  double radius_;
  int kinds_ = 0;  // columns: stop lines and/or traffic lights, in that order
  OnLinks on_[2];

  std::deque<Row> rows_;
  std::deque<Stretch> stretches_;  // of the current route
  std::uint64_t first_stretch_ = 0;
  std::uint64_t next_stretch_ = 0;  // number of the next stretch
  bool on_route_ = false;           // the last row was on a link
  TrajectoryPoint last_{};
  std::uint32_t last_link_ = 0;
  std::size_t pending_ = 0;  // rows_ from here on are not complete (scan start)
  std::vector<std::pair<double, double>> distances_;
  bool keep_distances_ = false;
};

}  // namespace run
