// Map table readers, list-field parsers and the planar geometry primitives.
#pragma once

#include <egomap/map_types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// ---- Table readers ---------------------------------------------------------
// Each reads the whole table at `path` and returns its records in file order.
// Bad rows are skipped and every problem is reported on standard error; an
// empty result means nothing could be read. None of them throws for bad data.
// readMapTable (below) reads any of them with options: with more than one
// thread it converts the rows by ranges on that many threads, with the same
// records and the same standard error bytes. The messages are the original
// Chinese texts, or English lines naming the path and line (egomap/messages.h).

//! How a table reader goes through its file.
struct TableReadOptions {
  //! Threads converting rows, the caller's included. 1 (or 0) reads the file
  //! line by line on the caller's thread.
  unsigned threads = 1;
  //! Bytes of rows per task; 0 lets the reader choose. Any value gives the same
  //! result (tests force small ranges so that rows fall on every boundary).
  std::size_t range_bytes = 0;
};

std::vector<RoadInfo> readRoadsFromCSV(const std::string& path);           //!< hd_link.csv
std::vector<LaneInfo> readLanesFromCSV(const std::string& path);           //!< hd_lane.csv
std::vector<InterInfo> readIntersectionsFromCSV(const std::string& path);  //!< hd_intersections.csv
std::vector<CrosswalkInfo> readCrosswalksFromCSV(const std::string& path);  //!< hd_crosswalks.csv
std::vector<SignalInfo> readSignalsFromCSV(const std::string& path);        //!< hd_sign.csv
std::vector<TrafficlightInfo> readTrafficlightsFromCSV(
    const std::string& path);                                             //!< hd_trafficlight.csv
std::vector<StoplineInfo> readStopLinesFromCSV(const std::string& path);  //!< hd_stopline.csv
std::vector<ArrowInfo> readArrowsFromCSV(const std::string& path);        //!< hd_arrow.csv

//! The reader of the table whose records are `Record` (one of the eight
//! record types above), with options: readMapTable<RoadInfo>(path) is
//! readRoadsFromCSV(path); readMapTable<RoadInfo>(path, {8}) reads it on 8 threads.
template <class Record>
std::vector<Record> readMapTable(const std::string& path, const TableReadOptions& options = {});

// ---- List-valued fields ----------------------------------------------------

//! Parses a coordinate list "[[x,y],[x,y],...]" into points with z = 0.
//! Malformed text gives a shorter list; an x or y that cannot be read is NaN
//! (and so is everything after it in that element). Writes nothing.
std::vector<Point> parseCoords(std::string_view text);

//! Parses an id list "[3,17,42]" or "3,17,42". An element that is not a number
//! is dropped with "Invalid ref value: <element>" on standard error; an element
//! outside the 32-bit range throws std::out_of_range("stoi").
std::vector<int> parseRef(std::string_view text);

// ---- Field conversions (the semantics of std::stoi / std::stod) -------------

//! std::stoi(text) in base 10; throws std::invalid_argument / std::out_of_range ("stoi").
int toInt(std::string_view text);
//! std::stod(text); throws std::invalid_argument / std::out_of_range ("stod").
double toReal(std::string_view text);
//! std::stod(text) truncated toward zero; a NaN, infinite or out-of-int-range
//! value throws std::out_of_range("stod").
int toTruncatedInt(std::string_view text);

// ---- Planar geometry (x and y only; z is ignored) --------------------------

//! Distance from `point` to the segment start-end; a zero-length segment is a point.
//! O(1), allocates nothing.
double pointToSegmentDistance(const Point& point, const Point& start, const Point& end);

//! Least distance from `point` to the segments between consecutive `points`;
//! the largest double when there are fewer than two points. O(n).
double computeBazierDistanceToCurve(const Point& point, const std::vector<Point>& points);

//! Box spanned by two points, no margin.
BoundingBox createBoundingBox(const Point& a, const Point& b);

//! Whether `point` lies in `box`, borders included; false for any NaN.
bool isPointInBoundingBox(const Point& point, const BoundingBox& box);

//! Least distance to those segments whose box contains `point`, stopping at the
//! first measured segment from index `min_segments` on that is farther than the
//! best so far. The largest double when no segment's box contains the point.
double computeMinDistanceToCurve(const Point& point, const std::vector<Point>& points,
                                 std::size_t min_segments);

//! sqrt(dx*dx + dy*dy) with dx = x1 - x2, dy = y1 - y2.
double calculateDistance(double x1, double y1, double x2, double y2);

//! Mean of the points' x and y, z = 0; NaN x and y for an empty list.
Point calculateCentroid(const std::vector<Point>& points);

//! Whether the centroid `g` lies ahead of the query point's heading `p.z`:
//! the angle between heading and direction to g is below pi/2. The cosine is
//! clamped into [-1, 1] so a feature on the heading line counts as ahead; a
//! coincident or NaN centroid is never ahead.
bool isAhead(const Point& p, const Point& g);
