// The matchers through the built egomap: --match and --details end to end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

using namespace testing_support;

namespace {

const std::string IN_HEADER = "simTime,simFrame,playerId,posX,posY,posH\n";
const std::string OUT_HEADER =
    "simTime,simFrame,playerId,posX,posY,posH,road_link_id,road_fc,road_type,road_speed_max,"
    "road_speed_min";
const std::string LINK_HEADER =
    "link_id,link_fc,link_type,link_speed_max,link_speed_min,link_direction,link_lanenum,link_"
    "coords\n";
const std::string LANE_HEADER =
    "lane_id,lane_length,lane_type,lane_width,lane_turn,lane_ref_link,lane_speed_max,lane_speed_"
    "min,lane_coords\n";

// One one-lane link along map y = 4149964.964821 (local posY -5) and its two
// lanes, 1 m to either side (a made-up layout: only their distances matter):
//
//   lane 21  ---------------------------------   local y -4
//   link 12  =====x===========================   local y -5   x: local (10,-5.5) is 0.5 m below,
//   lane 22  ---------------------------------   local y -6      9.4239876 m along from the
//            map x 258110.0             258130.0                first point, 0.5 m from lane 22
const std::string MAP =
    LINK_HEADER + "12,3,2,60.0,0,1,1,\"[[258110.0,4149964.964821],[258130.0,4149964.964821]]\"\n";
const std::string LANES = LANE_HEADER +
                          "21,20,1,3.5,0,12,60,0,\"[[258110.0,4149965.964821],[258130.0,"
                          "4149965.964821]]\"\n"
                          "22,20,1,3.5,0,12,60,0,\"[[258110.0,4149963.964821],[258130.0,"
                          "4149963.964821]]\"\n";
const std::string INPUT = IN_HEADER + "0.05,3,1,10.0,-5.5,0.0\n0,0,1,0,0,0\n";
const std::string ON_LINK = "0.050000,3,1,258119.423988,4149964.464821,0.000000,12,3,2,60,0";
const std::string OFF_LINK =
    "0.000000,0,1,258109.423988,4149969.964821,0.000000,40000,40001,40002,180,0";

ProcessResult runIn(const TempDir& dir, std::vector<std::string> extra) {
  std::vector<std::string> args = {
      "--input", dir.file("ObjState.csv"), "--output", "-", "--map-dir", dir.path()};
  args.insert(args.end(), extra.begin(), extra.end());
  return runEgomap(args);
}

std::size_t count(const std::string& s, char c) {
  std::size_t n = 0;
  for (char x : s) n += x == c;
  return n;
}

}  // namespace

// match_distance 0.5, link_offset 258119.4239876 - 258110.0, lane 22; the row
// on no link: NaN distance and offset, the lane placeholder. Without a lane
// table the lane is the placeholder too.
TEST(RunMatchEndToEnd, DetailColumnsOnAHandComputedCase) {
  TempDir dir;
  writeFile(dir.file("ObjState.csv"), INPUT);
  writeFile(dir.file("hd_link.csv"), MAP);
  writeFile(dir.file("hd_lane.csv"), LANES);
  // The one link in reach is certain; the row on no link has confidence 0.
  const std::string expected =
      OUT_HEADER + ",match_distance,link_offset,lane_id,match_confidence\n" + ON_LINK +
      ",0.500000,9.423988,22,1.000\n" + OFF_LINK + ",nan,nan,50000,0.000\n";
  for (const char* match : {"first", "nearest", "route"}) {
    SCOPED_TRACE(match);
    // The route matcher reaches 6 m: at 3.5 m, as the others, the second row
    // is on no link for it too.
    const std::string reach = std::string(match) == "route" ? "route_reach_margin=3.5" : "sigma=1";
    const ProcessResult r = runIn(dir, {"--match", match, "--details", "--match-param", reach});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, expected);
    // Without --details: the eleven columns, whatever the matcher.
    const ProcessResult plain = runIn(dir, {"--match", match, "--match-param", reach});
    EXPECT_EQ(plain.out, OUT_HEADER + "\n" + ON_LINK + "\n" + OFF_LINK + "\n");
  }
  std::remove(dir.file("hd_lane.csv").c_str());
  const ProcessResult r = runIn(dir, {"--details"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find(ON_LINK + ",0.500000,9.423988,50000,1.000\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "无法打开车道信息csv文件: " + dir.file("hd_lane.csv") + "\n");
}

// On the sample run: --match first is today's output byte for byte, and the
// other matchers write the eleven columns on every line.
TEST(RunMatchEndToEnd, FirstIsTheDefaultAndEveryMatcherKeepsElevenColumns) {
  const std::string data = std::string(EGOMAP_SOURCE_DIR) + "/data/processed/data/ObjState.csv";
  const std::string map = std::string(EGOMAP_SOURCE_DIR) + "/models/map/data";
  const auto annotate = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"--input", data, "--output", "-", "--map-dir", map};
    args.insert(args.end(), extra.begin(), extra.end());
    const ProcessResult r = runEgomap(args);
    EXPECT_EQ(r.exit_code, 0);
    return r.out;
  };
  const std::string today = annotate({});
  ASSERT_GT(count(today, '\n'), 100u);
  EXPECT_EQ(annotate({"--match", "first"}), today);
  for (const char* match : {"nearest", "route"}) {
    const std::string out = annotate({"--match", match});
    EXPECT_EQ(count(out, '\n'), count(today, '\n')) << match;
    EXPECT_EQ(count(out, ','), 10 * count(out, '\n')) << match;
  }
}

TEST(RunMatchEndToEnd, UsageErrorsAndHelp) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--match", "bogus"}, {"--match"}, {"--match", "Route"}, {"--match", "1"}}) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    const ProcessResult r = runEgomap(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(count(r.err, '\n'), 1u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  const ProcessResult help = runEgomap({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--match"), std::string::npos);
  EXPECT_NE(help.out.find("nearest"), std::string::npos);
  EXPECT_NE(help.out.find("--details"), std::string::npos);
}
