// The radius query shared by the point-like layers: features whose centroid
// lies within the radius (and, for the forward layers, ahead of the heading),
// nearest first.
#pragma once

#include <egomap/map_types.h>
#include <egomap/utils.h>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace engine {

//! Whether a feature at centroid `g`, distance `d` from `p`, qualifies.
enum class Filter { WITHIN, WITHIN_AND_AHEAD };

//! Indices of the records in `records` that qualify, ascending by distance;
//! records at exactly the same distance keep their table order. A NaN distance
//! or radius qualifies nothing. O(n log n) in the qualifying records.
template <class Record>
std::vector<std::size_t> qualifyingByDistance(const std::vector<Record>& records, const Point& p,
                                              double radius, Filter filter) {
  std::vector<std::pair<double, std::size_t>> hits;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Point g = calculateCentroid(records[i].coords);
    const double d = calculateDistance(p.x, p.y, g.x, g.y);
    if (!(d <= radius)) continue;
    if (filter == Filter::WITHIN_AND_AHEAD && !isAhead(p, g)) continue;
    hits.emplace_back(d, i);
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::size_t> order;
  order.reserve(hits.size());
  for (const auto& h : hits) order.push_back(h.second);
  return order;
}

//! Copies of the qualifying records in distance order, or `placeholder` alone.
template <class Record>
std::vector<Record> collect(const std::vector<Record>& records,
                            const std::vector<std::size_t>& order, const Record& placeholder) {
  std::vector<Record> result;
  if (order.empty()) {
    result.push_back(placeholder);
    return result;
  }
  result.reserve(order.size());
  for (std::size_t i : order) result.push_back(records[i]);
  return result;
}

}  // namespace engine

#include <string_view>

#include "diagnostics.h"

namespace engine {

//! Sets standard output to fixed notation with 8 decimals.
void setStdoutFormat();

//! The radius query over an already-read table: `empty_message` and an empty
//! result when the table yielded nothing, else the qualifying records or the
//! placeholder. Leaves standard output's format set when a record was examined.
template <class Record>
std::vector<Record> radiusQuery(const std::vector<Record>& records, const Point& point,
                                double radius, const diag::Nothing& empty_message,
                                const Record& placeholder) {
  if (records.empty()) {
    diag::nothingRead(empty_message);
    return {};
  }
  setStdoutFormat();
  return collect(records, qualifyingByDistance(records, point, radius, Filter::WITHIN),
                 placeholder);
}

//! radiusQuery with one text for the message in both languages (English adds "egomap: ").
template <class Record>
std::vector<Record> radiusQuery(const std::vector<Record>& records, const Point& point,
                                double radius, std::string_view empty_message,
                                const Record& placeholder) {
  return radiusQuery(records, point, radius, diag::Nothing{empty_message, empty_message},
                     placeholder);
}

}  // namespace engine
