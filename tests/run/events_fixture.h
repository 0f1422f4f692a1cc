// The drawn run with a known story that the events are tested on, and the
// EgoMap.csv text of drawn rows.
#pragma once

#include <egomap/events.h>

#include <string>
#include <utility>
#include <vector>

namespace events_fixture {

// One drawn row: time, position, link with its limits, lane ("" for none).
struct R {
  double t;
  double x;
  int link;
  int smax;
  int smin;
  std::string lane;
};

// EgoMap.csv text of `rows` at y = 0, with the lane_id column unless `lanes` is false.
inline std::string egoMap(const std::vector<R>& rows, bool lanes = true) {
  std::string s =
      "simTime,simFrame,playerId,posX,posY,posH,road_link_id,road_fc,road_type,"
      "road_speed_max,road_speed_min";
  s += lanes ? ",match_distance,link_offset,lane_id\n" : "\n";
  int frame = 1;
  for (const R& r : rows) {
    s += std::to_string(r.t) + "," + std::to_string(frame++) + ",1," + std::to_string(r.x) +
         ",0.0,0.0," + std::to_string(r.link) + ",3,2," + std::to_string(r.smax) + "," +
         std::to_string(r.smin);
    s += lanes ? ",0.1,0.0," + r.lane + "\n" : "\n";
  }
  return s;
}

inline std::vector<Point> pts(std::initializer_list<std::pair<double, double>> xy) {
  std::vector<Point> out;
  for (const auto& [x, y] : xy) out.emplace_back(x, y, 0.0);
  return out;
}

// The drawn story: off the map, on link 1 up to a stop line, a stop, across
// the line, through junction 7 onto link 2, over crosswalk 5 in one step, 3 s
// above link 2's 50 km/h, a lane change, off the map on the last row.
//
//   y
//   4 |                          +-------+   ##      junction 7: x 20..30, y -5..5
//   0 | o  o  >  > [s]|>  >  >   |>  >   |   ##  >  >  >  >  o    (rows 0..13, x =
//  -4 |               |          +-------+   ##      0 5 10 14 14 14 16 21 25 40 55 70 75 80)
//                 stop line 9 (x 15)       crosswalk 5 (x 34..36)
inline const std::vector<R> STORY = {
    {0, 0, 40000, 180, 0, "50000"}, {1, 5, 40000, 180, 0, "50000"}, {2, 10, 1, 50, 0, "11"},
    {3, 14, 1, 50, 0, "11"},        {4, 14, 1, 50, 0, "11"},        {5, 14, 1, 50, 0, "11"},
    {6, 16, 1, 50, 0, "11"},        {7, 21, 1, 50, 0, "11"},        {8, 25, 2, 50, 10, "21"},
    {9, 40, 2, 50, 10, "21"},       {10, 55, 2, 50, 10, "21"},      {11, 70, 2, 50, 10, "21"},
    {12, 75, 2, 50, 10, "22"},      {13, 80, 40000, 180, 0, ""},
};

inline run::EventMap storyMap() {
  InterInfo junction;
  junction.id = 7;
  junction.coords = pts({{20, -5}, {30, -5}, {30, 5}, {20, 5}});
  CrosswalkInfo crosswalk;
  crosswalk.id = 5;
  crosswalk.coords = pts({{34, -4}, {36, -4}, {36, 4}, {34, 4}});
  StoplineInfo line;
  line.id = 9;
  line.coords = pts({{15, -3}, {15, 3}});
  StoplineInfo far;  // on another road: never crossed
  far.id = 10;
  far.coords = pts({{15, 20}, {15, 26}});
  return run::EventMap({junction}, {crosswalk}, {line, far});
}

inline constexpr const char* HEADER =
    "kind,start_row,end_row,start_time,end_time,start_frame,end_frame,link_id,id,from_id,value\n";

//! The story's events with storyMap().
inline const std::string STORY_EVENTS = std::string(HEADER) +
                                        "off_map,0,1,0,1,1,2,40000,,,5.000\n"
                                        "link,2,7,2,7,3,8,1,1,,11.000\n"
                                        "stopline,5,6,5,6,6,7,1,9,,7.200\n"
                                        "junction,7,8,7,8,8,9,1,7,,14.400\n"
                                        "link,8,12,8,12,9,13,2,2,,50.000\n"
                                        "crosswalk,8,9,8,9,9,10,2,5,,54.000\n"
                                        "speed_over,9,11,9,11,10,12,2,,,54.000\n"
                                        "lane_change,11,12,11,12,12,13,2,22,21,18.000\n"
                                        "off_map,13,13,13,13,14,14,40000,,,0.000\n";

//! storyMap()'s tables, as files in `dir` (intersections, crosswalks, stop lines).
inline std::vector<std::pair<std::string, std::string>> storyTables() {
  return {{"hd_intersections.csv",
           "inter_id,inter_type,inter_in_shape,inter_ref_link,inter_coords\n"
           "7,1,0,\"[1,2]\",\"[[20,-5],[30,-5],[30,5],[20,5]]\"\n"},
          {"hd_crosswalks.csv", "cross_id,cross_coords\n5,\"[[34,-4],[36,-4],[36,4],[34,4]]\"\n"},
          {"hd_stopline.csv",
           "stopline_id,stopline_ref_link,stopline_ref_lane,stopline_color,stopline_type,"
           "stopline_coords\n"
           "9,1,[11],1,1,\"[[15,-3],[15,3]]\"\n"
           "10,3,[31],1,1,\"[[15,20],[15,26]]\"\n"}};
}

}  // namespace events_fixture
