// Arbitrary bytes as a compiled map file (seeded with sound files and mutated
// from there): opening either refuses the file with a one-line message or
// gives a map whose every query, the matchers' derived data and the copied
// records can be used without reading outside the mapping.
#include <egomap/compiled_map.h>
#include <egomap/hd_map.h>
#include <egomap/layers.h>
#include <egomap/matching.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

fuzz::MemFile* file = nullptr;
fuzz::CerrCapture* cerr_capture = nullptr;

void use(const HdMap& map) {
  std::vector<Point> points{Point(0, 0, 0), Point(1, 1, 1), Point(-5, 3, 2)};
  if (map.size("link") > 0) {
    const RoadInfo& l = map.links().front();
    if (!l.coords.empty()) points.push_back(l.coords.front());
  }
  std::vector<HdMap::Nearby> hits;
  std::vector<std::uint32_t> candidates;
  for (const Point& p : points) {
    layers::forEachLayer([&](auto layer) { decltype(layer)::query(map, p, 50.0); });
    map.matchLink(p);
    map.matchLane(p);
    map.linkCandidates(p, 10.0, candidates);
    for (const auto layer : {HdMap::NearbyLayer::INTERSECTION, HdMap::NearbyLayer::ARROW}) {
      map.nearby(layer, p, 1e300, hits);
    }
  }
  const LinkGraph& graph = map.linkGraph();
  for (std::uint32_t i = 0; i < graph.size(); ++i) graph.successors(i);
  for (const LaneInfo& lane : map.lanes()) map.lanesOfLink(lane.ref_link);
  map.laneCountRange();
  for (const std::string_view name : layers::NAMES) map.writeTableMessages(name);
  map.layers();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (file == nullptr) {
    file = new fuzz::MemFile("compiled");
    cerr_capture = new fuzz::CerrCapture;
  }
  file->assign(data, size);
  try {
    const HdMap map = HdMap::openCompiled(file->path());
    use(map);
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    if (what.find('\n') != std::string::npos || what.rfind(file->path() + ": ", 0) != 0) {
      std::abort();  // one line, naming the file
    }
  }
  cerr_capture->take();
  return 0;
}
