#include "query.h"

#include <egomap/engine.h>
#include <egomap/utils.h>

#include "json_text.h"

namespace query {

namespace {

using json_text::Json;

Json coordsJson(const std::vector<Point>& coords) {
  Json a = Json::array();
  for (const Point& p : coords) a.push_back(Json::array({p.x, p.y}));
  return a;
}

Json toJson(const RoadInfo& r) {
  return Json{{"id", r.id},
              {"fc", r.fc},
              {"type", r.type},
              {"speed_max", r.speed_max},
              {"speed_min", r.speed_min},
              {"direction", r.direction},
              {"lanenum", r.lanenum},
              {"coords", coordsJson(r.coords)}};
}
Json toJson(const LaneInfo& r) {
  return Json{{"id", r.id},
              {"length", r.length},
              {"type", r.type},
              {"width", r.width},
              {"turn", r.turn},
              {"ref_link", r.ref_link},
              {"speed_max", r.speed_max},
              {"speed_min", r.speed_min},
              {"coords", coordsJson(r.coords)}};
}
Json toJson(const InterInfo& r) {
  return Json{{"id", r.id},
              {"ref_link", r.ref_link},
              {"type", r.type},
              {"in_shape", r.in_shape},
              {"coords", coordsJson(r.coords)}};
}
Json toJson(const CrosswalkInfo& r) { return Json{{"id", r.id}, {"coords", coordsJson(r.coords)}}; }
Json toJson(const SignalInfo& r) {
  return Json{{"id", r.id},
              {"type", r.type},
              {"type1", r.type1},
              {"ref_link", r.ref_link},
              {"coords", coordsJson(r.coords)}};
}
Json toJson(const TrafficlightInfo& r) {
  return Json{{"id", r.id},     {"ref_link", r.ref_link}, {"ref_lane", r.ref_lane},
              {"type", r.type}, {"head", r.head},         {"coords", coordsJson(r.coords)}};
}
Json toJson(const StoplineInfo& r) {
  return Json{{"id", r.id},       {"ref_link", r.ref_link}, {"ref_lane", r.ref_lane},
              {"color", r.color}, {"type", r.type},         {"coords", coordsJson(r.coords)}};
}
Json toJson(const ArrowInfo& r) {
  return Json{{"id", r.id},
              {"ref_lane", r.ref_lane},
              {"direction", r.direction},
              {"coords", coordsJson(r.coords)}};
}

// The answer's JSON: the records, less the layer's placeholder unless `raw`.
// The library returns the placeholder alone when nothing qualifies, so only a
// lone record equal to it in every field is left out.
template <class Record>
std::string dump(const std::vector<Record>& records, const Record& placeholder, bool raw) {
  Json a = Json::array();
  for (const Record& r : records) a.push_back(toJson(r));
  if (!raw && a.size() == 1 && a[0] == toJson(placeholder)) a.clear();
  std::string out;
  json_text::appendJson(a, out);
  return out;
}

// The table's records through its reader, then the library's query on them, so
// that an empty table is known as such.
template <class Record, class Query>
std::optional<std::string> answer(const std::vector<Record>& records, Query query,
                                  const Record& placeholder, bool raw) {
  const std::vector<Record> found = query(records);
  if (records.empty()) return std::nullopt;
  return dump(found, placeholder, raw);
}

struct Layer {
  const char* name;
  const char* file;
  bool radius;
  bool heading;
};

constexpr Layer TABLES[] = {
    {"link", "hd_link.csv", false, false},
    {"lane", "hd_lane.csv", false, false},
    {"intersection", "hd_intersections.csv", true, false},
    {"crosswalk", "hd_crosswalks.csv", true, false},
    {"sign", "hd_sign.csv", true, false},
    {"trafficlight", "hd_trafficlight.csv", true, true},
    {"stopline", "hd_stopline.csv", true, true},
    {"arrow", "hd_arrow.csv", true, true},
};

const Layer* findLayer(const std::string& layer) {
  for (const Layer& l : TABLES) {
    if (layer == l.name) return &l;
  }
  return nullptr;
}

}  // namespace

std::string tableFileName(const std::string& layer) {
  const Layer* l = findLayer(layer);
  return l != nullptr ? l->file : "";
}

bool takesRadius(const std::string& layer) {
  const Layer* l = findLayer(layer);
  return l != nullptr && l->radius;
}

bool usesHeading(const std::string& layer) {
  const Layer* l = findLayer(layer);
  return l != nullptr && l->heading;
}

std::optional<std::string> run(const Options& o) {
  const Point p(o.x, o.y, o.heading);
  const double r = o.radius.value_or(0.0);
  const std::string& t = o.table;
  const bool raw = o.raw;
  if (o.layer == "link") {
    return answer(
        readRoadsFromCSV(t), [&](const auto& v) { return getLink(v, p); }, linkPlaceholder(), raw);
  }
  if (o.layer == "lane") {
    return answer(
        readLanesFromCSV(t), [&](const auto& v) { return getLane(v, p); }, lanePlaceholder(), raw);
  }
  if (o.layer == "intersection") {
    return answer(
        readIntersectionsFromCSV(t), [&](const auto& v) { return getInters(v, p, r); },
        interPlaceholder(), raw);
  }
  if (o.layer == "crosswalk") {
    return answer(
        readCrosswalksFromCSV(t), [&](const auto& v) { return getCrosswalks(v, p, r); },
        crosswalkPlaceholder(), raw);
  }
  if (o.layer == "sign") {
    return answer(
        readSignalsFromCSV(t), [&](const auto& v) { return getSignals(v, p, r); },
        signalPlaceholder(), raw);
  }
  if (o.layer == "trafficlight") {
    return answer(
        readTrafficlightsFromCSV(t), [&](const auto& v) { return getForwardTrafficlight(v, p, r); },
        trafficlightPlaceholder(), raw);
  }
  if (o.layer == "stopline") {
    return answer(
        readStopLinesFromCSV(t), [&](const auto& v) { return getStopline(v, p, r); },
        stoplinePlaceholder(), raw);
  }
  return answer(
      readArrowsFromCSV(t), [&](const auto& v) { return getArrow(v, p, r); }, arrowPlaceholder(),
      raw);
}

}  // namespace query
