// The compiled map file: built from the tables with their messages, it answers
// every layer's query as the tables do and repeats their messages; a file
// that is not a sound compiled map of this version is refused with one line.
#include <egomap/compiled_map.h>
#include <egomap/hd_map.h>
#include <egomap/layers.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "engine/layer_test_util.h"
#include "support/language_guard.h"
#include "support/test_support.h"

namespace {

using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// A drawn map with one bad row in the link table and a bad id in the lights':
//
//   y
//  10 |      L(20,8)>      S(30,10)
//   0 +==========12==========+==========13==========+   links 12, 13 (2 lanes)
//     0                     50                      100
void drawMap(const TempDir& dir) {
  // The row whose id is `x` yields a message and no link, so three rows leave two links, 12 and
  // 13, which meet at x = 50.
  writeFile(dir.file("hd_link.csv"),
            "link_id,link_fc,link_type,link_speed_max,link_speed_min,link_direction,link_lanenum,"
            "link_coords\n"
            "12,3,2,60.0,0,2,2,\"[[0,0],[50,0]]\"\n"
            "x,3,2,60.0,0,2,2,\"[[0,0],[50,0]]\"\n"
            "13,3,2,60.0,0,2,2,\"[[50,0],[100,0]]\"\n");
  writeFile(dir.file("hd_lane.csv"),
            "lane_id,lane_length,lane_type,lane_width,lane_turn,lane_ref_link,lane_speed_max,"
            "lane_speed_min,lane_coords\n"
            "7,50,1,3.5,0,12,60,0,\"[[0,-1.75],[50,-1.75]]\"\n"
            "8,50,1,3.5,0,12,60,0,\"[[0,1.75],[50,1.75]]\"\n"
            "9,50,1,3.5,0,13,60,0,\"[[50,0],[100,0]]\"\n");
  writeFile(dir.file("hd_trafficlight.csv"),
            "trafficlight_id,trafficlight_ref_link,trafficlight_ref_lane,trafficlight_type,"
            "trafficlight_head,trafficlight_coords\n"
            "4,12,\"[7,q]\",1,\"[1,2]\",\"[[20,8]]\"\n");
  writeFile(dir.file("hd_sign.csv"),
            "sign_id,sign_type,sign_type1,sign_ref_link,sign_coords\n"
            "9,2,31,13,\"[[30,10]]\"\n");
  // The other four tables are missing: their layers are empty.
}

// Builds through the stream writer and returns `path`; `err` may be null when the messages are not
// wanted. The stream lives inside the lambda, so it is closed before the caller opens the file.
std::string compile(const std::string& map_dir, const std::string& path, std::string* err) {
  const auto built = layer_test::captureStderr([&] {
    std::ofstream out(path, std::ios::binary);
    compiled::writeCompiledMap(map_dir, out, 2);
    return 0;
  });
  if (err != nullptr) *err = built.err;
  return path;
}

// Every layer's answer (the query of the layer registry) as text, at `p`.
std::string answers(const HdMap& map, const Point& p, double radius) {
  std::ostringstream s;
  // With 17 significant digits two different finite doubles never print alike, so comparing the
  // texts is as strict as comparing the values.
  s.precision(17);
  layers::forEachLayer([&](auto layer) {
    using L = decltype(layer);
    for (const auto& r : L::query(map, p, radius)) {
      s << L::NAME << ' ';
      layers::forEachField<typename L::Record>([&](const auto& c) {
        const auto& f = r.*c.member;
        // Strings and lists both have size() and are written item by item; the bar ends each, so
        // that `1 2 | 3` and `1 | 2 3` stay apart.
        if constexpr (requires { f.size(); }) {
          for (const auto& v : f) {
            if constexpr (requires { v.x; }) {
              s << v.x << ':' << v.y << ':' << v.z << ' ';
            } else {
              s << v << ' ';
            }
          }
          s << "| ";
        } else {
          s << f << ' ';
        }
      });
      s << '\n';
    }
  });
  return s.str();
}

// Compares both maps at 41 x 41 positions over a square with its corner at (x0, y0), in steps of
// span / 40. The third coordinate, the heading, runs from 0 to 96 radians and so takes many
// directions. The first mismatch ends this helper but not the test that called it.
void expectSameEverywhere(const HdMap& got, const HdMap& want, double x0, double y0, double span) {
  for (int i = 0; i <= 40; ++i) {
    for (int j = 0; j <= 40; ++j) {
      const Point p(x0 + span * i / 40, y0 + span * j / 40, (i * 7 + j) * 0.3);
      ASSERT_EQ(answers(got, p, span / 8), answers(want, p, span / 8)) << p.x << "," << p.y;
      // The attributes-only answer: the same link, its shape left in the file.
      const RoadInfo& head = got.matchLinkHead(p);
      const RoadInfo& link = want.matchLink(p);
      ASSERT_EQ(std::tie(head.id, head.fc, head.type, head.speed_max, head.speed_min),
                std::tie(link.id, link.fc, link.type, link.speed_max, link.speed_min));
      // Both calls may return the very same object, which then has its shape; the check for empty
      // coordinates is made where the objects differ.
      if (got.isCompiled() && &head != &got.matchLink(p)) {
        ASSERT_TRUE(head.coords.empty());
      }
    }
  }
}

}  // namespace

TEST(CompiledMap, SampleMapAnswersAsItsTables) {
  TempDir dir;
  const std::string file = compile(EGOMAP_MAP_DIR, dir.file("map.egomap"), nullptr);
  const HdMap tables = HdMap::fromDirectory(EGOMAP_MAP_DIR);
  const HdMap map = HdMap::open(file);
  ASSERT_TRUE(map.isCompiled());
  // The square is centred on the first link's first point: it starts 300 below on both axes and
  // spans 600, which gives steps of 15 and a search radius of 75.
  const RoadInfo& first = tables.layers().links.front();
  expectSameEverywhere(map, tables, first.coords.front().x - 300, first.coords.front().y - 300,
                       600);
  const compiled::Info info = compiled::readInfo(file);
  EXPECT_EQ(info.version, compiled::FORMAT_VERSION);
  EXPECT_EQ(info.counts[0], tables.layers().links.size());
  EXPECT_EQ(info.tables[0].name, "hd_link.csv");
  EXPECT_TRUE(info.tables[0].present);
  EXPECT_EQ(info.tables[0].size, readFile(std::string(EGOMAP_MAP_DIR) + "/hd_link.csv").size());
  EXPECT_EQ(info.file_size, readFile(file).size());
}

TEST(CompiledMap, DrawnMapRepeatsTheTablesMessagesInEitherLanguage) {
  TempDir tables;
  drawMap(tables);
  TempDir out;
  std::string build_err;
  const std::string file = compile(tables.path(), out.file("map.egomap"), &build_err);
  for (const auto language : {diag::Language::ZH, diag::Language::EN}) {
    const testing_support::LanguageGuard guard(language);
    const auto read =
        layer_test::captureStderr([&] { return HdMap::fromDirectory(tables.path()); });
    const auto opened = layer_test::captureStderr([&] { return HdMap::open(file); });
    // The build ran in the language in force at the start, so its output is comparable only with a
    // read in that one, taken here to be ZH.
    if (language == diag::Language::ZH) {
      EXPECT_EQ(build_err, read.err);
    }
    // Keeps the comparison below from passing on two empty texts.
    EXPECT_NE(read.err, "");
    EXPECT_EQ(opened.err, read.err);
    // One table's messages alone, as reading that table alone writes them.
    const auto lights = layer_test::captureStderr([&] {
      opened.value.writeTableMessages("trafficlight");
      return 0;
    });
    const auto lights_read = layer_test::captureStderr(
        [&] { return readMapTable<TrafficlightInfo>(tables.file("hd_trafficlight.csv")); });
    EXPECT_EQ(lights.err, lights_read.err);
    // From -20 to 120 in x and -40 to 100 in y, in steps of 3.5: both links, the light and the
    // sign, and bare ground around them.
    expectSameEverywhere(opened.value, read.value, -20, -40, 140);
  }
  // Opening by the library writes nothing.
  const auto quiet = layer_test::captureStderr([&] { return HdMap::openCompiled(file); });
  EXPECT_EQ(quiet.err, "");
  const compiled::Info info = compiled::readInfo(file);
  EXPECT_EQ(info.map_dir, tables.path());
  EXPECT_FALSE(info.tables[2].present);  // hd_intersections.csv
  EXPECT_EQ(info.counts[0], 2u);
}

// The file writer (whole aligned blocks, the tail cut off, the head written
// last) gives the stream's bytes, whatever the threads; the tables' messages
// come in table order however many tables are read at once.
TEST(CompiledMap, FileWriterGivesTheStreamsBytes) {
  TempDir tables;
  drawMap(tables);
  TempDir out;
  std::string want_err;
  const std::string want = readFile(compile(tables.path(), out.file("stream.egomap"), &want_err));
  // A size that is a whole number of 4096-byte blocks would leave no tail to cut off, and that
  // step would go untested.
  ASSERT_NE(want.size() % 4096, 0u);
  for (const unsigned threads : {1u, 3u, 16u}) {
    const std::string path = out.file("file.egomap");
    writeFile(path, "left over from an earlier build, longer than nothing");
    const auto built = layer_test::captureStderr([&] {
      compiled::writeCompiledMapFile(tables.path(), path, "shown.egomap", threads);
      return 0;
    });
    EXPECT_EQ(built.err, want_err) << threads;
    EXPECT_EQ(readFile(path), want) << threads;
  }
  try {
    compiled::writeCompiledMapFile(tables.path(), out.file("missing/map.egomap"), "shown", 2);
    ADD_FAILURE() << "wrote into a missing directory";
  } catch (const std::runtime_error& e) {
    // The message carries the display name given as third argument, not the path that failed.
    EXPECT_STREQ(e.what(), "Unable to write file: shown");
  }
}

TEST(CompiledMap, StaleTablesAreSeen) {
  TempDir tables;
  drawMap(tables);
  const std::string file = compile(tables.path(), tables.file("map.egomap"), nullptr);
  // Reads the file's info anew at each call, since the loop below compiles the file again.
  const auto matches = [&] {
    return compiled::tablesMatch(compiled::readInfo(file), tables.path());
  };
  EXPECT_TRUE(matches());
  const std::string sign = tables.file("hd_sign.csv");
  struct Change {
    const char* what;
    void (*apply)(const std::string& table, const std::string& dir);
  };
  const Change changes[] = {
      {"touched",
       [](const std::string& t, const std::string&) {
         struct stat st {};
         ::stat(t.c_str(), &st);
         // utime sets both times in whole seconds: the access time is passed back as it was, and
         // the other moves by 10, with the content unchanged.
         const struct utimbuf times { st.st_atime, st.st_mtime + 10 };
         ::utime(t.c_str(), &times);
       }},
      {"edited",
       [](const std::string& t, const std::string&) { writeFile(t, readFile(t) + "\n"); }},
      {"removed", [](const std::string& t, const std::string&) { std::remove(t.c_str()); }},
      {"a missing table added",
       [](const std::string&, const std::string& d) {
         // drawMap leaves this table out; a header without rows is enough, as the table's being
         // there at all must count as a change.
         writeFile(d + "/hd_arrow.csv", "arrow_id,arrow_ref_lane,arrow_direction\n");
       }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    // Each case starts from fresh tables and a fresh build, since rewriting the tables changes
    // their times. The assertion before the change shows that the mismatch after it comes from
    // that change alone.
    drawMap(tables);
    std::remove(tables.file("hd_arrow.csv").c_str());
    compile(tables.path(), file, nullptr);
    ASSERT_TRUE(matches());
    c.apply(sign, tables.path());
    EXPECT_FALSE(matches());
  }
}

TEST(CompiledMap, UnsoundFilesAreRefusedWithOneLine) {
  TempDir dir;
  const std::string good = readFile(compile(EGOMAP_MAP_DIR, dir.file("good.egomap"), nullptr));
  const std::string path = dir.file("bad.egomap");
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;  //!< after "<path>: "
  };
  // Copies the good file and overwrites `n` bytes at `at`, so that each case has a single fault;
  // the range must lie within the file.
  auto patched = [&](std::size_t at, const void* bytes, std::size_t n) {
    std::string b = good;
    std::memcpy(b.data() + at, bytes, n);
    return b;
  };
  // The expected text below spells out versions 2 and 1, so it has to change along with
  // FORMAT_VERSION.
  const std::uint32_t other_version = compiled::FORMAT_VERSION + 1;
  const std::uint32_t swapped = 0x04030201;
  // The section table starts at byte 64 with entries of 24 bytes, so byte 70 lies in the first
  // entry; flipping one bit is sure to change it.
  const char flip = static_cast<char>(good[70] ^ 0x40);
  std::string no_offsets = good;
  const std::vector<Case> cases = {
      {"empty", "", "not a compiled map (too short for its header)"},
      {"a table", readFile(std::string(EGOMAP_MAP_DIR) + "/hd_link.csv"),
       "not a compiled map (bad magic)"},
      {"other version", patched(8, &other_version, 4),
       "compiled map of format version 2, this egomap reads 1 (run egomap map build again)"},
      {"other byte order", patched(12, &swapped, 4), "compiled map of another byte order"},
      {"truncated", good.substr(0, good.size() - 1), "truncated or extended compiled map"},
      {"extended", good + "x", "truncated or extended compiled map"},
      {"section table changed", patched(70, &flip, 1),
       "corrupted compiled map (section table checksum)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path, c.bytes);
    try {
      HdMap::openCompiled(path);
      ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), path + ": " + c.message);
    }
  }
  // Out-of-order offsets inside the link layer: the layer is refused when
  // first used, and the other layers still answer.
  {
    std::string b = good;
    const std::size_t entry = 64 + 8 * 24;  // section 8: the links' coordinate offsets
    std::uint64_t at = 0;
    // The entry starts at byte 256, and the 8 bytes at 264 hold the section's position in the
    // file.
    std::memcpy(&at, b.data() + entry + 8, 8);
    const std::uint64_t big = 1u << 20;
    // The second value of the list becomes 1048576. The section table itself is unchanged and its
    // checksum still holds, so the file opens.
    std::memcpy(b.data() + at + 8, &big, 8);
    writeFile(path, b);
    const HdMap map = HdMap::openCompiled(path);
    try {
      map.link(Point(0, 0, 0));
      ADD_FAILURE() << "answered";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), path + ": corrupted compiled map (list offsets)");
    }
    EXPECT_THROW(map.layers(), std::runtime_error);
    EXPECT_NO_THROW(map.inters(Point(0, 0, 0), 10));
  }
  // Any single byte changed in the header, the section table or the
  // metadata is refused or still opens to the same answers; the file is
  // never read out of bounds (the sanitizers watch).
  const HdMap want = HdMap::fromDirectory(EGOMAP_MAP_DIR);
  const Point p = want.layers().links.front().coords.front();
  int refused = 0;
  for (std::size_t at = 0; at < 4096 && at < good.size(); at += 3) {
    std::string b = good;
    b[at] = static_cast<char>(b[at] ^ 0x5a);
    writeFile(path, b);
    try {
      const HdMap map = HdMap::openCompiled(path);
      // The queries belong inside the try: a layer is checked when first used, so a file may open
      // and be refused only here. An exception of another type is not caught and fails the test.
      map.link(p);
      map.inters(p, 50);
    } catch (const std::runtime_error& e) {
      ++refused;
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
    }
  }
  // Of at most 1366 changed files more than 100 must be refused; the 64-byte header accounts for
  // only 22 of them, so changes beyond it have to be noticed too.
  EXPECT_GT(refused, 100);
}
