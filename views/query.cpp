#include "query.h"

#include <egomap/engine.h>
#include <egomap/utils.h>

#include <exception>
#include <stdexcept>

#include "json_text.h"

namespace query {

namespace {

using json_text::Json;

Json fieldJson(int v) { return v; }
Json fieldJson(double v) { return v; }
Json fieldJson(const std::vector<int>& ids) { return ids; }
Json fieldJson(const std::vector<Point>& coords) {
  Json a = Json::array();
  for (const Point& p : coords) a.push_back(Json::array({p.x, p.y}));
  return a;
}

// A record as a JSON object: its fields under their registry names, in the
// record's declaration order.
template <class Record>
Json toJson(const Record& r) {
  Json j = Json::object();
  layers::forEachField<Record>([&](const auto& c) { j[c.field()] = fieldJson(r.*c.member); });
  return j;
}

// The answer's JSON: the records, none when the answer is the layer's
// placeholder alone (layers::isPlaceholderAnswer) unless `raw`.
template <class Record>
std::string dump(const std::vector<Record>& records, bool raw) {
  Json a = Json::array();
  if (raw || !layers::isPlaceholderAnswer(records)) {
    for (const Record& r : records) a.push_back(toJson(r));
  }
  std::string out;
  json_text::appendJson(a, out);
  return out;
}

// The table's records through its reader, then the library's query on them, so
// that an empty table is known as such.
template <class Record, class Query>
std::optional<std::string> answer(const std::vector<Record>& records, Query query, bool raw) {
  const std::vector<Record> found = query(records);
  if (records.empty()) return std::nullopt;
  return dump(found, raw);
}

}  // namespace

std::string tableFileName(const std::string& layer) {
  std::string file;
  layers::visitLayer(layer, [&](auto l) { file = decltype(l)::TABLE_FILE; });
  return file;
}

bool takesRadius(const std::string& layer) {
  bool radius = false;
  layers::visitLayer(layer, [&](auto l) { radius = decltype(l)::QUERY != layers::Query::POINT; });
  return radius;
}

bool usesHeading(const std::string& layer) {
  bool heading = false;
  layers::visitLayer(layer,
                     [&](auto l) { heading = decltype(l)::QUERY == layers::Query::FORWARD; });
  return heading;
}

std::optional<std::string> run(const Options& o) {
  const Point p(o.x, o.y, o.heading);
  const double r = o.radius.value_or(0.0);
  std::optional<std::string> result;
  std::optional<run::CompiledChoice> compiled;
  if (!o.map.map_file.empty() || !o.map.map_dir.empty()) {
    try {
      compiled = run::chooseCompiled(o.map);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("query: ") + e.what());
    }
  }
  if (compiled) {
    // The table's messages, then the indexed map's answer, which is the
    // free query's on the same records; an empty layer answers as its table.
    const HdMap& map = compiled->map;
    layers::visitLayer(o.layer, [&](auto l) {
      using L = decltype(l);
      map.writeTableMessages(L::NAME);
      if (map.size(L::NAME) == 0) {
        L::query(std::vector<typename L::Record>{}, p, r);
        return;
      }
      try {
        result = dump(L::query(map, p, r), o.raw);
      } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("query: ") + e.what());  // a corrupted layer
      }
    });
    return result;
  }
  layers::visitLayer(o.layer, [&](auto l) {
    using L = decltype(l);
    result = answer(
        readMapTable<typename L::Record>(o.table),
        [&](const auto& records) { return L::query(records, p, r); }, o.raw);
  });
  return result;
}

}  // namespace query
