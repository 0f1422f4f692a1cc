/*
 * Answers radius queries for intersections and crosswalks. The path overloads read the CSV table
 * and pass it to the table overloads, which give copies of the records within the radius, nearest
 * first. An empty table yields an empty vector, while a table with no record in reach yields the
 * placeholder alone.
 */
#include <egomap/engine.h>

#include <iomanip>
#include <iostream>

#include "diagnostics.h"
#include "radius_query.h"

namespace engine {

// Callers of the radius layers rely on standard output being left in fixed
// notation with 8 decimals once a record has been examined.
void setStdoutFormat() { std::cout << std::fixed << std::setprecision(8); }

}  // namespace engine

InterInfo interPlaceholder() {
  InterInfo r;
  r.id = 10000;
  r.ref_link = {10001};
  r.type = 10002;
  r.in_shape = 10003;
  r.coords = {Point(1.0, 1.0, 0.0)};
  return r;
}

CrosswalkInfo crosswalkPlaceholder() {
  CrosswalkInfo r;
  r.id = 20000;
  r.coords = {Point(2.0, 2.0, 0.0)};
  return r;
}

std::vector<InterInfo> getInters(const std::string& path, const Point& point, double radius) {
  return getInters(readIntersectionsFromCSV(path), point, radius);
}

std::vector<InterInfo> getInters(const std::vector<InterInfo>& inters, const Point& point,
                                 double radius) {
  // Distance runs to the centroid of coords, not to the outline, and a record exactly at the
  // radius counts. The heading in point plays no part.
  return engine::radiusQuery(inters, point, radius, diag::NO_INTERSECTIONS, interPlaceholder());
}

std::vector<CrosswalkInfo> getCrosswalks(const std::string& path, const Point& point,
                                         double radius) {
  return getCrosswalks(readCrosswalksFromCSV(path), point, radius);
}

std::vector<CrosswalkInfo> getCrosswalks(const std::vector<CrosswalkInfo>& crosswalks,
                                         const Point& point, double radius) {
  return engine::radiusQuery(crosswalks, point, radius, diag::NO_CROSSWALKS,
                             crosswalkPlaceholder());
}
