// parseCoords on arbitrary text, checked against the naive stream-based
// reference: the same points in the same order, bit for bit (NaN for a
// coordinate that cannot be read).
#include <egomap/utils.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<Point> got = parseCoords(text);
  const std::vector<Point> want = fuzz::refParseCoords(text);
  if (!fuzz::samePoints(got, want)) {
    std::string detail = "parseCoords: " + std::to_string(got.size()) + " points, reference " +
                         std::to_string(want.size());
    for (std::size_t i = 0; i < got.size() && i < want.size(); ++i) {
      if (!fuzz::sameDouble(got[i].x, want[i].x) || !fuzz::sameDouble(got[i].y, want[i].y)) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "; first difference at %zu: (%a, %a) vs (%a, %a)", i,
                      got[i].x, got[i].y, want[i].x, want[i].y);
        detail += buf;
        break;
      }
    }
    fuzz::fail(detail);
  }
  return 0;
}
