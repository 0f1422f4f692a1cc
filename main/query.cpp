/*
 * Reads one layer's table, runs the library's query for that layer around a point, and returns the
 * records found as compact JSON text. run picks the reader, query and placeholder by layer name
 * and passes them to answer, which returns no value for a table without records; otherwise dump
 * converts the records through the toJson overloads and write produces the text. TABLES tells the
 * command line each layer's file name and whether radius or heading applies, so its names have to
 * agree with those run compares against.
 */
#include "query.h"

#include <egomap/engine.h>
#include <egomap/utils.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

namespace query {

namespace {

using Json = nlohmann::ordered_json;

// Starting from Json::array() makes a record without coordinates print [] rather than null.
Json coordsJson(const std::vector<Point>& coords) {
  Json a = Json::array();
  for (const Point& p : coords) a.push_back(Json::array({p.x, p.y}));
  return a;
}

// dump picks the toJson overload by record type. ordered_json keeps the keys in the order written
// here, so reordering them changes the output. dump also compares records with the placeholder
// through these objects, so a field left out here is left out of that test too.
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
  // The shortest form of a double needs at most 24 characters, so buf cannot overflow and res.ec
  // is not looked at.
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
  // The copy into a std::string gives atoi the terminating zero that a string_view lacks. For 0.25
  // sci is "2.5e-01", so digits is "25", k is 2 and n is 0.
  const int n = std::atoi(std::string(sci.substr(e + 1)).c_str()) + 1;  // point after n digits
  constexpr int MIN_EXP = -4;
  constexpr int MAX_EXP = 15;
  // 1500 has digits "15" and n 4, so two zeros follow: 1500.0. Zero arrives as "0e+00" with k and
  // n both 1 and prints as 0.0. At 1e15 n is 16, past MAX_EXP, and the exponent form takes over.
  if (k <= n && n <= MAX_EXP) {  // digits[000].0
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= MAX_EXP) {  // dig.its
    // k is above n here, so at least one digit follows the point: 12.5 has digits "125" and n 2.
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (MIN_EXP < n && n <= 0) {  // 0.[000]digits
    // 0.001 has digits "1" and n -2, giving two zeros after the point. 0.0001 (n -3) is the
    // smallest power of ten laid out this way; 1e-05 has n -4.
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

// The answer's JSON: the records, less the layer's placeholder unless `raw`.
// The library returns the placeholder alone when nothing qualifies, so only a
// lone record equal to it in every field is left out.
template <class Record>
std::string dump(const std::vector<Record>& records, const Record& placeholder, bool raw) {
  Json a = Json::array();
  for (const Record& r : records) a.push_back(toJson(r));
  // clear() empties the array but keeps its type, so the text becomes "[]" and not "null".
  if (!raw && a.size() == 1 && a[0] == toJson(placeholder)) a.clear();
  std::string out;
  write(a, out);
  return out;
}

// The table's records through its reader, then the library's query on them, so
// that an empty table is known as such.
template <class Record, class Query>
std::optional<std::string> answer(const std::vector<Record>& records, Query query,
                                  const Record& placeholder, bool raw) {
  const std::vector<Record> found = query(records);
  // Keeps a table without records apart from a query without matches, which goes on to dump and
  // yields "[]", or the placeholder when raw is set.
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
  // tableFileName turns this into an empty string, takesRadius and usesHeading into false, so an
  // unknown name raises no error there.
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
  // The queries for link and lane are not given r, so an absent radius does not affect them.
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
  // Whatever name has not matched above is treated as arrow, so the caller has to check o.layer
  // beforehand; the command line does so with CLI::IsMember. A new layer needs its own branch
  // before this return as well as a row in TABLES.
  return answer(
      readArrowsFromCSV(t), [&](const auto& v) { return getArrow(v, p, r); }, arrowPlaceholder(),
      raw);
}

}  // namespace query
