// The stop line and arrow layers: their tables and forward radius queries.
#include <egomap/engine.h>
#include <egomap/utils.h>
#include <gtest/gtest.h>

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

// Column order for the query tests: id, ref_link, ref_lane, color, type, coords. The reader test
// writes its own header in reverse, so don't reuse its rows under this one.
const char* const STOPLINE_HEADER =
    "stopline_id,stopline_ref_link,stopline_ref_lane,stopline_color,stopline_type,stopline_"
    "coords\n";
const char* const ARROW_HEADER = "arrow_id,arrow_ref_lane,arrow_direction,arrow_coords\n";

// Works for any record with an id that converts to int. It keeps the order of the records, so
// comparing its result checks the sorting as well as the selection.
template <class Record>
std::vector<int> ids(const std::vector<Record>& records) {
  std::vector<int> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

// Returns void because gtest's ASSERT macros need that. A failed ASSERT leaves only this helper,
// which protects got[0] on an empty result, while the calling test carries on.
void expectStoplinePlaceholder(const std::vector<StoplineInfo>& got) {
  ASSERT_EQ(got.size(), 1u);
  const StoplineInfo& ph = got[0];
  EXPECT_EQ(ph.id, 80000);
  EXPECT_EQ(ph.ref_link, 80001);
  EXPECT_EQ(ph.ref_lane, (std::vector<int>{80002}));
  EXPECT_EQ(ph.color, 80003);
  EXPECT_EQ(ph.type, 80004);
  ASSERT_EQ(ph.coords.size(), 1u);
  EXPECT_EQ(ph.coords[0].x, 8.0);
  EXPECT_EQ(ph.coords[0].y, 8.0);
  EXPECT_EQ(ph.coords[0].z, 0.0);
}

// The shapes are swapped against a stop line: here ref_lane is a single integer and direction is
// the list.
void expectArrowPlaceholder(const std::vector<ArrowInfo>& got) {
  ASSERT_EQ(got.size(), 1u);
  const ArrowInfo& ph = got[0];
  EXPECT_EQ(ph.id, 70000);
  EXPECT_EQ(ph.ref_lane, 70001);
  EXPECT_EQ(ph.direction, (std::vector<int>{70002}));
  ASSERT_EQ(ph.coords.size(), 1u);
  EXPECT_EQ(ph.coords[0].x, 7.0);
  EXPECT_EQ(ph.coords[0].y, 7.0);
  EXPECT_EQ(ph.coords[0].z, 0.0);
}

// ---- readers --------------------------------------------------------------------

TEST(StoplineReader, ColumnsAndConversions) {
  TempDir dir;
  const std::string path = dir.file("hd_stopline.csv");
  // Row two fails on the color "red" and row three on a list in stopline_ref_link. Row four has a
  // gap in its lane list, which costs only that element and not the row.
  writeFile(path,
            "stopline_coords,stopline_type,stopline_color,stopline_ref_lane,stopline_ref_link,"
            "stopline_id\n"
            "\"[[258119.4,4149964.9],[258123.0,4149964.9]]\",2,1,\"[7,8]\",12,6\n"
            "\"[[1,1]]\",2,red,\"[7]\",12,7\n"
            "\"[[1,1]]\",0,3,9,\"[12]\",8\n"
            "\"[[1,1]]\",0,3,\"[9,,10]\",13,9\n");
  const auto got = captureStderr([&] { return readStopLinesFromCSV(path); });
  // A bad integer drops its row with two lines of output. A bad list element prints one line with
  // the element's text, empty here, and the row stays.
  EXPECT_EQ(got.err,
            "解析错误，跳过行: \"[[1,1]]\",2,red,\"[7]\",12,7\n错误信息: stoi\n"
            "解析错误，跳过行: \"[[1,1]]\",0,3,9,\"[12]\",8\n错误信息: stoi\n"
            "Invalid ref value: \n");
  ASSERT_EQ(got.value.size(), 2u);
  const StoplineInfo& a = got.value[0];
  EXPECT_EQ(a.id, 6);
  EXPECT_EQ(a.ref_link, 12);
  EXPECT_EQ(a.ref_lane, (std::vector<int>{7, 8}));
  EXPECT_EQ(a.color, 1);
  EXPECT_EQ(a.type, 2);
  ASSERT_EQ(a.coords.size(), 2u);
  // Exact comparison is intended: the text in the table must convert to the same double as the
  // literal, even for values in the millions.
  EXPECT_EQ(a.coords[1].x, 258123.0);
  EXPECT_EQ(a.coords[1].y, 4149964.9);
  EXPECT_EQ(got.value[1].id, 9);
  EXPECT_EQ(got.value[1].ref_lane, (std::vector<int>{9, 10}));
}

// arrow_ref_lane is one integer; arrow_direction is a list; arrow_coords is read
// when the header has it.
TEST(ArrowReader, ColumnsAndConversions) {
  TempDir dir;
  const std::string with = dir.file("with.csv");
  // Row two has a list where the single lane belongs and is dropped. Row three has an empty
  // coordinate field and a bare direction, and both are accepted.
  writeFile(with,
            "arrow_coords,arrow_direction,arrow_ref_lane,arrow_id\n"
            "\"[[258119.4,4149964.9],[258120.4,4149964.9]]\",\"[1,3]\",7,2\n"
            "\"[[1,1]]\",1,\"[7,8]\",3\n"
            ",4,8,5\n");
  const auto got = captureStderr([&] { return readArrowsFromCSV(with); });
  EXPECT_EQ(got.err, "解析错误，跳过行: \"[[1,1]]\",1,\"[7,8]\",3\n错误信息: stoi\n");
  ASSERT_EQ(got.value.size(), 2u);
  const ArrowInfo& a = got.value[0];
  EXPECT_EQ(a.id, 2);
  EXPECT_EQ(a.ref_lane, 7);
  EXPECT_EQ(a.direction, (std::vector<int>{1, 3}));
  ASSERT_EQ(a.coords.size(), 2u);
  EXPECT_EQ(a.coords[0].x, 258119.4);
  EXPECT_EQ(a.coords[1].x, 258120.4);
  EXPECT_EQ(a.coords[1].y, 4149964.9);
  EXPECT_EQ(got.value[1].id, 5);
  // A bare 4 reads as the one-element list {4}, so a list field doesn't need brackets.
  EXPECT_EQ(got.value[1].direction, (std::vector<int>{4}));
  EXPECT_TRUE(got.value[1].coords.empty());

  // Without the column: no message, every arrow without coordinates.
  const std::string without = dir.file("without.csv");
  writeFile(without, "arrow_id,arrow_ref_lane,arrow_direction\n2,7,\"[1,3]\"\n3,8,\"[2]\"\n");
  const auto bare = captureStderr([&] { return readArrowsFromCSV(without); });
  EXPECT_EQ(bare.err, "");
  ASSERT_EQ(bare.value.size(), 2u);
  EXPECT_EQ(bare.value[0].direction, (std::vector<int>{1, 3}));
  EXPECT_TRUE(bare.value[0].coords.empty());
  EXPECT_TRUE(bare.value[1].coords.empty());
  // Such arrows have no position: the query finds none of them.
  const auto q = captureStderr([&] { return getArrow(without, Point(0, 0, 0), 1e300); });
  // Even a radius of 1e300 can't bring in an arrow without points, and the query says nothing
  // about leaving it out.
  EXPECT_EQ(q.err, "");
  expectArrowPlaceholder(q.value);

  // The optional column does not make a short row acceptable: the required
  // columns still must be there.
  const std::string short_row = dir.file("short.csv");
  // The row stops before arrow_direction, so it is short of a required column and not just of the
  // optional coordinates.
  writeFile(short_row, "arrow_id,arrow_ref_lane,arrow_direction,arrow_coords\n2,7\n");
  const auto s = captureStderr([&] { return readArrowsFromCSV(short_row); });
  EXPECT_EQ(s.err, "字段数量不足，跳过行: 2,7\n");
  EXPECT_TRUE(s.value.empty());
}

// ---- queries: tables that yield nothing ----------------------------------------------

TEST(StoplineArrowQuery, TableThatYieldsNothing) {
  CoutFormatGuard guard;
  TempDir dir;
  const std::string missing_s = dir.file("hd_stopline.csv");
  const std::string missing_a = dir.file("hd_arrow.csv");
  const std::string header_s = dir.file("s.csv");
  const std::string header_a = dir.file("a.csv");
  const std::string lacking_a = dir.file("la.csv");
  writeFile(header_s, STOPLINE_HEADER);
  writeFile(header_a, ARROW_HEADER);
  // The row itself has usable values, but with no arrow_ref_lane column in the header the whole
  // table is refused.
  writeFile(lacking_a, "arrow_id,arrow_direction,arrow_coords\n1,2,\"[[1,0]]\"\n");
  const Point p(0, 0, 0);
  // Each text is the reader's message, if it has one, followed by the query's own line. The arrow
  // header lacks every stop line column, yet only the first one, stopline_id, is named.
  const struct {
    std::string path;
    std::string err;
  } stoplines[] = {
      {missing_s, "无法打开停止线信息csv文件: " + missing_s + "\n没有读取到车道停止线信息。\n"},
      {header_s, "没有读取到车道停止线信息。\n"},
      {header_a,
       "停止线信息csv文件中未找到列名为 stopline_id 的列。\n没有读取到车道停止线信息。\n"},
  };
  for (const auto& c : stoplines) {
    SCOPED_TRACE(c.path);
    const auto got = captureStderr([&] { return getStopline(c.path, p, 100); });
    EXPECT_EQ(got.err, c.err);
    // For stop lines an unusable table still gives the placeholder, so callers get one record in
    // both kinds of miss.
    expectStoplinePlaceholder(got.value);
  }
  const struct {
    std::string path;
    std::string err;
  } arrows[] = {
      {missing_a, "无法打开箭头信息csv文件: " + missing_a + "\n没有读取到箭头信息。\n"},
      {header_a, "没有读取到箭头信息。\n"},
      {lacking_a, "箭头信息csv文件中未找到列名为 arrow_ref_lane 的列。\n没有读取到箭头信息。\n"},
  };
  for (const auto& c : arrows) {
    SCOPED_TRACE(c.path);
    const auto got = captureStderr([&] { return getArrow(c.path, p, 100); });
    EXPECT_EQ(got.err, c.err);
    // Arrows differ: an unusable table gives an empty vector, and the placeholder appears only
    // when rows were read but none qualified.
    EXPECT_TRUE(got.value.empty());
  }
}

// ---- queries: what is returned ----------------------------------------------------------

//   heading 0 -->
//   y
//   5 |  f2 (0,5) abeam
//   3 |       . f1 (4,3), 5 away
//   0 f3(-3,0)--P--f5(1,0)--f6(4,0)--f4(9,0)    f7 at P, f8 (4,0) again
struct ForwardCase {
  const char* what;
  double radius;
  std::vector<int> stoplines;  // {80000}: the placeholder
  std::vector<int> arrows;     // {70000}: the placeholder
};

TEST(StoplineArrowQuery, FeaturesAheadWithinTheRadiusNearestFirst) {
  CoutFormatGuard guard;
  TempDir dir;
  const std::string stop = dir.file("hd_stopline.csv");
  const std::string arrow = dir.file("hd_arrow.csv");
  // Entry i becomes feature i + 1. Feature 6 has two points, (3,0) and (5,0), and the drawing
  // places it at their midpoint (4,0), which ties it with feature 8 at distance 4.
  const char* const at[] = {"[[4,3]]", "[[0,5]]",       "[[-3,0]]", "[[9,0]]",
                            "[[1,0]]", "[[3,0],[5,0]]", "[[0,0]]",  "[[4,0]]"};
  std::string stop_rows = STOPLINE_HEADER;
  std::string arrow_rows = ARROW_HEADER;
  // Both tables get the same geometry, so one set of radii serves both. For i = 4 the stop line
  // row is 5,15,"[5]",0,0,"[[1,0]]" and the arrow row is 5,25,"[5]","[[1,0]]"; the tens digit
  // tells the two tables apart.
  for (int i = 0; i < 8; ++i) {
    const std::string id = std::to_string(i + 1);
    stop_rows += id + ",1" + id + ",\"[" + id + "]\",0,0,\"" + at[i] + "\"\n";
    arrow_rows += id + ",2" + id + ",\"[" + id + "]\",\"" + at[i] + "\"\n";
  }
  // Feature 9 has an empty coordinate list. It must be left out of every result without a message,
  // so 9 appears in no expected list.
  stop_rows += "9,19,9,0,0,\"[]\"\n";
  arrow_rows += "9,29,9,\"[]\"\n";
  writeFile(stop, stop_rows);
  writeFile(arrow, arrow_rows);

  // Any comparison with NaN is false. A filter that skips when distance > radius would let
  // everything through, so the filter has to accept on distance <= radius.
  const double NaN = std::numeric_limits<double>::quiet_NaN();
  // At radius 10 the distances ahead are 1, 4, 4, 5 and 9, giving 5, 6, 8, 1, 4. Feature 2 is
  // abeam, 3 is behind and 7 sits on the position itself, so none of these counts as ahead at any
  // radius.
  const ForwardCase cases[] = {
      {"radius 10", 10.0, {5, 6, 8, 1, 4}, {5, 6, 8, 1, 4}},
      {"radius 5: exactly at the radius", 5.0, {5, 6, 8, 1}, {5, 6, 8, 1}},
      {"radius 4: two at exactly the same distance, both in table order",
       4.0,
       {5, 6, 8},
       {5, 6, 8}},
      {"radius 0.5", 0.5, {80000}, {70000}},
      {"radius 0", 0.0, {80000}, {70000}},
      {"negative radius", -2.0, {80000}, {70000}},
      {"NaN radius qualifies nothing", NaN, {80000}, {70000}},
  };
  for (const ForwardCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto s = captureStderr([&] { return getStopline(stop, Point(0, 0, 0), c.radius); });
    const auto a = captureStderr([&] { return getArrow(arrow, Point(0, 0, 0), c.radius); });
    EXPECT_EQ(s.err, "");
    EXPECT_EQ(a.err, "");
    EXPECT_EQ(ids(s.value), c.stoplines);
    EXPECT_EQ(ids(a.value), c.arrows);
  }
  // Feature 5 is exactly 1 away and feature 7, at distance 0, isn't ahead, so one record is left
  // whose other fields can be checked against its row.
  const auto s = getStopline(stop, Point(0, 0, 0), 1.0);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].ref_link, 15);
  EXPECT_EQ(s[0].ref_lane, (std::vector<int>{5}));
  const auto a = getArrow(arrow, Point(0, 0, 0), 1.0);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].ref_lane, 25);
  EXPECT_EQ(a[0].direction, (std::vector<int>{5}));
  ASSERT_EQ(a[0].coords.size(), 1u);
  EXPECT_EQ(a[0].coords[0].x, 1.0);

  // Everything behind: the placeholder alone, with no message.
  const auto behind = captureStderr([&] { return getStopline(stop, Point(20, 0, 0), 100.0); });
  // Seen from x = 20 with heading 0, even the farthest feature, at x = 9, is behind. All of them
  // are within 100, so only the direction rules them out.
  EXPECT_EQ(behind.err, "");
  expectStoplinePlaceholder(behind.value);
  const auto behind_a = captureStderr([&] { return getArrow(arrow, Point(20, 0, 0), 100.0); });
  EXPECT_EQ(behind_a.err, "");
  expectArrowPlaceholder(behind_a.value);
}

}  // namespace
