// Arbitrary bytes as the eight tables of a map directory (split at 0x1e, in
// layer order: hd_link.csv, hd_lane.csv, ...): the compiled map built from
// them writes the tables' messages as reading them does, and opened from the
// file it answers every query as the map built from the tables, record for
// record and bit for bit, with the same messages.
#include <egomap/compiled_map.h>
#include <egomap/hd_map.h>
#include <egomap/layers.h>
#include <egomap/matching.h>
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "map_records.h"

namespace {

// Set up on the first input and reused, so each input overwrites the previous one's tables and
// compiled file.
std::string* dir = nullptr;
fuzz::MemFile* file = nullptr;
fuzz::CerrCapture* cerr_capture = nullptr;

void check(bool ok) {
  if (!ok) std::abort();
}

// Joins the records' bytes in order, so one string comparison covers both content and order.
template <class Record>
std::string text(const std::vector<Record>& records) {
  std::string s;
  for (const Record& r : records) s += map_records::bytes(r);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (dir == nullptr) {
    // mkdtemp fills in the X characters in place, so this must be a writable array.
    char pattern[] = "/tmp/fuzz_compiled_tables.XXXXXX";
    dir = new std::string(mkdtemp(pattern));
    file = new fuzz::MemFile("compiled");
    cerr_capture = new fuzz::CerrCapture;
  }
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  layers::forEachLayer([&](auto layer) {
    using Record = typename decltype(layer)::Record;
    // Once the separators run out, find gives npos and the clamps leave the remaining tables
    // empty. For "a", 0x1e, "b" the tables are "a" and "b"; then start is 4 in 3 bytes, and an
    // unclamped substr would throw.
    const std::size_t end = std::min(bytes.find('\x1e', start), bytes.size());
    std::ofstream(layers::tablePath<Record>(*dir), std::ios::binary | std::ios::trunc)
        << bytes.substr(std::min(start, bytes.size()), end - std::min(start, bytes.size()));
    start = end + 1;
  });

  const HdMap want = HdMap::fromDirectory(*dir);
  const std::string read_messages = cerr_capture->take();
  std::ostringstream out;
  // The last argument runs from 1 to 3 with the input size: 7 bytes give 2.
  compiled::writeCompiledMap(*dir, out, 1 + size % 3);
  check(cerr_capture->take() == read_messages);
  file->assign(out.str().data(), out.str().size());
  const HdMap got = HdMap::open(file->path());
  check(cerr_capture->take() == read_messages);

  // Points on and near every layer's geometry, and far away.
  std::vector<Point> points{Point(0, 0, 0.5)};
  const MapLayers& m = want.layers();
  const auto add = [&](const auto& records) {
    for (std::size_t i = 0; i < records.size() && i < 6; ++i) {
      for (const Point& p : records[i].coords) {
        points.emplace_back(p.x, p.y, 0.25 * static_cast<double>(i));
        points.emplace_back(p.x + 1.5, p.y - 2.5, 3.0);
      }
    }
  };
  add(m.links);
  add(m.lanes);
  add(m.inters);
  add(m.signals);
  add(m.trafficlights);
  add(m.stoplines);
  // Bounds the queries per input; links come first, so their points can crowd out later layers.
  if (points.size() > 40) points.resize(40);
  for (const Point& p : points) {
    // The radii include zero and a value whose square overflows a double.
    for (const double radius : {0.0, 3.0, 100.0, 1e300}) {
      layers::forEachLayer([&](auto layer) {
        using L = decltype(layer);
        check(text(L::query(got, p, radius)) == text(L::query(want, p, radius)));
      });
    }
    const RoadInfo& a = got.matchLink(p);
    const RoadInfo& b = want.matchLink(p);
    check(map_records::bytes(a) == map_records::bytes(b));
    // Addresses differ between the two maps, so what is compared is whether each match lies inside
    // its own map's link array or elsewhere.
    check((&a >= got.links().data() && &a < got.links().data() + got.links().size()) ==
          (&b >= m.links.data() && &b < m.links.data() + m.links.size()));
  }
  check(got.laneCountRange() == want.laneCountRange());
  check(got.linkGraph().size() == want.linkGraph().size());
  for (std::uint32_t i = 0; i < want.linkGraph().size(); ++i) {
    const auto x = got.linkGraph().successors(i);
    const auto y = want.linkGraph().successors(i);
    // The four-iterator form also fails on unequal lengths.
    check(std::equal(x.begin(), x.end(), y.begin(), y.end()));
  }
  for (const LaneInfo& lane : m.lanes) {
    const auto x = got.lanesOfLink(lane.ref_link);
    const auto y = want.lanesOfLink(lane.ref_link);
    check(std::equal(x.begin(), x.end(), y.begin(), y.end()));
  }
  layers::forEachLayer([&](auto layer) {
    using L = decltype(layer);
    // Compares whole tables, including records that no query above returned.
    check(text(got.layers().*L::MEMBER) == text(m.*L::MEMBER));
  });
  // Drains what the queries printed, so it cannot mix with the next input's read messages.
  cerr_capture->take();
  return 0;
}
