// Layer queries. Each free function reads its table anew on every call (no
// caching) and returns copies of the qualifying records by value. Each also
// comes as an overload on the records a table reader returned: the same answer
// and the same messages as on a table that yielded exactly those records, so a
// caller can see what the table held (nothing, when it is missing or unusable).
#pragma once

#include <egomap/map_types.h>

#include <string>
#include <vector>

// ---- Placeholder records: returned alone when no feature qualifies --------
RoadInfo linkPlaceholder();    //!< 40000, 40001, 40002, 180, 0, 40003, 40004, [(4,4)]
LaneInfo lanePlaceholder();    //!< 50000, 50001.0, 50002, 50003.0, 50004, 50005, 180, 0, [(5,5)]
InterInfo interPlaceholder();  //!< 10000, [10001], 10002, 10003, [(1,1)]
CrosswalkInfo crosswalkPlaceholder();        //!< 20000, [(2,2)]
SignalInfo signalPlaceholder();              //!< 60000, 60001, 60002, 60003, [(6,6)]
TrafficlightInfo trafficlightPlaceholder();  //!< 30000, 30001, [30002], 30003, [30004], [(3,3)]
StoplineInfo stoplinePlaceholder();          //!< 80000, 80001, [80002], 80003, 80004, [(8,8)]
ArrowInfo arrowPlaceholder();                //!< 70000, 70001, [70002], [(7,7)]

// ---- Road links -------------------------------------------------------------

// The messages quoted below are the default (Chinese) ones; egomap/messages.h
// switches them to English.

//! The first link (table order) whose polyline lies within (lanenum*3.5)*0.8 of
//! `point`, or the placeholder when none does: a reference into `links` or to a
//! static placeholder record. Reads no file and writes nothing.
const RoadInfo& matchLink(const std::vector<RoadInfo>& links, const Point& point);

//! Reads hd_link.csv at `path` and matches `point` against it. Empty result, and
//! "没有读取到道路信息。" on standard error, when the table yielded no links;
//! otherwise exactly one record: the matched link or the placeholder.
std::vector<RoadInfo> getLink(const std::string& path, const Point& point);
std::vector<RoadInfo> getLink(const std::vector<RoadInfo>& links, const Point& point);

// ---- Lanes ------------------------------------------------------------------

//! The first lane (table order) with at least two points whose polyline lies
//! within `width` of `point`, or the placeholder: a reference into `lanes` or to
//! a static placeholder record. Reads no file and writes nothing.
const LaneInfo& matchLane(const std::vector<LaneInfo>& lanes, const Point& point);

//! Reads hd_lane.csv at `path`. Empty result, and "没有读取到车道信息。" on
//! standard error, when it yielded no lanes; otherwise one record.
std::vector<LaneInfo> getLane(const std::string& path, const Point& point);
std::vector<LaneInfo> getLane(const std::vector<LaneInfo>& lanes, const Point& point);

// ---- Radius layers ----------------------------------------------------------
// Every feature whose centroid lies within `radius` (inclusive; NaN qualifies
// nothing) is returned, ascending by distance, ties in table order; the
// placeholder alone when none qualifies. When the table yields no records the
// layer's "没有读取到…" message goes to standard error and the result is empty.
// Standard output is left in fixed notation with 8 decimals once a record has
// been examined.

std::vector<InterInfo> getInters(const std::string& path, const Point& point, double radius);
std::vector<InterInfo> getInters(const std::vector<InterInfo>& inters, const Point& point,
                                 double radius);
std::vector<CrosswalkInfo> getCrosswalks(const std::string& path, const Point& point,
                                         double radius);
std::vector<CrosswalkInfo> getCrosswalks(const std::vector<CrosswalkInfo>& crosswalks,
                                         const Point& point, double radius);
std::vector<SignalInfo> getSignals(const std::string& path, const Point& point, double radius);
std::vector<SignalInfo> getSignals(const std::vector<SignalInfo>& signals, const Point& point,
                                   double radius);

// ---- Forward layers ---------------------------------------------------------
// As the radius layers, and the feature must also lie ahead of the heading in
// `point.z` (isAhead).
//  - getForwardTrafficlight: no message for an empty table, placeholder returned;
//    standard output's format is not touched.
//  - getStopline: "没有读取到车道停止线信息。" for an empty table, then placeholder.
//  - getArrow: "没有读取到箭头信息。" for an empty table, empty result.

std::vector<TrafficlightInfo> getForwardTrafficlight(const std::string& path, const Point& point,
                                                     double radius);
std::vector<TrafficlightInfo> getForwardTrafficlight(const std::vector<TrafficlightInfo>& lights,
                                                     const Point& point, double radius);
std::vector<StoplineInfo> getStopline(const std::string& path, const Point& point, double radius);
std::vector<StoplineInfo> getStopline(const std::vector<StoplineInfo>& lines, const Point& point,
                                      double radius);
std::vector<ArrowInfo> getArrow(const std::string& path, const Point& point, double radius);
std::vector<ArrowInfo> getArrow(const std::vector<ArrowInfo>& arrows, const Point& point,
                                double radius);
