// egomap-gen: writes a synthetic town as the eight HD map tables plus a simulator object-state
// trace (ObjState.csv) of an ego vehicle and a few other players driving through it.
//
//   egomap-gen --map-dir DIR --traj-dir DIR [--seed N] [--links N] [--lanes N] [--rows N]
//              [--ego-rows N]
//
// The town is a jittered street grid: straight and arc-shaped links between junction nodes,
// 1 to 4 lanes per link drawn as offset polylines, and at every junction an intersection
// polygon, stop lines, arrows and (where signalised) traffic lights and crosswalks; signs stand
// beside the roads. Vehicles follow lane polylines with junction connectors, a speed profile
// with acceleration limits and occasional stops.
//
// The output is a pure function of the command line: our own PRNG (splitmix64) and
// integer-to-double mapping, no std distributions, no unordered containers, fixed-precision
// formatting with std::to_chars. Map geometry is built in the local frame and shifted by the
// map offsets when written; ObjState.csv holds local positions.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "splitmix64.h"

namespace {

constexpr double X_OFFSET = 258109.4239876;
constexpr double Y_OFFSET = 4149969.964821;
constexpr double PI = 3.14159265358979323846;
constexpr double DT = 0.05;                // simulator step, s (20 Hz)
constexpr double BLOCK = 180.0;            // grid spacing between junction nodes, m
constexpr double STRAIGHT_STEP = 25.0;     // vertex spacing on straight links, m
constexpr double ARC_STEP = 6.0;           // vertex spacing on curved links, m
constexpr double MAX_PLAYER_SPEED = 17.0;  // upper bound of any cruise speed, m/s
constexpr int LINK_ID_BASE = 100000;       // keeps ids clear of the layers' placeholder values

// ---------------------------------------------------------------------------------------------
// Random numbers

//! An independent stream per purpose, so that e.g. the trajectory sizes never change the map.
Rng streamRng(uint64_t seed, uint64_t tag) {
  Rng r(seed * 0x2545f4914f6cdd1dULL + tag * 0xd1b54a32d192ed03ULL + 0x632be59bd9b4e019ULL);
  r.next();
  return r;
}

// ---------------------------------------------------------------------------------------------
// Planar geometry (local frame, metres)

struct Vec {
  double x = 0.0;
  double y = 0.0;
};
Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y}; }
Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y}; }
Vec operator*(Vec a, double k) { return {a.x * k, a.y * k}; }
double dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y; }
double cross(Vec a, Vec b) { return a.x * b.y - a.y * b.x; }
double norm(Vec a) { return std::sqrt(a.x * a.x + a.y * a.y); }
Vec unit(Vec a) {
  const double n = norm(a);
  return n > 0.0 ? Vec{a.x / n, a.y / n} : Vec{1.0, 0.0};
}
Vec leftNormal(Vec u) { return {-u.y, u.x}; }
//! Signed turn from direction a to direction b, radians in (-pi, pi]; positive = left.
double turnAngle(Vec a, Vec b) { return std::atan2(cross(a, b), dot(a, b)); }

using Polyline = std::vector<Vec>;

double polylineLength(const Polyline& pl) {
  double len = 0.0;
  for (size_t i = 1; i < pl.size(); ++i) len += norm(pl[i] - pl[i - 1]);
  return len;
}

Polyline reversedPolyline(Polyline pl) {
  std::reverse(pl.begin(), pl.end());
  return pl;
}

//! Parallel polyline at signed distance d (positive = left of the direction of travel), with
//! mitred vertices (miter factor capped at 2).
Polyline offsetPolyline(const Polyline& pl, double d) {
  Polyline out;
  out.reserve(pl.size());
  const size_t n = pl.size();
  for (size_t i = 0; i < n; ++i) {
    Vec nrm;
    double scale = 1.0;
    if (i == 0) {
      nrm = leftNormal(unit(pl[1] - pl[0]));
    } else if (i + 1 == n) {
      nrm = leftNormal(unit(pl[n - 1] - pl[n - 2]));
    } else {
      const Vec n0 = leftNormal(unit(pl[i] - pl[i - 1]));
      const Vec n1 = leftNormal(unit(pl[i + 1] - pl[i]));
      nrm = unit(n0 + n1);
      const double c = dot(nrm, n1);
      scale = c > 0.5 ? 1.0 / c : 2.0;
    }
    out.push_back(pl[i] + nrm * (d * scale));
  }
  return out;
}

struct Pose {
  Vec p;  // position
  Vec t;  // unit tangent in the polyline's direction
};

//! Position and tangent at arc length s (clamped to the polyline).
Pose poseAt(const Polyline& pl, double s) {
  double acc = 0.0;
  for (size_t i = 1; i < pl.size(); ++i) {
    const Vec seg = pl[i] - pl[i - 1];
    const double len = norm(seg);
    if (acc + len >= s || i + 1 == pl.size()) {
      const double f = len > 0.0 ? std::clamp((s - acc) / len, 0.0, 1.0) : 0.0;
      return {pl[i - 1] + seg * f, unit(seg)};
    }
    acc += len;
  }
  return {pl.front(), {1.0, 0.0}};
}

//! The part of the polyline between arc lengths s0 < s1.
Polyline slicePolyline(const Polyline& pl, double s0, double s1) {
  Polyline out;
  out.push_back(poseAt(pl, s0).p);
  double acc = 0.0;
  for (size_t i = 1; i < pl.size(); ++i) {
    acc += norm(pl[i] - pl[i - 1]);
    if (acc > s0 + 1e-6 && acc < s1 - 1e-6) out.push_back(pl[i]);
  }
  out.push_back(poseAt(pl, s1).p);
  return out;
}

//! Circular arc from a to b whose midpoint lies `sagitta` to the left of the chord.
Polyline arcPolyline(Vec a, Vec b, double sagitta) {
  const double c = norm(b - a);
  const Vec u = unit(b - a);
  const Vec n = leftNormal(u);
  const double h = std::fabs(sagitta);
  const double radius = (c * c / 4.0 + h * h) / (2.0 * h);
  const double side = sagitta > 0.0 ? 1.0 : -1.0;
  const Vec mid = (a + b) * 0.5;
  const Vec centre = mid + n * (sagitta - side * radius);
  const double sweep = -side * 4.0 * std::atan(2.0 * h / c);  // bulging left turns clockwise
  const double start = std::atan2(a.y - centre.y, a.x - centre.x);
  const int segs = std::max(4, static_cast<int>(std::ceil(std::fabs(sweep) * radius / ARC_STEP)));
  Polyline out;
  out.reserve(static_cast<size_t>(segs) + 1);
  out.push_back(a);
  for (int k = 1; k < segs; ++k) {
    const double ang = start + sweep * (static_cast<double>(k) / segs);
    out.push_back({centre.x + radius * std::cos(ang), centre.y + radius * std::sin(ang)});
  }
  out.push_back(b);
  return out;
}

Polyline straightPolyline(Vec a, Vec b) {
  const int segs = std::max(1, static_cast<int>(std::ceil(norm(b - a) / STRAIGHT_STEP)));
  Polyline out;
  out.reserve(static_cast<size_t>(segs) + 1);
  for (int k = 0; k < segs; ++k) out.push_back(a + (b - a) * (static_cast<double>(k) / segs));
  out.push_back(b);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Town model

enum class Layout {
  ONE_WAY,  // all lanes run a->b (link_direction 2)
  TWO_WAY,  // ceil(n/2) lanes a->b on the right, the rest b->a on the left (link_direction 1)
  SHARED,   // one lane on the centre line used both ways (link_direction 1)
};

enum Turn { TURN_NONE = 0, TURN_STRAIGHT = 1, TURN_LEFT = 2, TURN_RIGHT = 3 };
constexpr unsigned maskOf(int turn) { return 1u << turn; }

struct Link {
  int id = 0;
  int a = 0;           // node at the start of `center`
  int b = 0;           // node at its end
  int road_class = 2;  // 0 arterial, 1 ring/collector, 2 local
  bool curved = false;
  int fc = 0;
  int type = 0;
  double speed_max = 0.0;  // km/h
  double speed_min = 0.0;  // km/h
  int lanenum = 0;
  double width = 3.5;
  Layout layout = Layout::TWO_WAY;
  Polyline center;
  double length = 0.0;
  double trim_a = 0.0;  // lanes stop this far (arc length) from node a
  double trim_b = 0.0;
  double right_ext = 0.0;  // road edge to the right of the centre line (a->b sense), m
  double left_ext = 0.0;
  std::vector<int> fwd_lanes;             // lanes driven a->b, left to right
  std::vector<int> bwd_lanes;             // lanes driven b->a, left to right
  std::vector<std::vector<int>> codes_b;  // arrow codes of fwd_lanes on arrival at b
  std::vector<std::vector<int>> codes_a;  // arrow codes of bwd_lanes on arrival at a

  int direction() const { return layout == Layout::ONE_WAY ? 2 : 1; }
  bool canReverse() const { return layout != Layout::ONE_WAY; }
};

struct Lane {
  int id = 0;
  int link = 0;           // index into links
  bool drawn_fwd = true;  // polyline runs a->b
  int type = 1;
  int turn = 0;
  Polyline pts;  // in its drawing direction
  double length = 0.0;
};

struct Node {
  Vec p;
  std::vector<int> links;  // incident link indices, ascending
  bool junction = false;   // three or more links meet
  bool signalised = false;
  double radius = 0.0;  // junction box radius
};

struct Town {
  std::vector<Node> nodes;
  std::vector<Link> links;
  std::vector<Lane> lanes;
};

//! Travel direction at the end of a link when arriving at `node` on it.
Vec arrivalTangent(const Link& l, int node) {
  const Polyline& c = l.center;
  if (node == l.b) return unit(c[c.size() - 1] - c[c.size() - 2]);
  return unit(c[0] - c[1]);
}

//! Travel direction at the start of a link when leaving `node` on it.
Vec departureTangent(const Link& l, int node) {
  const Polyline& c = l.center;
  if (node == l.a) return unit(c[1] - c[0]);
  return unit(c[c.size() - 2] - c[c.size() - 1]);
}

int classifyTurn(Vec in, Vec out) {
  const double ang = turnAngle(in, out);
  if (ang > PI / 4.0) return TURN_LEFT;
  if (ang < -PI / 4.0) return TURN_RIGHT;
  return TURN_STRAIGHT;
}

//! Lanes arriving at `node` on link l, left to right.
const std::vector<int>& incomingLanes(const Link& l, int node) {
  return node == l.b ? l.fwd_lanes : l.bwd_lanes;
}

//! Maneuvers (bit per Turn) possible on arrival at `node` over link `li`.
unsigned maneuvers(const Town& town, int li, int node) {
  const Link& in = town.links[li];
  const Vec tin = arrivalTangent(in, node);
  unsigned mask = 0;
  for (int oi : town.nodes[node].links) {
    if (oi == li) continue;
    const Link& out = town.links[oi];
    if (out.a != node && !out.canReverse()) continue;
    mask |= maskOf(classifyTurn(tin, departureTangent(out, node)));
  }
  return mask;
}

//! Arrow codes of lane k of m lanes at an approach offering `mask`.
std::vector<int> laneCodes(int k, int m, unsigned mask) {
  auto pick = [mask](std::initializer_list<int> want) {
    std::vector<int> out;
    for (int t : {TURN_STRAIGHT, TURN_LEFT, TURN_RIGHT}) {
      if ((mask & maskOf(t)) == 0) continue;
      for (int w : want)
        if (w == t) out.push_back(t);
    }
    return out;
  };
  std::vector<int> codes;
  if (m == 1) {
    codes = pick({TURN_STRAIGHT, TURN_LEFT, TURN_RIGHT});
  } else if (m == 2) {
    codes = k == 0 ? pick({TURN_LEFT, TURN_STRAIGHT}) : pick({TURN_STRAIGHT, TURN_RIGHT});
  } else if (k == 0) {
    codes = pick({TURN_LEFT});
    if (codes.empty()) codes = pick({TURN_STRAIGHT});
  } else if (k == m - 1) {
    codes = pick({TURN_STRAIGHT, TURN_RIGHT});
  } else {
    codes = pick({TURN_STRAIGHT});
    if (codes.empty()) codes = pick({2 * k < m ? TURN_LEFT : TURN_RIGHT});
  }
  if (codes.empty()) codes = pick({TURN_STRAIGHT, TURN_LEFT, TURN_RIGHT});
  if (codes.empty()) codes.push_back(TURN_STRAIGHT);
  return codes;
}

//! Primary turn of a lane: the turning code if it has one, else straight.
int primaryTurn(const std::vector<int>& codes) {
  for (int c : codes)
    if (c != TURN_STRAIGHT) return c;
  return codes.empty() ? TURN_NONE : TURN_STRAIGHT;
}

//! Grid size (rows, cols) with at least `edges` edges, nearly square.
std::pair<int, int> gridFor(int64_t edges) {
  int r = 2;
  int c = 2;
  while (static_cast<int64_t>(r) * (c - 1) + static_cast<int64_t>(c) * (r - 1) < edges) {
    if (c == r) {
      ++c;
    } else {
      ++r;
    }
  }
  return {r, c};
}

//! Distribute `total` lanes over the links, starting from their desired counts (1..4).
void fitLaneCounts(std::vector<Link>& links, int64_t total, Rng& rng) {
  std::vector<size_t> order(links.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[rng.below(i)]);
  int64_t sum = 0;
  for (const Link& l : links) sum += l.lanenum;
  // Prefer changing local streets first, then anything.
  for (int pass = 0; pass < 8 && sum != total; ++pass) {
    for (size_t i : order) {
      if (sum == total) break;
      Link& l = links[i];
      if (pass < 4 && l.road_class == 0) continue;
      if (sum < total && l.lanenum < 4) {
        ++l.lanenum;
        ++sum;
      } else if (sum > total && l.lanenum > 1) {
        --l.lanenum;
        --sum;
      }
    }
  }
}

Town buildTown(uint64_t seed, int n_links, int64_t n_lanes) {
  Rng rng = streamRng(seed, 1);
  Town town;
  const int64_t want_edges = std::max<int64_t>(n_links, static_cast<int64_t>(n_links * 1.08));
  const auto [rows, cols] = gridFor(want_edges);

  // Nodes: a jittered grid centred on the map origin.
  town.nodes.resize(static_cast<size_t>(rows) * cols);
  for (int j = 0; j < rows; ++j) {
    for (int i = 0; i < cols; ++i) {
      Node& nd = town.nodes[static_cast<size_t>(j) * cols + i];
      nd.p = {(i - (cols - 1) / 2.0) * BLOCK + rng.range(-0.12, 0.12) * BLOCK,
              (j - (rows - 1) / 2.0) * BLOCK + rng.range(-0.12, 0.12) * BLOCK};
    }
  }

  // Candidate edges in row-major order: to the right, then upwards.
  struct Edge {
    int a, b;
    int road_class;
    Vec outward;  // for perimeter edges: direction away from the town
    bool alive = true;
  };
  std::vector<Edge> edges;
  for (int j = 0; j < rows; ++j) {
    for (int i = 0; i < cols; ++i) {
      const int id = j * cols + i;
      if (i + 1 < cols) {
        const bool rim = j == 0 || j == rows - 1;
        const int cls = (j % 3 == 1) ? 0 : rim ? 1 : 2;
        edges.push_back({id, id + 1, cls, rim ? Vec{0.0, j == 0 ? -1.0 : 1.0} : Vec{}});
      }
      if (j + 1 < rows) {
        const bool rim = i == 0 || i == cols - 1;
        const int cls = (i % 3 == 1) ? 0 : rim ? 1 : 2;
        edges.push_back({id, id + cols, cls, rim ? Vec{i == 0 ? -1.0 : 1.0, 0.0} : Vec{}});
      }
    }
  }

  // Drop surplus edges at random, keeping nodes connected to at least 3, then 2, then 1 roads.
  std::vector<int> degree(town.nodes.size(), 0);
  for (const Edge& e : edges) {
    ++degree[e.a];
    ++degree[e.b];
  }
  std::vector<size_t> order(edges.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[rng.below(i)]);
  int64_t surplus = static_cast<int64_t>(edges.size()) - n_links;
  for (int keep = 3; keep >= 0 && surplus > 0; --keep) {
    for (size_t k : order) {
      if (surplus == 0) break;
      Edge& e = edges[k];
      if (!e.alive || degree[e.a] <= keep || degree[e.b] <= keep) continue;
      if (keep > 0 && e.road_class == 0) continue;  // arterials stay continuous
      e.alive = false;
      --degree[e.a];
      --degree[e.b];
      --surplus;
    }
  }

  // Links with their shapes and road classes.
  for (const Edge& e : edges) {
    if (!e.alive) continue;
    Link l;
    l.id = LINK_ID_BASE + static_cast<int>(town.links.size()) + 1;
    l.a = e.a;
    l.b = e.b;
    l.road_class = e.road_class;
    const Vec pa = town.nodes[e.a].p;
    const Vec pb = town.nodes[e.b].p;
    const double chord = norm(pb - pa);
    const Vec left = leftNormal(unit(pb - pa));
    const bool rim = e.outward.x != 0.0 || e.outward.y != 0.0;
    double sagitta = 0.0;
    if (rim && rng.chance(0.75)) {
      sagitta = rng.range(0.06, 0.14) * chord * (dot(left, e.outward) > 0.0 ? 1.0 : -1.0);
    } else if (!rim && rng.chance(e.road_class == 0 ? 0.15 : 0.3)) {
      sagitta = rng.range(0.03, 0.10) * chord * (rng.chance(0.5) ? 1.0 : -1.0);
    }
    l.curved = sagitta != 0.0;
    l.center = l.curved ? arcPolyline(pa, pb, sagitta) : straightPolyline(pa, pb);
    switch (l.road_class) {
      case 0:
        l.lanenum = rng.chance(0.7) ? 4 : 3;
        break;
      case 1:
        l.lanenum = 2;
        break;
      default:
        l.lanenum = rng.chance(0.6) ? 2 : 1;
        break;
    }
    town.links.push_back(std::move(l));
  }
  for (size_t li = 0; li < town.links.size(); ++li) {
    town.nodes[town.links[li].a].links.push_back(static_cast<int>(li));
    town.nodes[town.links[li].b].links.push_back(static_cast<int>(li));
  }

  fitLaneCounts(town.links, n_lanes, rng);

  // Layout, attributes and road extents.
  for (Link& l : town.links) {
    const bool dead_end = town.nodes[l.a].links.size() == 1 || town.nodes[l.b].links.size() == 1;
    if (l.lanenum == 1) {
      l.layout = (!dead_end && rng.chance(0.7)) ? Layout::ONE_WAY : Layout::SHARED;
    } else if (l.road_class == 2 && !dead_end && rng.chance(0.12)) {
      l.layout = Layout::ONE_WAY;
    } else {
      l.layout = Layout::TWO_WAY;
    }
    if (l.layout == Layout::ONE_WAY && rng.chance(0.5)) {  // one-way streets run either way
      std::swap(l.a, l.b);
      l.center = reversedPolyline(std::move(l.center));
    }
    l.length = polylineLength(l.center);
    switch (l.road_class) {
      case 0:
        l.fc = 2;
        l.speed_max = 60.0;
        l.speed_min = 20.0;
        l.width = 3.75;
        break;
      case 1:
        l.fc = 3;
        l.speed_max = 50.0;
        l.speed_min = 0.0;
        l.width = 3.5;
        break;
      default:
        l.fc = 4;
        l.speed_max = l.lanenum == 1 ? 30.0 : 40.0;
        l.speed_min = 0.0;
        l.width = l.lanenum == 1 ? 3.25 : 3.5;
        break;
    }
    l.type = l.layout == Layout::ONE_WAY ? 2 : l.layout == Layout::SHARED ? 3 : 1;
    const int n = l.lanenum;
    if (l.layout == Layout::TWO_WAY) {
      const int f = (n + 1) / 2;
      l.right_ext = f * l.width;
      l.left_ext = (n - f) * l.width;
    } else {
      l.right_ext = l.left_ext = n * l.width / 2.0;
    }
  }

  // Junctions: radius from the widest road meeting there; lanes stop at the junction box.
  for (size_t ni = 0; ni < town.nodes.size(); ++ni) {
    Node& nd = town.nodes[ni];
    nd.junction = nd.links.size() >= 3;
    double widest = 0.0;
    bool arterial = false;
    for (int li : nd.links) {
      widest = std::max({widest, town.links[li].right_ext, town.links[li].left_ext});
      arterial = arterial || town.links[li].road_class == 0;
    }
    nd.radius = widest + 5.0;
    nd.signalised = nd.junction && (arterial || rng.chance(0.25));
  }
  for (Link& l : town.links) {
    auto trim_at = [&town](int node) {
      const Node& nd = town.nodes[node];
      if (nd.junction) return nd.radius;
      return nd.links.size() == 1 ? 8.0 : 0.0;
    };
    l.trim_a = trim_at(l.a);
    l.trim_b = trim_at(l.b);
    const double spare = l.length - l.trim_a - l.trim_b;
    if (spare < 20.0) {  // very short link: shrink the junction boxes on it
      const double k = std::max(0.0, (l.length - 20.0) / std::max(1e-9, l.trim_a + l.trim_b));
      l.trim_a *= k;
      l.trim_b *= k;
    }
  }

  // Lanes: offset polylines of their link, trimmed at the junction boxes.
  for (size_t li = 0; li < town.links.size(); ++li) {
    Link& l = town.links[li];
    const int n = l.lanenum;
    const double w = l.width;
    struct Spec {
      double offset;  // left of the a->b direction
      bool fwd;
      bool kerb;  // next to the kerb
    };
    std::vector<Spec> specs;
    if (l.layout == Layout::ONE_WAY) {
      for (int k = 0; k < n; ++k) specs.push_back({((n - 1) / 2.0 - k) * w, true, k == n - 1});
    } else if (l.layout == Layout::SHARED) {
      specs.push_back({0.0, true, true});
    } else {
      const int f = (n + 1) / 2;
      for (int k = 0; k < f; ++k) specs.push_back({-(k + 0.5) * w, true, k == f - 1});
      for (int k = 0; k < n - f; ++k) specs.push_back({(k + 0.5) * w, false, k == n - f - 1});
    }
    int ordinal = 0;
    for (const Spec& sp : specs) {
      Lane lane;
      lane.id = l.id * 10 + (++ordinal);
      lane.link = static_cast<int>(li);
      lane.drawn_fwd = sp.fwd;
      const Polyline off = offsetPolyline(l.center, sp.offset);
      const double len = polylineLength(off);
      lane.pts = slicePolyline(off, l.trim_a, len - l.trim_b);
      if (!sp.fwd) lane.pts = reversedPolyline(std::move(lane.pts));
      lane.length = polylineLength(lane.pts);
      lane.type = (l.road_class == 0 && sp.kerb) ? 2 : 1;  // kerb lanes of arterials: bus lanes
      const int idx = static_cast<int>(town.lanes.size());
      town.lanes.push_back(std::move(lane));
      if (sp.fwd) l.fwd_lanes.push_back(idx);
      if (!sp.fwd || l.layout == Layout::SHARED) l.bwd_lanes.push_back(idx);
    }
  }

  // Arrow codes per approach lane, and each lane's turn at its downstream end.
  for (size_t li = 0; li < town.links.size(); ++li) {
    Link& l = town.links[li];
    for (int end : {l.b, l.a}) {
      const std::vector<int>& in = incomingLanes(l, end);
      std::vector<std::vector<int>>& codes = end == l.b ? l.codes_b : l.codes_a;
      codes.clear();
      if (!town.nodes[end].junction) {
        codes.assign(in.size(), std::vector<int>{});
        continue;
      }
      const unsigned mask = maneuvers(town, static_cast<int>(li), end);
      const int m = static_cast<int>(in.size());
      for (int k = 0; k < m; ++k) codes.push_back(laneCodes(k, m, mask));
    }
    for (size_t k = 0; k < l.fwd_lanes.size(); ++k)
      town.lanes[l.fwd_lanes[k]].turn = primaryTurn(l.codes_b[k]);
    if (l.layout != Layout::SHARED) {
      for (size_t k = 0; k < l.bwd_lanes.size(); ++k)
        town.lanes[l.bwd_lanes[k]].turn = primaryTurn(l.codes_a[k]);
    }
  }
  return town;
}

// ---------------------------------------------------------------------------------------------
// Output

//! A file written through one large buffer; any failure ends the program.
class OutFile {
 public:
  explicit OutFile(const std::filesystem::path& path) : path_(path.string()) {
    file_ = std::fopen(path_.c_str(), "wb");
    if (file_ == nullptr) fail("cannot create");
    buf_.reserve(CAPACITY + 4096);
  }
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  ~OutFile() {
    if (file_ != nullptr) std::fclose(file_);
  }

  std::string& buf() { return buf_; }
  //! Call at row ends: writes the buffer out once it is large.
  void rowDone() {
    if (buf_.size() >= CAPACITY) flush();
  }
  void close() {
    flush();
    if (std::fclose(file_) != 0) {
      file_ = nullptr;
      fail("cannot close");
    }
    file_ = nullptr;
  }

 private:
  static constexpr size_t CAPACITY = size_t{1} << 20;

  void flush() {
    if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), file_) != buf_.size())
      fail("cannot write");
    buf_.clear();
  }
  [[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "egomap-gen: %s %s\n", what, path_.c_str());
    std::exit(1);
  }

  std::string path_;
  std::FILE* file_ = nullptr;
  std::string buf_;
};

//! Fixed notation with `prec` decimals; a negative zero is written without its sign.
void putFixed(std::string& out, double v, int prec) {
  char tmp[128];
  const auto res = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::fixed, prec);
  std::string_view text(tmp, static_cast<size_t>(res.ptr - tmp));
  if (text.size() > 1 && text[0] == '-' &&
      text.find_first_not_of("0.", 1) == std::string_view::npos) {
    text.remove_prefix(1);
  }
  out.append(text);
}

void putInt(std::string& out, int64_t v) {
  char tmp[24];
  const auto res = std::to_chars(tmp, tmp + sizeof tmp, v);
  out.append(tmp, res.ptr);
}

//! A coordinate list in map coordinates: "[[x,y],[x,y],...]" between double quotes.
void putCoords(std::string& out, const Polyline& pts) {
  out += "\"[";
  for (size_t i = 0; i < pts.size(); ++i) {
    if (i != 0) out += ',';
    out += '[';
    putFixed(out, X_OFFSET + pts[i].x, 6);
    out += ',';
    putFixed(out, Y_OFFSET + pts[i].y, 6);
    out += ']';
  }
  out += "]\"";
}

//! An id list "[a,b,...]", quoted when it holds more than one id.
void putIds(std::string& out, const std::vector<int>& ids) {
  const bool quote = ids.size() > 1;
  if (quote) out += '"';
  out += '[';
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out += ',';
    putInt(out, ids[i]);
  }
  out += ']';
  if (quote) out += '"';
}

//! Points of a shape given in a local (u along t, v to the left of t) frame at p.
Polyline placeShape(Vec p, Vec t, std::initializer_list<Vec> shape) {
  const Vec n = leftNormal(t);
  Polyline out;
  for (Vec s : shape) out.push_back(p + t * s.x + n * s.y);
  return out;
}

//! Frame of an approach to `node` over link l at arc distance `d` before the node: the point on
//! the centre line and the travel direction (towards the node).
struct Approach {
  Vec p;
  Vec t;
};
Approach approachAt(const Link& l, int node, double d) {
  if (node == l.b) {
    const Pose ps = poseAt(l.center, l.length - d);
    return {ps.p, ps.t};
  }
  const Pose ps = poseAt(l.center, d);
  return {ps.p, ps.t * -1.0};
}

//! Lateral span [lo, hi] (left positive, relative to the travel direction) of the lanes
//! arriving at `node`.
std::pair<double, double> incomingSpan(const Link& l, int node) {
  if (l.layout != Layout::TWO_WAY) return {-l.right_ext, l.left_ext};
  if (node == l.b) return {-l.right_ext, 0.0};
  return {-l.left_ext, 0.0};
}

void writeMap(const Town& town, const std::filesystem::path& dir, uint64_t seed) {
  Rng rng = streamRng(seed, 2);

  {
    OutFile f(dir / "hd_link.csv");
    std::string& o = f.buf();
    o += "link_id,link_fc,link_type,link_speed_max,link_speed_min,link_direction,link_lanenum,"
         "link_coords\n";
    for (const Link& l : town.links) {
      putInt(o, l.id);
      o += ',';
      putInt(o, l.fc);
      o += ',';
      putInt(o, l.type);
      o += ',';
      putFixed(o, l.speed_max, 1);
      o += ',';
      putFixed(o, l.speed_min, 1);
      o += ',';
      putInt(o, l.direction());
      o += ',';
      putInt(o, l.lanenum);
      o += ',';
      putCoords(o, l.center);
      o += '\n';
      f.rowDone();
    }
    f.close();
  }

  {
    OutFile f(dir / "hd_lane.csv");
    std::string& o = f.buf();
    o += "lane_id,lane_length,lane_type,lane_width,lane_turn,lane_ref_link,lane_speed_max,"
         "lane_speed_min,lane_coords\n";
    for (const Lane& lane : town.lanes) {
      const Link& l = town.links[lane.link];
      putInt(o, lane.id);
      o += ',';
      putFixed(o, lane.length, 3);
      o += ',';
      putInt(o, lane.type);
      o += ',';
      putFixed(o, l.width, 2);
      o += ',';
      putInt(o, lane.turn);
      o += ',';
      putInt(o, l.id);
      o += ',';
      putInt(o, static_cast<int>(l.speed_max));
      o += ',';
      putInt(o, static_cast<int>(l.speed_min));
      o += ',';
      putCoords(o, lane.pts);
      o += '\n';
      f.rowDone();
    }
    f.close();
  }

  OutFile inter(dir / "hd_intersections.csv");
  OutFile cross(dir / "hd_crosswalks.csv");
  OutFile stop(dir / "hd_stopline.csv");
  OutFile light(dir / "hd_trafficlight.csv");
  OutFile arrow(dir / "hd_arrow.csv");
  OutFile sign(dir / "hd_sign.csv");
  inter.buf() += "inter_id,inter_type,inter_in_shape,inter_ref_link,inter_coords\n";
  cross.buf() += "cross_id,cross_coords\n";
  stop.buf() +=
      "stopline_id,stopline_ref_link,stopline_ref_lane,stopline_color,stopline_type,"
      "stopline_coords\n";
  light.buf() +=
      "trafficlight_id,trafficlight_ref_link,trafficlight_ref_lane,trafficlight_type,"
      "trafficlight_head,trafficlight_coords\n";
  arrow.buf() += "arrow_id,arrow_ref_lane,arrow_direction,arrow_coords\n";
  sign.buf() += "sign_id,sign_type,sign_type1,sign_ref_link,sign_coords\n";
  int inter_id = 200000, cross_id = 300000, stop_id = 600000, light_id = 500000;
  int arrow_id = 700000, sign_id = 400000;

  auto write_sign = [&](int type, int type1, const Link& l, Vec p, Vec t) {
    std::string& o = sign.buf();
    putInt(o, ++sign_id);
    o += ',';
    putInt(o, type);
    o += ',';
    putInt(o, type1);
    o += ',';
    putInt(o, l.id);
    o += ',';
    putCoords(o, placeShape(p, t, {{0.0, -0.4}, {0.0, 0.4}}));  // panel facing the traffic
    o += '\n';
    sign.rowDone();
  };

  for (size_t ni = 0; ni < town.nodes.size(); ++ni) {
    const Node& nd = town.nodes[ni];
    if (!nd.junction) continue;
    const int node = static_cast<int>(ni);

    // Intersection: an octagon around the junction box.
    {
      std::string& o = inter.buf();
      putInt(o, ++inter_id);
      o += ',';
      putInt(o, nd.links.size() >= 4 ? 1 : 2);  // 1 crossroads, 2 T junction
      o += ',';
      putInt(o, nd.signalised ? 1 : 0);
      o += ',';
      std::vector<int> ids;
      for (int li : nd.links) ids.push_back(town.links[li].id);
      putIds(o, ids);
      o += ',';
      Polyline oct;
      for (int k = 0; k < 8; ++k) {
        const double ang = PI / 8.0 + k * (PI / 4.0);
        oct.push_back({nd.p.x + nd.radius * std::cos(ang), nd.p.y + nd.radius * std::sin(ang)});
      }
      putCoords(o, oct);
      o += '\n';
      inter.rowDone();
    }

    for (int li : nd.links) {
      const Link& l = town.links[li];
      const double r = node == l.b ? l.trim_b : l.trim_a;
      const double road_right = node == l.b ? l.right_ext : l.left_ext;  // seen arriving
      const double road_left = node == l.b ? l.left_ext : l.right_ext;

      // Crosswalk across the whole arm, just inside the junction box.
      if (nd.signalised && r > 4.5) {
        const Approach a0 = approachAt(l, node, r - 1.0);
        const Approach a1 = approachAt(l, node, r - 4.0);
        const Vec n0 = leftNormal(a0.t);
        const Vec n1 = leftNormal(a1.t);
        const Polyline rect = {a0.p - n0 * (road_right + 0.5), a1.p - n1 * (road_right + 0.5),
                               a1.p + n1 * (road_left + 0.5), a0.p + n0 * (road_left + 0.5)};
        std::string& o = cross.buf();
        putInt(o, ++cross_id);
        o += ',';
        putCoords(o, rect);
        o += '\n';
        cross.rowDone();
      }

      const std::vector<int>& in = incomingLanes(l, node);
      if (in.empty()) continue;  // one-way street leaving the junction
      const std::vector<std::vector<int>>& codes = node == l.b ? l.codes_b : l.codes_a;
      std::vector<int> lane_ids;
      lane_ids.reserve(in.size());
      for (int k : in) lane_ids.push_back(town.lanes[k].id);
      const auto [lo, hi] = incomingSpan(l, node);
      const Approach at = approachAt(l, node, r);
      const Vec nrm = leftNormal(at.t);

      // Stop line across the arriving lanes, at the end of the lanes.
      {
        std::string& o = stop.buf();
        putInt(o, ++stop_id);
        o += ',';
        putInt(o, l.id);
        o += ',';
        putIds(o, lane_ids);
        o += ',';
        putInt(o, 1);  // white
        o += ',';
        putInt(o, 1);  // solid
        o += ',';
        putCoords(o, {at.p + nrm * lo, at.p + nrm * hi});
        o += '\n';
        stop.rowDone();
      }

      // Signal head on the right-hand kerb, or a stop sign where there is no signal.
      unsigned mask = 0;
      for (const auto& c : codes)
        for (int code : c) mask |= maskOf(code);
      if (nd.signalised) {
        std::vector<int> heads;
        for (int t : {TURN_STRAIGHT, TURN_LEFT, TURN_RIGHT})
          if (mask & maskOf(t)) heads.push_back(t);
        std::string& o = light.buf();
        putInt(o, ++light_id);
        o += ',';
        putInt(o, l.id);
        o += ',';
        putIds(o, lane_ids);
        o += ',';
        putInt(o, in.size() >= 2 ? 1 : 2);
        o += ',';
        putIds(o, heads);
        o += ',';
        const Vec base = at.p + at.t * 1.5 + nrm * (lo - 1.0);
        putCoords(o, placeShape(base, at.t, {{0.0, -0.3}, {0.0, 0.3}}));
        o += '\n';
        light.rowDone();
      } else {
        write_sign(3, 1, l, at.p + nrm * (lo - 1.5), at.t * -1.0);
      }

      // Arrows painted on each arriving lane, 18 m before the stop line.
      for (size_t k = 0; k < in.size(); ++k) {
        const Lane& lane = town.lanes[in[k]];
        if (lane.length < 30.0) continue;
        const bool with_draw = (node == l.b) == lane.drawn_fwd;
        const Polyline& drive = with_draw ? lane.pts : reversedPolyline(lane.pts);
        const Pose ps = poseAt(drive, lane.length - 18.0);
        std::string& o = arrow.buf();
        putInt(o, ++arrow_id);
        o += ',';
        putInt(o, lane.id);
        o += ',';
        putIds(o, codes[k]);
        o += ',';
        putCoords(o, placeShape(ps.p, ps.t,
                                {{-3.0, -0.15},
                                 {1.0, -0.15},
                                 {1.0, -0.6},
                                 {3.0, 0.0},
                                 {1.0, 0.6},
                                 {1.0, 0.15},
                                 {-3.0, 0.15}}));
        o += '\n';
        arrow.rowDone();
      }
    }
  }

  // Speed-limit signs on the right-hand side after each link's start, per travel direction.
  for (const Link& l : town.links) {
    const int limit = static_cast<int>(l.speed_max);
    if (l.length - l.trim_a - l.trim_b < 30.0) continue;
    {
      const Pose ps = poseAt(l.center, l.trim_a + 10.0 + rng.range(0.0, 10.0));
      write_sign(1, limit, l, ps.p - leftNormal(ps.t) * (l.right_ext + 1.5), ps.t * -1.0);
    }
    if (l.canReverse()) {
      const Pose ps = poseAt(l.center, l.length - l.trim_b - 10.0 - rng.range(0.0, 10.0));
      write_sign(1, limit, l, ps.p + leftNormal(ps.t) * (l.left_ext + 1.5), ps.t);
    }
  }

  inter.close();
  cross.close();
  stop.close();
  light.close();
  arrow.close();
  sign.close();
}

// ---------------------------------------------------------------------------------------------
// Traffic

//! A vehicle's planned path: vertices with arc length, speed cap and optional stop.
struct Path {
  std::vector<Vec> p;
  std::vector<double> s;
  std::vector<double> vmax;  // m/s
  std::vector<int> dwell;    // frames to stand at this vertex (0 = none)
  std::vector<double> v2;    // squared speed of the profile
};

void addVertex(Path& path, Vec p, double vmax, int dwell) {
  if (!path.p.empty()) {
    const double d = norm(p - path.p.back());
    if (d < 1e-3) {  // same place: keep the stricter constraint
      path.vmax.back() = std::min(path.vmax.back(), vmax);
      path.dwell.back() = std::max(path.dwell.back(), dwell);
      return;
    }
    path.s.push_back(path.s.back() + d);
  } else {
    path.s.push_back(0.0);
  }
  path.p.push_back(p);
  path.vmax.push_back(vmax);
  path.dwell.push_back(dwell);
}

struct Move {
  int link;
  bool fwd;  // travelling a->b
};

int arrivalNode(const Town& town, const Move& m) {
  return m.fwd ? town.links[m.link].b : town.links[m.link].a;
}

//! The next link to take on arrival: prefer going straight, never back unless forced.
Move nextMove(const Town& town, const Move& cur, Rng& rng) {
  const int node = arrivalNode(town, cur);
  const Vec tin = arrivalTangent(town.links[cur.link], node);
  std::vector<Move> options;
  std::vector<double> weights;
  for (int pass = 0; pass < 2 && options.empty(); ++pass) {
    for (int li : town.nodes[node].links) {
      if (li == cur.link) continue;
      const Link& l = town.links[li];
      const bool fwd = l.a == node;
      if (!fwd && !l.canReverse() && pass == 0) continue;
      const int turn = classifyTurn(tin, departureTangent(l, node));
      options.push_back({li, fwd});
      weights.push_back(turn == TURN_STRAIGHT ? 3.0 : turn == TURN_RIGHT ? 2.0 : 1.5);
    }
  }
  if (options.empty()) return {cur.link, !cur.fwd};  // dead end: turn round
  double total = 0.0;
  for (double w : weights) total += w;
  double pick = rng.uniform() * total;
  for (size_t i = 0; i < options.size(); ++i) {
    if (pick < weights[i]) return options[i];
    pick -= weights[i];
  }
  return options.back();
}

//! Lanes a move can drive, left to right.
std::vector<int> driveLanes(const Link& l, bool fwd) {
  if (fwd) return l.fwd_lanes;
  if (!l.bwd_lanes.empty()) return l.bwd_lanes;
  return {l.fwd_lanes.front()};  // wrong way down a one-way street (forced)
}

//! Builds a path of at least `min_length` metres starting on `start`.
Path buildPath(const Town& town, Move start, double min_length, double start_s, bool from_rest,
               Rng& rng) {
  Path path;
  const double temper = rng.range(0.80, 0.97);  // this driver's share of the limit
  Move cur = start;
  Move next = nextMove(town, cur, rng);
  int prev_k = -1;
  bool first = true;
  Vec prev_t{1.0, 0.0};
  double prev_v = 0.0;
  while (path.p.empty() || path.s.back() < min_length) {
    const Link& l = town.links[cur.link];
    const int node = arrivalNode(town, cur);
    const Node& nd = town.nodes[node];
    const std::vector<int> lanes = driveLanes(l, cur.fwd);

    // Lane choice: one whose arrows allow the coming turn; keep the lane through plain bends.
    int turn = TURN_NONE;
    if (next.link != cur.link) {
      turn = classifyTurn(arrivalTangent(l, node), departureTangent(town.links[next.link], node));
    }
    const std::vector<std::vector<int>>& codes = node == l.b ? l.codes_b : l.codes_a;
    std::vector<int> fits;
    for (size_t k = 0; k < lanes.size(); ++k) {
      const bool ok = !nd.junction || turn == TURN_NONE || k >= codes.size() ||
                      std::find(codes[k].begin(), codes[k].end(), turn) != codes[k].end();
      if (ok) fits.push_back(static_cast<int>(k));
    }
    if (fits.empty())
      for (size_t k = 0; k < lanes.size(); ++k) fits.push_back(static_cast<int>(k));
    int k = fits[rng.below(fits.size())];
    const int start_node = cur.fwd ? l.a : l.b;
    if (prev_k >= 0 && !town.nodes[start_node].junction) {
      k = std::min(prev_k, static_cast<int>(lanes.size()) - 1);
    }
    const Lane& lane = town.lanes[lanes[k]];
    const Polyline drive = lane.drawn_fwd == cur.fwd ? lane.pts : reversedPolyline(lane.pts);
    const double v_cruise = l.speed_max / 3.6 * temper * rng.range(0.96, 1.03);

    // On the first link start part-way along the lane.
    Polyline lane_pts = drive;
    if (first && start_s > 0.0) {
      const double len = polylineLength(drive);
      lane_pts = slicePolyline(drive, std::min(start_s, 0.8 * len), len);
    }

    // A vehicle setting off from rest leaves a car park beside the road first.
    if (first && from_rest) {
      const Vec t0 = unit(lane_pts[1] - lane_pts[0]);
      addVertex(path, lane_pts.front() - leftNormal(t0) * 28.0 - t0 * 12.0, 0.0, 20);
      prev_t = t0;
      prev_v = 4.0;
    }

    // Connector from the previous lane end through the junction (cubic Bezier).
    if (!path.p.empty()) {
      const Vec p0 = path.p.back();
      const Vec p3 = lane_pts.front();
      const Vec t3 = unit(lane_pts[1] - lane_pts[0]);
      const double d = norm(p3 - p0);
      if (d > 0.5) {
        const double kk = std::max(0.4 * d, 4.0);
        const bool uturn = dot(prev_t, t3) < -0.5;
        const Vec side = uturn ? leftNormal(prev_t) * (0.75 * kk) : Vec{};
        const Vec p1 = p0 + prev_t * kk + side;
        const Vec p2 = p3 - t3 * kk + side;
        const double dpsi = std::fabs(turnAngle(prev_t, t3));
        const double arc = std::max(d, 1.0) * (uturn ? 2.0 : 1.1);
        double v_turn = std::min(prev_v, v_cruise);
        if (dpsi > 0.05) v_turn = std::min(v_turn, std::sqrt(2.5 * arc / dpsi));
        v_turn = std::max(v_turn, 2.5);
        const int steps = std::clamp(static_cast<int>(std::ceil(arc / 1.0)), 2, 80);
        for (int i = 1; i < steps; ++i) {
          const double t = static_cast<double>(i) / steps;
          const double u = 1.0 - t;
          const Vec q =
              p0 * (u * u * u) + p1 * (3.0 * u * u * t) + p2 * (3.0 * u * t * t) + p3 * (t * t * t);
          addVertex(path, q, v_turn, 0);
        }
      }
    }

    // The lane itself.
    for (size_t i = 0; i < lane_pts.size(); ++i) {
      const bool last = i + 1 == lane_pts.size();
      int dwell = 0;
      double vmax = v_cruise;
      if (last && nd.junction) {
        // Red light or stop sign: sometimes stand at the stop line.
        if (nd.signalised ? rng.chance(0.35) : rng.chance(0.3)) {
          vmax = 0.0;
          dwell = nd.signalised ? static_cast<int>(rng.range(4.0, 20.0) / DT)
                                : static_cast<int>(rng.range(1.0, 2.5) / DT);
        } else {
          vmax = std::min(vmax, 8.0);
        }
      }
      addVertex(path, lane_pts[i], vmax, dwell);
    }
    prev_t = unit(drive[drive.size() - 1] - drive[drive.size() - 2]);
    prev_v = v_cruise;
    prev_k = k;
    first = false;
    cur = next;
    next = nextMove(town, cur, rng);
  }

  // Speed profile: caps, then acceleration (forward) and braking (backward) limits on v^2.
  const double acc = 1.6;
  const double dec = 2.4;
  const size_t n = path.p.size();
  path.v2.resize(n);
  for (size_t i = 0; i < n; ++i) path.v2[i] = path.vmax[i] * path.vmax[i];
  for (size_t i = 1; i < n; ++i)
    path.v2[i] = std::min(path.v2[i], path.v2[i - 1] + 2.0 * acc * (path.s[i] - path.s[i - 1]));
  for (size_t i = n - 1; i-- > 0;)
    path.v2[i] = std::min(path.v2[i], path.v2[i + 1] + 2.0 * dec * (path.s[i + 1] - path.s[i]));
  return path;
}

//! A vehicle moving along its path, one simulator step at a time.
class Vehicle {
 public:
  Vehicle(int id, Path path) : id_(id), path_(std::move(path)) {
    dwell_ = path_.dwell[0];
    speed_ = dwell_ > 0 ? 0.0 : std::sqrt(path_.v2[0]);
  }

  int id() const { return id_; }
  Vec position() const { return posAt(); }
  double heading() const {
    const size_t j = std::min(seg_ + 1, path_.p.size() - 1);
    const size_t i = j - 1;
    const Vec d = path_.p[j] - path_.p[i];
    return std::atan2(d.y, d.x);
  }
  double speed() const { return speed_; }

  void step() {
    if (dwell_ > 0) {
      --dwell_;
      speed_ = 0.0;
      return;
    }
    const double v = std::sqrt(std::max(0.0, v2At()));
    double s = s_ + std::max(v, 0.4) * DT;
    // Stop exactly at the next vertex that asks for a stand.
    size_t j = seg_ + 1;
    while (j < path_.p.size() && path_.s[j] <= s) {
      if (path_.dwell[j] > 0) {
        s = path_.s[j];
        dwell_ = path_.dwell[j];
        path_.dwell[j] = 0;
        break;
      }
      ++j;
    }
    s = std::min(s, path_.s.back());
    speed_ = (s - s_) / DT;
    s_ = s;
    while (seg_ + 2 < path_.p.size() && path_.s[seg_ + 1] <= s_) ++seg_;
  }

 private:
  double v2At() const {
    const size_t i = seg_;
    const size_t j = std::min(seg_ + 1, path_.p.size() - 1);
    const double len = path_.s[j] - path_.s[i];
    if (len <= 0.0) return path_.v2[i];
    const double f = std::clamp((s_ - path_.s[i]) / len, 0.0, 1.0);
    return path_.v2[i] + (path_.v2[j] - path_.v2[i]) * f;
  }
  Vec posAt() const {
    const size_t i = seg_;
    const size_t j = std::min(seg_ + 1, path_.p.size() - 1);
    const double len = path_.s[j] - path_.s[i];
    const double f = len > 0.0 ? std::clamp((s_ - path_.s[i]) / len, 0.0, 1.0) : 0.0;
    return path_.p[i] + (path_.p[j] - path_.p[i]) * f;
  }

  int id_;
  Path path_;
  double s_ = 0.0;
  size_t seg_ = 0;
  int dwell_ = 0;
  double speed_ = 0.0;
};

//! Gentle terrain under the town, for the posZ column.
double terrain(Vec p) { return 24.0 + 3.0 * std::sin(p.x * 0.0021) + 2.0 * std::cos(p.y * 0.0017); }

//! A start link for a vehicle: the ego starts on a multi-lane link near the town centre.
Move egoStart(const Town& town) {
  int best = 0;
  double best_d = 1e300;
  for (size_t li = 0; li < town.links.size(); ++li) {
    const Link& l = town.links[li];
    if (l.lanenum < 2 && town.links.size() > 1) continue;
    const double d = norm(poseAt(l.center, l.length / 2.0).p);
    if (d < best_d) {
      best_d = d;
      best = static_cast<int>(li);
    }
  }
  return {best, true};
}

//! A random start for another player, away from the ego's start link where possible.
Move randomStart(const Town& town, int avoid, Rng& rng) {
  int li = static_cast<int>(rng.below(town.links.size()));
  for (int tries = 0; tries < 8 && li == avoid && town.links.size() > 1; ++tries)
    li = static_cast<int>(rng.below(town.links.size()));
  const bool fwd = !town.links[li].canReverse() || rng.chance(0.5);
  return {li, fwd};
}

void writeTrajectory(const Town& town, const std::filesystem::path& dir, uint64_t seed,
                     int64_t rows, int64_t ego_rows) {
  const int64_t others = rows - ego_rows;
  int64_t frames = ego_rows;
  if (frames == 0 && others > 0) frames = others / std::min<int64_t>(others, 4);
  const int64_t full = frames > 0 ? others / frames : 0;  // players present in every frame
  const int64_t part = frames > 0 ? others % frames : 0;  // frames of one late-joining player

  std::vector<Vehicle> vehicles;
  std::vector<int64_t> first_frame;
  const double margin = 300.0;
  const Move ego_start = egoStart(town);
  if (ego_rows > 0) {
    Rng rng = streamRng(seed, 100);
    vehicles.emplace_back(
        1, buildPath(town, ego_start, static_cast<double>(frames) * DT * MAX_PLAYER_SPEED + margin,
                     35.0, true, rng));
    first_frame.push_back(0);
  }
  for (int64_t k = 0; k < full + (part > 0 ? 1 : 0); ++k) {
    Rng rng = streamRng(seed, 101 + static_cast<uint64_t>(k));
    const int64_t span = k < full ? frames : part;
    const Move start = randomStart(town, ego_start.link, rng);
    const double start_s = rng.range(0.0, 60.0);
    vehicles.emplace_back(
        static_cast<int>(k + 2),
        buildPath(town, start, static_cast<double>(span) * DT * MAX_PLAYER_SPEED + margin, start_s,
                  false, rng));
    first_frame.push_back(k < full ? 0 : frames - part);
  }

  OutFile f(dir / "ObjState.csv");
  std::string& o = f.buf();
  o += "simTime,simFrame,playerId,posX,posY,posZ,posH,speed\n";
  for (int64_t fr = 0; fr < frames; ++fr) {
    const int64_t frame_no = fr + 1;
    const int64_t ms = frame_no * 50;
    for (size_t vi = 0; vi < vehicles.size(); ++vi) {
      if (fr < first_frame[vi]) continue;
      Vehicle& v = vehicles[vi];
      const Vec p = v.position();
      putInt(o, ms / 1000);
      o += '.';
      const int64_t frac = ms % 1000;
      o += static_cast<char>('0' + frac / 100);
      o += static_cast<char>('0' + frac / 10 % 10);
      o += static_cast<char>('0' + frac % 10);
      o += ',';
      putInt(o, frame_no);
      o += ',';
      putInt(o, v.id());
      o += ',';
      putFixed(o, p.x, 4);
      o += ',';
      putFixed(o, p.y, 4);
      o += ',';
      putFixed(o, terrain(p), 3);
      o += ',';
      putFixed(o, v.heading(), 6);
      o += ',';
      putFixed(o, v.speed(), 3);
      o += '\n';
      f.rowDone();
      v.step();
    }
  }
  f.close();
}

// ---------------------------------------------------------------------------------------------
// Command line

[[noreturn]] void usage(const char* msg) {
  if (msg != nullptr) std::fprintf(stderr, "egomap-gen: %s\n", msg);
  std::fprintf(stderr,
               "usage: egomap-gen --map-dir DIR --traj-dir DIR [--seed N] [--links N] "
               "[--lanes N] [--rows N] [--ego-rows N]\n");
  std::exit(2);
}

int64_t parseCount(const char* text, const char* name, int64_t lo, int64_t hi) {
  int64_t v = 0;
  const std::string_view s(text);
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size() || v < lo || v > hi) {
    std::fprintf(stderr, "egomap-gen: %s wants a whole number in [%lld, %lld], got '%s'\n", name,
                 static_cast<long long>(lo), static_cast<long long>(hi), text);
    std::exit(2);
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::string map_dir;
  std::string traj_dir;
  uint64_t seed = 1;
  int64_t links = 40;
  int64_t lanes = 100;
  int64_t rows = 18000;
  int64_t ego_rows = 3600;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (i + 1 >= argc) usage("missing value after an option");
    const char* val = argv[++i];
    if (arg == "--map-dir") {
      map_dir = val;
    } else if (arg == "--traj-dir") {
      traj_dir = val;
    } else if (arg == "--seed") {
      seed = static_cast<uint64_t>(parseCount(val, "--seed", 0, INT64_MAX));
    } else if (arg == "--links") {
      links = parseCount(val, "--links", 1, 10'000'000);
    } else if (arg == "--lanes") {
      lanes = parseCount(val, "--lanes", 1, 40'000'000);
    } else if (arg == "--rows") {
      rows = parseCount(val, "--rows", 0, 1'000'000'000);
    } else if (arg == "--ego-rows") {
      ego_rows = parseCount(val, "--ego-rows", 0, 1'000'000'000);
    } else {
      usage("unknown option");
    }
  }
  if (map_dir.empty() || traj_dir.empty()) usage("--map-dir and --traj-dir are required");
  if (ego_rows > rows) usage("--ego-rows exceeds --rows");
  if (lanes < links || lanes > 4 * links) {
    const int64_t fitted = std::clamp(lanes, links, 4 * links);
    std::fprintf(stderr, "egomap-gen: links carry 1 to 4 lanes; using %lld lanes\n",
                 static_cast<long long>(fitted));
    lanes = fitted;
  }

  std::error_code ec;
  std::filesystem::create_directories(map_dir, ec);
  std::filesystem::create_directories(traj_dir, ec);

  const Town town = buildTown(seed, static_cast<int>(links), lanes);
  writeMap(town, map_dir, seed);
  writeTrajectory(town, traj_dir, seed, rows, ego_rows);
  return 0;
}
