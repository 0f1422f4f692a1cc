// A run's story: the intervals a reviewer reads, taken from an annotated run
// (EgoMap.csv) and, for the kinds that need geometry, the map's
// intersections, crosswalks and stop lines.
//
//   link         consecutive rows on one link            value: metres travelled
//   off_map      consecutive rows on no link (40000)     value: metres travelled
//   lane_change  lane_id changes on one link             value: speed at the change, km/h
//   junction     consecutive rows inside an intersection value: lowest speed, km/h
//   crosswalk    rows inside a crosswalk, or a step over it  value: lowest speed, km/h
//   stopline     a step that crosses a stop line         value: speed when passing, km/h
//   speed_over   rows above their link's speed_max       value: highest speed, km/h
//   speed_under  rows below their link's speed_min       value: lowest speed, km/h
#pragma once

#include <egomap/map_source.h>
#include <egomap/map_types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace run {

//! An id field with no value (an empty field in EgoMap.csv, none in an event).
inline constexpr int NO_ID = std::numeric_limits<int>::min();

//! An annotated run read back by column: one array per column, in file order.
//! The optional columns are empty when the file does not have them.
struct AnnotatedRun {
  std::vector<double> sim_time;  //!< simTime, s
  std::vector<int> sim_frame;    //!< simFrame
  std::vector<double> x;         //!< posX, map frame
  std::vector<double> y;         //!< posY, map frame
  std::vector<int> link_id;      //!< road_link_id (40000: on no link)
  std::vector<int> speed_max;    //!< road_speed_max, km/h
  std::vector<int> speed_min;    //!< road_speed_min, km/h
  std::vector<int>
      lane_id;  //!< lane_id when present (--details or --context lane); NO_ID for an empty field

  std::size_t size() const { return sim_time.size(); }
};

//! The columns an annotated run must have, located by header name.
inline constexpr const char* ANNOTATED_COLUMNS[] = {
    "simTime", "simFrame", "posX", "posY", "road_link_id", "road_speed_max", "road_speed_min"};

//! Reads the EgoMap.csv at `path` by column name on `threads` threads (the same
//! result for any number): every data row, in file order; other columns are
//! skipped, blanks and tabs around a field and a CR before the line end are
//! dropped, empty lines skipped. Numbers take the forms std::from_chars reads
//! (a leading '+' too). Throws std::runtime_error: `Can not open file "PATH"
//! because "CAUSE".`, `Missing column "C" in header of file "PATH".`, `Can not
//! read run file "PATH": line N, column "C": not a number: "F"` (the first such
//! field of the file), `... line N: too few columns`.
AnnotatedRun readAnnotatedRun(const std::string& path, unsigned threads = 1);

enum class EventKind {
  LINK,
  OFF_MAP,
  LANE_CHANGE,
  JUNCTION,
  CROSSWALK,
  STOPLINE,
  SPEED_OVER,
  SPEED_UNDER
};
inline constexpr std::size_t EVENT_KIND_COUNT = 8;

//! "link", "off_map", "lane_change", "junction", "crosswalk", "stopline",
//! "speed_over", "speed_under".
const char* eventKindName(EventKind kind);

//! One interval of the run. Rows are 0-based data rows of EgoMap.csv (line
//! row + 2), both ends inclusive; times and frames are those of the end rows.
struct Event {
  EventKind kind = EventKind::LINK;
  std::size_t start_row = 0;  //!< first row of the interval
  std::size_t end_row = 0;    //!< last row of the interval
  double start_time = 0.0;    //!< simTime of start_row, s
  double end_time = 0.0;      //!< simTime of end_row, s
  int start_frame = 0;        //!< simFrame of start_row
  int end_frame = 0;          //!< simFrame of end_row
  int link_id = 0;            //!< road_link_id of start_row
  int id = NO_ID;       //!< link, lane (after the change), intersection, crosswalk or stop line
  int from_id = NO_ID;  //!< lane_change: the lane before
  double value = 0.0;   //!< the measured value (see the table above); NaN when none
};

//! Events of each kind, by EventKind.
using EventCounts = std::array<std::uint64_t, EVENT_KIND_COUNT>;

//! The map features events test against: intersections, crosswalks and stop
//! lines with a grid over their extents. Empty when built from no directory.
class EventMap {
 public:
  EventMap();
  //! Reads hd_intersections.csv, hd_crosswalks.csv and hd_stopline.csv of
  //! `map_dir` on `threads` threads; a missing or unusable table leaves its
  //! layer empty, its reader's message on standard error.
  static EventMap fromDirectory(const std::string& map_dir, unsigned threads = 1);
  //! Reads the three layers of the map of `source` (MapReader: its compiled
  //! map when chooseCompiled chooses one, else the tables, with the same
  //! records and messages), the tables on `threads` threads. An unsound
  //! --map file throws std::runtime_error.
  static EventMap fromSource(const MapSource& source, unsigned threads = 1);
  //! Indexes the given records (tests, callers holding a map).
  EventMap(std::vector<InterInfo> inters, std::vector<CrosswalkInfo> crosswalks,
           std::vector<StoplineInfo> stoplines);
  EventMap(EventMap&&) noexcept;
  EventMap& operator=(EventMap&&) noexcept;
  ~EventMap();

  //! Whether the map was given: without it no junction, crosswalk or stopline
  //! events are made.
  bool given() const;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

//! Each row's speed, km/h: 3.6 * (distance from the previous row) / (simTime
//! step), the first row taking the second's; NaN where the step is not
//! positive or not finite, and for a run of one row.
std::vector<double> rowSpeeds(const AnnotatedRun& run);

//! The run's events, sorted by start_row, then by kind (EventKind order), then
//! by end_row. lane_change needs the lane_id column; junction, crosswalk and
//! stopline need `map` (given()). The work runs on `threads` threads.
std::vector<Event> events(const AnnotatedRun& run, const EventMap& map, unsigned threads = 1);

//! readAnnotatedRun + events, on `threads` threads.
std::vector<Event> events(const std::string& path, const EventMap& map, unsigned threads = 1);

//! The number of events of each kind.
EventCounts countEvents(const std::vector<Event>& events);

//! The events as CSV, header first:
//! kind,start_row,end_row,start_time,end_time,start_frame,end_frame,link_id,id,from_id,value
//! times in the shortest form that reads back the same, value with 3
//! decimals, empty for NO_ID and NaN.
std::string eventsCsv(const std::vector<Event>& events);

//! The events as JSON: {"counts": {KIND: N, ...}, "events": [{FIELD: ...}, ...]}
//! with the CSV's fields and number forms, null for NO_ID and NaN.
std::string eventsJson(const std::vector<Event>& events);

}  // namespace run
