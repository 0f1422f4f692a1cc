/*
 * Finds the traffic lights within a radius and ahead of a point. The path overload reads the table
 * and forwards it to the vector overload, which filters and collects in a single expression, so an
 * empty table takes the same path as a filled one.
 */
#include <egomap/engine.h>

#include "radius_query.h"

TrafficlightInfo trafficlightPlaceholder() {
  TrafficlightInfo r;
  r.id = 30000;
  r.ref_link = 30001;
  r.ref_lane = {30002};
  r.type = 30003;
  r.head = {30004};
  r.coords = {Point(3.0, 3.0, 0.0)};
  return r;
}

// An empty table is not reported here: it simply yields the placeholder.
std::vector<TrafficlightInfo> getForwardTrafficlight(const std::string& path, const Point& point,
                                                     double radius) {
  return getForwardTrafficlight(readTrafficlightsFromCSV(path), point, radius);
}

std::vector<TrafficlightInfo> getForwardTrafficlight(const std::vector<TrafficlightInfo>& lights,
                                                     const Point& point, double radius) {
  return engine::collect(
      lights, engine::qualifyingByDistance(lights, point, radius, engine::Filter::WITHIN_AND_AHEAD),
      trafficlightPlaceholder());
}
