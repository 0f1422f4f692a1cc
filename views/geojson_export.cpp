#include "geojson_export.h"

#include <egomap/csv_writer.h>
#include <egomap/layers.h>
#include <egomap/map_source.h>
#include <egomap/output_file.h>
#include <egomap/utils.h>

#include <cmath>
#include <iostream>
#include <memory>
#include <type_traits>

#include "annotated_run.h"
#include "json_text.h"

namespace geojson {

namespace {

using json_text::appendDouble;
using json_text::appendJson;
using json_text::Json;

// What a layer's records are drawn as (see the header).
using Shape = layers::Geometry;

// Text is handed to the file in blocks of about this size.
constexpr std::size_t FLUSH_BYTES = 1 << 20;

bool finite(const Point& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

void appendPosition(const Point& p, std::string& out) {
  out += '[';
  appendDouble(p.x, out);
  out += ',';
  appendDouble(p.y, out);
  out += ']';
}

template <class It>
void appendPositions(It begin, It end, std::string& out) {
  out += '[';
  for (It it = begin; it != end; ++it) {
    if (it != begin) out += ',';
    appendPosition(*it, out);
  }
  out += ']';
}

template <class It>
void appendTyped(const char* type, It begin, It end, std::string& out) {
  out.append(R"({"type":")").append(type).append(R"(","coordinates":)");
  appendPositions(begin, end, out);
  out += '}';
}

// Twice the signed area of the ring c[0..n), taken about c[0] so that map-frame
// magnitudes cost no precision; positive when counter-clockwise.
double ringArea2(const std::vector<Point>& c, std::size_t n) {
  double sum = 0.0;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const double ax = c[i].x - c[0].x, ay = c[i].y - c[0].y;
    const double bx = c[i + 1].x - c[0].x, by = c[i + 1].y - c[0].y;
    sum += ax * by - ay * bx;
  }
  return sum;
}

void appendPolygon(const std::vector<Point>& c, std::size_t n, std::string& out) {
  out += R"({"type":"Polygon","coordinates":[[)";
  appendPosition(c[0], out);
  const bool ccw = ringArea2(c, n) >= 0.0;
  for (std::size_t k = 1; k < n; ++k) {
    out += ',';
    appendPosition(c[ccw ? k : n - k], out);
  }
  out += ',';
  appendPosition(c[0], out);
  out += "]]}";
}

void appendGeometry(Shape shape, const std::vector<Point>& c, std::string& out) {
  for (const Point& p : c) {
    if (!finite(p)) {
      out += "null";
      return;
    }
  }
  if (c.empty()) {
    out += "null";
  } else if (c.size() == 1) {
    out += R"({"type":"Point","coordinates":)";
    appendPosition(c[0], out);
    out += '}';
  } else if (shape == Shape::SPOT) {
    appendTyped("MultiPoint", c.begin(), c.end(), out);
  } else {
    std::size_t n = c.size();  // the ring's points without a closing repeat
    if (c.front().x == c.back().x && c.front().y == c.back().y) --n;
    if (shape == Shape::AREA && n >= 3) {
      appendPolygon(c, n, out);
    } else {
      appendTyped("LineString", c.begin(), c.end(), out);
    }
  }
}

// Sets a record's properties, its table's columns in table order less the
// geometry, into `j`: assigned in place once the keys exist, so that a layer's
// features share one object and cost no allocation for their numbers.
template <class Record>
void setProperties(const Record& r, Json& j) {
  layers::forEachColumn<Record>([&](const auto& c) {
    if constexpr (!std::remove_reference_t<decltype(c)>::IS_GEOMETRY) j[c.name] = r.*c.member;
  });
}

// The features array, written to the output in blocks.
class FeatureWriter {
 public:
  explicit FeatureWriter(io::LineWriter& out) : out_(out) {}

  //! Starts a feature with its properties; the caller appends the geometry
  //! to text() and calls end().
  void begin(const Json& props) {
    text_ += first_ ? "\n" : ",\n";
    first_ = false;
    text_ += R"({"type":"Feature","properties":)";
    appendJson(props, text_);
    text_ += R"(,"geometry":)";
  }
  std::string& text() { return text_; }
  void end() {
    text_ += '}';
    if (text_.size() >= FLUSH_BYTES) flush();
  }
  void flush() {
    out_.write(text_);
    text_.clear();
  }

 private:
  io::LineWriter& out_;
  std::string text_;
  bool first_ = true;
};

template <class Record>
void writeRecords(const std::vector<Record>& records, FeatureWriter& w) {
  using L = layers::Layer<Record>;
  Json props{{"layer", L::NAME}};
  for (const Record& r : records) {
    setProperties(r, props);
    w.begin(props);
    appendGeometry(L::GEOMETRY, r.coords, w.text());
    w.end();
  }
}

void writeRun(const std::vector<annotated::Row>& rows, FeatureWriter& w) {
  std::vector<Point> line;
  Json props{{"layer", "run"}};
  for (const annotated::Stretch& s : annotated::splitByLink(rows)) {
    const annotated::Row& a = rows[s.first];
    const annotated::Row& b = rows[s.last];
    props["road_link_id"] = a.link_id;
    props["road_fc"] = a.fc;
    props["road_type"] = a.type;
    props["road_speed_max"] = a.speed_max;
    props["road_speed_min"] = a.speed_min;
    props["first_row"] = s.first;
    props["last_row"] = s.last;
    props["first_sim_time"] = a.sim_time;
    props["last_sim_time"] = b.sim_time;
    props["first_sim_frame"] = a.sim_frame;
    props["last_sim_frame"] = b.sim_frame;
    w.begin(props);
    line.clear();
    for (std::size_t i = s.first; i < annotated::drawEnd(s, rows.size()); ++i) {
      const Point p(rows[i].x, rows[i].y, 0.0);
      if (finite(p)) line.push_back(p);
    }
    appendGeometry(Shape::LINE, line, w.text());
    w.end();
  }
}

}  // namespace

void exportMap(const Options& o) {
  run::OutputGuard()
      .keep("annotated run", o.run)
      .keep("compiled map", o.map_file)
      .keepMapTables(o.map_dir)
      .check(o.output);
  std::vector<annotated::Row> rows;
  if (!o.run.empty()) rows = annotated::readRun(o.run);

  run::OutputFile output(o.output);
  const auto writer = output.openWriter(o.output);
  std::string head = R"({"type":"FeatureCollection",)";
  if (!o.crs.empty()) {
    head += R"("crs":)";
    appendJson(Json{{"type", "name"}, {"properties", {{"name", o.crs}}}}, head);
    head += ',';
  }
  head += R"("features":[)";
  writer->write(head);

  FeatureWriter w(*writer);
  const run::MapReader map(run::MapSource{o.map_dir, o.map_file, o.no_compiled}, o.threads);
  for (const std::string& layer : o.layers) {
    layers::visitLayer(layer, [&](auto l) {
      using Record = typename decltype(l)::Record;
      writeRecords(map.read<Record>(), w);
    });
  }
  if (!o.run.empty()) writeRun(rows, w);
  w.text() += "\n]}\n";
  w.flush();
  writer->close();
  output.commit();
}

}  // namespace geojson
