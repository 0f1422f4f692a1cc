/*
 * Looks up the signals around a point. The path overload reads the CSV table and hands it to the
 * vector overload, which gives the shared radius query its own message and placeholder record.
 */
#include <egomap/engine.h>

#include "diagnostics.h"
#include "radius_query.h"

SignalInfo signalPlaceholder() {
  SignalInfo r;
  r.id = 60000;
  r.type = 60001;
  r.type1 = 60002;
  r.ref_link = 60003;
  r.coords = {Point(6.0, 6.0, 0.0)};
  return r;
}

std::vector<SignalInfo> getSignals(const std::string& path, const Point& point, double radius) {
  return getSignals(readSignalsFromCSV(path), point, radius);
}

std::vector<SignalInfo> getSignals(const std::vector<SignalInfo>& signals, const Point& point,
                                   double radius) {
  return engine::radiusQuery(signals, point, radius, diag::NO_SIGNS, signalPlaceholder());
}
