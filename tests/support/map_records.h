// Every field of a map record as bytes, doubles by their bits, so that two
// readings of a table can be compared record for record and bit for bit (the
// table tests and the table fuzz target share it).
#pragma once

#include <egomap/map_types.h>

#include <cstring>
#include <string>
#include <vector>

namespace map_records {

inline void put(std::string& out, int v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}
inline void put(std::string& out, double v) {
  char bits[sizeof v];
  std::memcpy(bits, &v, sizeof v);
  out.append(bits, sizeof bits);
}
inline void put(std::string& out, const Point& p) {
  put(out, p.x);
  put(out, p.y);
  put(out, p.z);
}
template <class T>
void put(std::string& out, const std::vector<T>& items) {
  put(out, static_cast<int>(items.size()));
  for (const T& item : items) put(out, item);
}
template <class... Fields>
std::string fields(const Fields&... f) {
  std::string out;
  (put(out, f), ...);
  return out;
}

inline std::string bytes(const RoadInfo& r) {
  return fields(r.id, r.fc, r.type, r.speed_max, r.speed_min, r.direction, r.lanenum, r.coords);
}
inline std::string bytes(const LaneInfo& r) {
  return fields(r.id, r.length, r.type, r.width, r.turn, r.ref_link, r.speed_max, r.speed_min,
                r.coords);
}
inline std::string bytes(const InterInfo& r) {
  return fields(r.id, r.ref_link, r.type, r.in_shape, r.coords);
}
inline std::string bytes(const CrosswalkInfo& r) { return fields(r.id, r.coords); }
inline std::string bytes(const SignalInfo& r) {
  return fields(r.id, r.type, r.type1, r.ref_link, r.coords);
}
inline std::string bytes(const TrafficlightInfo& r) {
  return fields(r.id, r.ref_link, r.ref_lane, r.type, r.head, r.coords);
}
inline std::string bytes(const StoplineInfo& r) {
  return fields(r.id, r.ref_link, r.ref_lane, r.color, r.type, r.coords);
}
inline std::string bytes(const ArrowInfo& r) {
  return fields(r.id, r.ref_lane, r.direction, r.coords);
}

//! The records of a table one after the other, each prefixed by its length.
template <class Record>
std::string bytes(const std::vector<Record>& records) {
  std::string out;
  for (const Record& r : records) {
    const std::string b = bytes(r);
    put(out, static_cast<int>(b.size()));
    out += b;
  }
  return out;
}

}  // namespace map_records
