// The indexed map built on threads answers as the one built on one thread, and
// as the linear queries; a map directory read with threads gives the same
// layers and the same messages as read on one thread.
#include <egomap/engine.h>
#include <egomap/hd_map.h>
#include <egomap/utils.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "engine/layer_test_util.h"
#include "splitmix64.h"
#include "support/map_records.h"
#include "support/test_support.h"

namespace {

// A jittered street grid (its links several thousand records, so the boxes are
// built by many chunks), lanes beside the links, a few wild polylines, and
// point features at the junctions.
MapLayers gridMap(int n, std::uint64_t seed) {
  Rng rng(seed);
  MapLayers m;
  const auto jitter = [&] { return rng.range(-0.5, 0.5); };
  // Nine points per street, each jittered on its own. Eight steps of 22.5 make 180, the grid
  // spacing, so a street ends within the jitter of the next junction.
  const auto street = [&](double x0, double y0, double dx, double dy) {
    std::vector<Point> pts;
    for (int k = 0; k <= 8; ++k)
      pts.emplace_back(x0 + dx * k + jitter(), y0 + dy * k + jitter(), 0);
    return pts;
  };
  int id = 1;
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      const double x = 258000.0 + 180.0 * i;
      const double y = 4149000.0 + 180.0 * j;
      // One street runs along x and one along y from each junction, and each gives a link and a
      // lane, so a grid of n has 2 * n * n of both.
      for (const auto& pts : {street(x, y, 22.5, 0.0), street(x, y, 0.0, 22.5)}) {
        RoadInfo r;
        r.id = id++;
        r.lanenum = 1 + static_cast<int>(rng.below(4));
        r.coords = pts;
        // The extra vertex has a NaN x, so the link ends in a segment that cannot be measured
        // while its first nine points stay usable. The lane is built from pts and stays
        // unaffected.
        if (rng.chance(0.01)) r.coords.push_back(Point(std::nan(""), 1.0, 0.0));
        // Reach grows with the lane count, so this link covers the whole grid and wins wherever no
        // earlier link matches. The answer then depends on table order being kept.
        if (rng.chance(0.005)) r.lanenum = std::numeric_limits<int>::max();
        LaneInfo l;
        l.id = id++;
        l.width = rng.pick({3.5, 3.0, 0.0, -1.0});
        l.coords = pts;
        // For a street along x this puts the lane beside its link. For one along y it only slides
        // the lane along the same line.
        for (Point& p : l.coords) p.y += 3.5;
        m.links.push_back(std::move(r));
        m.lanes.push_back(std::move(l));
      }
      // Two opposite corners are enough: their mean is the junction itself, (x, y).
      const std::vector<Point> square = {Point(x - 8, y - 8, 0), Point(x + 8, y + 8, 0)};
      m.inters.push_back(InterInfo{id++, {1}, 1, 0, square});
      m.crosswalks.push_back(CrosswalkInfo{id++, {Point(x + 14, y, 0), Point(x + 14, y + 6, 0)}});
      m.signals.push_back(SignalInfo{id++, 1, 2, 3, {Point(x + 6, y + 6, 0)}});
      m.trafficlights.push_back(TrafficlightInfo{id++, 1, {2}, 3, {4}, {Point(x + 9, y, 0)}});
      m.stoplines.push_back(StoplineInfo{id++, 1, {2}, 1, 2, square});
      m.arrows.push_back(ArrowInfo{id++, 1, {2}, {Point(x, y + 10, 0)}});
    }
  }
  // The wild link goes last, so it can only win where no other link is in reach. Squaring its
  // 1e308 coordinates overflows to infinity.
  RoadInfo wild;
  wild.id = id++;
  wild.lanenum = 2;
  wild.coords = {Point(258000, 4149000, 0), Point(1e308, -1e308, 0), Point(258100, 4149100, 0)};
  m.links.push_back(wild);
  return m;
}

//! Position of `r` in `records`, or -1 (the placeholder).
template <class Record>
long indexIn(const std::vector<Record>& records, const Record& r) {
  const auto at = &r - records.data();
  return at >= 0 && static_cast<std::size_t>(at) < records.size() ? static_cast<long>(at) : -1;
}

// Ids in answer order, so comparing two results checks the order as well as the content.
template <class Record>
std::vector<int> ids(const std::vector<Record>& records) {
  std::vector<int> out;
  out.reserve(records.size());
  for (const Record& r : records) out.push_back(r.id);
  return out;
}

TEST(HdMapThreads, IndexBuiltOnThreadsAnswersAlike) {
  const MapLayers m = gridMap(50, 3);  // enough records to be indexed on threads
  // A grid of 50 gives 2 * 50 * 50 + 1 = 5001 links, the last being the wild one.
  ASSERT_GT(m.links.size(), 4096u);
  // The map gets a copy, so m stays intact for the later maps and for the linear queries.
  const HdMap one(MapLayers(m), 1);
  Rng rng(9);
  std::vector<Point> points;
  for (int i = 0; i < 1500; ++i) {
    // Points lie within 12 of a real vertex on each axis, so many fall near the edge of some
    // reach. A NaN or 1e308 vertex may be drawn too.
    const RoadInfo& r = m.links[rng.below(m.links.size())];
    const Point& v = r.coords[rng.below(r.coords.size())];
    points.emplace_back(v.x + rng.range(-12, 12), v.y + rng.range(-12, 12), rng.range(-3.2, 3.2));
  }
  points.emplace_back(std::nan(""), 4149000.0, 0.0);
  layer_test::CoutFormatGuard guard;
  for (unsigned threads : {2u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    const HdMap map(MapLayers(m), threads);
    int differ = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
      const Point& p = points[i];
      // Each map holds its own records, so positions in the table are compared, not addresses.
      differ += indexIn(map.layers().links, map.matchLink(p)) !=
                indexIn(one.layers().links, one.matchLink(p));
      differ += indexIn(map.layers().lanes, map.matchLane(p)) !=
                indexIn(one.layers().lanes, one.matchLane(p));
      differ += ids(map.inters(p, 30)) != ids(one.inters(p, 30));
      differ += ids(map.crosswalks(p, 30)) != ids(one.crosswalks(p, 30));
      differ += ids(map.signals(p, 30)) != ids(one.signals(p, 30));
      differ += ids(map.forwardTrafficlights(p, 30)) != ids(one.forwardTrafficlights(p, 30));
      differ += ids(map.stoplines(p, 30)) != ids(one.stoplines(p, 30));
      differ += ids(map.arrows(p, 30)) != ids(one.arrows(p, 30));
      // And a sample against the linear queries.
      if (i % 30 == 0) {
        // With 1501 points this runs for 51 of them, and the last, index 1500, is the NaN point
        // added above.
        differ += indexIn(map.layers().links, map.matchLink(p)) !=
                  indexIn(m.links, matchLink(m.links, p));
        differ += indexIn(map.layers().lanes, map.matchLane(p)) !=
                  indexIn(m.lanes, matchLane(m.lanes, p));
      }
    }
    EXPECT_EQ(differ, 0);
  }
}

// The sample town, with a few bad rows added to some of its tables.
TEST(HdMapThreads, DirectoryReadOnThreadsGivesTheSameLayersAndMessages) {
  testing_support::TempDir dir;
  const std::filesystem::path sample = std::string(EGOMAP_SOURCE_DIR) + "/models/map/data";
  for (const auto& entry : std::filesystem::directory_iterator(sample))
    std::filesystem::copy_file(entry.path(), dir.file(entry.path().filename().string()));
  // The rows follow the table's last byte directly, so the first one stands on its own line only
  // if the table ends in a newline.
  const auto append = [&](const char* name, const std::string& rows) {
    testing_support::writeFile(dir.file(name), testing_support::readFile(dir.file(name)) + rows);
  };
  append("hd_link.csv", "x,1,2,3,4,5,6,\"[[1,2]]\"\n7,8\n");
  append("hd_intersections.csv", "5,1,0,\"[1,x,2]\",\"[[1,2]]\"\n");
  append("hd_arrow.csv", "\n");
  // The inner using declaration is needed because the lambda's own name would otherwise hide the
  // overloads it calls.
  const auto bytes = [](const MapLayers& l) {
    using map_records::bytes;
    return bytes(l.links) + bytes(l.lanes) + bytes(l.inters) + bytes(l.crosswalks) +
           bytes(l.signals) + bytes(l.trafficlights) + bytes(l.stoplines) + bytes(l.arrows);
  };
  const auto want = layer_test::captureStderr([&] { return HdMap::fromDirectory(dir.path()); });
  // Without a message here, the comparisons of messages below would prove nothing.
  EXPECT_NE(want.err, "");
  for (unsigned threads : {1u, 2u, 8u}) {
    SCOPED_TRACE(threads);
    const auto got =
        layer_test::captureStderr([&] { return HdMap::fromDirectory(dir.path(), threads); });
    // The whole text is compared, so messages from different tables must also come out in the same
    // order.
    EXPECT_EQ(got.err, want.err);
    EXPECT_TRUE(bytes(got.value.layers()) == bytes(want.value.layers()));
    const auto layers =
        layer_test::captureStderr([&] { return readMapLayers(dir.path(), threads); });
    EXPECT_EQ(layers.err, want.err);
    EXPECT_TRUE(bytes(layers.value) == bytes(want.value.layers()));
  }
}

}  // namespace
