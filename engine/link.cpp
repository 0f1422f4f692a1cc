/*
 * Finds the link a point lies on: the first in table order whose polyline is near enough, even if
 * a later one is nearer.
 */
#include <egomap/engine.h>
#include <egomap/utils.h>

#include "diagnostics.h"

RoadInfo linkPlaceholder() {
  RoadInfo r;
  r.id = 40000;
  r.fc = 40001;
  r.type = 40002;
  r.speed_max = 180;
  r.speed_min = 0;
  r.direction = 40003;
  r.lanenum = 40004;
  r.coords = {Point(4.0, 4.0, 0.0)};
  return r;
}

const RoadInfo& matchLink(const std::vector<RoadInfo>& links, const Point& point) {
  // Static, because the function returns a reference to it.
  static const RoadInfo placeholder = linkPlaceholder();
  for (const RoadInfo& link : links) {
    // Two lanes give 2 * 3.5 * 0.8 = 5.6.
    const double threshold = (static_cast<double>(link.lanenum) * 3.5) * 0.8;
    if (computeBazierDistanceToCurve(point, link.coords) <= threshold) return link;
  }
  return placeholder;
}

std::vector<RoadInfo> getLink(const std::string& path, const Point& point) {
  return getLink(readRoadsFromCSV(path), point);
}

std::vector<RoadInfo> getLink(const std::vector<RoadInfo>& links, const Point& point) {
  if (links.empty()) {
    diag::nothingRead(diag::NO_LINKS);
    return {};
  }
  // Copies the match, so the result outlives the table.
  return {matchLink(links, point)};
}
