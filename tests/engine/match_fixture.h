// Small helpers for the matcher tests: links by hand and drives along paths.
#pragma once

#include <egomap/map_types.h>
#include <egomap/matching.h>

#include <cmath>
#include <utility>
#include <vector>

namespace match_test {

inline RoadInfo link(int id, int lanenum, std::vector<Point> coords, int direction = 2) {
  return RoadInfo{id, 3, 2, 60, 0, direction, lanenum, std::move(coords)};
}

inline std::vector<Point> line(std::initializer_list<std::pair<double, double>> xy) {
  std::vector<Point> out;
  for (const auto& [x, y] : xy) out.emplace_back(x, y, 0.0);
  return out;
}

//! Positions every `step` metres along `path`, one every `dt` seconds from
//! `t0`. The heading is that of the path `lag` metres behind the position,
//! as a car's body lags the road's tangent on a curve.
inline std::vector<TrajectoryPoint> drive(const std::vector<Point>& path, double step,
                                          double t0 = 0.0, double dt = 0.05, double lag = 0.0) {
  std::vector<double> at{0.0};  // arc length at each point
  for (std::size_t i = 1; i < path.size(); ++i)
    at.push_back(at.back() + std::hypot(path[i].x - path[i - 1].x, path[i].y - path[i - 1].y));
  const auto where = [&](double s, double& x, double& y, double& h) {
    s = std::max(0.0, std::min(s, at.back()));
    std::size_t i = 1;
    while (i + 1 < path.size() && at[i] < s) ++i;
    const double f = (s - at[i - 1]) / (at[i] - at[i - 1]);
    x = path[i - 1].x + f * (path[i].x - path[i - 1].x);
    y = path[i - 1].y + f * (path[i].y - path[i - 1].y);
    h = std::atan2(path[i].y - path[i - 1].y, path[i].x - path[i - 1].x);
  };
  std::vector<TrajectoryPoint> out;
  for (double s = 0.0; s <= at.back() + 1e-9; s += step) {
    TrajectoryPoint p;
    double ignored = 0.0;
    where(s, p.x, p.y, ignored);
    double lx = 0.0;
    double ly = 0.0;
    where(s - lag, lx, ly, p.heading);
    p.time = t0 + dt * static_cast<double>(out.size());
    out.push_back(p);
  }
  return out;
}

inline Point query(const TrajectoryPoint& p) { return Point(p.x, p.y, p.heading); }

}  // namespace match_test
