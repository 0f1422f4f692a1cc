#include "svg_plot.h"

#include <egomap/csv_writer.h>
#include <egomap/engine.h>
#include <egomap/layers.h>
#include <egomap/map_source.h>
#include <egomap/output_file.h>
#include <egomap/utils.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "annotated_run.h"

namespace plot {

namespace {

constexpr double MARGIN = 0.08;      // of the frame's larger side, on each side
constexpr double MIN_MARGIN = 10.0;  // map units, so a standing vehicle still shows a street
constexpr double MIN_ASPECT = 0.5;   // map panel height / width
constexpr double MAX_ASPECT = 1.4;
constexpr double LANE_WIDTH = 3.5;  // map units per lane, for the width of a link
constexpr double MIN_STEP = 0.7;    // picture units between trajectory points kept
constexpr double INF = std::numeric_limits<double>::infinity();
// A frame is drawn only when its side is at least this fraction of its
// coordinates' magnitude, so that map coordinates still resolve a tenth of a
// picture unit (a window of 1 at x = 1e308 does not).
constexpr double MIN_RESOLUTION = 1e-9;
// Picture points beyond this are treated as not finite: differences of two of
// them stay finite, so clipping them is safe.
constexpr double FAR = 1e300;
// Nothing is written farther out than this (picture units): a number beyond it
// is a fault of the program (num throws).
constexpr double MAX_WRITTEN = 1e7;
constexpr double CLIP_PAD = 10.0;       // picture units the clip box reaches beyond the panel
constexpr int TIME_STEPS = 64;          // colours of the time ramp along the trajectory
constexpr int DIRECTION_MARKS = 12;     // about this many marks across the frame's width
constexpr std::size_t MAX_MARKS = 400;  // direction marks drawn at most
constexpr std::size_t TIME_LABELS = 8;  // direction marks labelled with their time, at most
constexpr int LEGEND_ROW = 18;          // picture units per legend entry
constexpr int LEGEND_FONT = 13;

// The time ramp (viridis: dark purple to yellow, readable in grey, no red,
// which marks the rows on no link), as evenly spaced stops.
constexpr std::array<std::uint32_t, 11> RAMP = {0x440154, 0x482475, 0x414487, 0x355f8d,
                                                0x2a788e, 0x21918c, 0x22a884, 0x44bf70,
                                                0x7ad151, 0xbddf26, 0xfde725};

// The road classes' colours (by road_fc, ascending), none of them red.
constexpr const char* CLASS_PALETTE[] = {"#1f77b4", "#2ca02c", "#9467bd", "#17becf",
                                         "#8c564b", "#e377c2", "#bcbd22", "#7f7f7f"};

// The map symbols' styles, shared by the map and its legend.
constexpr const char* INTER_STYLE = R"(fill="#e4dfd0" stroke="#cbc3ab" stroke-width="1")";
constexpr const char* CROSS_STYLE = R"(fill="#ffffff" stroke="#b4b4b4" stroke-width="1")";
constexpr const char* LINK_STYLE =
    R"(fill="none" stroke="#cfcfcf" stroke-linecap="round" stroke-linejoin="round")";
constexpr const char* LANE_STYLE =
    R"(fill="none" stroke="#8c8c8c" stroke-width="0.6" stroke-opacity="0.6" stroke-dasharray="4 3")";
constexpr const char* STOP_STYLE = R"(fill="none" stroke="#333333" stroke-width="2.5")";
constexpr const char* LIGHT_STYLE = R"(fill="#f2c200" stroke="#333333" stroke-width="1")";
constexpr const char* MARK_STYLE = R"(fill="#ffffff" stroke="#222222" stroke-width="1.2")";
constexpr const char* CASING = "#222222";  // under the trajectory, so every colour shows
constexpr const char* HALO = R"(stroke="#ffffff" stroke-width="3" paint-order="stroke")";

bool finite(double x, double y) { return std::isfinite(x) && std::isfinite(y); }

// ---- numbers --------------------------------------------------------------

// Picture values with one decimal: a tenth of a unit is finer than any
// renderer shows, and keeps city-sized pictures small. Every caller clips or
// bounds what it writes; a value that is not finite or not small is a fault.
void num(double v, std::string& out) {
  if (!std::isfinite(v) || std::fabs(v) > MAX_WRITTEN) {
    throw std::runtime_error("internal error: a picture value out of range");
  }
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  if (r.ec != std::errc()) throw std::runtime_error("internal error: a picture value unwritable");
  out.append(buf, r.ptr);
}

// A number for a text label: `decimals` fixed decimals, or the shortest form
// when fixed would be long.
std::string numberText(double v, int decimals) {
  char buf[64];
  const auto r = std::fabs(v) < 1e15
                     ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals)
                     : std::to_chars(buf, buf + sizeof buf, v);
  if (r.ec != std::errc()) return "?";
  return std::string(buf, r.ptr);
}

// simTime for a label: "0.25 s", "12.5 s", or on a clock (every label of a
// picture whose times reach 600 s) "0:00", "4:05", "1:02:03".
std::string timeText(double t, bool clock) {
  if (!std::isfinite(t)) return "?";
  if (std::fabs(t) >= 1e9) return numberText(t, 0) + " s";
  if (!clock && std::fabs(t) < 10) return numberText(t, 2) + " s";
  if (!clock) return numberText(t, 1) + " s";
  const auto total = static_cast<long long>(std::llround(std::fabs(t)));
  const long long h = total / 3600, m = total / 60 % 60, s = total % 60;
  const auto two = [](long long v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  return std::string(t < 0 ? "-" : "") +
         (h > 0 ? std::to_string(h) + ":" + two(m) : std::to_string(m)) + ":" + two(s);
}

// Text content or an attribute value: markup characters escaped, control
// characters and bytes that are not UTF-8 replaced by '?', so the picture stays
// well-formed whatever the run's file name holds.
void xmlText(const std::string& s, std::string& out) {
  const auto byte = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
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
          out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // A multi-byte sequence: its length and the range of its second byte.
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    }
    bool ok = n > 0 && i + n <= s.size() && byte(i + 1) >= lo && byte(i + 1) <= hi;
    for (std::size_t k = 2; ok && k < n; ++k) ok = byte(i + k) >= 0x80 && byte(i + k) <= 0xbf;
    if (ok) {
      out.append(s, i, n);
      i += n;
    } else {
      out += '?';
      ++i;
    }
  }
}

std::string hexColour(std::uint32_t rgb) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string s = "#";
  for (int shift = 20; shift >= 0; shift -= 4) s += HEX[(rgb >> shift) & 0xf];
  return s;
}

// The ramp's colour at step k of TIME_STEPS, between its stops in RGB.
std::string rampColour(int k) {
  const double at = static_cast<double>(k) / (TIME_STEPS - 1) * (RAMP.size() - 1);
  const auto i = std::min(static_cast<std::size_t>(at), RAMP.size() - 2);
  const double f = at - static_cast<double>(i);
  std::uint32_t rgb = 0;
  for (int shift = 16; shift >= 0; shift -= 8) {
    const double a = (RAMP[i] >> shift) & 0xff, b = (RAMP[i + 1] >> shift) & 0xff;
    rgb |= static_cast<std::uint32_t>(std::lround(a + f * (b - a))) << shift;
  }
  return hexColour(rgb);
}

// ---- the frame --------------------------------------------------------------

// The map frame and its mapping to picture units (y up in the map, down in SVG).
struct Frame {
  BoundingBox box;
  double scale = 1.0;  // picture units per map unit
  double height = 0.0;

  double px(double x) const { return (x - box.min_x) * scale; }
  double py(double y) const { return (box.max_y - y) * scale; }
  bool contains(double x, double y) const {
    return x >= box.min_x && x <= box.max_x && y >= box.min_y && y <= box.max_y;
  }
};

// The frame around `b` with its margin and aspect; none when its extent is not
// finite or too small for its coordinates to resolve.
std::optional<Frame> makeFrame(BoundingBox b) {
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
  const double magnitude =
      std::max({std::fabs(b.min_x), std::fabs(b.max_x), std::fabs(b.min_y), std::fabs(b.max_y)});
  if (!std::isfinite(w) || !std::isfinite(h) || !std::isfinite(magnitude) ||
      !(b.max_x - b.min_x > MIN_RESOLUTION * magnitude) ||
      !(b.max_y - b.min_y > MIN_RESOLUTION * magnitude)) {
    return std::nullopt;
  }
  Frame f;
  f.box = b;
  f.scale = MAP_WIDTH / w;
  f.height = std::round(h * f.scale);
  return f;
}

BoundingBox windowBox(const Window& w) {
  return BoundingBox{w.x - w.radius, w.x + w.radius, w.y - w.radius, w.y + w.radius};
}

Frame frameFor(const std::vector<annotated::Row>& rows, const std::optional<Window>& around,
               const std::string& run) {
  BoundingBox b{INF, -INF, INF, -INF};
  if (around) {
    b = windowBox(*around);
  } else {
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
  }
  const std::optional<Frame> f = makeFrame(b);
  if (!f) throw std::runtime_error("the frame is too large to draw (give --around X,Y,RADIUS)");
  return *f;
}

// ---- clipping, in picture units -------------------------------------------

struct P {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const P&) const = default;
};

bool usable(const P& p) {
  return finite(p.x, p.y) && std::fabs(p.x) <= FAR && std::fabs(p.y) <= FAR;
}

// The map panel grown by a pad on every side: what is drawn is cut at it.
struct ClipBox {
  double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;

  ClipBox(const Frame& f, double pad)
      : x0(-pad), y0(-pad), x1(MAP_WIDTH + pad), y1(f.height + pad) {}
  bool contains(const P& p) const { return p.x >= x0 && p.x <= x1 && p.y >= y0 && p.y <= y1; }
  P clamp(P p) const { return P{std::clamp(p.x, x0, x1), std::clamp(p.y, y0, y1)}; }
  // The point at t along a -> b, reckoned from the nearer end (which keeps
  // precision when the other end is far out), held in the box against rounding.
  P at(const P& a, const P& b, double t) const {
    const double dx = b.x - a.x, dy = b.y - a.y;
    return clamp(t <= 0.5 ? P{a.x + t * dx, a.y + t * dy}
                          : P{b.x - (1 - t) * dx, b.y - (1 - t) * dy});
  }
};

// Cuts segment a -> b to the box (Liang-Barsky); false when none of it is in.
bool clipSegment(const ClipBox& c, P& a, P& b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  double t0 = 0.0, t1 = 1.0;
  // One side: p * t <= q.
  const auto side = [&t0, &t1](double p, double q) {
    if (p == 0) return q >= 0;
    const double r = q / p;
    if (p < 0) {
      if (r > t1) return false;
      t0 = std::max(t0, r);
    } else {
      if (r < t0) return false;
      t1 = std::min(t1, r);
    }
    return true;
  };
  if (!side(-dx, a.x - c.x0) || !side(dx, c.x1 - a.x) || !side(-dy, a.y - c.y0) ||
      !side(dy, c.y1 - a.y)) {
    return false;
  }
  const P a0 = a, b0 = b;
  if (t0 > 0) a = c.at(a0, b0, t0);
  if (t1 < 1) b = c.at(a0, b0, t1);
  return true;
}

// The pieces of a polyline inside the box, each of two points or more.
std::vector<std::vector<P>> clipLine(const ClipBox& c, const std::vector<P>& line) {
  std::vector<std::vector<P>> pieces;
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    P a = line[i], b = line[i + 1];
    if (!clipSegment(c, a, b)) continue;
    if (pieces.empty() || pieces.back().back() != a) pieces.push_back({a});
    pieces.back().push_back(b);
  }
  return pieces;
}

// A polygon cut to the box (Sutherland-Hodgman, one side after the other).
std::vector<P> clipPolygon(const ClipBox& c, std::vector<P> ring) {
  // Each side as: is a point inside, and where a segment crosses it.
  const auto cut = [&c, &ring](auto inside, auto cross) {
    std::vector<P> out;
    for (std::size_t i = 0; i < ring.size(); ++i) {
      const P& a = ring[i];
      const P& b = ring[(i + 1) % ring.size()];
      if (inside(a)) out.push_back(a);
      if (inside(a) != inside(b)) out.push_back(c.at(a, b, cross(a, b)));
    }
    ring = std::move(out);
  };
  cut([&](const P& p) { return p.x >= c.x0; },
      [&](const P& a, const P& b) { return (c.x0 - a.x) / (b.x - a.x); });
  cut([&](const P& p) { return p.x <= c.x1; },
      [&](const P& a, const P& b) { return (c.x1 - a.x) / (b.x - a.x); });
  cut([&](const P& p) { return p.y >= c.y0; },
      [&](const P& a, const P& b) { return (c.y0 - a.y) / (b.y - a.y); });
  cut([&](const P& p) { return p.y <= c.y1; },
      [&](const P& a, const P& b) { return (c.y1 - a.y) / (b.y - a.y); });
  return ring;
}

void points(const std::vector<P>& c, std::string& out) {
  out += " points=\"";
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (i > 0) out += ' ';
    num(c[i].x, out);
    out += ',';
    num(c[i].y, out);
  }
  out += '"';
}

// The feature's picture points; none when one of them is not finite.
std::vector<P> picturePoints(const Frame& f, const std::vector<Point>& coords) {
  std::vector<P> pts;
  pts.reserve(coords.size());
  for (const Point& p : coords) {
    const P q{f.px(p.x), f.py(p.y)};
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !usable(q)) return {};
    pts.push_back(q);
  }
  return pts;
}

// ---- the map ----------------------------------------------------------------

// One <g> of the features of the layer of `Record` read from `dir`, with the
// group's style: lines as polylines (one per piece inside the frame), areas as
// polygons cut at the frame, spots as a dot at their centroid. `width` gives a
// line's own stroke width (0: the group's). A feature with a coordinate that is
// not finite is left out.
template <class Record, class Width>
void group(const Frame& f, const char* id, const char* style, const run::MapReader& map,
           Width width, std::string& out) {
  constexpr layers::Geometry GEOMETRY = layers::Layer<Record>::GEOMETRY;
  // A dot shrinks with the scale so that a city's lights do not hide its streets.
  const double radius = std::clamp(3.0 * f.scale, 1.0, 3.5);
  out.append("<g id=\"").append(id).append("\" ").append(style).append(">\n");
  for (const Record& r : map.read<Record>()) {
    const std::vector<P> pts = picturePoints(f, r.coords);
    if (pts.empty()) continue;
    if constexpr (GEOMETRY == layers::Geometry::SPOT) {
      const Point c = calculateCentroid(r.coords);
      const P q{f.px(c.x), f.py(c.y)};
      if (!usable(q) || !ClipBox(f, radius).contains(q)) continue;
      out += "<circle cx=\"";
      num(q.x, out);
      out += "\" cy=\"";
      num(q.y, out);
      out += "\" r=\"";
      num(radius, out);
      out += "\"/>\n";
    } else if constexpr (GEOMETRY == layers::Geometry::AREA) {
      const std::vector<P> ring = clipPolygon(ClipBox(f, CLIP_PAD), pts);
      if (ring.empty()) continue;
      out += "<polygon";
      points(ring, out);
      out += "/>\n";
    } else {
      const double w = width(r);
      const std::vector<P> line = pts.size() == 1 ? std::vector<P>{pts[0], pts[0]} : pts;
      for (const std::vector<P>& piece : clipLine(ClipBox(f, CLIP_PAD + w), line)) {
        out += "<polyline";
        if (w > 0) {
          out += " stroke-width=\"";
          num(w, out);
          out += '"';
        }
        points(piece, out);
        out += "/>\n";
      }
    }
  }
  out += "</g>\n";
}

const auto NO_WIDTH = [](const auto&) { return 0.0; };

// The drawn layers, bottom to top (signs and arrows are not drawn).
void drawMap(const Frame& f, const run::MapReader& dir, std::string& out) {
  group<InterInfo>(f, "intersections", INTER_STYLE, dir, NO_WIDTH, out);
  group<CrosswalkInfo>(f, "crosswalks", CROSS_STYLE, dir, NO_WIDTH, out);
  // A link as wide as its lanes at the frame's scale, never thinner than a
  // hairline, never wider than the panel.
  const auto link_width = [&f](const RoadInfo& r) {
    return std::clamp(std::max(r.lanenum, 1) * LANE_WIDTH * f.scale, 1.5, 2.0 * MAP_WIDTH);
  };
  group<RoadInfo>(f, "links", LINK_STYLE, dir, link_width, out);
  group<LaneInfo>(f, "lanes", LANE_STYLE, dir, NO_WIDTH, out);
  group<StoplineInfo>(f, "stoplines", STOP_STYLE, dir, NO_WIDTH, out);
  group<TrafficlightInfo>(f, "trafficlights", LIGHT_STYLE, dir, NO_WIDTH, out);
}

// ---- the trajectory -----------------------------------------------------------

// The rows in the frame and the time they span, which the colours follow.
struct TimeScale {
  double first = NAN;
  double last = NAN;

  // The ramp step of time t (0 for a time outside or a span without length).
  int step(double t) const {
    const double span = last - first;
    if (!std::isfinite(t) || !std::isfinite(span) || !(span > 0)) return 0;
    const double at = (t - first) / span * TIME_STEPS;
    return std::clamp(static_cast<int>(std::isfinite(at) ? at : 0.0), 0, TIME_STEPS - 1);
  }
  // Whether the labels read as a clock: the times reach ten minutes.
  bool clock() const { return std::fabs(first) >= 600 || std::fabs(last) >= 600; }
  std::string text(double t) const { return timeText(t, clock()); }
};

TimeScale timeScale(const Frame& f, const std::vector<annotated::Row>& rows) {
  TimeScale s;
  for (const annotated::Row& r : rows) {
    if (!finite(r.x, r.y) || !f.contains(r.x, r.y) || !std::isfinite(r.sim_time)) continue;
    if (!(r.sim_time >= s.first)) s.first = r.sim_time;
    if (!(r.sim_time <= s.last)) s.last = r.sim_time;
  }
  return s;
}

// How the trajectory is coloured: a colour key per row, -1 on no link, else
// the time ramp's step or the road class's place among those in the frame.
struct Colours {
  Colour by = Colour::TIME;
  TimeScale time;
  std::vector<int> classes;  // the road_fc values of the rows in the frame on a link, ascending

  int classKey(int fc) const {
    return static_cast<int>(std::lower_bound(classes.begin(), classes.end(), fc) - classes.begin());
  }
  // A row's key; `time_step` is the ramp step of its time.
  int key(const annotated::Row& r, int time_step) const {
    if (r.link_id == linkPlaceholder().id) return -1;
    return by == Colour::TIME ? time_step : classKey(r.fc);
  }
  std::string of(int key) const {
    if (key < 0) return OFF_LINK_COLOUR;
    if (by == Colour::TIME) return rampColour(key);
    return CLASS_PALETTE[static_cast<std::size_t>(key) % std::size(CLASS_PALETTE)];
  }
};

Colours colours(Colour by, const Frame& f, const std::vector<annotated::Row>& rows) {
  Colours c;
  c.by = by;
  c.time = timeScale(f, rows);
  const int off_link = linkPlaceholder().id;
  for (const annotated::Row& r : rows) {
    if (finite(r.x, r.y) && f.contains(r.x, r.y) && r.link_id != off_link)
      c.classes.push_back(r.fc);
  }
  std::sort(c.classes.begin(), c.classes.end());
  c.classes.erase(std::unique(c.classes.begin(), c.classes.end()), c.classes.end());
  return c;
}

// A trajectory point kept for drawing: where, which row, and its colour key.
struct Kept {
  P at;
  std::size_t row = 0;
  int key = 0;
};

// The rows with a finite position, thinned to MIN_STEP apart; a row whose
// colour differs from the last kept one's is always kept.
std::vector<Kept> keptPoints(const Frame& f, const std::vector<annotated::Row>& rows,
                             const Colours& colours) {
  std::vector<Kept> kept;
  int step = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const annotated::Row& r = rows[i];
    if (std::isfinite(r.sim_time)) step = colours.time.step(r.sim_time);  // else the last row's
    if (!finite(r.x, r.y)) continue;
    const P p{f.px(r.x), f.py(r.y)};
    if (!usable(p)) continue;
    const Kept k{p, i, colours.key(r, step)};
    const bool last = i + 1 == rows.size();
    if (!kept.empty() && k.key == kept.back().key && !last &&
        std::hypot(p.x - kept.back().at.x, p.y - kept.back().at.y) < MIN_STEP) {
      continue;
    }
    kept.push_back(k);
  }
  return kept;
}

// The trajectory: a dark casing, then one polyline per run of segments of one
// colour (each segment takes its first row's colour), rows on no link in red.
void drawTrajectory(const Frame& f, const std::vector<Kept>& kept, const Colours& colours,
                    std::string& out) {
  const ClipBox box(f, CLIP_PAD);
  std::vector<P> line;
  line.reserve(kept.size());
  for (const Kept& k : kept) line.push_back(k.at);
  out += R"(<g id="trajectory-casing" fill="none" stroke=")" + std::string(CASING) +
         R"(" stroke-width="5" stroke-linecap="round" stroke-linejoin="round">)"
         "\n";
  for (const std::vector<P>& piece : clipLine(box, line)) {
    out += "<polyline";
    points(piece, out);
    out += "/>\n";
  }
  out += "</g>\n";
  out += R"(<g id="trajectory" fill="none" stroke-width="3" stroke-linecap="round" )"
         R"(stroke-linejoin="round">)"
         "\n";
  const auto emit = [&out, &colours](int key, const std::vector<P>& piece) {
    if (piece.size() < 2) return;
    out += "<polyline stroke=\"";
    out += colours.of(key);
    out += '"';
    if (key < 0) out += R"( data-off-link="1")";
    points(piece, out);
    out += "/>\n";
  };
  std::vector<P> piece;
  int key = 0;
  for (std::size_t i = 0; i + 1 < kept.size(); ++i) {
    P a = kept[i].at, b = kept[i + 1].at;
    if (!clipSegment(box, a, b)) continue;
    if (piece.empty() || kept[i].key != key || piece.back() != a) {
      emit(key, piece);
      piece = {a};
      key = kept[i].key;
    }
    piece.push_back(b);
  }
  emit(key, piece);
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
  return metres >= 1000 ? numberText(metres / 1000, 0) + " km" : numberText(metres, 0) + " m";
}

// The spacing of the direction marks: a round length giving about
// DIRECTION_MARKS of them across the frame's width (map units).
double markSpacing(const Frame& f) { return roundLength(MAP_WIDTH / f.scale / DIRECTION_MARKS); }

// Arrows along the trajectory every markSpacing metres travelled, pointing the
// way the vehicle went, with the time at some of them. Only stretches with both
// ends in the map panel are measured, so a jump far out adds no marks.
void drawDirection(const Frame& f, const std::vector<annotated::Row>& rows,
                   const std::vector<Kept>& kept, const TimeScale& ts, std::string& out) {
  const double spacing = markSpacing(f) * f.scale;  // picture units
  const ClipBox panel(f, 0.0);
  struct Mark {
    P at;
    double ux, uy;  // unit direction
    double time;
  };
  std::vector<Mark> marks;
  double next = spacing / 2;  // picture units travelled to the next mark
  double travelled = 0.0;
  for (std::size_t i = 0; i + 1 < kept.size() && marks.size() < MAX_MARKS; ++i) {
    const P a = kept[i].at, b = kept[i + 1].at;
    if (!panel.contains(a) || !panel.contains(b)) continue;
    const double len = std::hypot(b.x - a.x, b.y - a.y);
    if (!(len > 0)) continue;
    const double ta = rows[kept[i].row].sim_time, tb = rows[kept[i + 1].row].sim_time;
    while (next <= travelled + len && marks.size() < MAX_MARKS) {
      const double t = (next - travelled) / len;
      marks.push_back(Mark{panel.at(a, b, t), (b.x - a.x) / len, (b.y - a.y) / len,
                           std::isfinite(tb) ? ta + t * (tb - ta) : ta});
      next += spacing;
    }
    travelled += len;
  }
  out += R"(<g id="direction" )" + std::string(MARK_STYLE) +
         R"( stroke-linejoin="round" data-spacing=")" + numberText(markSpacing(f), 0) + "\">\n";
  for (const Mark& m : marks) {
    // A small arrowhead: tip ahead, two corners behind.
    const P tip{m.at.x + 6 * m.ux, m.at.y + 6 * m.uy};
    const P left{m.at.x - 4 * m.ux - 4 * m.uy, m.at.y - 4 * m.uy + 4 * m.ux};
    const P right{m.at.x - 4 * m.ux + 4 * m.uy, m.at.y - 4 * m.uy - 4 * m.ux};
    const std::array<P, 3> corners = {tip, left, right};
    out += "<path d=\"";
    for (std::size_t k = 0; k < corners.size(); ++k) {
      out += k == 0 ? "M" : " L";
      num(corners[k].x, out);
      out += ',';
      num(corners[k].y, out);
    }
    out += " Z\"/>\n";
  }
  out += "</g>\n";
  // Labels at evenly chosen marks, beside the track (to its left).
  const std::size_t every =
      std::max<std::size_t>(1, (marks.size() + TIME_LABELS - 1) / TIME_LABELS);
  out += R"(<g id="times" font-size="12" )" + std::string(HALO) + ">\n";
  for (std::size_t i = 0; i < marks.size(); i += every) {
    const Mark& m = marks[i];
    const double x = std::clamp(m.at.x + 12 * m.uy, 4.0, MAP_WIDTH - 60.0);
    const double y = std::clamp(m.at.y - 12 * m.ux + 4, 14.0, f.height - 4);
    out += "<text x=\"";
    num(x, out);
    out += "\" y=\"";
    num(y, out);
    out += "\">" + ts.text(m.time) + "</text>\n";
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
  out += R"(<g id="ends">)"
         "\n";
  const ClipBox box(f, CLIP_PAD);
  const auto at = [&f](const annotated::Row* r) { return P{f.px(r->x), f.py(r->y)}; };
  const auto shown = [&](const annotated::Row* r) {
    return r != nullptr && usable(at(r)) && box.contains(at(r));
  };
  const auto label = [&](const P& p, const char* text) {
    out += "<text x=\"";
    num(p.x + 10, out);
    out += "\" y=\"";
    num(p.y - 10, out);
    out.append(R"(" font-size="15" font-weight="bold" )")
        .append(HALO)
        .append(">")
        .append(text)
        .append("</text>\n");
  };
  if (shown(first)) {
    const P p = at(first);
    out += "<circle cx=\"";
    num(p.x, out);
    out += "\" cy=\"";
    num(p.y, out);
    out += R"(" r="7" fill="#ffffff" stroke="#000000" stroke-width="3"/>)"
           "\n";
  }
  if (shown(last)) {
    const P p = at(last);
    out += "<rect x=\"";
    num(p.x - 6, out);
    out += "\" y=\"";
    num(p.y - 6, out);
    out += R"(" width="12" height="12" fill="#000000" stroke="#ffffff" stroke-width="1.5"/>)"
           "\n";
  }
  if (shown(first)) label(at(first), "start");
  if (shown(last)) label(at(last), "end");
  out += "</g>\n";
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

// ---- the legend ---------------------------------------------------------------

// What the legend says of one link with rows in the frame.
struct Visit {
  int link_id = 0;
  int speed_max = 0;
  int speed_min = 0;
  std::size_t rows = 0;  // in the frame
  double entered = NAN;  // simTime of its first row in the frame
  int key = 0;           // its colour key then
};

// The links with rows in the frame, in order of their first such row.
std::vector<Visit> visitsInFrame(const Frame& f, const std::vector<annotated::Row>& rows,
                                 const Colours& colours) {
  std::vector<Visit> visits;
  std::map<int, std::size_t> visit_of;  // link id -> index in visits
  for (const annotated::Row& r : rows) {
    if (!finite(r.x, r.y) || !f.contains(r.x, r.y)) continue;
    const auto [it, fresh] = visit_of.try_emplace(r.link_id, visits.size());
    if (fresh) {
      visits.push_back(Visit{r.link_id, r.speed_max, r.speed_min, 0, r.sim_time,
                             colours.key(r, colours.time.step(r.sim_time))});
    }
    ++visits[it->second].rows;
  }
  return visits;
}

std::string rowsText(std::size_t n) { return std::to_string(n) + (n == 1 ? " row" : " rows"); }

// One entry of the symbol legend: its sample drawn in the 28 x 12 box at
// (x, y), then its name.
void symbolEntry(int x, int y, const std::string& sample, const std::string& name,
                 std::string& out) {
  out += "<g transform=\"translate(" + std::to_string(x) + "," + std::to_string(y) + ")\">" +
         sample + "<text x=\"36\" y=\"11\">" + name + "</text></g>\n";
}

// The legend panel, never taller than the map: the run and its counts, the
// time ramp, the map symbols, then the links in the frame as far as room allows.
void drawLegend(const Frame& f, const std::string& run, const std::vector<Visit>& visits,
                const Colours& colours, std::string& out) {
  const TimeScale& ts = colours.time;
  const int height = static_cast<int>(f.height);
  out += R"~(<g id="legend" transform="translate()~" + std::to_string(MAP_WIDTH) +
         R"~(,0)" clip-path="url(#legend-panel)" font-size=")~" + std::to_string(LEGEND_FONT) +
         "\">\n<text x=\"16\" y=\"28\" font-size=\"16\" font-weight=\"bold\">";
  xmlText(std::filesystem::path(run).filename().string(), out);
  const int off_link = linkPlaceholder().id;
  std::size_t rows = 0, off_rows = 0, links = 0;
  for (const Visit& v : visits) {
    rows += v.rows;
    if (v.link_id == off_link) {
      off_rows += v.rows;
    } else {
      ++links;
    }
  }
  out += "</text>\n<text x=\"16\" y=\"48\">" + rowsText(rows) + " on " + std::to_string(links) +
         (links == 1 ? " link" : " links") + " in the frame</text>\n";
  out +=
      "<text x=\"16\" y=\"66\" fill=\"" + std::string(OFF_LINK_COLOUR) + "\">" +
      std::to_string(off_rows) + " on no link (" +
      numberText(rows > 0 ? 100.0 * static_cast<double>(off_rows) / static_cast<double>(rows) : 0.0,
                 1) +
      " %)</text>\n";

  if (colours.by == Colour::CLASS) {
    // The road classes in the frame, four to a line, two lines at most.
    out +=
        R"(<g id="class-key"><text x="16" y="94" font-weight="bold">Road class (track colour)</text>)"
        "\n";
    const std::size_t n = std::min<std::size_t>(colours.classes.size(), 8);
    for (std::size_t i = 0; i < n; ++i) {
      const int x = 16 + 68 * static_cast<int>(i % 4), y = 102 + 18 * static_cast<int>(i / 4);
      out += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) +
             R"(" width="16" height="12" fill=")" + colours.of(static_cast<int>(i)) +
             "\"/><text x=\"" + std::to_string(x + 21) + "\" y=\"" + std::to_string(y + 11) +
             "\">fc " + std::to_string(colours.classes[i]) + "</text>\n";
    }
    if (colours.classes.empty())
      out += R"(<text x="16" y="114">no row on a link in the frame</text>)";
    if (colours.classes.size() > n) {
      out += R"(<text x="284" y="146" text-anchor="end">+)" +
             std::to_string(colours.classes.size() - n) + " more classes</text>";
    }
    out += "</g>\n";
  } else {
    // The time ramp as a bar, its ends labelled.
    out +=
        R"(<g id="time-bar"><text x="16" y="94" font-weight="bold">Time (track colour)</text>)"
        R"~(<rect x="16" y="102" width="268" height="12" fill="url(#time-ramp)" stroke="#222222" )~"
        R"(stroke-width="0.5"/>)";
    if (std::isfinite(ts.first)) {
      out += R"(<text x="16" y="130">)" + ts.text(ts.first) + "</text>";
      out += R"(<text x="284" y="130" text-anchor="end">)" + ts.text(ts.last) + "</text></g>\n";
    } else {
      out += R"(<text x="16" y="130">no row in the frame</text></g>)"
             "\n";
    }
  }

  // The map symbols in two columns, drawn as on the map.
  const std::string lanes =
      "<line x1=\"0\" y1=\"6\" x2=\"28\" y2=\"6\" " + std::string(LANE_STYLE) + "/>";
  const std::string mark = "<path d=\"M20,6 L10,1 L10,11 Z\" " + std::string(MARK_STYLE) + "/>";
  const struct {
    std::string sample;
    std::string name;
  } symbols[] = {
      // (A gradient needs an area to span: a line's box has no height.)
      {R"(<rect x="1" y="3.5" width="26" height="5" rx="2.5" fill=")" + std::string(CASING) +
           R"("/><rect x="2" y="4.5" width="24" height="3" fill=")" +
           (colours.by == Colour::TIME ? std::string("url(#time-ramp)") : colours.of(0)) + R"("/>)",
       "track"},
      {R"(<line x1="2" y1="6" x2="26" y2="6" stroke=")" + std::string(CASING) +
           R"(" stroke-width="5" stroke-linecap="round"/><line x1="2" y1="6" x2="26" y2="6" stroke=")" +
           OFF_LINK_COLOUR + R"(" stroke-width="3"/>)",
       "on no link"},
      {"<line x1=\"0\" y1=\"6\" x2=\"28\" y2=\"6\" stroke=\"" + std::string(CASING) +
           "\" stroke-width=\"5\"/>" + mark,
       "direction, " + lengthText(markSpacing(f))},
      {R"(<circle cx="14" cy="6" r="5" fill="#ffffff" stroke="#000000" stroke-width="2.5"/>)",
       "start"},
      {R"(<rect x="9" y="1" width="10" height="10" fill="#000000"/>)", "end"},
      {R"(<line x1="2" y1="6" x2="26" y2="6" stroke="#cfcfcf" stroke-width="9"/>)", "link"},
      {lanes, "lane"},
      {"<rect x=\"4\" y=\"0\" width=\"20\" height=\"12\" " + std::string(INTER_STYLE) + "/>",
       "junction"},
      {"<rect x=\"6\" y=\"1\" width=\"16\" height=\"10\" " + std::string(CROSS_STYLE) + "/>",
       "crosswalk"},
      {"<line x1=\"14\" y1=\"0\" x2=\"14\" y2=\"12\" " + std::string(STOP_STYLE) + "/>",
       "stop line"},
      {"<circle cx=\"14\" cy=\"6\" r=\"3.5\" " + std::string(LIGHT_STYLE) + "/>", "traffic light"},
  };
  out += R"(<g id="symbols"><text x="16" y="160" font-weight="bold">Map</text>)"
         "\n";
  constexpr int SYMBOLS_TOP = 170;
  const int per_column = static_cast<int>((std::size(symbols) + 1) / 2);
  for (std::size_t i = 0; i < std::size(symbols); ++i) {
    const int column = static_cast<int>(i) / per_column, row = static_cast<int>(i) % per_column;
    symbolEntry(16 + 142 * column, SYMBOLS_TOP + LEGEND_ROW * row, symbols[i].sample,
                symbols[i].name, out);
  }
  out += "</g>\n";

  // The links in the frame, as many as fit above the panel's foot.
  int y = SYMBOLS_TOP + LEGEND_ROW * per_column + 24;
  out += R"(<g id="links-in-frame" font-size="12"><text x="16" y=")" + std::to_string(y) +
         R"(" font-size="13" font-weight="bold">Links in the frame</text>)"
         "\n";
  y += 6;
  out += R"(<text x="16" y=")" + std::to_string(y + 11) +
         R"(" font-size="11" fill="#555555">speed max/min, rows, first time)" +
         (colours.by == Colour::TIME ? " (its colour)" : "; its class colour") +
         "</text>"
         "\n";
  y += LEGEND_ROW;
  const int room = std::max(0, (height - 12 - y) / LEGEND_ROW);
  const std::size_t fit = static_cast<std::size_t>(room);
  const std::size_t shown = visits.size() <= fit ? visits.size() : (fit > 0 ? fit - 1 : 0);
  for (std::size_t i = 0; i < shown; ++i, y += LEGEND_ROW) {
    const Visit& v = visits[i];
    out += "<rect x=\"16\" y=\"" + std::to_string(y) + R"(" width="22" height="12" fill=")" +
           colours.of(v.key) + "\"/>\n<text x=\"46\" y=\"" + std::to_string(y + 11) + "\">";
    if (v.link_id == off_link) {
      out += "no link (" + std::to_string(v.link_id) + ")";
    } else {
      out += "link " + std::to_string(v.link_id) + " \u00b7 " + std::to_string(v.speed_max) + "/" +
             std::to_string(v.speed_min);
    }
    out += " \u00b7 " + rowsText(v.rows) + " \u00b7 " + ts.text(v.entered) + "</text>\n";
  }
  if (shown < visits.size() && fit > 0) {
    out += "<text x=\"16\" y=\"" + std::to_string(y + 11) + "\">+" +
           std::to_string(visits.size() - shown) + " more links</text>\n";
  }
  out += "</g>\n</g>\n";
}

}  // namespace

std::string defaultOutput(const std::string& run) {
  std::string out = std::filesystem::path(run).replace_extension(".svg").string();
  if (out == run) out += ".svg";  // never the run itself
  return out;
}

bool drawable(const Window& w) { return makeFrame(windowBox(w)).has_value(); }

void plotRun(const Options& o) {
  run::OutputGuard()
      .keep("annotated run", o.run)
      .keep("compiled map", o.map_file)
      .keepMapTables(o.map_dir)
      .check(o.output);
  const std::vector<annotated::Row> rows = annotated::readRun(o.run);
  const Frame f = frameFor(rows, o.around, o.run);
  const Colours c = colours(o.colour, f, rows);
  const std::vector<Kept> kept = keptPoints(f, rows, c);

  std::string body;
  drawMap(f, run::MapReader(run::MapSource{o.map_dir, o.map_file, o.no_compiled}), body);
  drawTrajectory(f, kept, c, body);
  drawDirection(f, rows, kept, c.time, body);
  drawEnds(f, rows, body);
  drawScaleBar(f, body);
  body += "</g>\n";  // the map panel
  drawLegend(f, o.run, visitsInFrame(f, rows, c), c, body);

  const std::string w = std::to_string(MAP_WIDTH + LEGEND_WIDTH);
  const std::string h = std::to_string(static_cast<int>(f.height));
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
          R"(" height=")" + h + R"("/></clipPath><clipPath id="legend-panel"><rect width=")" +
          std::to_string(LEGEND_WIDTH) + R"(" height=")" + h + R"("/></clipPath>)";
  head += R"(<linearGradient id="time-ramp">)";
  for (std::size_t i = 0; i < RAMP.size(); ++i) {
    head += R"(<stop offset=")" + numberText(static_cast<double>(i) / (RAMP.size() - 1), 2) +
            R"(" stop-color=")" + hexColour(RAMP[i]) + R"("/>)";
  }
  head += "</linearGradient></defs>\n";
  head += R"~(<g clip-path="url(#map-panel)">)~"
          "\n";
  head += R"(<rect width=")" + std::to_string(MAP_WIDTH) + R"(" height=")" + h +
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
