// Planar geometry primitives. The operation order is part of the result: every
// expression is written in the order that gives the documented bits, and the
// build disables floating-point contraction so no fused multiply-add changes it.
#include <egomap/utils.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
constexpr double FAR = std::numeric_limits<double>::max();
constexpr double HALF_PI = 1.5707963267948966;
}  // namespace

//   p
//   |        projection t along a->b, clamped into [0, 1]
//   a-----c---------b
double pointToSegmentDistance(const Point& point, const Point& start, const Point& end) {
  const double dx = end.x - start.x;
  const double dy = end.y - start.y;
  const double len2 = dx * dx + dy * dy;
  if (len2 == 0.0) {
    const double ex = point.x - start.x;
    const double ey = point.y - start.y;
    return std::sqrt(ex * ex + ey * ey);
  }
  double t = ((point.x - start.x) * dx + (point.y - start.y) * dy) / len2;
  t = std::max(0.0, std::min(1.0, t));  // NaN t becomes 1.0
  const double cx = start.x + t * dx;
  const double cy = start.y + t * dy;
  const double ex = cx - point.x;
  const double ey = cy - point.y;
  return std::sqrt(ex * ex + ey * ey);
}

double computeBazierDistanceToCurve(const Point& point, const std::vector<Point>& points) {
  if (points.size() < 2) return FAR;
  double best = FAR;
  const int segments = static_cast<int>(points.size() - 1);
  for (int i = 0; i < segments; ++i) {
    best = std::min(best, pointToSegmentDistance(point, points[i], points[i + 1]));
  }
  return best;
}

BoundingBox createBoundingBox(const Point& a, const Point& b) {
  return BoundingBox{std::min(a.x, b.x), std::max(a.x, b.x), std::min(a.y, b.y),
                     std::max(a.y, b.y)};
}

bool isPointInBoundingBox(const Point& point, const BoundingBox& box) {
  return point.x >= box.min_x && box.max_x >= point.x && point.y >= box.min_y &&
         box.max_y >= point.y;
}

double computeMinDistanceToCurve(const Point& point, const std::vector<Point>& points,
                                 std::size_t min_segments) {
  if (points.size() < 2) return FAR;
  double best = FAR;
  for (std::size_t i = 0; i < points.size() - 1; ++i) {
    if (!isPointInBoundingBox(point, createBoundingBox(points[i], points[i + 1]))) continue;
    const double d = pointToSegmentDistance(point, points[i], points[i + 1]);
    if (best > d) best = d;
    if (i >= min_segments && d > best) break;
  }
  return best;
}

double calculateDistance(double x1, double y1, double x2, double y2) {
  const double dx = x1 - x2;
  const double dy = y1 - y2;
  return std::sqrt(dx * dx + dy * dy);
}

Point calculateCentroid(const std::vector<Point>& points) {
  double sx = 0.0;
  double sy = 0.0;
  for (const Point& p : points) {
    sx += p.x;
    sy += p.y;
  }
  const int n = static_cast<int>(points.size());
  return Point(sx / n, sy / n, 0.0);
}

//        g
//       /
//      / angle < pi/2: ahead
//     p ----> heading (cos z, sin z)
bool isAhead(const Point& p, const Point& g) {
  const double dx = g.x - p.x;
  const double dy = g.y - p.y;
  const double hx = std::cos(p.z);
  const double hy = std::sin(p.z);
  const double dot = dx * hx + dy * hy;
  const double nd = std::sqrt(dx * dx + dy * dy);
  const double nh = std::sqrt(hx * hx + hy * hy);
  double q = dot / (nd * nh);
  // Rounding can carry q just past +-1 for a feature on the heading line; NaN stays NaN.
  if (q > 1.0) {
    q = 1.0;
  } else if (q < -1.0) {
    q = -1.0;
  }
  return std::acos(q) < HALF_PI;
}
