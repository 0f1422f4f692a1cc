// `egomap query` end to end: the built binary on small tables in a temporary
// map directory, its JSON on standard output, its messages and exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "query.h"
#include "support/test_support.h"

namespace {

using testing_support::ProcessResult;
using testing_support::runEgomap;
using testing_support::TempDir;
using testing_support::writeFile;

using Args = std::vector<std::string>;

// A map directory holding one small table per layer.
//
//   y                                   heading 0 -->
//   3 |        * (4,3) intersection 3, signs 1 and 2 (one pole)
//   1 |  + crosswalk 5 (centroid (7/3,7/3))
//   0 P--1---2---3----                  intersection 1 at (1,0), arrow at (1,0)-(2,0),
//     |                                 stop line at (2,-1)-(2,1), light at (3,0)
class QueryCli : public testing::Test {
 protected:
  // The tables are written anew before each test. Several values are chosen so that the output
  // differs from the text in the table, as noted below.
  void SetUp() override {
    // The speed limit 60.5 is expected as 60 in the JSON: the fraction is cut off.
    writeFile(dir.file("hd_link.csv"),
              "link_id,link_fc,link_type,link_speed_max,link_speed_min,link_direction,"
              "link_lanenum,link_coords\n"
              "12,3,2,60.5,0,1,2,\"[[0,0],[10,0]]\"\n");
    // Here 59.9 has to become 59, which tells cutting off from rounding, while length and width
    // keep their fractions.
    writeFile(dir.file("hd_lane.csv"),
              "lane_id,lane_length,lane_type,lane_width,lane_turn,lane_ref_link,lane_speed_max,"
              "lane_speed_min,lane_coords\n"
              "7,35.25,1,3.5,0,12,59.9,0,\"[[0,0],[10,0]]\"\n");
    // Intersection 3 is listed before 1 although 1 is nearer to the origin, so an answer in file
    // order would differ from one in order of distance. The reference links come as a quoted list
    // and as a bare 7, which is expected as [7].
    writeFile(dir.file("hd_intersections.csv"),
              "inter_id,inter_type,inter_in_shape,inter_ref_link,inter_coords\n"
              "3,1,0,\"[12,13]\",\"[[4,3]]\"\n"
              "1,2,1,7,\"[[1,0]]\"\n");
    // The repeated last point counts in the mean: (1+3+3)/3 = 7/3, where two distinct points would
    // give 2. It also has to appear twice in the output.
    writeFile(dir.file("hd_crosswalks.csv"),
              "cross_id,cross_coords\n"
              "5,\"[[1,1],[3,3],[3,3]]\"\n");
    // Both signs share one point and so tie on distance; neither may displace the other in the
    // answer.
    writeFile(dir.file("hd_sign.csv"),
              "sign_id,sign_type,sign_type1,sign_ref_link,sign_coords\n"
              "1,10,100,12,\"[[4,3]]\"\n"
              "2,20,200,13,\"[[4,3]]\"\n");
    writeFile(dir.file("hd_trafficlight.csv"),
              "trafficlight_id,trafficlight_ref_link,trafficlight_ref_lane,trafficlight_type,"
              "trafficlight_head,trafficlight_coords\n"
              "4,12,\"[7,8]\",1,\"[1,2,3]\",\"[[3,0]]\"\n");
    writeFile(dir.file("hd_stopline.csv"),
              "stopline_id,stopline_ref_link,stopline_ref_lane,stopline_color,stopline_type,"
              "stopline_coords\n"
              "6,12,\"[7,8]\",1,2,\"[[2,-1],[2,1]]\"\n");
    writeFile(dir.file("hd_arrow.csv"),
              "arrow_id,arrow_ref_lane,arrow_direction,arrow_coords\n"
              "2,7,\"[1,3]\",\"[[1,0],[2,0]]\"\n");
  }

  // Adds the fixture's directory and leaves position, heading and radius to the caller, so that a
  // test can also omit or vary them.
  ProcessResult query(const std::string& layer, const Args& more) {
    Args args = {"query", layer, "--map-dir", dir.path()};
    args.insert(args.end(), more.begin(), more.end());
    return runEgomap(args);
  }

  TempDir dir;
};

// One query and the exact text it has to print, without the final newline. The first test using it
// expects json from the plain query, the second from the same query with --raw.
struct JsonCase {
  const char* layer;
  Args args;
  const char* json;
};

// Field names in declaration order, coords as [[x,y],...], id lists as arrays,
// doubles in shortest round-trip form. The radius layers leave standard output
// in fixed notation before the JSON is written; it does not show there.
TEST_F(QueryCli, EveryLayerAsJson) {
  // Intersection 3 and both signs lie exactly 5 from the origin, since 4*4 + 3*3 = 25, and are
  // asked for with radius 5, so the limit itself counts as inside. Intersection 1, at distance 1,
  // comes before 3 although the table has them the other way round.
  const JsonCase cases[] = {
      {"link",
       {"--x", "5", "--y", "1"},
       R"([{"id":12,"fc":3,"type":2,"speed_max":60,"speed_min":0,"direction":1,"lanenum":2,)"
       R"("coords":[[0.0,0.0],[10.0,0.0]]}])"},
      {"lane",
       {"--x", "5", "--y", "0.1"},
       R"([{"id":7,"length":35.25,"type":1,"width":3.5,"turn":0,"ref_link":12,"speed_max":59,)"
       R"("speed_min":0,"coords":[[0.0,0.0],[10.0,0.0]]}])"},
      {"intersection",
       {"--x", "0", "--y", "0", "--radius", "5"},
       R"([{"id":1,"ref_link":[7],"type":2,"in_shape":1,"coords":[[1.0,0.0]]},)"
       R"({"id":3,"ref_link":[12,13],"type":1,"in_shape":0,"coords":[[4.0,3.0]]}])"},
      {"crosswalk",
       {"--x", "0", "--y", "0", "--radius", "5"},
       R"([{"id":5,"coords":[[1.0,1.0],[3.0,3.0],[3.0,3.0]]}])"},
      {"sign",
       {"--x", "0", "--y", "0", "--radius", "5"},
       R"([{"id":1,"type":10,"type1":100,"ref_link":12,"coords":[[4.0,3.0]]},)"
       R"({"id":2,"type":20,"type1":200,"ref_link":13,"coords":[[4.0,3.0]]}])"},
      {"trafficlight",
       {"--x", "0", "--y", "0", "--heading", "0", "--radius", "5"},
       R"([{"id":4,"ref_link":12,"ref_lane":[7,8],"type":1,"head":[1,2,3],"coords":[[3.0,0.0]]}])"},
      {"stopline",
       {"--x", "0", "--y", "0", "--radius", "5"},
       R"([{"id":6,"ref_link":12,"ref_lane":[7,8],"color":1,"type":2,)"
       R"("coords":[[2.0,-1.0],[2.0,1.0]]}])"},
      {"arrow",
       {"--x", "0", "--y", "0", "--radius", "5"},
       R"([{"id":2,"ref_lane":7,"direction":[1,3],"coords":[[1.0,0.0],[2.0,0.0]]}])"},
  };
  for (const JsonCase& c : cases) {
    // The assertions are shared by all cases, so the trace is what tells which layer failed.
    SCOPED_TRACE(c.layer);
    const ProcessResult r = query(c.layer, c.args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    // The text is compared, not the parsed JSON, because field order and the spelling of numbers
    // are part of what is checked: 10.0 and 10 would be equal once parsed.
    EXPECT_EQ(r.out, std::string(c.json) + "\n");
  }
}

// When nothing qualifies the answer is [], whatever the layer; --raw shows the
// library's own answer, the layer's placeholder record.
TEST_F(QueryCli, NothingQualifiesIsEmptyUnlessRaw) {
  // Each query misses for a reason of its own. Link and lane are asked for far away; intersection
  // 1 lies at distance 1, beyond 0.5; the stop line at x = 2 is behind a vehicle turned by about
  // pi. A radius of -0 is accepted, as it is not less than zero, and a NaN radius or heading is
  // accepted too but matches nothing.
  const JsonCase cases[] = {
      {"link",
       {"--x", "500", "--y", "500"},
       R"([{"id":40000,"fc":40001,"type":40002,"speed_max":180,"speed_min":0,"direction":40003,)"
       R"("lanenum":40004,"coords":[[4.0,4.0]]}])"},
      {"lane",
       {"--x", "500", "--y", "500"},
       R"([{"id":50000,"length":50001.0,"type":50002,"width":50003.0,"turn":50004,)"
       R"("ref_link":50005,"speed_max":180,"speed_min":0,"coords":[[5.0,5.0]]}])"},
      {"intersection",
       {"--x", "0", "--y", "0", "--radius", "0.5"},
       R"([{"id":10000,"ref_link":[10001],"type":10002,"in_shape":10003,"coords":[[1.0,1.0]]}])"},
      {"crosswalk",
       {"--x", "0", "--y", "0", "--radius", "-0"},
       R"([{"id":20000,"coords":[[2.0,2.0]]}])"},
      {"sign",
       {"--x", "0", "--y", "0", "--radius", "nan"},
       R"([{"id":60000,"type":60001,"type1":60002,"ref_link":60003,"coords":[[6.0,6.0]]}])"},
      {"trafficlight",
       {"--x", "0", "--y", "0", "--heading", "nan", "--radius", "5"},
       R"([{"id":30000,"ref_link":30001,"ref_lane":[30002],"type":30003,"head":[30004],)"
       R"("coords":[[3.0,3.0]]}])"},
      {"stopline",
       {"--x", "0", "--y", "0", "--heading", "3.14159", "--radius", "5"},
       R"([{"id":80000,"ref_link":80001,"ref_lane":[80002],"color":80003,"type":80004,)"
       R"("coords":[[8.0,8.0]]}])"},
      {"arrow",
       {"--x", "0", "--y", "0", "--radius", "NAN"},
       R"([{"id":70000,"ref_lane":70001,"direction":[70002],"coords":[[7.0,7.0]]}])"},
  };
  for (const JsonCase& c : cases) {
    SCOPED_TRACE(c.layer);
    const ProcessResult r = query(c.layer, c.args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "[]\n");
    // The same arguments are run again with just --raw added, so the difference between [] and the
    // placeholder comes from that option alone.
    Args raw = c.args;
    raw.push_back("--raw");
    const ProcessResult p = query(c.layer, raw);
    EXPECT_EQ(p.exit_code, 0);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.out, std::string(c.json) + "\n");
  }
}

// Only the placeholder itself is left out: a real record that shares its id is
// an answer like any other.
TEST_F(QueryCli, RecordWithThePlaceholdersIdIsKept) {
  // This replaces the fixture's sign table. The record agrees with the placeholder in id, both
  // types and reference link, and differs in its coordinates alone: (0,1) instead of (6,6). A
  // filter that looked at the id, or at all fields but the coordinates, would lose it.
  writeFile(dir.file("hd_sign.csv"),
            "sign_id,sign_type,sign_type1,sign_ref_link,sign_coords\n"
            "60000,60001,60002,60003,\"[[0,1]]\"\n");
  const ProcessResult r = query("sign", {"--x", "0", "--y", "0", "--radius", "2"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, R"([{"id":60000,"type":60001,"type1":60002,"ref_link":60003,)"
                   R"("coords":[[0.0,1.0]]}])"
                   "\n");
}

// The README's example on the committed sample map finds two real signs; the
// point it used to show lies 83 m from the nearest sign and finds none.
TEST(QueryReadme, ExampleOnTheSampleMap) {
  // This test reads the map in the source tree, so it needs no temporary directory, but it depends
  // on the contents of that map: editing the signs near this point changes the expected text.
  const std::string map_dir = std::string(EGOMAP_SOURCE_DIR) + "/models/map/data";
  // Sign 400002 is 4.4 to 5.0 away by its two points and 400001 is 7.3 to 7.4 away, so both are
  // within 10 and the nearer one is expected first.
  const ProcessResult found = runEgomap(
      {"query", "sign", "--map-dir", map_dir, "--x", "258195", "--y", "4149995", "--radius", "10"});
  EXPECT_EQ(found.exit_code, 0);
  EXPECT_EQ(found.err, "");
  EXPECT_EQ(found.out,
            R"([{"id":400002,"type":3,"type1":1,"ref_link":100026,)"
            R"("coords":[[258191.918012,4149998.100579],[258191.121119,4149998.171025]]},)"
            R"({"id":400001,"type":3,"type1":1,"ref_link":100025,)"
            R"("coords":[[258201.148348,4149990.874525],[258201.479311,4149991.602854]]}])"
            "\n");
  // With a radius of 50 the nearest sign, 83 m off, stays outside, and the answer is an empty list
  // with status 0, not an error.
  const ProcessResult none = runEgomap(
      {"query", "sign", "--map-dir", map_dir, "--x", "258120", "--y", "4149970", "--radius", "50"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.err, "");
  EXPECT_EQ(none.out, "[]\n");
}

// Negative numbers as their own argument, and the other forms std::stod reads.
TEST_F(QueryCli, NumbersInAnyFormStodReads) {
  // The light at (3,0) seen from (-5.0, 0): 8 ahead.
  const ProcessResult neg = query("trafficlight", {"--x", "-5.0", "--y", "-0", "--radius", "8"});
  EXPECT_EQ(neg.exit_code, 0);
  EXPECT_EQ(neg.err, "");
  EXPECT_NE(neg.out.find(R"("id":4,)"), std::string::npos) << neg.out;
  // Turned round (heading -pi), the same light is behind.
  const ProcessResult back = query("trafficlight", {"--x", "-5", "--y", "0", "--heading",
                                                    "-3.141592653589793", "--radius", "8"});
  EXPECT_EQ(back.exit_code, 0);
  EXPECT_EQ(back.out, "[]\n");
  // The numbers read as -4, -3 and 10, the last from hexadecimal. From (-4,-3) to the signs at
  // (4,3) it is 8 across and 6 up, hence exactly 10. The heading has a leading space, which
  // std::stod skips; the option is accepted although the sign layer does not use it.
  const ProcessResult forms =
      query("sign", {"--x=-4e0", "--y", "-3E0", "--radius", "0x0A", "--heading", " -1"});
  EXPECT_EQ(forms.exit_code, 0);
  EXPECT_EQ(forms.err, "");
  EXPECT_NE(forms.out.find(R"("id":1,)"), std::string::npos) << forms.out;  // 10 away
  // The square of 1e300 is beyond the range of a double and becomes infinity, yet an infinite
  // radius has to take the crosswalk in.
  const ProcessResult inf = query("crosswalk", {"--x", "-1e300", "--y", "0", "--radius", "inf"});
  EXPECT_EQ(inf.exit_code, 0);
  EXPECT_NE(inf.out.find(R"("id":5,)"), std::string::npos) << inf.out;
}

// Doubles: shortest text that reads back to the same value, NaN and infinity
// as null. A lane of infinite width is accepted anywhere.
TEST_F(QueryCli, DoublesShortestRoundTripNaNAsNull) {
  const std::string table = dir.file("lanes.csv");
  // The coordinates cover the awkward spellings: a value that needs 17 digits, very large and very
  // small exponents, a negative zero and a whole number.
  writeFile(table,
            "lane_id,lane_length,lane_type,lane_width,lane_turn,lane_ref_link,lane_speed_max,"
            "lane_speed_min,lane_coords\n"
            "8,nan,1,inf,0,12,60,0,"
            "\"[[0.1,4.1752050594835e+78],[-2.5e-7,258119.4239876],[1e21,0.30000000000000004],"
            "[-0,123456.0]]\"\n");
  const ProcessResult r = runEgomap({"query", "lane", "--table", table, "--x", "0", "--y", "0"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  // Negative zero keeps its sign, and whole values keep ".0", so they still read as floating
  // point. Exponents come out with a sign and at least two digits: 1e21 becomes 1e+21 and -2.5e-7
  // becomes -2.5e-07.
  EXPECT_EQ(r.out,
            R"([{"id":8,"length":null,"type":1,"width":null,"turn":0,"ref_link":12,"speed_max":60,)"
            R"("speed_min":0,"coords":[[0.1,4.1752050594835e+78],[-2.5e-07,258119.4239876],)"
            R"([1e+21,0.30000000000000004],[-0.0,123456.0]]}])"
            "\n");
}

// A table that yields no record (missing, lacking a required column, or
// without rows) fails the query: status 1, the layer's own messages, then one
// line naming the table; nothing on standard output, with --raw too.
TEST_F(QueryCli, TablesWithoutRecordsExitOne) {
  // A second directory without tables is used, because the fixture's own holds one for each layer.
  TempDir empty;
  const std::string& d = empty.path();
  // Builds the closing line that all layers share. For sign and /tmp/a.csv it gives "egomap:
  // query: no sign record read from /tmp/a.csv" and a newline.
  const auto last = [](const std::string& layer, const std::string& path) {
    return "egomap: query: no " + layer + " record read from " + path + "\n";
  };
  // The texts are spelled out per layer because they follow no single pattern: trafficlight
  // reports just the file it cannot open, while the others add a second line saying that nothing
  // was read.
  const struct {
    const char* layer;
    std::string err;
  } cases[] = {
      {"link", "无法打开道路信息csv文件: " + d + "/hd_link.csv\n没有读取到道路信息。\n"},
      {"lane", "无法打开车道信息csv文件: " + d + "/hd_lane.csv\n没有读取到车道信息。\n"},
      {"intersection",
       "无法打开路口信息csv文件: " + d + "/hd_intersections.csv\n没有读取到路口信息。\n"},
      {"crosswalk",
       "无法打开人行横道信息csv文件: " + d + "/hd_crosswalks.csv\n没有读取到人行横道信息。\n"},
      {"sign", "无法打开交通标牌信息csv文件: " + d + "/hd_sign.csv\n没有读取到交通标牌信息。\n"},
      {"trafficlight", "无法打开交通信号灯信息csv文件: " + d + "/hd_trafficlight.csv\n"},
      {"stopline",
       "无法打开停止线信息csv文件: " + d + "/hd_stopline.csv\n没有读取到车道停止线信息。\n"},
      {"arrow", "无法打开箭头信息csv文件: " + d + "/hd_arrow.csv\n没有读取到箭头信息。\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layer);
    Args args = {"query", c.layer, "--map-dir", d, "--x", "0", "--y", "0"};
    // The radius is added just for the layers that take one. Link and lane reject the option, and
    // the others require it, so a wrong choice here would end in status 2 before any table is
    // opened.
    if (query::takesRadius(c.layer)) args.insert(args.end(), {"--radius", "5"});
    // The expected path is put together from the directory and the library's own table name, which
    // is what --map-dir has to resolve to.
    const std::string table = d + "/" + query::tableFileName(c.layer);
    for (const bool raw : {false, true}) {
      SCOPED_TRACE(raw ? "--raw" : "");
      // A fresh copy for each pass, so that --raw does not carry over into the next one.
      Args a = args;
      if (raw) a.push_back("--raw");
      const ProcessResult r = runEgomap(a);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, c.err + last(c.layer, table));
      EXPECT_EQ(r.out, "");
    }
  }
  // --table takes the path as given, also an empty one.
  const ProcessResult named = runEgomap(
      {"query", "sign", "--table", d + "/signs.csv", "--x", "0", "--y", "0", "--radius", "1"});
  EXPECT_EQ(named.exit_code, 1);
  EXPECT_EQ(named.err, "无法打开交通标牌信息csv文件: " + d +
                           "/signs.csv\n没有读取到交通标牌信息。\n" +
                           last("sign", d + "/signs.csv"));
  EXPECT_EQ(named.out, "");
  const ProcessResult blank =
      runEgomap({"query", "arrow", "--table", "", "--x", "0", "--y", "0", "--radius", "1"});
  EXPECT_EQ(blank.exit_code, 1);
  EXPECT_EQ(blank.err, "无法打开箭头信息csv文件: \n没有读取到箭头信息。\n" + last("arrow", ""));
  EXPECT_EQ(blank.out, "");
  // A table without rows, and one that lacks a required column.
  const std::string lights = d + "/lights.csv";
  // The file opens and has all its columns, so the layer itself prints nothing and the command's
  // closing line is the whole of standard error.
  writeFile(lights,
            "trafficlight_id,trafficlight_ref_link,trafficlight_ref_lane,trafficlight_type,"
            "trafficlight_head,trafficlight_coords\n");
  const ProcessResult header_only = runEgomap(
      {"query", "trafficlight", "--table", lights, "--x", "0", "--y", "0", "--radius", "1"});
  EXPECT_EQ(header_only.exit_code, 1);
  EXPECT_EQ(header_only.err, last("trafficlight", lights));
  const std::string links = d + "/links.csv";
  // There is a data row, but the header stops after link_fc. The expected message names link_type,
  // the next column in the usual order, and the row does not count as a record.
  writeFile(links, "link_id,link_fc\n12,3\n");
  const ProcessResult no_column =
      runEgomap({"query", "link", "--table", links, "--x", "0", "--y", "0"});
  EXPECT_EQ(no_column.exit_code, 1);
  EXPECT_EQ(no_column.err,
            "道路信息csv文件中未找到列名为 link_type 的列。\n没有读取到道路信息。\n" +
                last("link", links));
  EXPECT_EQ(no_column.out, "");
}

// Usage errors: status 2, nothing on standard output, one line on standard error.
TEST_F(QueryCli, UsageErrors) {
  const std::string d = dir.path();
  // Several numbers probe the parsing. In 1.5m std::stod stops after 1.5, so the rest has to be
  // noticed; 1e999 is out of range for a double and is reported as not a number; -inf is refused
  // as negative, just like -1, whereas NaN is a valid radius elsewhere in these tests.
  const struct {
    const char* what;
    Args args;
    const char* err;  // exact text where it is our own, else nullptr
  } cases[] = {
      {"radius layer without --radius",
       {"query", "sign", "--map-dir", d, "--x", "0", "--y", "0"},
       "egomap: query sign: --radius is required\n"},
      {"stopline without --radius",
       {"query", "stopline", "--map-dir", d, "--x", "0", "--y", "0"},
       "egomap: query stopline: --radius is required\n"},
      {"--radius for lane",
       {"query", "lane", "--map-dir", d, "--x", "0", "--y", "0", "--radius", "5"},
       "egomap: query lane: --radius is not used by this layer\n"},
      {"--radius for link",
       {"query", "link", "--map-dir", d, "--x", "0", "--y", "0", "--radius", "5"},
       "egomap: query link: --radius is not used by this layer\n"},
      {"both --map-dir and --table",
       {"query", "lane", "--map-dir", d, "--table", d + "/hd_lane.csv", "--x", "0", "--y", "0"},
       nullptr},
      {"neither --map-dir nor --table",
       {"query", "lane", "--x", "0", "--y", "0"},
       "egomap: query: give --map-dir DIR or --table FILE\n"},
      {"x not a number",
       {"query", "lane", "--map-dir", d, "--x", "abc", "--y", "0"},
       "egomap: --x: not a number: abc\n"},
      {"y with trailing text",
       {"query", "lane", "--map-dir", d, "--x", "0", "--y", "1.5m"},
       "egomap: --y: not a number: 1.5m\n"},
      {"heading out of range",
       {"query", "lane", "--map-dir", d, "--x", "0", "--y", "0", "--heading", "1e999"},
       "egomap: --heading: not a number: 1e999\n"},
      {"negative radius",
       {"query", "sign", "--map-dir", d, "--x", "0", "--y", "0", "--radius", "-1"},
       "egomap: --radius: must not be negative: -1\n"},
      {"radius -inf",
       {"query", "arrow", "--map-dir", d, "--x", "0", "--y", "0", "--radius", "-inf"},
       "egomap: --radius: must not be negative: -inf\n"},
      {"radius not a number",
       {"query", "sign", "--map-dir", d, "--x", "0", "--y", "0", "--radius", "abc"},
       "egomap: --radius: not a number: abc\n"},
      {"empty number",
       {"query", "lane", "--map-dir", d, "--x", "", "--y", "0"},
       "egomap: --x: not a number: \n"},
      {"unknown layer", {"query", "road", "--map-dir", d, "--x", "0", "--y", "0"}, nullptr},
      {"no layer", {"query", "--map-dir", d, "--x", "0", "--y", "0"}, nullptr},
      {"missing --x", {"query", "lane", "--map-dir", d, "--y", "0"}, nullptr},
      {"--x without its value", {"query", "lane", "--map-dir", d, "--y", "0", "--x"}, nullptr},
      {"extra argument",
       {"query", "lane", "--map-dir", d, "--x", "0", "--y", "0", "more"},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ProcessResult r = runEgomap(c.args);
    // Status 2 marks a wrong command line; a table that gives no record ends in 1 instead.
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    // Exactly one newline and the "egomap: " prefix are required of every case. For those with
    // nullptr these are the only checks on the message, so its wording may change freely.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("egomap: ", 0), 0u) << r.err;
    if (c.err != nullptr) {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

// --help names each layer's table and says which layers use --heading.
TEST(QueryHelp, NamesTheTablesAndTheHeadingLayers) {
  // No table, position or layer is given: --help has to succeed without them.
  const ProcessResult r = runEgomap({"query", "--help"});
  EXPECT_EQ(r.exit_code, 0);
  // The strings include the leading spaces and, for the table rows, the newline. The rows for link
  // and lane therefore fail if anything follows the file name, such as a note on --radius, and a
  // change in column alignment fails as well.
  for (const char* line : {"  link          hd_link.csv\n", "  lane          hd_lane.csv\n",
                           "  intersection  hd_intersections.csv  --radius required\n",
                           "  crosswalk     hd_crosswalks.csv     --radius required\n",
                           "  sign          hd_sign.csv           --radius required\n",
                           "  trafficlight  hd_trafficlight.csv   --radius required\n",
                           "  stopline      hd_stopline.csv       --radius required\n",
                           "  arrow         hd_arrow.csv          --radius required\n",
                           "--heading is used by trafficlight, stopline, arrow", "--raw"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  }
}

}  // namespace
