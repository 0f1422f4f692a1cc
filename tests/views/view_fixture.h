// The small map and annotated run that the views of a run (export geojson,
// plot) are tested on.
//
//   y
//  10 |              + link 13 (10,0.1)-(10,10), 1 lane, 30/0; run rows 3, 4 on it
//   5 |  o run row 0 (-5,5): on no link
//   0 +--- link 12 ---+#   link 12 (0,0.3)-(10,0), 2 lanes, 50/0, lane 7 along it;
//     0               10   run rows 1, 2 on it; intersection 3 the square 9..11 x -1..1
//   far away: link 99 (1000,1000)-(1010,1000)
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace view_fixture {

// Its columns out of the usual order, with the detail columns and one unknown.
inline constexpr const char* RUN =
    "simTime,simFrame,playerId,posY,posX,posH,road_link_id,road_fc,road_type,road_speed_max,"
    "road_speed_min,match_distance,link_offset,lane_id,note\n"
    "0.050000,1,1,5.000000,-5.000000,0.000000,40000,40001,40002,180,0,0.0,0.0,50000,x\n"
    "0.100000,2,1,0.000000,1.000000,0.000000,12,3,2,50,0,0.1,1.0,7,x\n"
    "0.150000,3,1,0.000000,5.000000,0.000000,12,3,2,50,0,0.1,5.0,7,x\n"
    "0.200000,4,1,5.000000,10.000000,1.570000,13,3,1,30,0,0.0,5.0,50000,x\n"
    "0.250000,5,1,9.000000,10.000000,1.570000,13,3,1,30,0,0.0,9.0,50000,x\n";

//! Writes the eight tables into `dir` and the run as dir/EgoMap.csv.
inline void write(const testing_support::TempDir& dir) {
  using testing_support::writeFile;
  writeFile(dir.file("hd_link.csv"),
            "link_id,link_fc,link_type,link_speed_max,link_speed_min,link_direction,"
            "link_lanenum,link_coords\n"
            "12,3,2,50,0,1,2,\"[[0,0.30000000000000004],[10,0]]\"\n"
            "13,3,1,30,0,1,1,\"[[10,0.1],[10,10]]\"\n"
            "99,1,1,80,0,1,1,\"[[1000,1000],[1010,1000]]\"\n");
  writeFile(dir.file("hd_lane.csv"),
            "lane_id,lane_length,lane_type,lane_width,lane_turn,lane_ref_link,lane_speed_max,"
            "lane_speed_min,lane_coords\n"
            "7,nan,1,3.5,0,12,50,0,\"[[0,0],[10,0]]\"\n");
  writeFile(dir.file("hd_intersections.csv"),
            "inter_id,inter_type,inter_in_shape,inter_ref_link,inter_coords\n"
            "3,1,0,\"[12,13]\",\"[[9,-1],[9,1],[11,1],[11,-1]]\"\n"  // clockwise, open
            "1,2,1,12,\"[[1,0]]\"\n");
  writeFile(dir.file("hd_crosswalks.csv"),
            "cross_id,cross_coords\n"
            "5,\"[[2,1],[4,1],[3,2],[2,1]]\"\n"  // counter-clockwise, closed
            "6,\"[[1,1],[nan,2],[3,3]]\"\n");
  writeFile(dir.file("hd_sign.csv"),
            "sign_id,sign_type,sign_type1,sign_ref_link,sign_coords\n"
            "1,10,100,12,\"[[4,3],[4,3.5]]\"\n");
  writeFile(dir.file("hd_trafficlight.csv"),
            "trafficlight_id,trafficlight_ref_link,trafficlight_ref_lane,trafficlight_type,"
            "trafficlight_head,trafficlight_coords\n"
            "4,12,\"[7,8]\",1,\"[1,2,3]\",\"[[9,1.5]]\"\n");
  writeFile(dir.file("hd_stopline.csv"),
            "stopline_id,stopline_ref_link,stopline_ref_lane,stopline_color,stopline_type,"
            "stopline_coords\n"
            "6,12,\"[7,8]\",1,2,\"[[8.5,-1],[8.5,1]]\"\n");
  writeFile(dir.file("hd_arrow.csv"),
            "arrow_id,arrow_ref_lane,arrow_direction,arrow_coords\n"
            "2,7,\"[1,3]\",\"[[1,0],[2,0]]\"\n");
  writeFile(dir.file("EgoMap.csv"), RUN);
}

//! A command line that must fail.
struct Failure {
  const char* what;
  std::vector<std::string> args;
  int exit_code;
  std::string err;  //!< the start of the message
};

//! Runs each case: its exit status, nothing on standard output, one line on
//! standard error starting with its message, and `out` left holding `previous`.
inline void expectFailures(const std::vector<Failure>& cases, const std::string& out,
                           const std::string& previous) {
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.what);
    const testing_support::ProcessResult r = testing_support::runEgomap(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(testing_support::readFile(out), previous);
  }
}

}  // namespace view_fixture
