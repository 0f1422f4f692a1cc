// Plain records shared by the table readers, the layer queries and the run.
#pragma once

#include <cstdint>
#include <vector>

//! A planar point. For map geometry z is 0; for a query point z carries the
//! vehicle heading in radians, measured from the map's +x axis towards +y.
struct Point {
  double x = 0.0;  //!< map-frame x, map units
  double y = 0.0;  //!< map-frame y, map units
  double z = 0.0;  //!< heading in radians for a query point, 0 for map geometry

  Point() = default;
  Point(double x, double y, double z) : x(x), y(y), z(z) {}
};

//! Axis-aligned rectangle; min <= max on each axis when built from numbers.
struct BoundingBox {
  double min_x = 0.0;  //!< smallest x, map units
  double max_x = 0.0;  //!< largest x, map units
  double min_y = 0.0;  //!< smallest y, map units
  double max_y = 0.0;  //!< largest y, map units
};

//! One road link of hd_link.csv.
struct RoadInfo {
  int id = 0;                 //!< link_id
  int fc = 0;                 //!< link_fc, functional class code
  int type = 0;               //!< link_type, type code
  int speed_max = 0;          //!< link_speed_max, truncated toward zero
  int speed_min = 0;          //!< link_speed_min, truncated toward zero
  int direction = 0;          //!< link_direction, direction code
  int lanenum = 0;            //!< link_lanenum, number of lanes
  std::vector<Point> coords;  //!< link_coords, polyline in map coordinates (z = 0)
};

//! One lane of hd_lane.csv.
struct LaneInfo {
  int id = 0;                 //!< lane_id
  double length = 0.0;        //!< lane_length, as in the table
  int type = 0;               //!< lane_type, type code
  double width = 0.0;         //!< lane_width, map units; the acceptance distance of getLane
  int turn = 0;               //!< lane_turn, turn code
  int ref_link = 0;           //!< lane_ref_link, id of the referred road link
  int speed_max = 0;          //!< lane_speed_max
  int speed_min = 0;          //!< lane_speed_min
  std::vector<Point> coords;  //!< lane_coords, polyline in map coordinates (z = 0)
};

//! One intersection of hd_intersections.csv.
struct InterInfo {
  int id = 0;                 //!< inter_id
  std::vector<int> ref_link;  //!< inter_ref_link, ids of the links meeting here
  int type = 0;               //!< inter_type, type code
  int in_shape = 0;           //!< inter_in_shape, shape code
  std::vector<Point> coords;  //!< inter_coords, shape points (z = 0); their mean is the position
};

//! One crosswalk of hd_crosswalks.csv.
struct CrosswalkInfo {
  int id = 0;                 //!< cross_id
  std::vector<Point> coords;  //!< cross_coords, shape points (z = 0); their mean is the position
};

//! One traffic sign of hd_sign.csv.
struct SignalInfo {
  int id = 0;                 //!< sign_id
  int type = 0;               //!< sign_type, type code
  int type1 = 0;              //!< sign_type1, second type code
  int ref_link = 0;           //!< sign_ref_link, id of the referred road link
  std::vector<Point> coords;  //!< sign_coords, shape points (z = 0); their mean is the position
};

//! One traffic light of hd_trafficlight.csv.
struct TrafficlightInfo {
  int id = 0;                 //!< trafficlight_id
  int ref_link = 0;           //!< trafficlight_ref_link, id of the referred road link
  std::vector<int> ref_lane;  //!< trafficlight_ref_lane, ids of the referred lanes
  int type = 0;               //!< trafficlight_type, type code
  std::vector<int> head;      //!< trafficlight_head, integers of the head column
  std::vector<Point> coords;  //!< trafficlight_coords, points (z = 0); their mean is the position
};

//! One stop line of hd_stopline.csv.
struct StoplineInfo {
  int id = 0;                 //!< stopline_id
  int ref_link = 0;           //!< stopline_ref_link, id of the referred road link
  std::vector<int> ref_lane;  //!< stopline_ref_lane, ids of the referred lanes
  int color = 0;              //!< stopline_color, colour code
  int type = 0;               //!< stopline_type, type code
  std::vector<Point> coords;  //!< stopline_coords, points (z = 0); their mean is the position
};

//! One road arrow of hd_arrow.csv.
struct ArrowInfo {
  int id = 0;                  //!< arrow_id
  int ref_lane = 0;            //!< arrow_ref_lane, id of the referred lane
  std::vector<int> direction;  //!< arrow_direction, direction codes
  std::vector<Point> coords;   //!< arrow_coords when the table has that column, else empty
};
