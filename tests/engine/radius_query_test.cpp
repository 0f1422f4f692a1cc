// The radius query shared by the point-like layers, the centroid and distance
// it is built on, and the number format it leaves on standard output.
#include "radius_query.h"

#include <egomap/engine.h>
#include <egomap/utils.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "engine/layer_test_util.h"
#include "support/test_support.h"

namespace {

using engine::Filter;
using layer_test::captureStderr;
using layer_test::CoutFormatGuard;
using layer_test::coutIsFixed8;
using testing_support::TempDir;
using testing_support::writeFile;

constexpr double INF = std::numeric_limits<double>::infinity();
const double NaN = std::numeric_limits<double>::quiet_NaN();

// A feature with the given id whose centroid is `at`.
CrosswalkInfo feature(int id, Point at) {
  CrosswalkInfo c;
  c.id = id;
  c.coords = {at};
  return c;
}

CrosswalkInfo shapeless(int id) {
  CrosswalkInfo c;
  c.id = id;
  return c;
}

std::vector<int> ids(const std::vector<CrosswalkInfo>& records) {
  std::vector<int> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

// ---- centroid and distance ----------------------------------------------------

TEST(RadiusGeometry, CentroidIsTheMeanOfThePointsWithZZero) {
  const Point square =
      calculateCentroid({Point(0, 0, 0), Point(2, 0, 0), Point(2, 2, 0), Point(0, 2, 0)});
  EXPECT_EQ(square.x, 1.0);
  EXPECT_EQ(square.y, 1.0);
  EXPECT_EQ(square.z, 0.0);
  // Repeated points count each time.
  const Point repeated = calculateCentroid({Point(1, 1, 5), Point(3, 3, 5), Point(3, 3, 5)});
  EXPECT_EQ(repeated.x, 7.0 / 3.0);
  EXPECT_EQ(repeated.y, 7.0 / 3.0);
  EXPECT_EQ(repeated.z, 0.0);
  // Sums in list order, then one division.
  const Point one = calculateCentroid({Point(0.1, -7, 0)});
  EXPECT_EQ(one.x, 0.1);
  EXPECT_EQ(one.y, -7.0);
  const Point empty = calculateCentroid({});
  EXPECT_TRUE(std::isnan(empty.x));
  EXPECT_TRUE(std::isnan(empty.y));
  EXPECT_EQ(empty.z, 0.0);
}

TEST(RadiusGeometry, DistanceIsThePlainRootOfTheSumOfSquares) {
  EXPECT_EQ(calculateDistance(0, 0, 4, 3), 5.0);
  EXPECT_EQ(calculateDistance(4, 3, 0, 0), 5.0);
  EXPECT_EQ(calculateDistance(-1, -1, -1, -1), 0.0);
  const double dx = 258119.4 - 258121.0;
  const double dy = 4149964.9 - 4149966.0;
  EXPECT_EQ(calculateDistance(258119.4, 4149964.9, 258121.0, 4149966.0),
            std::sqrt(dx * dx + dy * dy));
  EXPECT_TRUE(std::isnan(calculateDistance(0, 0, NaN, 0)));
  EXPECT_EQ(calculateDistance(0, 0, INF, 0), INF);
}

// ---- which features qualify, in which order -------------------------------------

//        y
//        |   . (4,3): exactly 5 from the origin
//        |
//   -----o-----x
struct RadiusCase {
  const char* what;
  std::vector<CrosswalkInfo> records;
  double radius;
  std::vector<int> expected;  // ids in result order; {20000} is the placeholder
};

TEST(RadiusQuery, QualifiesWithinTheRadiusNearestFirst) {
  CoutFormatGuard guard;  // radiusQuery leaves fixed notation behind
  const Point origin(0, 0, 0);
  std::vector<RadiusCase> cases = {
      {"exactly at the radius", {feature(1, Point(4, 3, 0))}, 5.0, {1}},
      {"just beyond the radius", {feature(1, Point(4, 3, 0))}, std::nextafter(5.0, 0.0), {20000}},
      {"radius 0, coincident feature",
       {feature(1, Point(0, 0, 0)), feature(2, Point(1e-100, 0, 0))},
       0.0,
       {1}},
      {"radius 0, nothing coincident", {feature(1, Point(1e-100, 0, 0))}, 0.0, {20000}},
      {"negative radius", {feature(1, Point(0, 0, 0))}, -1.0, {20000}},
      {"NaN radius", {feature(1, Point(0, 0, 0)), feature(2, Point(1, 0, 0))}, NaN, {20000}},
      {"infinite radius",
       {feature(1, Point(1e300, 1e300, 0)), feature(2, Point(1, 0, 0))},
       INF,
       {2, 1}},
      {"empty coords never qualify", {shapeless(1), feature(2, Point(1, 1, 0))}, INF, {2}},
      {"only empty coords", {shapeless(1)}, INF, {20000}},
      {"ascending whatever the table order",
       {feature(7, Point(7, 0, 0)), feature(2, Point(0, -2, 0)), feature(5, Point(-3, 4, 0))},
       10.0,
       {2, 5, 7}},
      {"equal distances all kept, in table order",
       {feature(3, Point(4, 3, 0)), feature(9, Point(0, 1, 0)), feature(1, Point(-5, 0, 0)),
        feature(4, Point(4, 3, 0)), feature(2, Point(0, -5, 0))},
       5.0,
       {9, 3, 1, 4, 2}},
  };
  // Many ties, interleaved: every record at distance 1 in table order, then
  // every record at distance 5 in table order.
  const Point at1[] = {Point(1, 0, 0), Point(0, 1, 0), Point(-1, 0, 0), Point(0, -1, 0)};
  const Point at5[] = {Point(3, 4, 0),   Point(-4, 3, 0), Point(5, 0, 0),  Point(0, -5, 0),
                       Point(-3, -4, 0), Point(4, -3, 0), Point(-5, 0, 0), Point(0, 5, 0)};
  RadiusCase many{"many equal distances", {}, 5.0, {}};
  std::vector<int> far_ids;
  for (int i = 0; i < 90; ++i) {
    const int id = 1000 - i * 7;  // ids unrelated to position or order
    if (i % 3 == 1) {
      many.records.push_back(feature(id, at1[i % 4]));
      many.expected.push_back(id);
    } else {
      many.records.push_back(feature(id, at5[i % 8]));
      far_ids.push_back(id);
    }
  }
  many.records.push_back(feature(5000, Point(6, 0, 0)));
  many.expected.insert(many.expected.end(), far_ids.begin(), far_ids.end());
  cases.push_back(many);

  for (const RadiusCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = captureStderr([&] {
      return engine::radiusQuery(c.records, origin, c.radius, "unused", crosswalkPlaceholder());
    });
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(ids(got.value), c.expected);
  }
}

// Results are copies of whole records, the centroid of several points counts,
// and the heading in z is ignored by the radius-only filter.
TEST(RadiusQuery, ReturnsWholeRecordsAndIgnoresTheHeading) {
  CrosswalkInfo shape;
  shape.id = 12;
  shape.coords = {Point(10, 0, 0), Point(12, 0, 0), Point(11, 3, 0)};  // centroid (11, 1)
  const std::vector<CrosswalkInfo> records = {shape};
  for (double heading : {0.0, 3.14159, -1.0, NaN}) {
    const auto order =
        engine::qualifyingByDistance(records, Point(11, 1 - 2, heading), 2.0, Filter::WITHIN);
    ASSERT_EQ(order.size(), 1u);
    const auto result = engine::collect(records, order, crosswalkPlaceholder());
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].id, 12);
    ASSERT_EQ(result[0].coords.size(), 3u);
    EXPECT_EQ(result[0].coords[2].y, 3.0);
  }
}

TEST(RadiusQuery, EmptyTableWritesTheMessageAndReturnsNothing) {
  CoutFormatGuard guard;
  std::cout << std::scientific << std::setprecision(3);
  const auto got = captureStderr([] {
    return engine::radiusQuery(std::vector<CrosswalkInfo>{}, Point(0, 0, 0), 5.0, "没有读取到X。",
                               crosswalkPlaceholder());
  });
  EXPECT_TRUE(got.value.empty());
  EXPECT_EQ(got.err, "没有读取到X。\n");
  EXPECT_EQ(std::cout.flags() & std::ios::floatfield, std::ios::scientific);
  EXPECT_EQ(std::cout.precision(), 3);
}

// The forward filter: within the radius and ahead of the heading. A NaN radius
// qualifies nothing here too.
TEST(RadiusQuery, ForwardFilterAddsTheHeadingTest) {
  const Point p(100, 200, 0.0);  // heading along +x
  const std::vector<CrosswalkInfo> records = {
      feature(1, Point(104, 203, 0)),  // ahead, exactly at 5
      feature(2, Point(100, 205, 0)),  // abeam
      feature(3, Point(97, 200, 0)),   // behind
      feature(4, Point(100, 200, 0)),  // coincident
      shapeless(5),                    // no position
      feature(6, Point(103, 196, 0)),  // ahead, also at exactly 5
      feature(7, Point(101, 200, 0)),  // ahead, at 1
  };
  const struct {
    double radius;
    std::vector<std::size_t> expected;
  } cases[] = {
      {5.0, {6, 0, 5}}, {10.0, {6, 0, 5}}, {4.9, {6}},       {0.0, {}},
      {-1.0, {}},       {NaN, {}},         {INF, {6, 0, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.radius);
    EXPECT_EQ(engine::qualifyingByDistance(records, p, c.radius, Filter::WITHIN_AND_AHEAD),
              c.expected);
  }
}

// ---- the number format left on standard output ----------------------------------

struct LayerCall {
  const char* layer;
  const char* header;
  const char* row;
  std::function<std::size_t(const std::string&)> query;
  bool sets_format;  // on a table with records
};

std::vector<LayerCall> layerCalls() {
  const Point p(0, 0, 0);
  return {
      {"intersection", "inter_id,inter_type,inter_in_shape,inter_ref_link,inter_coords",
       "1,2,3,4,\"[[1,0]]\"", [p](const std::string& t) { return getInters(t, p, 5).size(); },
       true},
      {"crosswalk", "cross_id,cross_coords", "1,\"[[1,0]]\"",
       [p](const std::string& t) { return getCrosswalks(t, p, 5).size(); }, true},
      {"sign", "sign_id,sign_type,sign_type1,sign_ref_link,sign_coords", "1,2,3,4,\"[[1,0]]\"",
       [p](const std::string& t) { return getSignals(t, p, 5).size(); }, true},
      {"stopline",
       "stopline_id,stopline_ref_link,stopline_ref_lane,stopline_color,stopline_type,stopline_"
       "coords",
       "1,2,3,4,5,\"[[1,0]]\"", [p](const std::string& t) { return getStopline(t, p, 5).size(); },
       true},
      {"arrow", "arrow_id,arrow_ref_lane,arrow_direction,arrow_coords", "1,2,3,\"[[1,0]]\"",
       [p](const std::string& t) { return getArrow(t, p, 5).size(); }, true},
      {"trafficlight",
       "trafficlight_id,trafficlight_ref_link,trafficlight_ref_lane,trafficlight_type,"
       "trafficlight_head,trafficlight_coords",
       "1,2,3,4,5,\"[[1,0]]\"",
       [p](const std::string& t) { return getForwardTrafficlight(t, p, 5).size(); }, false},
  };
}

// A query that examined a record leaves fixed notation with 8 decimals (the
// traffic light query never touches the format); one on a table without
// records leaves the format as it was.
TEST(RadiusQuery, LeavesFixedEightDecimalsAfterExaminingARecord) {
  TempDir dir;
  for (const LayerCall& c : layerCalls()) {
    SCOPED_TRACE(c.layer);
    const std::string full = dir.file(std::string(c.layer) + ".csv");
    const std::string empty = dir.file(std::string(c.layer) + "_empty.csv");
    writeFile(full, std::string(c.header) + "\n" + c.row + "\n");
    writeFile(empty, std::string(c.header) + "\n");

    {
      CoutFormatGuard guard;
      std::cout.flags(std::ios::dec | std::ios::skipws);
      std::cout.precision(6);
      const auto got = captureStderr([&] { return c.query(full); });
      EXPECT_EQ(got.value, 1u);
      if (c.sets_format) {
        EXPECT_TRUE(coutIsFixed8());
        std::ostringstream shown;
        shown.copyfmt(std::cout);
        shown << 0.5;
        EXPECT_EQ(shown.str(), "0.50000000");
      } else {
        EXPECT_EQ(std::cout.flags(), std::ios::dec | std::ios::skipws);
        EXPECT_EQ(std::cout.precision(), 6);
      }
    }
    {
      CoutFormatGuard guard;
      std::cout.flags(std::ios::dec | std::ios::skipws | std::ios::scientific);
      std::cout.precision(3);
      captureStderr([&] { return c.query(empty); });
      EXPECT_EQ(std::cout.flags(), std::ios::dec | std::ios::skipws | std::ios::scientific);
      EXPECT_EQ(std::cout.precision(), 3);
    }
  }
}

}  // namespace
