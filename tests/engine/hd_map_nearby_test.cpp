// HdMap::nearby against each point-like layer's own query on the same drawn
// map: the same features in the same order, the distance to each centroid,
// nothing where the query answers its placeholder or nothing.
#include <egomap/hd_map.h>
#include <egomap/layers.h>
#include <egomap/utils.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

//   y
//   4 |        b(3,4)              every layer holds the same five features:
//   3 |           c(4,3)           a, b, c at 5 from the origin (a tie of
//   0 | e(-5,0)  o     a(5,0)      three), d at 10 behind-left, e at 5
//  -8 |  d(-6,-8)                  behind a heading of 0
//     +----------------- x
// Centroids are the means of two points, so areas and lines are drawn too.
std::vector<Point> around(double x, double y) { return {Point(x - 1, y, 0), Point(x + 1, y, 0)}; }
const std::vector<std::vector<Point>> SHAPES = {around(5, 0), around(3, 4), around(4, 3),
                                                around(-6, -8), around(-5, 0)};

template <class Record>
std::vector<Record> features() {
  std::vector<Record> out;
  int id = 1;
  for (const auto& shape : SHAPES) {
    Record r{};
    r.id = id++;
    r.coords = shape;
    out.push_back(r);
  }
  return out;
}

template <class Record>
void expectAgrees(const HdMap& map, HdMap::NearbyLayer layer, const Point& p, double radius) {
  std::vector<HdMap::Nearby> got;
  map.nearby(layer, p, radius, got);
  const std::vector<Record> want = layers::Layer<Record>::query(map, p, radius);
  const std::vector<Record>& records = map.layers().*layers::Layer<Record>::MEMBER;
  const std::string where = std::string(layers::Layer<Record>::NAME) + " at (" +
                            std::to_string(p.x) + "," + std::to_string(p.y) + "," +
                            std::to_string(p.z) + ") r " + std::to_string(radius);
  if (want.empty() || layers::isPlaceholderAnswer(want)) {
    EXPECT_TRUE(got.empty()) << where;
    return;
  }
  ASSERT_EQ(got.size(), want.size()) << where;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Record& r = records[got[i].index];
    EXPECT_EQ(r.id, want[i].id) << where << " #" << i;
    const Point g = calculateCentroid(r.coords);
    EXPECT_EQ(got[i].distance, calculateDistance(p.x, p.y, g.x, g.y)) << where;
  }
}

}  // namespace

TEST(HdMapNearby, AgreesWithEachLayersQuery) {
  const HdMap map(MapLayers{.inters = features<InterInfo>(),
                            .crosswalks = features<CrosswalkInfo>(),
                            .signals = features<SignalInfo>(),
                            .trafficlights = features<TrafficlightInfo>(),
                            .stoplines = features<StoplineInfo>(),
                            .arrows = features<ArrowInfo>()});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Point points[] = {Point(0, 0, 0),      Point(0, 0, M_PI), Point(0, 0, M_PI / 2),
                          Point(0, 0, -2.0),   Point(1, 1, 0.3),  Point(5, 0, 0),
                          Point(-6, -8, M_PI), Point(0, 0, nan)};
  // 5: exactly at a, b, c and e; 10: exactly at d.
  const double radii[] = {
      0.0, 4.999999, 5.0, 7.0, 10.0, 100.0, -1.0, nan, std::numeric_limits<double>::infinity()};
  using L = HdMap::NearbyLayer;
  for (const Point& p : points) {
    for (const double r : radii) {
      expectAgrees<InterInfo>(map, L::INTERSECTION, p, r);
      expectAgrees<CrosswalkInfo>(map, L::CROSSWALK, p, r);
      expectAgrees<SignalInfo>(map, L::SIGN, p, r);
      expectAgrees<TrafficlightInfo>(map, L::TRAFFICLIGHT, p, r);
      expectAgrees<StoplineInfo>(map, L::STOPLINE, p, r);
      expectAgrees<ArrowInfo>(map, L::ARROW, p, r);
    }
  }
  // The tie at 5 keeps table order; the forward rule drops e behind the heading.
  std::vector<HdMap::Nearby> got;
  map.nearby(L::SIGN, Point(0, 0, 0), 5.0, got);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ((std::vector<std::uint32_t>{got[0].index, got[1].index, got[2].index, got[3].index}),
            (std::vector<std::uint32_t>{0, 1, 2, 4}));
  map.nearby(L::STOPLINE, Point(0, 0, 0), 5.0, got);
  EXPECT_EQ(got.size(), 3u);
}

TEST(HdMapNearby, EmptyLayersAnswerNothing) {
  const HdMap map(MapLayers{});
  std::vector<HdMap::Nearby> got{{1, 1.0}};
  for (const auto layer : {HdMap::NearbyLayer::INTERSECTION, HdMap::NearbyLayer::TRAFFICLIGHT,
                           HdMap::NearbyLayer::STOPLINE, HdMap::NearbyLayer::ARROW}) {
    map.nearby(layer, Point(0, 0, 0), 100.0, got);
    EXPECT_TRUE(got.empty());
  }
}
