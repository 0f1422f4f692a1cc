// The lane layer: the lane table's columns, getLane's acceptance rule and the
// box-filtered polyline distance that stays in the library beside it.
#include <egomap/engine.h>
#include <egomap/utils.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/layer_test_util.h"
#include "support/test_support.h"

namespace {

using layer_test::captureStderr;
using testing_support::TempDir;
using testing_support::writeFile;

// Checks the lane table reader, the choice of a lane for a point, and the box-filtered distance to
// a polyline. Tests of the reader and of getLane write CSV tables to a temporary directory and
// compare records and standard error, while the acceptance rule is tried on lanes built in memory
// through matchLane. The rule takes the first lane in table order whose least distance to any of
// its segments is at most its width. The geometry tests pin the different behaviour of
// computeMinDistanceToCurve, which skips segments and can stop early, so the two distances must
// not be swapped for each other.
constexpr double FAR = std::numeric_limits<double>::max();
// INF is greater than FAR, so a width of INF would cover even a distance of FAR. The cases with
// fewer than two points use it to show that a lane without a segment is refused whatever its
// width.
constexpr double INF = std::numeric_limits<double>::infinity();
const double NaN = std::numeric_limits<double>::quiet_NaN();

const char* const LANE_HEADER =
    "lane_id,lane_length,lane_type,lane_width,lane_turn,lane_ref_link,lane_speed_max,"
    "lane_speed_min,lane_coords\n";

// Sets only what the acceptance rule needs; the other fields keep whatever LaneInfo gives them, so
// such lanes are compared by id alone.
LaneInfo lane(int id, double width, std::vector<Point> coords) {
  LaneInfo l;
  l.id = id;
  l.width = width;
  l.coords = std::move(coords);
  return l;
}

// Compares floating-point fields exactly, so a NaN in any of them fails even when both sides hold
// one. The size check ends only this helper, before the loop could read past the shorter list.
void expectSameLane(const LaneInfo& a, const LaneInfo& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.length, b.length);
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.turn, b.turn);
  EXPECT_EQ(a.ref_link, b.ref_link);
  EXPECT_EQ(a.speed_max, b.speed_max);
  EXPECT_EQ(a.speed_min, b.speed_min);
  ASSERT_EQ(a.coords.size(), b.coords.size());
  for (std::size_t i = 0; i < a.coords.size(); ++i) {
    EXPECT_EQ(a.coords[i].x, b.coords[i].x);
    EXPECT_EQ(a.coords[i].y, b.coords[i].y);
    EXPECT_EQ(a.coords[i].z, b.coords[i].z);
  }
}

// ---- reader -----------------------------------------------------------------

// Columns are found by name (here shuffled, with an extra one); the speeds go
// through the integer conversion, so 59.9 gives 59 and 6e1 gives 6.
TEST(LaneReader, ColumnsAndConversions) {
  TempDir dir;
  const std::string path = dir.file("hd_lane.csv");
  // The length and width go through a floating-point conversion that honours exponents, so 1e1
  // gives 10 where the integer speed column turns 6e1 into 6. Rows 9 and 10 differ in the
  // reference link only: a lane holds a single link, so the bracketed [12] is an error here,
  // unlike in the intersection table.
  writeFile(path,
            "lane_coords,note,lane_speed_min,lane_speed_max,lane_ref_link,lane_turn,lane_width,"
            "lane_type,lane_length,lane_id\n"
            "\"[[1.5,2.5],[3,4]]\",x,0,60,12,2,3.5,1,35.25,7\n"
            "\"[[0,0],[1,1]]\",x,-5,59.9,13,0,2.75e0,4,1e1,8\n"
            "\"[[0,0],[1,1]]\",x,0,6e1,[12],0,3,4,10,9\n"
            "\"[[0,0],[1,1]]\",x,0,6e1,14,0,3,4,10,10\n");
  const auto got = captureStderr([&] { return readLanesFromCSV(path); });
  EXPECT_EQ(got.err,
            "解析错误，跳过行: \"[[0,0],[1,1]]\",x,0,6e1,[12],0,3,4,10,9\n错误信息: stoi\n");
  // The row after the rejected one is still read, which makes id 10 the third record.
  ASSERT_EQ(got.value.size(), 3u);

  LaneInfo first;
  first.id = 7;
  first.length = 35.25;
  first.type = 1;
  first.width = 3.5;
  first.turn = 2;
  first.ref_link = 12;
  first.speed_max = 60;
  first.speed_min = 0;
  first.coords = {Point(1.5, 2.5, 0.0), Point(3.0, 4.0, 0.0)};
  expectSameLane(got.value[0], first);

  EXPECT_EQ(got.value[1].id, 8);
  EXPECT_EQ(got.value[1].length, 10.0);
  EXPECT_EQ(got.value[1].width, 2.75);
  EXPECT_EQ(got.value[1].speed_max, 59);
  EXPECT_EQ(got.value[1].speed_min, -5);
  EXPECT_EQ(got.value[2].id, 10);
  EXPECT_EQ(got.value[2].speed_max, 6);
}

// ---- getLane: empty tables and the placeholder --------------------------------

TEST(LaneQuery, TableThatYieldsNothingGivesMessagesAndNoRecord) {
  TempDir dir;
  // Never written, so that opening it fails.
  const std::string missing = dir.file("hd_lane.csv");
  const std::string header_only = dir.file("header_only.csv");
  const std::string no_coords = dir.file("no_coords.csv");
  const std::string bad_rows = dir.file("bad_rows.csv");
  writeFile(header_only, LANE_HEADER);
  writeFile(no_coords,
            "lane_id,lane_length,lane_type,lane_width,lane_turn,lane_ref_link,lane_speed_max,"
            "lane_speed_min\n1,2,3,4,5,6,7,8\n");
  // The only row has an id that is not a number, so the reader opens the file, finds all columns
  // and still yields nothing.
  writeFile(bad_rows, std::string(LANE_HEADER) + "x,1,1,1,1,1,1,1,\"[[0,0],[1,1]]\"\n");
  const struct {
    std::string path;
    std::string err;
  } cases[] = {
      {missing, "无法打开车道信息csv文件: " + missing + "\n没有读取到车道信息。\n"},
      {header_only, "没有读取到车道信息。\n"},
      {no_coords, "车道信息csv文件中未找到列名为 lane_coords 的列。\n没有读取到车道信息。\n"},
      {bad_rows,
       "解析错误，跳过行: x,1,1,1,1,1,1,1,\"[[0,0],[1,1]]\"\n错误信息: stoi\n"
       "没有读取到车道信息。\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The reader's own message, if there is one, comes first and the query's closing message
    // follows. A table with just a header is no error for the reader, so only the closing message
    // appears.
    const auto got = captureStderr([&] { return getLane(c.path, Point(0, 0, 0)); });
    // An empty result means the table gave no lane at all; a table with lanes that do not fit
    // gives the placeholder instead.
    EXPECT_TRUE(got.value.empty());
    EXPECT_EQ(got.err, c.err);
  }
}

TEST(LaneQuery, NoLaneAcceptedGivesExactlyThePlaceholder) {
  TempDir dir;
  const std::string path = dir.file("hd_lane.csv");
  writeFile(path, std::string(LANE_HEADER) + "1,10,1,3.5,0,12,60,0,\"[[0,0],[10,0]]\"\n");
  // The point is 100 from a lane of width 3.5. Finding no fitting lane is an ordinary outcome, so
  // nothing is written to standard error.
  const auto got = captureStderr([&] { return getLane(path, Point(5.0, 100.0, 0.0)); });
  EXPECT_EQ(got.err, "");
  ASSERT_EQ(got.value.size(), 1u);
  LaneInfo expected;
  expected.id = 50000;
  expected.length = 50001.0;
  expected.type = 50002;
  expected.width = 50003.0;
  expected.turn = 50004;
  expected.ref_link = 50005;
  expected.speed_max = 180;
  expected.speed_min = 0;
  // The placeholder's single point is a fixed (5,5) and does not follow the query point, which is
  // (5,100) here.
  expected.coords = {Point(5.0, 5.0, 0.0)};
  expectSameLane(got.value[0], expected);
}

// ---- getLane: which lane is accepted --------------------------------------------

//   y
//   |            lane 1: (0,0)-(10,0), width 3.5, a horizontal segment whose box has
//   |  * (5,0.1) zero height; the point beside it lies outside that box but 0.1
//   +=============   from the lane, and is accepted.
struct LaneCase {
  const char* what;
  // In table order, which decides between several lanes that would accept the point.
  std::vector<LaneInfo> lanes;
  Point point;
  int expected_id;  // 50000: the placeholder
};

// Thirteen points make twelve segments, numbered from 0, with segment i running from point i to
// point i + 1. Segment 3 lies on x + y = 2 and segment 10 on x + y = 5, which gives their
// distances from the origin. Moving or inserting a point shifts these numbers, on which the tests
// below depend.
std::vector<Point> earlyStopPolyline() {
  // Only segments 3, 10 and 11 have a box that contains the origin; at distances
  // sqrt(2), 5/sqrt(2) and 5/sqrt(157) ~ 0.40. The box-filtered scan stops at
  // segment 10 and never sees the nearest segment 11.
  return {Point(100, 100, 0), Point(110, 100, 0), Point(-2, 10, 0), Point(-2, 4, 0),
          Point(4, -2, 0),    Point(10, -2, 0),   Point(20, -2, 0), Point(20, 10, 0),
          Point(20, 20, 0),   Point(-5, 20, 0),   Point(-5, 10, 0), Point(10, -5, 0),
          Point(-1, 1, 0)};
}

TEST(LaneQuery, AcceptsByLeastDistanceToAnySegment) {
  const Point on_axis(5.0, 0.1, 0.0);
  // The limit is inclusive: at distance 3.5 a width of 3.5 accepts and the next smaller double
  // does not. Past the end of a segment the distance runs to the end point, so (11,11) is sqrt(2),
  // about 1.41, from (10,10) and fits a width of 1.5. A segment of zero length still counts as a
  // segment: from (3,4) it is 5 away, exactly the width of lane 2 in the last case.
  const std::vector<LaneCase> cases = {
      {"beside a horizontal segment",
       {lane(1, 3.5, {Point(0, 0, 0), Point(10, 0, 0)})},
       on_axis,
       1},
      {"beside a vertical segment",
       {lane(1, 3.5, {Point(0, 0, 0), Point(0, 10, 0)})},
       Point(-0.2, 5.0, 0.0),
       1},
      {"on the line of a horizontal segment",
       {lane(1, 0.0, {Point(0, 0, 0), Point(10, 0, 0)})},
       Point(5, 0, 0),
       1},
      {"exactly on a diagonal segment, width 0",
       {lane(1, 0.0, {Point(0, 0, 0), Point(10, 10, 0)})},
       Point(4, 4, 0),
       1},
      {"beyond the end of a diagonal segment",
       {lane(1, 1.5, {Point(0, 0, 0), Point(10, 10, 0)})},
       Point(11, 11, 0),
       1},
      {"too far from the lane",
       {lane(1, 3.5, {Point(0, 0, 0), Point(10, 0, 0)})},
       Point(5, 3.6, 0),
       50000},
      {"width exactly the distance",
       {lane(1, 3.5, {Point(0, 0, 0), Point(10, 0, 0)})},
       Point(5, 3.5, 0),
       1},
      {"width just below the distance",
       {lane(1, std::nextafter(3.5, 0.0), {Point(0, 0, 0), Point(10, 0, 0)})},
       Point(5, 3.5, 0),
       50000},
      {"segment after the box scan's early stop",
       {lane(1, 1.0, earlyStopPolyline())},
       Point(0, 0, 0),
       1},
      {"one point, huge width", {lane(1, 1e300, {Point(0, 0, 0)})}, Point(0, 0, 0), 50000},
      {"one point, infinite width", {lane(1, INF, {Point(0, 0, 0)})}, Point(0, 0, 0), 50000},
      {"no points, infinite width", {lane(1, INF, {})}, Point(0, 0, 0), 50000},
      {"NaN width", {lane(1, NaN, {Point(0, 0, 0), Point(10, 0, 0)})}, Point(5, 0, 0), 50000},
      {"infinite width, two points",
       {lane(1, INF, {Point(0, 0, 0), Point(1, 0, 0)})},
       Point(1e300, -1e300, 0),
       1},
      {"NaN query point",
       {lane(1, 1e300, {Point(0, 0, 0), Point(1, 0, 0)})},
       Point(NaN, 0, 0),
       50000},
      {"first accepted in table order wins over a nearer later lane",
       {lane(1, 1.0, {Point(0, 5, 0), Point(1, 5, 0)}),
        lane(2, 10.0, {Point(0, 3, 0), Point(1, 3, 0)}),
        lane(3, 1.0, {Point(0, 0, 0), Point(1, 0, 0)})},
       Point(0.5, 0.0, 0.0),
       2},
      {"degenerate lanes are passed over",
       {lane(1, INF, {Point(0, 0, 0)}), lane(2, 5.0, {Point(0, 0, 0), Point(0, 0, 0)})},
       Point(3, 4, 0),
       2},
  };
  // The NaN cases need a rule that accepts when distance <= width holds. Written as a refusal when
  // distance > width, it would let NaN through, because both comparisons are false. In the case
  // with three lanes, lane 1 is 5 away with width 1 and is refused, lane 2 is 3 away with width 10
  // and wins, and lane 3 loses although the point lies on it.
  for (const LaneCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(matchLane(c.lanes, c.point).id, c.expected_id);
    // The heading in z never matters.
    for (double heading : {0.0, 1.0, -3.0, NaN}) {
      // The NaN heading is the strictest check: if z entered the distance, the result would be NaN
      // and every accepted case would fall to the placeholder.
      const Point p(c.point.x, c.point.y, heading);
      EXPECT_EQ(matchLane(c.lanes, p).id, c.expected_id);
    }
  }
}

// The same rule through the table: the axis-aligned lane of the first row is
// accepted, and only the first of two accepting lanes is returned.
TEST(LaneQuery, GetLaneReturnsTheFirstAcceptedLaneOfTheTable) {
  TempDir dir;
  const std::string path = dir.file("hd_lane.csv");
  // Lane 3 has a single point and so no segment to measure. Lane 4 is 0.1 away and lane 5 passes
  // through the query point, yet lane 4 is returned because it comes first.
  writeFile(path, std::string(LANE_HEADER) +
                      "3,1,0,0.5,0,0,0,0,\"[[0,0]]\"\n"
                      "4,10,1,3.5,0,12,60,0,\"[[0,0],[10,0]]\"\n"
                      "5,10,1,3.5,0,12,60,0,\"[[0,0.1],[10,0.1]]\"\n");
  const auto got = captureStderr([&] { return getLane(path, Point(5.0, 0.1, 2.0)); });
  EXPECT_EQ(got.err, "");
  ASSERT_EQ(got.value.size(), 1u);
  EXPECT_EQ(got.value[0].id, 4);
  EXPECT_EQ(got.value[0].ref_link, 12);
  // The returned lane carries its own points from the table, not just its id.
  ASSERT_EQ(got.value[0].coords.size(), 2u);
  EXPECT_EQ(got.value[0].coords[1].x, 10.0);
}

// ---- the box-filtered distance, kept as it was --------------------------------

TEST(LaneGeometry, BoundingBoxSpansTwoPointsWithoutMargin) {
  // The first point has the larger x and the second the larger y, so each axis must be ordered by
  // itself. The z values play no part.
  const BoundingBox b = createBoundingBox(Point(3, -1, 7), Point(1, 2, 0));
  EXPECT_EQ(b.min_x, 1.0);
  EXPECT_EQ(b.max_x, 3.0);
  EXPECT_EQ(b.min_y, -1.0);
  EXPECT_EQ(b.max_y, 2.0);
  // An axis-parallel segment gives a box without height, which then holds only points lying
  // exactly on the segment's line.
  const BoundingBox line = createBoundingBox(Point(0, 0, 0), Point(10, 0, 0));
  EXPECT_EQ(line.min_y, 0.0);
  EXPECT_EQ(line.max_y, 0.0);
}

TEST(LaneGeometry, PointInBoundingBoxBordersIncludedNaNNever) {
  // The braces fill min_x, max_x, min_y, max_y in that order, so this box is 10 wide and 5 high.
  const BoundingBox box{0.0, 10.0, 0.0, 5.0};
  const BoundingBox flat = createBoundingBox(Point(0, 0, 0), Point(10, 0, 0));  // zero height
  const BoundingBox nan_box{NaN, 10.0, 0.0, 5.0};
  const struct {
    Point p;
    // A reference, so the boxes must outlive the case table; the three named locals above do.
    const BoundingBox& box;
    bool inside;
  } cases[] = {
      {Point(5, 2, 0), box, true},         {Point(0, 0, 0), box, true},
      {Point(10, 5, 0), box, true},        {Point(-1e-12, 2, 0), box, false},
      {Point(5, 5.000001, 0), box, false}, {Point(5, 0, 0), flat, true},
      {Point(5, 0.1, 0), flat, false},     {Point(5, -0.1, 0), flat, false},
      {Point(NaN, 2, 0), box, false},      {Point(5, NaN, 0), box, false},
      {Point(5, 2, 0), nan_box, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.p.x << "," << c.p.y);
    // Each bound must be tested with a comparison that has to hold, as NaN in the point or in the
    // box then makes the answer false.
    EXPECT_EQ(isPointInBoundingBox(c.p, c.box), c.inside);
  }
}

TEST(LaneGeometry, MinDistanceMeasuresOnlySegmentsWhoseBoxHoldsThePoint) {
  const std::vector<Point> horizontal = {Point(0, 0, 0), Point(10, 0, 0)};
  // FAR says that no segment was measured, not that the lane is far away: the point is only 0.1
  // from it. matchLane accepts this same point, because its distance does not use the boxes.
  EXPECT_EQ(computeMinDistanceToCurve(Point(5, 0.1, 0), horizontal, 10), FAR);
  EXPECT_EQ(computeMinDistanceToCurve(Point(5, 0, 0), horizontal, 10), 0.0);
  // The point lies outside the box of the only segment, so its real distance of about 1.41 to the
  // end point is never computed.
  EXPECT_EQ(computeMinDistanceToCurve(Point(11, 11, 0), {Point(0, 0, 0), Point(10, 10, 0)}, 10),
            FAR);
  // One point or none makes no segment, so FAR comes back even when the query point equals the
  // single point.
  EXPECT_EQ(computeMinDistanceToCurve(Point(0, 0, 0), {Point(0, 0, 0)}, 10), FAR);
  EXPECT_EQ(computeMinDistanceToCurve(Point(0, 0, 0), {}, 10), FAR);
  // NaN is inside no box, so every segment is skipped and the result is FAR rather than NaN.
  EXPECT_EQ(computeMinDistanceToCurve(Point(NaN, 0, 0), horizontal, 10), FAR);
  // Of two measured segments the nearer counts.
  EXPECT_EQ(
      computeMinDistanceToCurve(
          Point(5, 5, 0), {Point(0, 10, 0), Point(10, 0, 0), Point(5, 0, 0), Point(5, 10, 0)}, 10),
      0.0);
}

// The stop from segment `min_segments` on: segments 3, 10 and 11 hold the point
// at distances sqrt(2), 5/sqrt(2) and ~0.40. Segment 10 is farther than the
// best so far and ends the scan, so the result is segment 3's distance.
TEST(LaneGeometry, MinDistanceStopsAtTheFirstFartherSegmentFromMinSegmentsOn) {
  const Point origin(0, 0, 0);
  std::vector<Point> pts = earlyStopPolyline();
  // The expected values come from the library's own segment function, so the exact comparisons
  // below do not depend on how a square root is rounded.
  const double d3 = pointToSegmentDistance(origin, pts[3], pts[4]);
  const double d11 = pointToSegmentDistance(origin, pts[11], pts[12]);
  // If segment 11 were not the nearest, stopping early and scanning on would give the same result
  // and the test would prove nothing.
  ASSERT_LT(d11, d3);
  // Segment 10 is the first one at or past the limit of 10 whose box holds the point. It is about
  // 3.54 away against a best of about 1.41, so the scan ends there.
  EXPECT_EQ(computeMinDistanceToCurve(origin, pts, 10), d3);
  // Spared up to segment 10, the scan reaches segment 11.
  EXPECT_EQ(computeMinDistanceToCurve(origin, pts, 11), d11);
  // The full polyline distance sees segment 11.
  EXPECT_EQ(computeBazierDistanceToCurve(origin, pts), d11);

  // Had segment 10 been nearer than segment 3, the scan goes on to segment 11.
  pts[9] = Point(-4, 20, 0);
  // Segment 10 now runs from (-4,5) to (5,-4) on x + y = 1, about 0.71 from the origin, and
  // segment 11 from (5,-4) to (-1,1) passes at 1/sqrt(61), about 0.13. Both boxes still hold the
  // origin, as they must to be measured.
  pts[10] = Point(-4, 5, 0);
  pts[11] = Point(5, -4, 0);
  const double near10 = pointToSegmentDistance(origin, pts[10], pts[11]);
  const double near11 = pointToSegmentDistance(origin, pts[11], pts[12]);
  // Both orderings are needed: segment 10 must improve on segment 3 so that the scan does not
  // stop, and segment 11 must improve on segment 10 so that the result shows it was reached.
  ASSERT_LT(near10, d3);
  ASSERT_LT(near11, near10);
  EXPECT_EQ(computeMinDistanceToCurve(origin, pts, 10), near11);
}

}  // namespace
