/*
 * Generates a grid-shaped road map from a seed, samples query points on it and writes it out as
 * eight CSV tables. syntheticMap places jittered nodes, joins neighbours with links that bring
 * their own lanes and signals, and then surrounds each node with junction records. A single Rng
 * runs through the whole build, so adding, removing or reordering a draw changes what is generated
 * after it. roadPoints and routePoints only read a finished map, and writeTables turns each layer
 * into text through putRow, whose argument order has to agree with the header line written before
 * it.
 */
#include "synthetic_map.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <type_traits>

#include "splitmix64.h"

namespace bench {

namespace {

constexpr double X0 = 258109.4239876;  // grid origin near the map offsets
constexpr double Y0 = 4149969.964821;
constexpr double BLOCK = 180.0;  // node spacing, m
constexpr double STEP = 25.0;    // vertex spacing along a link, m
constexpr double LANE = 3.5;     // lane spacing, m

// Map coordinates are written with millimetre precision, as survey exports are.
double mm(double v) { return std::round(v * 1000.0) / 1000.0; }

Point at(double x, double y) { return Point(mm(x), mm(y), 0.0); }

// Shifts a polyline sideways by d, positive to the left of travel: for a line running east, d =
// 3.5 adds 3.5 to y. Each vertex uses the normal of the segment that ends there, and the first
// vertex that of the segment it starts. The line needs at least two points and no equal
// neighbours, because the normal is divided by the segment length.
std::vector<Point> offset(const std::vector<Point>& line, double d) {
  std::vector<Point> out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    const Point& a = line[i == 0 ? 0 : i - 1];
    const Point& b = line[i == 0 ? 1 : i];
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    const double n = std::sqrt(dx * dx + dy * dy);
    out.push_back(at(line[i].x - dy / n * d, line[i].y + dx / n * d));
  }
  return out;
}

// Corners run anticlockwise from the lower left, and the first one is not repeated at the end.
std::vector<Point> square(double cx, double cy, double half) {
  return {at(cx - half, cy - half), at(cx + half, cy - half), at(cx + half, cy + half),
          at(cx - half, cy + half)};
}

}  // namespace

// Returns exactly the requested number of links when it is positive, on the smallest grid with
// enough edges: for 10 links, n = 2 offers 4 edges and n = 3 offers 12, so n becomes 3. Nodes get
// their junction records even where the link limit left them unconnected.
MapLayers syntheticMap(int links, std::uint64_t seed) {
  Rng rng(seed);
  // An n x n grid has 2n(n-1) edges.
  int n = 2;
  while (2 * n * (n - 1) < links) ++n;
  const int centre = n / 2;  // the grid's middle node, in whole blocks
  std::vector<Point> nodes;
  nodes.reserve(static_cast<std::size_t>(n) * n);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      // Row-major order: node (i, j) sits at index j * n + i, which the link loop relies on. The
      // jitter of up to 20 m per axis against 180 m spacing keeps neighbours at least 140 m apart,
      // so links never have zero length.
      nodes.push_back(Point(X0 + static_cast<double>(i - centre) * BLOCK + rng.range(-20, 20),
                            Y0 + static_cast<double>(j - centre) * BLOCK + rng.range(-20, 20),
                            0.0));
    }
  }
  MapLayers map;
  // Ids come from the current table size, so they are consecutive within each layer. The link
  // itself is stored last, because its lanes and signals still read r and the move empties it.
  auto add_link = [&](const Point& a, const Point& b) {
    RoadInfo r;
    r.id = 100000 + static_cast<int>(map.links.size());
    r.fc = static_cast<int>(rng.below(5));
    r.type = static_cast<int>(rng.below(3));
    r.speed_max = 30 + 10 * static_cast<int>(rng.below(6));
    r.speed_min = 0;
    r.direction = 1 + static_cast<int>(rng.below(2));
    r.lanenum = 1 + static_cast<int>(rng.below(4));
    const double len = std::hypot(b.x - a.x, b.y - a.y);
    // Rounding up keeps the spacing at or below STEP before the wiggle: 180 m gives 7.2, so 8
    // segments of 22.5 m and 9 vertices.
    const int segs = std::max(1, static_cast<int>(std::ceil(len / STEP)));
    for (int k = 0; k <= segs; ++k) {
      const double f = static_cast<double>(k) / segs;
      // The end vertices stay unmoved so that links sharing a node meet at the same rounded
      // coordinate. Inner vertices shift by one value on both axes, that is, diagonally.
      const double wiggle = (k == 0 || k == segs) ? 0.0 : rng.range(-0.5, 0.5);
      r.coords.push_back(at(a.x + (b.x - a.x) * f + wiggle, a.y + (b.y - a.y) * f + wiggle));
    }
    // Three lanes are made whatever lanenum says, at -3.5, 0 and 3.5 m from the link's line. Their
    // length is the straight distance between the nodes, not the length of the wiggled line.
    for (int k = 0; k < 3; ++k) {
      LaneInfo l;
      l.id = 500000 + static_cast<int>(map.lanes.size());
      l.length = mm(len);
      l.type = 1;
      l.width = LANE;
      l.turn = static_cast<int>(rng.below(4));
      l.ref_link = r.id;
      l.speed_max = r.speed_max;
      l.speed_min = 0;
      l.coords = offset(r.coords, (k - 1) * LANE);
      map.lanes.push_back(std::move(l));
    }
    for (int k = 0; k < 2; ++k) {
      SignalInfo s;
      s.id = 600000 + static_cast<int>(map.signals.size());
      s.type = static_cast<int>(rng.below(10));
      s.type1 = static_cast<int>(rng.below(50));
      s.ref_link = r.id;
      const Point& v = r.coords[rng.below(r.coords.size())];
      s.coords = {at(v.x + 6.0, v.y + 6.0)};
      map.signals.push_back(std::move(s));
    }
    map.links.push_back(std::move(r));
  };
  for (int j = 0; j < n && static_cast<int>(map.links.size()) < links; ++j) {
    for (int i = 0; i < n && static_cast<int>(map.links.size()) < links; ++i) {
      const Point& a = nodes[static_cast<std::size_t>(j) * n + i];
      if (i + 1 < n) add_link(a, nodes[static_cast<std::size_t>(j) * n + i + 1]);
      // The limit is tested again because the link just added may have been the last one wanted.
      // Going only right and up from each node visits each grid edge once.
      if (j + 1 < n && static_cast<int>(map.links.size()) < links) {
        add_link(a, nodes[static_cast<std::size_t>(j + 1) * n + i]);
      }
    }
  }
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    const Point& c = nodes[k];
    InterInfo in;
    in.id = 10 + static_cast<int>(k);
    // Reference ids here and below are computed from the node index, without looking up which
    // links or lanes meet at the node: node 5 refers to links 100005 and 100006.
    in.ref_link = {100000 + static_cast<int>(k), 100001 + static_cast<int>(k)};
    in.type = 1;
    in.in_shape = 0;
    in.coords = square(c.x, c.y, 12.0);
    map.inters.push_back(std::move(in));
    const double dirs[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    for (const auto& d : dirs) {
      // d points outward along one arm, and (ex, ey) lies 14 m out, 2 m beyond the edge of the
      // junction square. Swapping the components of d gives the direction across the arm, which
      // holds because the arms are parallel to the axes.
      const double ex = c.x + d[0] * 14.0;
      const double ey = c.y + d[1] * 14.0;
      CrosswalkInfo cw;
      cw.id = 200000 + static_cast<int>(map.crosswalks.size());
      // A rectangle 16 m across the arm and 3 m along it. For the east arm the corners are (ex, ey
      // - 8), (ex, ey + 8), (ex + 3, ey + 8) and (ex + 3, ey - 8).
      cw.coords = {at(ex - d[1] * 8, ey - d[0] * 8), at(ex + d[1] * 8, ey + d[0] * 8),
                   at(ex + d[1] * 8 + d[0] * 3, ey + d[0] * 8 + d[1] * 3),
                   at(ex - d[1] * 8 + d[0] * 3, ey - d[0] * 8 + d[1] * 3)};
      map.crosswalks.push_back(std::move(cw));
      StoplineInfo sl;
      sl.id = 800000 + static_cast<int>(map.stoplines.size());
      sl.ref_link = 100000 + static_cast<int>(k);
      sl.ref_lane = {500000 + static_cast<int>(k), 500001 + static_cast<int>(k)};
      sl.color = 1;
      sl.type = 2;
      // 14 m across the arm and 18 m from the node, just outside the crosswalk, which ends at 17
      // m.
      sl.coords = {at(ex + d[0] * 4 - d[1] * 7, ey + d[1] * 4 - d[0] * 7),
                   at(ex + d[0] * 4 + d[1] * 7, ey + d[1] * 4 + d[0] * 7)};
      map.stoplines.push_back(std::move(sl));
      ArrowInfo ar;
      ar.id = 700000 + static_cast<int>(map.arrows.size());
      ar.ref_lane = 500000 + static_cast<int>(k);
      ar.direction = {1, 3};
      ar.coords = {at(ex + d[0] * 10, ey + d[1] * 10), at(ex + d[0] * 15, ey + d[1] * 15)};
      map.arrows.push_back(std::move(ar));
      if (k % 2 == 0) {
        TrafficlightInfo tl;
        tl.id = 300000 + static_cast<int>(map.trafficlights.size());
        tl.ref_link = 100000 + static_cast<int>(k);
        tl.ref_lane = {500000 + static_cast<int>(k)};
        tl.type = 1;
        tl.head = {1, 2, 3};
        tl.coords = {at(ex + d[0] * 6 + d[1] * 9, ey + d[1] * 6 + d[0] * 9)};
        map.trafficlights.push_back(std::move(tl));
      }
    }
  }
  return map;
}

// Picks a link, then one of its segments, so short and long links are equally likely. The offset
// of lanenum * 2.8 applies to x and y separately: 2.8 m for one lane, 11.2 m for four. The map
// needs at least one link, and each link two vertices.
std::vector<Point> roadPoints(const MapLayers& map, std::size_t n, std::uint64_t seed) {
  Rng rng(seed);
  std::vector<Point> points;
  points.reserve(n);
  while (points.size() < n) {
    const RoadInfo& r = map.links[rng.below(map.links.size())];
    const std::size_t s = rng.below(r.coords.size() - 1);
    const Point& a = r.coords[s];
    const Point& b = r.coords[s + 1];
    const double f = rng.uniform();
    const double reach = r.lanenum * 2.8;
    points.push_back(Point(a.x + (b.x - a.x) * f + rng.range(-reach, reach),
                           a.y + (b.y - a.y) * f + rng.range(-reach, reach),
                           rng.range(-3.14159, 3.14159)));
  }
  return points;
}

// Walks the links in table order and starts over after the last, so the position can jump between
// links. At least one link must have a non-zero length, or the loop would never reach n.
std::vector<Point> routePoints(const MapLayers& map, std::size_t n) {
  std::vector<Point> points;
  points.reserve(n);
  for (std::size_t li = 0; points.size() < n; li = (li + 1) % map.links.size()) {
    const std::vector<Point>& c = map.links[li].coords;
    for (std::size_t s = 0; s + 1 < c.size() && points.size() < n; ++s) {
      const double dx = c[s + 1].x - c[s].x;
      const double dy = c[s + 1].y - c[s].y;
      const double len = std::sqrt(dx * dx + dy * dy);
      const double heading = std::atan2(dy, dx);
      // Steps of 1 m restart at each vertex: a 22.5 m segment gives 23 points, the last 0.5 m
      // before the next vertex. A zero-length segment gives none, so the division by len is never
      // reached with zero.
      for (double f = 0.0; f < len && points.size() < n; f += 1.0) {
        points.push_back(Point(c[s].x + dx * f / len, c[s].y + dy * f / len, heading));
      }
    }
  }
  return points;
}

namespace {

// to_chars without a precision writes the shortest text that reads back as the same double,
// independent of locale. It adds no terminator, so the end pointer bounds the append.
void putNumber(std::string& out, double v) {
  char buf[64];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}
void putNumber(std::string& out, int v) {
  char buf[16];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}
// The quotes keep the inner commas within one CSV field, as in "[[1,2],[3,4]]". Only x and y are
// written.
void putCoords(std::string& out, const std::vector<Point>& coords) {
  out += "\"[";
  for (std::size_t i = 0; i < coords.size(); ++i) {
    if (i > 0) out += ',';
    out += '[';
    putNumber(out, coords[i].x);
    out += ',';
    putNumber(out, coords[i].y);
    out += ']';
  }
  out += "]\"";
}
void putIds(std::string& out, const std::vector<int>& ids) {
  out += "\"[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    putNumber(out, ids[i]);
  }
  out += "]\"";
}

// Writes one field per argument, comma-separated.
template <class... Fields>
void putRow(std::string& out, const Fields&... fields) {
  bool first = true;
  auto put = [&](const auto& f) {
    if (!first) out += ',';
    first = false;
    using F = std::decay_t<decltype(f)>;
    // The branch is chosen at compile time from the field's type; plain numbers go to the int or
    // double overload of putNumber. The fold below calls put from left to right, so fields keep
    // their argument order.
    if constexpr (std::is_same_v<F, std::vector<Point>>) {
      putCoords(out, f);
    } else if constexpr (std::is_same_v<F, std::vector<int>>) {
      putIds(out, f);
    } else {
      putNumber(out, f);
    }
  };
  (put(fields), ...);
  out += '\n';
}

// Binary mode prevents newline translation, so the returned size equals the bytes in the file. A
// failed open leaves the stream failed through the write, so one check covers both.
std::size_t writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
  return text.size();
}

}  // namespace

// The directory must already exist. Assigning each header to t discards the previous table's text,
// so each table has to be written to its file before the next header is set.
std::size_t writeTables(const MapLayers& map, const std::string& dir) {
  std::size_t total = 0;
  std::string t;
  t = "link_id,link_fc,link_type,link_speed_max,link_speed_min,link_direction,link_lanenum,"
      "link_coords\n";
  for (const auto& r : map.links) {
    putRow(t, r.id, r.fc, r.type, r.speed_max, r.speed_min, r.direction, r.lanenum, r.coords);
  }
  total += writeFile(dir + "/hd_link.csv", t);
  t = "lane_id,lane_length,lane_type,lane_width,lane_turn,lane_ref_link,lane_speed_max,"
      "lane_speed_min,lane_coords\n";
  for (const auto& r : map.lanes) {
    putRow(t, r.id, r.length, r.type, r.width, r.turn, r.ref_link, r.speed_max, r.speed_min,
           r.coords);
  }
  total += writeFile(dir + "/hd_lane.csv", t);
  t = "inter_id,inter_type,inter_in_shape,inter_ref_link,inter_coords\n";
  for (const auto& r : map.inters) putRow(t, r.id, r.type, r.in_shape, r.ref_link, r.coords);
  total += writeFile(dir + "/hd_intersections.csv", t);
  t = "cross_id,cross_coords\n";
  for (const auto& r : map.crosswalks) putRow(t, r.id, r.coords);
  total += writeFile(dir + "/hd_crosswalks.csv", t);
  t = "sign_id,sign_type,sign_type1,sign_ref_link,sign_coords\n";
  for (const auto& r : map.signals) putRow(t, r.id, r.type, r.type1, r.ref_link, r.coords);
  total += writeFile(dir + "/hd_sign.csv", t);
  t = "trafficlight_id,trafficlight_ref_link,trafficlight_ref_lane,trafficlight_type,"
      "trafficlight_head,trafficlight_coords\n";
  for (const auto& r : map.trafficlights) {
    putRow(t, r.id, r.ref_link, r.ref_lane, r.type, r.head, r.coords);
  }
  total += writeFile(dir + "/hd_trafficlight.csv", t);
  t = "stopline_id,stopline_ref_link,stopline_ref_lane,stopline_color,stopline_type,"
      "stopline_coords\n";
  for (const auto& r : map.stoplines) {
    putRow(t, r.id, r.ref_link, r.ref_lane, r.color, r.type, r.coords);
  }
  total += writeFile(dir + "/hd_stopline.csv", t);
  t = "arrow_id,arrow_ref_lane,arrow_direction,arrow_coords\n";
  for (const auto& r : map.arrows) putRow(t, r.id, r.ref_lane, r.direction, r.coords);
  total += writeFile(dir + "/hd_arrow.csv", t);
  return total;
}

std::string makeTempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "egomap-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the string's writable buffer, and
  // templ then holds the real path. Removing the directory is left to the caller.
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return templ;
}

std::size_t fileSize(const std::string& path) {
  return static_cast<std::size_t>(std::filesystem::file_size(path));
}

}  // namespace bench
