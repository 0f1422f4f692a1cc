// The heading test shared by the forward layers: is a centroid ahead of the
// query point's heading?
#include <egomap/utils.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double PI = std::numbers::pi;

//          (0,5) abeam: not ahead
//            |
//   (-3,0) --P--> heading 0 --- (4,3), (1,0): ahead
//   behind
TEST(HeadingTest, FixedCases) {
  const struct {
    const char* what;
    Point p;
    Point g;
    bool ahead;
  } cases[] = {
      {"straight ahead", Point(0, 0, 0), Point(1, 0, 0), true},
      {"ahead at (4,3)", Point(0, 0, 0), Point(4, 3, 0), true},
      {"abeam left", Point(0, 0, 0), Point(0, 5, 0), false},
      {"abeam right", Point(0, 0, 0), Point(0, -5, 0), false},
      {"behind", Point(0, 0, 0), Point(-3, 0, 0), false},
      {"behind and aside", Point(0, 0, 0), Point(-3, 100, 0), false},
      {"coincident", Point(2, 3, 0), Point(2, 3, 0), false},
      {"coincident, other heading", Point(2, 3, 1.0), Point(2, 3, 0), false},
      {"empty coordinates (NaN centroid)", Point(0, 0, 0), calculateCentroid({}), false},
      {"NaN centroid x", Point(0, 0, 0), Point(NaN, 0, 0), false},
      {"NaN heading", Point(0, 0, NaN), Point(1, 0, 0), false},
      {"infinite heading", Point(0, 0, std::numeric_limits<double>::infinity()), Point(1, 0, 0),
       false},
      {"infinitely far ahead", Point(0, 0, 0), Point(std::numeric_limits<double>::infinity(), 0, 0),
       false},
      // On the heading line although q rounds to just above 1.
      {"on the heading line at pi/3", Point(0, 0, PI / 3), Point(0.5, std::sqrt(3.0) / 2, 0), true},
      {"on the heading line at pi/3, far", Point(10, 20, PI / 3),
       Point(10 + 0.5 * 1e6, 20 + std::sqrt(3.0) / 2 * 1e6, 0), true},
      {"heading pi, ahead is -x", Point(0, 0, PI), Point(-3, 0, 0), true},
      {"heading -pi, ahead is -x", Point(0, 0, -PI), Point(-3, 0.1, 0), true},
      {"heading 2pi, ahead is +x", Point(0, 0, 2 * PI), Point(3, -0.1, 0), true},
      {"heading 2pi, behind", Point(0, 0, 2 * PI), Point(-3, 0, 0), false},
      {"map-frame position", Point(258119.4239876, 4149964.964821, 1.57),
       Point(258119.4239876, 4149974.964821, 0), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(isAhead(c.p, c.g), c.ahead);
  }
  // The π/3 case does round above 1 without the clamp.
  const double hx = std::cos(PI / 3), hy = std::sin(PI / 3);
  const double dx = 0.5, dy = std::sqrt(3.0) / 2;
  const double q =
      (dx * hx + dy * hy) / (std::sqrt(dx * dx + dy * dy) * std::sqrt(hx * hx + hy * hy));
  EXPECT_GT(q, 1.0);
}

// All around the circle, and beyond it: a feature at angle heading + delta is
// ahead exactly when |delta| < pi/2. Deltas stay a small margin away from
// +-pi/2, where the sign of the rounded cosine decides.
TEST(HeadingTest, AroundTheCircle) {
  const double margin = 1e-7;
  const double deltas[] = {0.0,
                           1e-9,
                           -1e-9,
                           0.3,
                           -1.2,
                           PI / 2 - margin,
                           -(PI / 2 - margin),
                           PI / 2 + margin,
                           -(PI / 2 + margin),
                           2.0,
                           -2.5,
                           PI - 1e-9,
                           PI};
  const struct {
    Point origin;
    double r;
  } places[] = {{Point(0, 0, 0), 1.0},
                {Point(-37.5, 12.25, 0), 250.0},
                {Point(258119.4239876, 4149964.964821, 0), 30.0}};
  int checked = 0;
  for (const auto& place : places) {
    for (int k = 0; k <= 3600; ++k) {
      // -2pi .. 2pi in 3600 steps: crosses +-pi and +-2pi.
      const double heading = -2 * PI + k * (4 * PI / 3600);
      for (double delta : deltas) {
        const double a = heading + delta;
        const Point p(place.origin.x, place.origin.y, heading);
        const Point g(place.origin.x + place.r * std::cos(a),
                      place.origin.y + place.r * std::sin(a), 0);
        const bool expected = std::fabs(delta) < PI / 2;
        if (isAhead(p, g) != expected) {
          ADD_FAILURE() << "heading " << heading << " delta " << delta << " at (" << place.origin.x
                        << "," << place.origin.y << ")";
          return;
        }
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 0);
  // Headings exactly at the wrap points, and far outside [-pi, pi].
  for (double heading : {PI, -PI, 2 * PI, -2 * PI, 101 * PI, -37.0}) {
    SCOPED_TRACE(heading);
    const Point p(0, 0, heading);
    EXPECT_TRUE(isAhead(p, Point(std::cos(heading), std::sin(heading), 0)));
    EXPECT_FALSE(isAhead(p, Point(-std::cos(heading), -std::sin(heading), 0)));
  }
}

}  // namespace
