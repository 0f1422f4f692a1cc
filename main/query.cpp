#include "query.h"

#include <egomap/engine.h>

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

template <class Record>
std::string dump(const std::vector<Record>& records) {
  Json a = Json::array();
  for (const Record& r : records) a.push_back(toJson(r));
  std::string out;
  json_text::appendJson(a, out);
  return out;
}

struct Layer {
  const char* name;
  const char* file;
  bool radius;
};

constexpr Layer TABLES[] = {
    {"link", "hd_link.csv", false},
    {"lane", "hd_lane.csv", false},
    {"intersection", "hd_intersections.csv", true},
    {"crosswalk", "hd_crosswalks.csv", true},
    {"sign", "hd_sign.csv", true},
    {"trafficlight", "hd_trafficlight.csv", true},
    {"stopline", "hd_stopline.csv", true},
    {"arrow", "hd_arrow.csv", true},
};

}  // namespace

std::string tableFileName(const std::string& layer) {
  for (const Layer& l : TABLES) {
    if (layer == l.name) return l.file;
  }
  return {};
}

bool takesRadius(const std::string& layer) {
  for (const Layer& l : TABLES) {
    if (layer == l.name) return l.radius;
  }
  return false;
}

std::string run(const Options& o) {
  const Point p(o.x, o.y, o.heading);
  const double r = o.radius.value_or(0.0);
  const std::string& t = o.table;
  if (o.layer == "link") return dump(getLink(t, p));
  if (o.layer == "lane") return dump(getLane(t, p));
  if (o.layer == "intersection") return dump(getInters(t, p, r));
  if (o.layer == "crosswalk") return dump(getCrosswalks(t, p, r));
  if (o.layer == "sign") return dump(getSignals(t, p, r));
  if (o.layer == "trafficlight") return dump(getForwardTrafficlight(t, p, r));
  if (o.layer == "stopline") return dump(getStopline(t, p, r));
  return dump(getArrow(t, p, r));
}

}  // namespace query
