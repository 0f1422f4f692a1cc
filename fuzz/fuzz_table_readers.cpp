// Arbitrary bytes as a map table, read by one of the eight readers: the one
// whose column prefix ("link_", "lane_", ...) comes first in the first line, or
// one chosen by the input's length when no prefix occurs. (Each reader call
// costs a fresh 1 MiB line buffer, which under AddressSanitizer means page
// faults; one reader per input keeps the target fast.) The road link and
// intersection readers, which between them use every conversion kind (integer,
// truncated real, coordinate list, id list), are also checked against the
// naive reference procedure: same records, same diagnostics, byte for byte.
// Every reader is also run by ranges on threads, with ranges of a few bytes
// and a thread count taken from the input, and must give exactly what it gives
// line by line: the same records, bit for bit, and the same diagnostics.
#include <egomap/utils.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "map_records.h"

namespace {

fuzz::MemFile* table = nullptr;
fuzz::CerrCapture* cerr_capture = nullptr;

std::vector<RoadInfo> refRoads(const std::string& bytes, std::string& messages) {
  auto convert = [](RoadInfo& r, std::size_t c, const std::string& f, std::string&) {
    switch (c) {
      case 0:
        r.id = std::stoi(f);
        break;
      case 1:
        r.fc = std::stoi(f);
        break;
      case 2:
        r.type = std::stoi(f);
        break;
      case 3:
        r.speed_max = fuzz::refTruncatedInt(f);
        break;
      case 4:
        r.speed_min = fuzz::refTruncatedInt(f);
        break;
      case 5:
        r.direction = std::stoi(f);
        break;
      case 6:
        r.lanenum = std::stoi(f);
        break;
      default:
        r.coords = fuzz::refParseCoords(f);
        break;
    }
  };
  return fuzz::refReadTable<RoadInfo>(
      bytes, "道路信息",
      {"link_id", "link_fc", "link_type", "link_speed_max", "link_speed_min", "link_direction",
       "link_lanenum", "link_coords"},
      convert, messages);
}

std::vector<InterInfo> refInters(const std::string& bytes, std::string& messages) {
  auto convert = [](InterInfo& r, std::size_t c, const std::string& f, std::string& m) {
    switch (c) {
      case 0:
        r.id = std::stoi(f);
        break;
      case 1:
        r.type = std::stoi(f);
        break;
      case 2:
        r.in_shape = std::stoi(f);
        break;
      case 3:
        r.ref_link = fuzz::refParseRef(f, m);
        break;
      default:
        r.coords = fuzz::refParseCoords(f);
        break;
    }
  };
  return fuzz::refReadTable<InterInfo>(
      bytes, "路口信息",
      {"inter_id", "inter_type", "inter_in_shape", "inter_ref_link", "inter_coords"}, convert,
      messages);
}

bool sameRoad(const RoadInfo& a, const RoadInfo& b) {
  return a.id == b.id && a.fc == b.fc && a.type == b.type && a.speed_max == b.speed_max &&
         a.speed_min == b.speed_min && a.direction == b.direction && a.lanenum == b.lanenum &&
         fuzz::samePoints(a.coords, b.coords);
}

bool sameInter(const InterInfo& a, const InterInfo& b) {
  return a.id == b.id && a.type == b.type && a.in_shape == b.in_shape && a.ref_link == b.ref_link &&
         fuzz::samePoints(a.coords, b.coords);
}

template <class Record, class Same>
void compare(const char* layer, const std::vector<Record>& got, const std::string& got_messages,
             const std::vector<Record>& want, const std::string& want_messages, Same same) {
  if (got.size() != want.size()) {
    fuzz::fail(std::string(layer) + ": " + std::to_string(got.size()) + " records, reference " +
               std::to_string(want.size()));
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (!same(got[i], want[i]))
      fuzz::fail(std::string(layer) + ": record " + std::to_string(i) + " differs");
  }
  if (got_messages != want_messages) {
    fuzz::fail(std::string(layer) + ": diagnostics differ\n--- got\n" + got_messages +
               "--- reference\n" + want_messages);
  }
}

// The reading of `path` line by line against two readings by ranges on
// threads: ranges of 1 to 16 bytes (a boundary after nearly every line) and the
// reader's own range size, on 2 to 5 threads.
template <class Record>
void compareThreaded(const char* layer, const std::string& path, std::size_t size) {
  const std::vector<Record> want = readMapTable<Record>(path);
  const std::string want_messages = cerr_capture->take();
  const std::string want_bytes = map_records::bytes(want);
  const auto threads = static_cast<unsigned>(2 + size % 4);
  for (const TableReadOptions options :
       {TableReadOptions{threads, 1 + size % 16}, TableReadOptions{threads, 0}}) {
    const std::vector<Record> got = readMapTable<Record>(path, options);
    const std::string got_messages = cerr_capture->take();
    const std::string where = std::string(layer) + " on " + std::to_string(options.threads) +
                              " threads, ranges of " + std::to_string(options.range_bytes);
    if (got.size() != want.size()) {
      fuzz::fail(where + ": " + std::to_string(got.size()) + " records, line by line " +
                 std::to_string(want.size()));
    }
    if (map_records::bytes(got) != want_bytes) fuzz::fail(where + ": records differ");
    if (got_messages != want_messages) {
      std::string text = where + ": diagnostics differ\n--- got\n";
      text += got_messages;
      text += "--- line by line\n";
      text += want_messages;
      fuzz::fail(text);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  table = new fuzz::MemFile("table.csv");
  cerr_capture = new fuzz::CerrCapture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  table->assign(data, size);
  const std::string& path = table->path();

  static const char* const prefixes[8] = {"link_", "inter_",        "lane_",     "cross_",
                                          "sign_", "trafficlight_", "stopline_", "arrow_"};
  const std::string first_line = bytes.substr(0, bytes.find('\n'));
  std::size_t layer = size % 8;
  std::size_t best = std::string::npos;
  for (std::size_t i = 0; i < 8; ++i) {
    const std::size_t at = first_line.find(prefixes[i]);
    if (at < best) {
      best = at;
      layer = i;
    }
  }

  switch (layer) {
    case 0: {
      const std::vector<RoadInfo> roads = readRoadsFromCSV(path);
      const std::string messages = cerr_capture->take();
      std::string ref_messages;
      const std::vector<RoadInfo> ref = refRoads(bytes, ref_messages);
      compare("roads", roads, messages, ref, ref_messages, sameRoad);
      break;
    }
    case 1: {
      const std::vector<InterInfo> inters = readIntersectionsFromCSV(path);
      const std::string messages = cerr_capture->take();
      std::string ref_messages;
      const std::vector<InterInfo> ref = refInters(bytes, ref_messages);
      compare("intersections", inters, messages, ref, ref_messages, sameInter);
      break;
    }
    // The other six: no crash, no leak, no sanitizer report.
    case 2:
      (void)readLanesFromCSV(path);
      break;
    case 3:
      (void)readCrosswalksFromCSV(path);
      break;
    case 4:
      (void)readSignalsFromCSV(path);
      break;
    case 5:
      (void)readTrafficlightsFromCSV(path);
      break;
    case 6:
      (void)readStopLinesFromCSV(path);
      break;
    default:
      (void)readArrowsFromCSV(path);
      break;
  }
  (void)cerr_capture->take();

  switch (layer) {
    case 0:
      compareThreaded<RoadInfo>("roads", path, size);
      break;
    case 1:
      compareThreaded<InterInfo>("intersections", path, size);
      break;
    case 2:
      compareThreaded<LaneInfo>("lanes", path, size);
      break;
    case 3:
      compareThreaded<CrosswalkInfo>("crosswalks", path, size);
      break;
    case 4:
      compareThreaded<SignalInfo>("signs", path, size);
      break;
    case 5:
      compareThreaded<TrafficlightInfo>("traffic lights", path, size);
      break;
    case 6:
      compareThreaded<StoplineInfo>("stop lines", path, size);
      break;
    default:
      compareThreaded<ArrowInfo>("arrows", path, size);
      break;
  }
  return 0;
}
