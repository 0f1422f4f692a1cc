// The sign layer: its table and its radius query.
#include <egomap/engine.h>
#include <egomap/utils.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/layer_test_util.h"
#include "support/test_support.h"

namespace {

using layer_test::captureStderr;
using layer_test::CoutFormatGuard;
using testing_support::TempDir;
using testing_support::writeFile;

// Fixes the column order for the query tests' rows: id, type, type1, ref_link, coords. A row
// appended to it must keep that order, and list fields need quotes because they hold commas.
const char* const SIGN_HEADER = "sign_id,sign_type,sign_type1,sign_ref_link,sign_coords\n";

// sign_ref_link is one integer: a bracketed list skips the row.
TEST(SignReader, ColumnsAndConversions) {
  TempDir dir;
  const std::string path = dir.file("hd_sign.csv");
  // The columns are shuffled and one is foreign, so the fields must be found by header name. Row
  // three ends before "other" and still loads, with the blank in " 14" skipped by stoi. Row four
  // ends before sign_id, which is required.
  writeFile(path,
            "sign_coords,sign_ref_link,sign_type1,sign_type,sign_id,other\n"
            "\"[[258119.4,4149964.9]]\",12,31,2,9,z\n"
            "\"[[1,2]]\",\"[12,13]\",31,2,10,z\n"
            "\"[[1,2],[3,4]]\", 14,-1,0,11\n"
            "\"[[1,2]]\",15,1,1\n");
  const auto got = captureStderr([&] { return readSignalsFromCSV(path); });
  // The messages come in row order and repeat the raw row. "[12,13]" begins with a bracket, so
  // stoi finds no digits and throws.
  EXPECT_EQ(got.err,
            "解析错误，跳过行: \"[[1,2]]\",\"[12,13]\",31,2,10,z\n错误信息: stoi\n"
            "字段数量不足，跳过行: \"[[1,2]]\",15,1,1\n");
  ASSERT_EQ(got.value.size(), 2u);
  const SignalInfo& a = got.value[0];
  EXPECT_EQ(a.id, 9);
  EXPECT_EQ(a.type, 2);
  EXPECT_EQ(a.type1, 31);
  EXPECT_EQ(a.ref_link, 12);
  ASSERT_EQ(a.coords.size(), 1u);
  EXPECT_EQ(a.coords[0].x, 258119.4);
  EXPECT_EQ(a.coords[0].y, 4149964.9);
  const SignalInfo& b = got.value[1];
  EXPECT_EQ(b.id, 11);
  EXPECT_EQ(b.type, 0);
  EXPECT_EQ(b.type1, -1);
  EXPECT_EQ(b.ref_link, 14);
  EXPECT_EQ(b.coords.size(), 2u);
}

TEST(SignQuery, TableThatYieldsNothingGivesMessagesAndNoRecord) {
  TempDir dir;
  const std::string missing = dir.file("hd_sign.csv");
  const std::string header_only = dir.file("header.csv");
  const std::string bad = dir.file("bad.csv");
  writeFile(header_only, SIGN_HEADER);
  // Its only data row has a list for sign_ref_link, so the table ends up as empty as the
  // header-only one.
  writeFile(bad, std::string(SIGN_HEADER) + "1,2,3,\"[4,5]\",\"[[0,0]]\"\n");
  const struct {
    std::string path;
    std::string err;
  } cases[] = {
      {missing, "无法打开交通标牌信息csv文件: " + missing + "\n没有读取到交通标牌信息。\n"},
      {header_only, "没有读取到交通标牌信息。\n"},
      {bad,
       "解析错误，跳过行: 1,2,3,\"[4,5]\",\"[[0,0]]\"\n错误信息: stoi\n没有读取到交通标牌信息。\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto got = captureStderr([&] { return getSignals(c.path, Point(0, 0, 0), 100); });
    // An empty table gives an empty vector here, unlike a radius that matches nothing, which gives
    // a placeholder record.
    EXPECT_TRUE(got.value.empty());
    EXPECT_EQ(got.err, c.err);
  }
}

//   y
//   3 |        s1, s2: two signs on one pole at (4,3), exactly 5 away
//   0 P--s3(1,0)------------------ s4 (9,0)
TEST(SignQuery, SignsWithinTheRadiusNearestFirstBothSignsOfAPole) {
  CoutFormatGuard guard;
  TempDir dir;
  const std::string path = dir.file("hd_sign.csv");
  // Sign 4 stands before 2 and 3, so the expected order 3, 1, 2 can't come from table order alone.
  writeFile(path, std::string(SIGN_HEADER) +
                      "1,10,100,12,\"[[4,3]]\"\n"
                      "4,40,400,15,\"[[9,0]]\"\n"
                      "2,20,200,13,\"[[4,3]]\"\n"
                      "3,30,300,14,\"[[1,0]]\"\n");
  // Signs 1 and 2 lie at sqrt(16 + 9) = 5, so the radius bound must be inclusive.
  const auto got = captureStderr([&] { return getSignals(path, Point(0, 0, 1.0), 5.0); });
  EXPECT_EQ(got.err, "");
  ASSERT_EQ(got.value.size(), 3u);
  EXPECT_EQ(got.value[0].id, 3);
  EXPECT_EQ(got.value[1].id, 1);
  EXPECT_EQ(got.value[2].id, 2);
  EXPECT_EQ(got.value[2].type, 20);
  EXPECT_EQ(got.value[2].type1, 200);
  EXPECT_EQ(got.value[2].ref_link, 13);

  // The nearest sign is 1 away, so a radius of 0.5 matches none of the four.
  const auto none = captureStderr([&] { return getSignals(path, Point(0, 0, 0), 0.5); });
  EXPECT_EQ(none.err, "");
  ASSERT_EQ(none.value.size(), 1u);
  const SignalInfo& ph = none.value[0];
  EXPECT_EQ(ph.id, 60000);
  EXPECT_EQ(ph.type, 60001);
  EXPECT_EQ(ph.type1, 60002);
  EXPECT_EQ(ph.ref_link, 60003);
  ASSERT_EQ(ph.coords.size(), 1u);
  EXPECT_EQ(ph.coords[0].x, 6.0);
  EXPECT_EQ(ph.coords[0].y, 6.0);
  EXPECT_EQ(ph.coords[0].z, 0.0);
}

}  // namespace
