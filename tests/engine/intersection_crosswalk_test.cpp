// The intersection and crosswalk layers: their tables and their radius queries.
#include <egomap/engine.h>
#include <egomap/utils.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/layer_test_util.h"
#include "support/test_support.h"

namespace {

using layer_test::captureStderr;
using layer_test::CoutFormatGuard;
using testing_support::TempDir;
using testing_support::writeFile;

// Checks the intersection and crosswalk readers and the radius queries on top of them, by writing
// small CSV tables to a temporary directory and comparing both the records and the exact text on
// standard error. The reader tests parse a path directly, while the query tests pass a path, a
// point and a radius. Two kinds of miss are kept apart: a table that yields no record gives an
// empty result with messages, and a table with records but none in reach gives one placeholder
// record. Messages are compared as whole strings, so a change of wording or order in the library
// fails here.
const char* const INTER_HEADER = "inter_id,inter_type,inter_in_shape,inter_ref_link,inter_coords\n";
const char* const CROSS_HEADER = "cross_id,cross_coords\n";

// The expected z is ignored, since the tables hold only x and y and the readers must set z to 0. A
// size mismatch leaves this helper before the loop can index past the shorter vector, but the
// calling test goes on.
void expectPoints(const std::vector<Point>& got, const std::vector<Point>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].x, expected[i].x) << i;
    EXPECT_EQ(got[i].y, expected[i].y) << i;
    EXPECT_EQ(got[i].z, 0.0) << i;
  }
}

// ---- readers --------------------------------------------------------------------

TEST(IntersectionReader, ColumnsAndConversions) {
  TempDir dir;
  const std::string path = dir.file("hd_intersections.csv");
  // The columns stand in the reverse order of INTER_HEADER, so values reach the right fields only
  // when looked up by name. The quotes keep the commas of a list inside one field.
  writeFile(path,
            "inter_coords,inter_ref_link,inter_in_shape,inter_type,inter_id\n"
            "\"[[1,2],[3,4]]\",\"[12,13]\",0,1,3\n"
            "\"[[0.5,0.25]]\",42,2,7.9,4\n"
            "\"[]\",\"[5,abc,6]\",1,1,5\n"
            "\"[[1,2]]\",\"[1]\",x,1,6\n"
            "\"[[1,2]]\",\"[99999999999]\",1,1,7\n");
  const auto got = captureStderr([&] { return readIntersectionsFromCSV(path); });
  // A bad entry in the reference list costs only that entry, so row 5 survives with {5, 6}. A
  // value that fails as a whole field (x), or a reference beyond the int range (99999999999 >
  // 2147483647), costs the row.
  EXPECT_EQ(got.err,
            "Invalid ref value: abc\n"
            "解析错误，跳过行: \"[[1,2]]\",\"[1]\",x,1,6\n错误信息: stoi\n"
            "解析错误，跳过行: \"[[1,2]]\",\"[99999999999]\",1,1,7\n错误信息: stoi\n");
  ASSERT_EQ(got.value.size(), 3u);
  const InterInfo& a = got.value[0];
  EXPECT_EQ(a.id, 3);
  EXPECT_EQ(a.type, 1);
  EXPECT_EQ(a.in_shape, 0);
  EXPECT_EQ(a.ref_link, (std::vector<int>{12, 13}));
  expectPoints(a.coords, {Point(1, 2, 0), Point(3, 4, 0)});
  EXPECT_EQ(got.value[1].id, 4);
  // 7.9 becomes 7 because the integer conversion stops at the dot without an error.
  EXPECT_EQ(got.value[1].type, 7);
  EXPECT_EQ(got.value[1].in_shape, 2);
  // A bare number without brackets counts as a list of one.
  EXPECT_EQ(got.value[1].ref_link, (std::vector<int>{42}));
  expectPoints(got.value[1].coords, {Point(0.5, 0.25, 0)});
  EXPECT_EQ(got.value[2].id, 5);
  EXPECT_EQ(got.value[2].ref_link, (std::vector<int>{5, 6}));
  EXPECT_TRUE(got.value[2].coords.empty());
}

TEST(CrosswalkReader, ColumnsAndConversions) {
  TempDir dir;
  const std::string path = dir.file("hd_crosswalks.csv");
  writeFile(path,
            "extra,cross_coords,cross_id\n"
            "a,\"[[1.5, 2.5], [3, 4]]\",8\n"
            "b,,9\n"
            "c,\"[[1,2]]\",\n"
            "d\n");
  // An empty coordinate field is accepted and gives a record without points, but an empty id
  // cannot be converted and drops the row. Row d has one field and is reported as too short before
  // any conversion.
  const auto got = captureStderr([&] { return readCrosswalksFromCSV(path); });
  EXPECT_EQ(got.err,
            "解析错误，跳过行: c,\"[[1,2]]\",\n错误信息: stoi\n"
            "字段数量不足，跳过行: d\n");
  ASSERT_EQ(got.value.size(), 2u);
  EXPECT_EQ(got.value[0].id, 8);
  expectPoints(got.value[0].coords, {Point(1.5, 2.5, 0), Point(3, 4, 0)});
  EXPECT_EQ(got.value[1].id, 9);
  EXPECT_TRUE(got.value[1].coords.empty());
}

// ---- queries: tables that yield nothing -------------------------------------------

TEST(IntersectionCrosswalkQuery, TableThatYieldsNothingGivesMessagesAndNoRecord) {
  // Puts the format of std::cout back on every way out of the test, including the early return of
  // a failed ASSERT.
  CoutFormatGuard guard;
  TempDir dir;
  // These two paths are never written, so opening them must fail.
  const std::string missing_i = dir.file("hd_intersections.csv");
  const std::string missing_c = dir.file("hd_crosswalks.csv");
  const std::string header_i = dir.file("i.csv");
  const std::string header_c = dir.file("c.csv");
  const std::string zero_bytes = dir.file("zero.csv");
  const std::string lacking_i = dir.file("li.csv");
  writeFile(header_i, INTER_HEADER);
  writeFile(header_c, CROSS_HEADER);
  writeFile(zero_bytes, "");
  // The row is otherwise complete and lies exactly on the query point, so only the absent column
  // can explain an empty result.
  writeFile(lacking_i, "inter_id,inter_type,inter_ref_link,inter_coords\n1,1,1,\"[[0,0]]\"\n");
  const Point p(0, 0, 0);
  const struct {
    std::string what;
    // Returning just the count lets both queries share one case table although their record types
    // differ.
    std::function<std::size_t()> call;
    std::string err;
  } cases[] = {
      {"missing intersections", [&] { return getInters(missing_i, p, 5).size(); },
       "无法打开路口信息csv文件: " + missing_i + "\n没有读取到路口信息。\n"},
      {"header-only intersections", [&] { return getInters(header_i, p, 5).size(); },
       "没有读取到路口信息。\n"},
      {"zero-byte intersections", [&] { return getInters(zero_bytes, p, 5).size(); },
       "路口信息csv文件为空或无法读取表头。\n没有读取到路口信息。\n"},
      {"intersections without inter_in_shape", [&] { return getInters(lacking_i, p, 5).size(); },
       "路口信息csv文件中未找到列名为 inter_in_shape 的列。\n没有读取到路口信息。\n"},
      {"missing crosswalks", [&] { return getCrosswalks(missing_c, p, 5).size(); },
       "无法打开人行横道信息csv文件: " + missing_c + "\n没有读取到人行横道信息。\n"},
      {"header-only crosswalks", [&] { return getCrosswalks(header_c, p, 5).size(); },
       "没有读取到人行横道信息。\n"},
      {"zero-byte crosswalks", [&] { return getCrosswalks(zero_bytes, p, 5).size(); },
       "人行横道信息csv文件为空或无法读取表头。\n没有读取到人行横道信息。\n"},
      {"crosswalks read as intersections", [&] { return getCrosswalks(header_i, p, 5).size(); },
       "人行横道信息csv文件中未找到列名为 cross_id 的列。\n没有读取到人行横道信息。\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = captureStderr(c.call);
    // Zero, not one: no placeholder is returned when the table itself gave nothing.
    EXPECT_EQ(got.value, 0u);
    EXPECT_EQ(got.err, c.err);
  }
}

// ---- queries: what is returned ------------------------------------------------------

//   y
//   4 |        c3 (square 2..4 x 2..4, centroid (3,3): 5 from (-1,0))
//   2 |  c2
//   0 P--c1-------------c4 (30,0)
//     -1  0   2     ...
TEST(IntersectionCrosswalkQuery, NearestFirstAndPlaceholders) {
  CoutFormatGuard guard;
  TempDir dir;
  const std::string inter = dir.file("hd_intersections.csv");
  const std::string cross = dir.file("hd_crosswalks.csv");
  // The rows are out of distance order on purpose, so the expected order 1, 2, 3 can only come
  // from sorting.
  writeFile(inter, std::string(INTER_HEADER) +
                       "3,1,0,\"[12,13]\",\"[[2,2],[4,2],[4,4],[2,4]]\"\n"
                       "1,2,1,7,\"[[0,0]]\"\n"
                       "4,1,0,8,\"[[30,0]]\"\n"
                       "2,1,0,\"[]\",\"[[-1,2],[-1,2]]\"\n"
                       "5,1,0,9,\"[]\"\n");
  writeFile(cross, std::string(CROSS_HEADER) + "30,\"[[1,0],[3,0]]\"\n31,\"[[-1,-1]]\"\n32,\n");
  // The third value must not enter the distance: for the centroid (3,3) it would give sqrt(16 + 9
  // + 6.25), about 5.59, and push intersection 3 out of the radius of 5.
  const Point p(-1, 0, 2.5);

  const auto got = captureStderr([&] { return getInters(inter, p, 5.0); });
  EXPECT_EQ(got.err, "");
  // Intersection 4 is 31 away, and intersection 5 has no coordinates and hence no centroid to
  // measure.
  ASSERT_EQ(got.value.size(), 3u);
  EXPECT_EQ(got.value[0].id, 1);  // distance 1
  EXPECT_EQ(got.value[1].id, 2);  // distance 2
  EXPECT_EQ(got.value[2].id, 3);  // distance 5, exactly the radius
  EXPECT_EQ(got.value[2].ref_link, (std::vector<int>{12, 13}));
  EXPECT_EQ(got.value[2].coords.size(), 4u);
  EXPECT_TRUE(got.value[1].ref_link.empty());

  // The nearest centroid, (30,0), is about 122 away. The table did yield records, so the answer is
  // the placeholder and no message.
  const auto none = captureStderr([&] { return getInters(inter, Point(100, 100, 0), 5.0); });
  EXPECT_EQ(none.err, "");
  ASSERT_EQ(none.value.size(), 1u);
  const InterInfo& ph = none.value[0];
  EXPECT_EQ(ph.id, 10000);
  EXPECT_EQ(ph.ref_link, (std::vector<int>{10001}));
  EXPECT_EQ(ph.type, 10002);
  EXPECT_EQ(ph.in_shape, 10003);
  expectPoints(ph.coords, {Point(1.0, 1.0, 0.0)});

  const auto cw = captureStderr([&] { return getCrosswalks(cross, p, 3.0); });
  EXPECT_EQ(cw.err, "");
  ASSERT_EQ(cw.value.size(), 2u);
  // Crosswalk 30 has a vertex at (1,0), only 2 away, yet its centroid counts: it is exactly 3 away
  // and the radius is inclusive.
  EXPECT_EQ(cw.value[0].id, 31);  // distance 1
  EXPECT_EQ(cw.value[1].id, 30);  // centroid (2,0): distance 3
  // No comparison with NaN holds, so even the crosswalk at distance 1 is not accepted.
  const auto cw_none = captureStderr(
      [&] { return getCrosswalks(cross, p, std::numeric_limits<double>::quiet_NaN()); });
  ASSERT_EQ(cw_none.value.size(), 1u);
  EXPECT_EQ(cw_none.value[0].id, 20000);
  expectPoints(cw_none.value[0].coords, {Point(2.0, 2.0, 0.0)});
  // A table whose only crosswalk has no coordinates gives the placeholder.
  const std::string shapeless = dir.file("shapeless.csv");
  writeFile(shapeless, std::string(CROSS_HEADER) + "40,\"[]\"\n");
  // The huge radius rules out distance as the reason for the miss.
  const auto only = captureStderr([&] { return getCrosswalks(shapeless, p, 1e300); });
  ASSERT_EQ(only.value.size(), 1u);
  EXPECT_EQ(only.value[0].id, 20000);
}

}  // namespace
