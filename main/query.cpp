#include "query.h"

#include <egomap/engine.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

namespace query {

namespace {

using Json = nlohmann::ordered_json;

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

// nlohmann's own float output (Grisu2) reads back exactly but is not always the
// shortest such text (4.1752050594835e+78 comes out as 4.1752050594835004e+78).
// Doubles are written from std::to_chars' shortest digits instead, laid out as
// nlohmann lays them out: 3.0, 0.25, 0.001, 1e-05, 1e+21; NaN and infinities as null.
void writeDouble(double v, std::string& out) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // [-]d[.ddd]e(+|-)XX
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int k = static_cast<int>(digits.size());
  const int n = std::atoi(std::string(sci.substr(e + 1)).c_str()) + 1;  // point after n digits
  constexpr int MIN_EXP = -4;
  constexpr int MAX_EXP = 15;
  if (k <= n && n <= MAX_EXP) {  // digits[000].0
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= MAX_EXP) {  // dig.its
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (MIN_EXP < n && n <= 0) {  // 0.[000]digits
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {  // d[.igits]e(+|-)XX, at least two exponent digits
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    const int x = n - 1;
    out += x < 0 ? "e-" : "e+";
    if (std::abs(x) < 10) out += '0';
    out += std::to_string(std::abs(x));
  }
}

// Compact output, as Json::dump() gives it, but with writeDouble for doubles.
void write(const Json& j, std::string& out) {
  if (j.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < j.size(); ++i) {
      if (i > 0) out += ',';
      write(j[i], out);
    }
    out += ']';
  } else if (j.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!first) out += ',';
      first = false;
      out += Json(it.key()).dump();
      out += ':';
      write(it.value(), out);
    }
    out += '}';
  } else if (j.is_number_float()) {
    writeDouble(j.get<double>(), out);
  } else {
    out += j.dump();
  }
}

template <class Record>
std::string dump(const std::vector<Record>& records) {
  Json a = Json::array();
  for (const Record& r : records) a.push_back(toJson(r));
  std::string out;
  write(a, out);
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
