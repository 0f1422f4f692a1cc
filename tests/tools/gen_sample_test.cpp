#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

using namespace testing_support;

namespace {

const char* const MAP_TABLES[] = {"hd_link.csv",       "hd_lane.csv", "hd_intersections.csv",
                                  "hd_crosswalks.csv", "hd_sign.csv", "hd_trafficlight.csv",
                                  "hd_stopline.csv",   "hd_arrow.csv"};

}  // namespace

// The committed sample must be exactly what the generator makes, so that
// regenerating it never shows a surprise diff.
TEST(GenSample, CommittedSampleIsWhatTheGeneratorWrites) {
  TempDir dir;
  const ProcessResult r =
      runProgram(EGOMAP_GEN_BINARY, {"--map-dir", dir.path(), "--traj-dir", dir.path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string source = EGOMAP_SOURCE_DIR;
  for (const char* table : MAP_TABLES) {
    EXPECT_EQ(readFile(dir.file(table)), readFile(source + "/models/map/data/" + table)) << table;
  }
  EXPECT_EQ(readFile(dir.file("ObjState.csv")),
            readFile(source + "/data/processed/data/ObjState.csv"));
}

// The sample run lands most ego rows on real links and reports nothing.
TEST(GenSample, SampleRunAnnotatesMostRowsOnRealLinks) {
  TempDir dir;
  const std::string source = EGOMAP_SOURCE_DIR;
  const ProcessResult r =
      runEgomap({"--input", source + "/data/processed/data/ObjState.csv", "--output",
                 dir.file("EgoMap.csv"), "--map-dir", source + "/models/map/data"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string out = readFile(dir.file("EgoMap.csv"));
  std::size_t rows = 0, placeholders = 0;
  for (std::size_t pos = out.find('\n') + 1; pos < out.size();) {
    const std::size_t end = out.find('\n', pos);
    const std::string line = out.substr(pos, end - pos);
    ++rows;
    if (line.find(",40000,40001,40002,180,0") != std::string::npos) ++placeholders;
    pos = end + 1;
  }
  EXPECT_GT(rows, 1000u);
  EXPECT_LT(placeholders * 5, rows);  // at least 80 % on real links
}
