// Loads the tiny map beside this file with HdMap and checks the answers of an
// indexed link query and a sign query against the geometry below; prints
// "ok" and returns 0 when all hold.
//
//   y=100  8 ==========  (1 lane: within 2.8)     sign 22 centroid (5, 97)
//   y=0    7 ==========  (2 lanes: within 5.6)    sign 21 centroid (5, 2)
//          x=0      x=10
#include <egomap/hd_map.h>
#include <egomap/utils.h>

#include <iostream>
#include <string>
#include <vector>

namespace {

int failures = 0;

void expect(bool ok, const std::string& what) {
  if (!ok) {
    std::cerr << "egomap_consumer: " << what << '\n';
    ++failures;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: egomap_consumer MAP_DIR\n";
    return 2;
  }
  const HdMap map = HdMap::fromDirectory(argv[1]);
  expect(map.layers().links.size() == 2, "two links read");

  expect(map.matchLink(Point(5.0, 5.5, 0.0)).id == 7, "(5, 5.5) lies on link 7");
  expect(map.matchLink(Point(5.0, 102.0, 0.0)).id == 8, "(5, 102) lies on link 8");
  const std::vector<RoadInfo> none = map.link(Point(5.0, 50.0, 0.0));
  expect(none.size() == 1 && none[0].id == 40000, "(5, 50) gets the link placeholder");

  const std::vector<SignalInfo> signs = map.signals(Point(5.0, 10.0, 0.0), 100.0);
  expect(signs.size() == 2 && signs[0].id == 21 && signs[1].id == 22, "signs 21, 22 by distance");
  expect(calculateDistance(0.0, 0.0, 3.0, 4.0) == 5.0, "calculateDistance 3-4-5");

  if (failures != 0) return 1;
  std::cout << "ok\n";
  return 0;
}
