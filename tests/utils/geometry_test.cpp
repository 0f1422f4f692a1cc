// Planar distance primitives of the road link layer.
#include <egomap/utils.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {
// Checks two planar distance functions against tables of hand-worked cases. Each test loops over
// its table, names the case with SCOPED_TRACE and compares the result exactly. The first table
// covers one segment: where the projection falls, zero length, ignored z and NaN input. The second
// covers whole polylines, where the smallest segment distance wins and FAR stands for no usable
// segment.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double FAR = std::numeric_limits<double>::max();
}  // namespace

//        p1 (5,3)
//   p2   |                p3 (13,4)
// (-3,4) |
//      a(0,0)-----c-----b(10,0)
TEST(Geometry, PointToSegmentDistance) {
  struct Case {
    const char* name;
    Point p, a, b;
    double expected;  // NaN: the result must be NaN
  };
  const Case cases[] = {
      {"projection inside", {5, 3, 0}, {0, 0, 0}, {10, 0, 0}, 3.0},
      {"projection before the start", {-3, 4, 0}, {0, 0, 0}, {10, 0, 0}, 5.0},
      {"projection beyond the end", {13, 4, 0}, {0, 0, 0}, {10, 0, 0}, 5.0},
      {"on the segment", {2.5, 0, 0}, {0, 0, 0}, {10, 0, 0}, 0.0},
      {"at a vertex", {10, 0, 0}, {0, 0, 0}, {10, 0, 0}, 0.0},
      {"reversed segment", {-3, 4, 0}, {10, 0, 0}, {0, 0, 0}, 5.0},
      {"diagonal segment", {0, 2, 0}, {0, 0, 0}, {2, 2, 0}, std::sqrt(2.0)},
      {"zero-length segment", {4, 5, 0}, {1, 1, 0}, {1, 1, 0}, 5.0},
      {"zero-length segment at the point", {1, 1, 0}, {1, 1, 0}, {1, 1, 0}, 0.0},
      {"z is ignored", {5, 3, 1e9}, {0, 0, -7}, {10, 0, 42}, 3.0},
      {"NaN point", {NaN, 0, 0}, {0, 0, 0}, {10, 0, 0}, NaN},
      {"NaN vertex", {1, 1, 0}, {0, 0, 0}, {NaN, NaN, 0}, NaN},
      {"NaN vertex of a would-be zero-length segment", {1, 1, 0}, {NaN, 0, 0}, {NaN, 0, 0}, NaN},
      // len2 overflows to inf and so does the numerator: t is NaN, which the
      // clamp std::max(0, std::min(1, t)) turns into 1, the end b.
      {"NaN projection clamps to the end", {4e200, 1, 0}, {0, 0, 0}, {4e200, 0, 0}, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double d = pointToSegmentDistance(c.p, c.a, c.b);
    // NaN compares unequal even to itself, so EXPECT_EQ could never pass for these cases.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(d)) << d;
    } else {
      // Exact equality holds because the inputs give exact results: (-3,4) to the end (0,0) is
      // sqrt(9 + 16) = 5.
      EXPECT_EQ(d, c.expected);
    }
  }
}

TEST(Geometry, DistanceToPolyline) {
  struct Case {
    const char* name;
    std::vector<Point> points;
    Point p;
    // For p (3,4) the upright segment is 3 away and the level one 4, so the first two-segment case
    // expects 3.
    double expected;
  };
  //  (0,10)
  //    |      p (3,4)
  //    |
  //  (0,0)-------(10,0)
  const Case cases[] = {
      {"no points", {}, {0, 0, 0}, FAR},
      {"one point, even under the query", {{1, 1, 0}}, {1, 1, 0}, FAR},
      {"nearest of several segments", {{0, 10, 0}, {0, 0, 0}, {10, 0, 0}}, {3, 4, 0}, 3.0},
      {"same segments the other way", {{10, 0, 0}, {0, 0, 0}, {0, 10, 0}}, {3, 4, 0}, 3.0},
      {"repeated vertex", {{0, 0, 0}, {0, 0, 0}, {10, 0, 0}}, {3, 4, 0}, 4.0},
      {"NaN segments never replace the best",
       {{0, 10, 0}, {0, 0, 0}, {NaN, NaN, 0}, {10, 0, 0}, {10, 10, 0}},
       {3, 4, 0},
       3.0},
      {"NaN segments first, then a real one", {{NaN, 0, 0}, {0, 0, 0}, {10, 0, 0}}, {3, 4, 0}, 4.0},
      {"only NaN segments", {{NaN, NaN, 0}, {NaN, NaN, 0}, {1, 1, 0}}, {1, 1, 0}, FAR},
      {"NaN query point", {{0, 0, 0}, {10, 0, 0}}, {NaN, 0, 0}, FAR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // FAR is the largest finite double, so a result of NaN or infinity fails here too.
    EXPECT_EQ(computeBazierDistanceToCurve(c.p, c.points), c.expected);
  }
}
