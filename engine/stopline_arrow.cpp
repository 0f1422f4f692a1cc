/*
 * Finds the stop lines and arrows within a radius and ahead of a point. For both, the path
 * overload reads the table and the vector overload passes the qualifying entries and a placeholder
 * to engine::collect. The two part ways only on an empty table.
 */
#include <egomap/engine.h>

#include "diagnostics.h"
#include "radius_query.h"

StoplineInfo stoplinePlaceholder() {
  StoplineInfo r;
  r.id = 80000;
  r.ref_link = 80001;
  r.ref_lane = {80002};
  r.color = 80003;
  r.type = 80004;
  r.coords = {Point(8.0, 8.0, 0.0)};
  return r;
}

ArrowInfo arrowPlaceholder() {
  ArrowInfo r;
  r.id = 70000;
  r.ref_lane = 70001;
  r.direction = {70002};
  r.coords = {Point(7.0, 7.0, 0.0)};
  return r;
}

// An empty stop line table is reported and still yields the placeholder.
std::vector<StoplineInfo> getStopline(const std::string& path, const Point& point, double radius) {
  return getStopline(readStopLinesFromCSV(path), point, radius);
}

std::vector<StoplineInfo> getStopline(const std::vector<StoplineInfo>& lines, const Point& point,
                                      double radius) {
  // Both branches go on to collect, so an empty table still gets the placeholder; the branch only
  // chooses between the report and the stdout format.
  if (lines.empty()) {
    diag::nothingRead(diag::NO_STOPLINES);
  } else {
    engine::setStdoutFormat();
  }
  return engine::collect(
      lines, engine::qualifyingByDistance(lines, point, radius, engine::Filter::WITHIN_AND_AHEAD),
      stoplinePlaceholder());
}

// An empty arrow table is reported and yields nothing.
std::vector<ArrowInfo> getArrow(const std::string& path, const Point& point, double radius) {
  return getArrow(readArrowsFromCSV(path), point, radius);
}

std::vector<ArrowInfo> getArrow(const std::vector<ArrowInfo>& arrows, const Point& point,
                                double radius) {
  if (arrows.empty()) {
    diag::nothingRead(diag::NO_ARROWS);
    // Leaving here keeps the placeholder out of the result. A table with arrows of which none
    // qualifies still reaches collect.
    return {};
  }
  engine::setStdoutFormat();
  return engine::collect(
      arrows, engine::qualifyingByDistance(arrows, point, radius, engine::Filter::WITHIN_AND_AHEAD),
      arrowPlaceholder());
}
