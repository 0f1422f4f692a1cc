#include "svg_plot.h"

#include <egomap/csv_writer.h>
#include <egomap/engine.h>
#include <egomap/layers.h>
#include <egomap/output_file.h>
#include <egomap/utils.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "annotated_run.h"

namespace plot {

namespace {

// A distinct colour per visited link, in order of first visit (cycling when a
// run visits more links); no red, which marks the rows on no link.
constexpr const char* PALETTE[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#9467bd",
                                   "#8c564b", "#e377c2", "#17becf", "#bcbd22",
                                   "#7f7f7f", "#393b79", "#006d2c", "#e6ab02"};
constexpr double MARGIN = 0.08;      // of the frame's larger side, on each side
constexpr double MIN_MARGIN = 10.0;  // map units, so a standing vehicle still shows a street
constexpr double MIN_ASPECT = 0.5;   // map panel height / width
constexpr double MAX_ASPECT = 1.4;
constexpr double LANE_WIDTH = 3.5;      // map units per lane, for the width of a link
constexpr double MIN_STEP = 0.7;        // picture units between trajectory points kept
constexpr std::size_t MAX_LEGEND = 40;  // entries listed; the rest are counted
constexpr int LEGEND_ROW = 20;          // picture units per legend entry
constexpr double INF = std::numeric_limits<double>::infinity();

bool finite(double x, double y) { return std::isfinite(x) && std::isfinite(y); }

// The map frame and its mapping to picture units (y up in the map, down in SVG).
struct Frame {
  BoundingBox box;
  double scale = 1.0;  // picture units per map unit
  double height = 0.0;

  double px(double x) const { return (x - box.min_x) * scale; }
  double py(double y) const { return (box.max_y - y) * scale; }
  bool overlaps(const BoundingBox& b) const {
    return b.max_x >= box.min_x && b.min_x <= box.max_x && b.max_y >= box.min_y &&
           b.min_y <= box.max_y;
  }
};

Frame makeFrame(BoundingBox b) {
  const double side = std::max(b.max_x - b.min_x, b.max_y - b.min_y);
  const double m = std::max(MARGIN * side, MIN_MARGIN);
  b.min_x -= m;
  b.max_x += m;
  b.min_y -= m;
  b.max_y += m;
  double w = b.max_x - b.min_x, h = b.max_y - b.min_y;
  if (h < MIN_ASPECT * w) {
    const double grow = (MIN_ASPECT * w - h) / 2;
    b.min_y -= grow;
    b.max_y += grow;
    h = MIN_ASPECT * w;
  } else if (h > MAX_ASPECT * w) {
    const double grow = (h / MAX_ASPECT - w) / 2;
    b.min_x -= grow;
    b.max_x += grow;
    w = h / MAX_ASPECT;
  }
  if (!std::isfinite(w) || !std::isfinite(h)) {
    throw std::runtime_error("the frame is too large to draw (give --around X,Y,RADIUS)");
  }
  Frame f;
  f.box = b;
  f.scale = MAP_WIDTH / w;
  f.height = std::round(h * f.scale);
  return f;
}

Frame frameFor(const std::vector<annotated::Row>& rows, const std::optional<Window>& around,
               const std::string& run) {
  if (around) {
    return makeFrame(BoundingBox{around->x - around->radius, around->x + around->radius,
                                 around->y - around->radius, around->y + around->radius});
  }
  BoundingBox b{INF, -INF, INF, -INF};
  for (const annotated::Row& r : rows) {
    if (!finite(r.x, r.y)) continue;
    b.min_x = std::min(b.min_x, r.x);
    b.max_x = std::max(b.max_x, r.x);
    b.min_y = std::min(b.min_y, r.y);
    b.max_y = std::max(b.max_y, r.y);
  }
  if (b.min_x > b.max_x) {
    throw std::runtime_error("no finite position in \"" + run +
                             "\" to frame the picture on (give --around X,Y,RADIUS)");
  }
  return makeFrame(b);
}

// Picture coordinates with one decimal: a tenth of a unit is finer than any
// renderer shows, and keeps city-sized pictures small.
void num(double v, std::string& out) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  out.append(buf, r.ptr);
}

void xmlText(const std::string& s, std::string& out) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
}

void points(const Frame& f, const std::vector<Point>& c, std::string& out) {
  out += " points=\"";
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (i > 0) out += ' ';
    num(f.px(c[i].x), out);
    out += ',';
    num(f.py(c[i].y), out);
  }
  out += '"';
}

// Whether the feature is drawn: every coordinate finite and its box in the frame.
bool inFrame(const Frame& f, const std::vector<Point>& c) {
  if (c.empty()) return false;
  BoundingBox b{INF, -INF, INF, -INF};
  for (const Point& p : c) {
    if (!finite(p.x, p.y)) return false;
    b.min_x = std::min(b.min_x, p.x);
    b.max_x = std::max(b.max_x, p.x);
    b.min_y = std::min(b.min_y, p.y);
    b.max_y = std::max(b.max_y, p.y);
  }
  return f.overlaps(b);
}

// One <g> of the features of the layer of `Record` read from `dir`, with the
// group's style: lines as polylines, areas as polygons, spots as a dot at their
// centroid. `attrs` gives a line's or area's own attributes.
template <class Record, class Attrs>
void group(const Frame& f, const char* id, const char* style, const std::string& dir, Attrs attrs,
           std::string& out) {
  constexpr layers::Geometry GEOMETRY = layers::Layer<Record>::GEOMETRY;
  // A dot shrinks with the scale so that a city's lights do not hide its streets.
  std::string radius;
  if constexpr (GEOMETRY == layers::Geometry::SPOT)
    num(std::clamp(3.0 * f.scale, 1.0, 3.5), radius);
  out.append("<g id=\"").append(id).append("\" ").append(style).append(">\n");
  for (const Record& r : readMapTable<Record>(layers::tablePath<Record>(dir))) {
    if (!inFrame(f, r.coords)) continue;
    if constexpr (GEOMETRY == layers::Geometry::SPOT) {
      const Point c = calculateCentroid(r.coords);
      out += "<circle cx=\"";
      num(f.px(c.x), out);
      out += "\" cy=\"";
      num(f.py(c.y), out);
      out += "\" r=\"" + radius + "\"/>\n";
    } else {
      out.append(GEOMETRY == layers::Geometry::AREA ? "<polygon" : "<polyline");
      attrs(r, out);
      points(f, r.coords, out);
      out += "/>\n";
    }
  }
  out += "</g>\n";
}

const auto NO_ATTRS = [](const auto&, std::string&) {};

// The drawn layers, bottom to top (signs and arrows are not drawn).
void drawMap(const Frame& f, const std::string& dir, std::string& out) {
  group<InterInfo>(f, "intersections", R"(fill="#e4dfd0" stroke="#cbc3ab" stroke-width="1")", dir,
                   NO_ATTRS, out);
  group<CrosswalkInfo>(f, "crosswalks", R"(fill="#ffffff" stroke="#b4b4b4" stroke-width="1")", dir,
                       NO_ATTRS, out);
  // A link as wide as its lanes at the frame's scale, never thinner than a hairline.
  const auto link_width = [&f](const RoadInfo& r, std::string& o) {
    o += " stroke-width=\"";
    num(std::max(std::max(r.lanenum, 1) * LANE_WIDTH * f.scale, 1.5), o);
    o += '"';
  };
  group<RoadInfo>(f, "links",
                  R"(fill="none" stroke="#cfcfcf" stroke-linecap="round" stroke-linejoin="round")",
                  dir, link_width, out);
  group<LaneInfo>(
      f, "lanes",
      R"(fill="none" stroke="#8c8c8c" stroke-width="0.6" stroke-opacity="0.6" stroke-dasharray="4 3")",
      dir, NO_ATTRS, out);
  group<StoplineInfo>(f, "stoplines", R"(fill="none" stroke="#333333" stroke-width="2.5")", dir,
                      NO_ATTRS, out);
  group<TrafficlightInfo>(f, "trafficlights", R"(fill="#f2c200" stroke="#333333" stroke-width="1")",
                          dir, NO_ATTRS, out);
}

// What the legend says of one visited link.
struct Visit {
  int link_id = 0;
  int speed_max = 0;
  int speed_min = 0;
  std::size_t rows = 0;
  const char* colour = "";
};

void drawTrajectory(const Frame& f, const std::vector<annotated::Row>& rows,
                    std::vector<Visit>& visits, std::string& out) {
  const int off_link = linkPlaceholder().id;
  std::map<int, std::size_t> visit_of;  // link id -> index in visits
  std::size_t next_colour = 0;
  out += R"(<g id="trajectory" fill="none" stroke-width="3" stroke-linecap="round" )"
         R"(stroke-linejoin="round">)"
         "\n";
  for (const annotated::Stretch& s : annotated::splitByLink(rows)) {
    const annotated::Row& a = rows[s.first];
    auto [it, fresh] = visit_of.try_emplace(a.link_id, visits.size());
    if (fresh) {
      const char* colour =
          a.link_id == off_link ? OFF_LINK_COLOUR : PALETTE[next_colour++ % std::size(PALETTE)];
      visits.push_back(Visit{a.link_id, a.speed_max, a.speed_min, 0, colour});
    }
    Visit& v = visits[it->second];
    v.rows += s.last - s.first + 1;
    out.append("<polyline data-link=\"").append(std::to_string(a.link_id)).append("\" stroke=\"");
    out.append(v.colour).append("\" points=\"");
    double last_x = NAN, last_y = NAN;
    const std::size_t end = annotated::drawEnd(s, rows.size());
    for (std::size_t i = s.first; i < end; ++i) {
      if (!finite(rows[i].x, rows[i].y)) continue;
      const double x = f.px(rows[i].x), y = f.py(rows[i].y);
      // Points closer than MIN_STEP to the last one kept add nothing visible.
      if (std::hypot(x - last_x, y - last_y) < MIN_STEP && i + 1 != end) continue;
      if (!std::isnan(last_x)) out += ' ';
      num(x, out);
      out += ',';
      num(y, out);
      last_x = x;
      last_y = y;
    }
    out += "\"/>\n";
  }
  out += "</g>\n";
}

void drawEnds(const Frame& f, const std::vector<annotated::Row>& rows, std::string& out) {
  const annotated::Row* first = nullptr;
  const annotated::Row* last = nullptr;
  for (const annotated::Row& r : rows) {
    if (!finite(r.x, r.y)) continue;
    if (first == nullptr) first = &r;
    last = &r;
  }
  if (first == nullptr) return;
  const auto label = [&](const annotated::Row& r, const char* text, std::string& o) {
    o += "<text x=\"";
    num(f.px(r.x) + 10, o);
    o += "\" y=\"";
    num(f.py(r.y) - 10, o);
    o.append(R"(" font-size="15" font-weight="bold" stroke="#ffffff" stroke-width="3" )"
             R"(paint-order="stroke">)")
        .append(text)
        .append("</text>\n");
  };
  out += R"(<g id="ends">)"
         "\n<circle cx=\"";
  num(f.px(first->x), out);
  out += "\" cy=\"";
  num(f.py(first->y), out);
  out += R"(" r="7" fill="#ffffff" stroke="#000000" stroke-width="3"/>)"
         "\n";
  out += "<rect x=\"";
  num(f.px(last->x) - 6, out);
  out += "\" y=\"";
  num(f.py(last->y) - 6, out);
  out += R"(" width="12" height="12" fill="#000000" stroke="#ffffff" stroke-width="1.5"/>)"
         "\n";
  label(*first, "start", out);
  label(*last, "end", out);
  out += "</g>\n";
}

// The largest 1, 2 or 5 times a power of ten not above `length`.
double roundLength(double length) {
  const double p = std::pow(10.0, std::floor(std::log10(length)));
  for (double k : {5.0, 2.0}) {
    if (k * p <= length) return k * p;
  }
  return p;
}

std::string lengthText(double metres) {
  char buf[32];
  if (metres >= 1000) {
    const auto r = std::to_chars(buf, buf + sizeof buf, metres / 1000);
    return std::string(buf, r.ptr) + " km";
  }
  const auto r = std::to_chars(buf, buf + sizeof buf, metres);
  return std::string(buf, r.ptr) + " m";
}

void drawScaleBar(const Frame& f, std::string& out) {
  const double metres = roundLength(0.2 * MAP_WIDTH / f.scale);
  const double w = metres * f.scale;
  const double x = 20, y = f.height - 20;
  out += R"(<g id="scale">)"
         "\n<rect x=\"";
  num(x - 8, out);
  out += "\" y=\"";
  num(y - 30, out);
  out += "\" width=\"";
  num(w + 16, out);
  out += R"(" height="40" fill="#ffffff" fill-opacity="0.85"/>)"
         "\n<path d=\"M";
  num(x, out);
  out += ',';
  num(y - 8, out);
  out += " V";
  num(y, out);
  out += " H";
  num(x + w, out);
  out += " V";
  num(y - 8, out);
  out += R"(" fill="none" stroke="#000000" stroke-width="2"/>)"
         "\n<text x=\"";
  num(x + w / 2, out);
  out += "\" y=\"";
  num(y - 12, out);
  out += R"(" font-size="14" text-anchor="middle">)" + lengthText(metres) + "</text>\n</g>\n";
}

// The legend panel: the run, then one entry per visited link.
void drawLegend(const std::string& run, const std::vector<annotated::Row>& rows,
                const std::vector<Visit>& visits, std::string& out) {
  out += R"~(<g id="legend" transform="translate()~" + std::to_string(MAP_WIDTH) +
         R"~(,0)" font-size="14">)~"
         "\n<text x=\"16\" y=\"28\" font-size=\"16\" font-weight=\"bold\">";
  xmlText(std::filesystem::path(run).filename().string(), out);
  const int off_link = linkPlaceholder().id;
  const auto on_links = std::count_if(visits.begin(), visits.end(),
                                      [&](const Visit& v) { return v.link_id != off_link; });
  out += "</text>\n<text x=\"16\" y=\"48\">" + std::to_string(rows.size()) + " rows on " +
         std::to_string(on_links) + " links</text>\n";
  out += R"(<text x="16" y="78" font-weight="bold">Links visited (speed max/min)</text>)"
         "\n";
  const std::size_t shown =
      visits.size() <= MAX_LEGEND ? visits.size() : MAX_LEGEND - 1;  // room for "+N more"
  int y = 96;
  for (std::size_t i = 0; i < shown; ++i, y += LEGEND_ROW) {
    const Visit& v = visits[i];
    out += "<rect x=\"16\" y=\"" + std::to_string(y) + R"(" width="22" height="12" fill=")" +
           v.colour + "\"/>\n<text x=\"46\" y=\"" + std::to_string(y + 11) + "\">";
    if (v.link_id == off_link) {
      out += "no link (" + std::to_string(v.link_id) + ")";
    } else {
      out += "link " + std::to_string(v.link_id) + "  " + std::to_string(v.speed_max) + "/" +
             std::to_string(v.speed_min);
    }
    out += "  (" + std::to_string(v.rows) + " rows)</text>\n";
  }
  if (shown < visits.size()) {
    out += "<text x=\"16\" y=\"" + std::to_string(y + 11) + "\">+" +
           std::to_string(visits.size() - shown) + " more links</text>\n";
  }
  out += "</g>\n";
}

}  // namespace

std::string defaultOutput(const std::string& run) {
  std::string out = std::filesystem::path(run).replace_extension(".svg").string();
  if (out == run) out += ".svg";  // never the run itself
  return out;
}

void plotRun(const Options& o) {
  run::OutputGuard().keep("annotated run", o.run).keepMapTables(o.map_dir).check(o.output);
  const std::vector<annotated::Row> rows = annotated::readRun(o.run);
  const Frame f = frameFor(rows, o.around, o.run);

  std::string body;
  drawMap(f, o.map_dir, body);
  std::vector<Visit> visits;
  drawTrajectory(f, rows, visits, body);
  drawEnds(f, rows, body);
  drawScaleBar(f, body);
  body += "</g>\n";  // the map panel
  drawLegend(o.run, rows, visits, body);

  const std::size_t legend_rows = std::min(visits.size(), MAX_LEGEND);
  const int height =
      std::max(static_cast<int>(f.height), 96 + LEGEND_ROW * static_cast<int>(legend_rows) + 16);
  const std::string w = std::to_string(MAP_WIDTH + LEGEND_WIDTH);
  const std::string h = std::to_string(height);
  const std::string mh = std::to_string(static_cast<int>(f.height));
  std::string head;
  head += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  head += R"(<svg xmlns="http://www.w3.org/2000/svg" width=")" + w + R"(" height=")" + h +
          R"(" viewBox="0 0 )" + w + " " + h +
          R"(" font-family="DejaVu Sans, sans-serif">)"
          "\n";
  head += R"(<rect width=")" + w + R"(" height=")" + h +
          R"(" fill="#ffffff"/>)"
          "\n";
  head += R"(<defs><clipPath id="map-panel"><rect width=")" + std::to_string(MAP_WIDTH) +
          R"(" height=")" + mh +
          R"("/></clipPath></defs>)"
          "\n";
  head += R"~(<g clip-path="url(#map-panel)">)~"
          "\n";
  head += R"(<rect width=")" + std::to_string(MAP_WIDTH) + R"(" height=")" + mh +
          R"(" fill="#f4f3ef"/>)"
          "\n";

  run::OutputFile output(o.output);
  const auto writer = output.openWriter(o.output);
  writer->write(head);
  writer->write(body);
  writer->write("</svg>\n");
  writer->close();
  output.commit();
}

}  // namespace plot
