#include <egomap/engine.h>
#include <egomap/utils.h>

#include "diagnostics.h"

LaneInfo lanePlaceholder() {
  LaneInfo r;
  r.id = 50000;
  r.length = 50001.0;
  r.type = 50002;
  r.width = 50003.0;
  r.turn = 50004;
  r.ref_link = 50005;
  r.speed_max = 180;
  r.speed_min = 0;
  r.coords = {Point(5.0, 5.0, 0.0)};
  return r;
}

// A lane is accepted when its polyline (all segments, no box filter) passes
// within `width` of the point; a lane of fewer than two points never is.
const LaneInfo& matchLane(const std::vector<LaneInfo>& lanes, const Point& point) {
  static const LaneInfo placeholder = lanePlaceholder();
  for (const LaneInfo& lane : lanes) {
    if (lane.coords.size() < 2) continue;
    if (computeBazierDistanceToCurve(point, lane.coords) <= lane.width) return lane;
  }
  return placeholder;
}

std::vector<LaneInfo> getLane(const std::string& path, const Point& point) {
  return getLane(readLanesFromCSV(path), point);
}

std::vector<LaneInfo> getLane(const std::vector<LaneInfo>& lanes, const Point& point) {
  if (lanes.empty()) {
    diag::nothingRead(diag::NO_LANES);
    return {};
  }
  return {matchLane(lanes, point)};
}
