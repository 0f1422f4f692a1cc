// The eight map table readers: each layer names its noun and its columns, in
// the order in which they are checked and converted.
#include <egomap/utils.h>

#include "table_reader.h"

using table::Column;

namespace {

//! The noun and the columns of the table of `Record`.
template <class Record>
struct Layer;

// link_id,link_fc,link_type,link_speed_max,link_speed_min,link_direction,link_lanenum,link_coords
// 12,3,2,60.0,0,1,2,"[[258119.4,4149964.9],[258130.0,4149970.0]]"
template <>
struct Layer<RoadInfo> {
  static constexpr std::string_view NOUN = "道路信息";
  static const std::array<Column<RoadInfo>, 8> COLUMNS;
};
const std::array<Column<RoadInfo>, 8> Layer<RoadInfo>::COLUMNS{{
    {"link_id", [](RoadInfo& r, std::string_view f) { r.id = toInt(f); }},
    {"link_fc", [](RoadInfo& r, std::string_view f) { r.fc = toInt(f); }},
    {"link_type", [](RoadInfo& r, std::string_view f) { r.type = toInt(f); }},
    {"link_speed_max", [](RoadInfo& r, std::string_view f) { r.speed_max = toTruncatedInt(f); }},
    {"link_speed_min", [](RoadInfo& r, std::string_view f) { r.speed_min = toTruncatedInt(f); }},
    {"link_direction", [](RoadInfo& r, std::string_view f) { r.direction = toInt(f); }},
    {"link_lanenum", [](RoadInfo& r, std::string_view f) { r.lanenum = toInt(f); }},
    {"link_coords", [](RoadInfo& r, std::string_view f) { r.coords = parseCoords(f); }},
}};

// lane_id,lane_length,lane_type,lane_width,lane_turn,lane_ref_link,lane_speed_max,lane_speed_min,lane_coords
// 7,35.2,1,3.5,0,12,60,0,"[[258119.4,4149964.9],[258130.0,4149970.0]]"
template <>
struct Layer<LaneInfo> {
  static constexpr std::string_view NOUN = "车道信息";
  static const std::array<Column<LaneInfo>, 9> COLUMNS;
};
const std::array<Column<LaneInfo>, 9> Layer<LaneInfo>::COLUMNS{{
    {"lane_id", [](LaneInfo& r, std::string_view f) { r.id = toInt(f); }},
    {"lane_length", [](LaneInfo& r, std::string_view f) { r.length = toReal(f); }},
    {"lane_type", [](LaneInfo& r, std::string_view f) { r.type = toInt(f); }},
    {"lane_width", [](LaneInfo& r, std::string_view f) { r.width = toReal(f); }},
    {"lane_turn", [](LaneInfo& r, std::string_view f) { r.turn = toInt(f); }},
    {"lane_ref_link", [](LaneInfo& r, std::string_view f) { r.ref_link = toInt(f); }},
    {"lane_speed_max", [](LaneInfo& r, std::string_view f) { r.speed_max = toInt(f); }},
    {"lane_speed_min", [](LaneInfo& r, std::string_view f) { r.speed_min = toInt(f); }},
    {"lane_coords", [](LaneInfo& r, std::string_view f) { r.coords = parseCoords(f); }},
}};

// inter_id,inter_type,inter_in_shape,inter_ref_link,inter_coords
// 3,1,0,"[12,13]","[[258119.4,4149964.9],[258121.0,4149966.0]]"
template <>
struct Layer<InterInfo> {
  static constexpr std::string_view NOUN = "路口信息";
  static const std::array<Column<InterInfo>, 5> COLUMNS;
};
const std::array<Column<InterInfo>, 5> Layer<InterInfo>::COLUMNS{{
    {"inter_id", [](InterInfo& r, std::string_view f) { r.id = toInt(f); }},
    {"inter_type", [](InterInfo& r, std::string_view f) { r.type = toInt(f); }},
    {"inter_in_shape", [](InterInfo& r, std::string_view f) { r.in_shape = toInt(f); }},
    {"inter_ref_link", [](InterInfo& r, std::string_view f) { r.ref_link = parseRef(f); }},
    {"inter_coords", [](InterInfo& r, std::string_view f) { r.coords = parseCoords(f); }},
}};

// cross_id,cross_coords
// 5,"[[258119.4,4149964.9],[258121.0,4149966.0]]"
template <>
struct Layer<CrosswalkInfo> {
  static constexpr std::string_view NOUN = "人行横道信息";
  static const std::array<Column<CrosswalkInfo>, 2> COLUMNS;
};
const std::array<Column<CrosswalkInfo>, 2> Layer<CrosswalkInfo>::COLUMNS{{
    {"cross_id", [](CrosswalkInfo& r, std::string_view f) { r.id = toInt(f); }},
    {"cross_coords", [](CrosswalkInfo& r, std::string_view f) { r.coords = parseCoords(f); }},
}};

// sign_id,sign_type,sign_type1,sign_ref_link,sign_coords
// 9,2,31,12,"[[258119.4,4149964.9]]"
template <>
struct Layer<SignalInfo> {
  static constexpr std::string_view NOUN = "交通标牌信息";
  static const std::array<Column<SignalInfo>, 5> COLUMNS;
};
const std::array<Column<SignalInfo>, 5> Layer<SignalInfo>::COLUMNS{{
    {"sign_id", [](SignalInfo& r, std::string_view f) { r.id = toInt(f); }},
    {"sign_type", [](SignalInfo& r, std::string_view f) { r.type = toInt(f); }},
    {"sign_type1", [](SignalInfo& r, std::string_view f) { r.type1 = toInt(f); }},
    {"sign_ref_link", [](SignalInfo& r, std::string_view f) { r.ref_link = toInt(f); }},
    {"sign_coords", [](SignalInfo& r, std::string_view f) { r.coords = parseCoords(f); }},
}};

// trafficlight_id,trafficlight_ref_link,trafficlight_ref_lane,trafficlight_type,trafficlight_head,trafficlight_coords
// 4,12,"[7,8]",1,"[1,2,3]","[[258119.4,4149964.9]]"
template <>
struct Layer<TrafficlightInfo> {
  static constexpr std::string_view NOUN = "交通信号灯信息";
  static const std::array<Column<TrafficlightInfo>, 6> COLUMNS;
};
const std::array<Column<TrafficlightInfo>, 6> Layer<TrafficlightInfo>::COLUMNS{{
    {"trafficlight_id", [](TrafficlightInfo& r, std::string_view f) { r.id = toInt(f); }},
    {"trafficlight_ref_link",
     [](TrafficlightInfo& r, std::string_view f) { r.ref_link = toInt(f); }},
    {"trafficlight_ref_lane",
     [](TrafficlightInfo& r, std::string_view f) { r.ref_lane = parseRef(f); }},
    {"trafficlight_type", [](TrafficlightInfo& r, std::string_view f) { r.type = toInt(f); }},
    {"trafficlight_head", [](TrafficlightInfo& r, std::string_view f) { r.head = parseRef(f); }},
    {"trafficlight_coords",
     [](TrafficlightInfo& r, std::string_view f) { r.coords = parseCoords(f); }},
}};

// stopline_id,stopline_ref_link,stopline_ref_lane,stopline_color,stopline_type,stopline_coords
// 6,12,"[7,8]",1,2,"[[258119.4,4149964.9],[258123.0,4149964.9]]"
template <>
struct Layer<StoplineInfo> {
  static constexpr std::string_view NOUN = "停止线信息";
  static const std::array<Column<StoplineInfo>, 6> COLUMNS;
};
const std::array<Column<StoplineInfo>, 6> Layer<StoplineInfo>::COLUMNS{{
    {"stopline_id", [](StoplineInfo& r, std::string_view f) { r.id = toInt(f); }},
    {"stopline_ref_link", [](StoplineInfo& r, std::string_view f) { r.ref_link = toInt(f); }},
    {"stopline_ref_lane", [](StoplineInfo& r, std::string_view f) { r.ref_lane = parseRef(f); }},
    {"stopline_color", [](StoplineInfo& r, std::string_view f) { r.color = toInt(f); }},
    {"stopline_type", [](StoplineInfo& r, std::string_view f) { r.type = toInt(f); }},
    {"stopline_coords", [](StoplineInfo& r, std::string_view f) { r.coords = parseCoords(f); }},
}};

// arrow_id,arrow_ref_lane,arrow_direction[,arrow_coords]
// 2,7,"[1,3]","[[258119.4,4149964.9],[258120.4,4149964.9]]"
// arrow_coords is optional: without it every arrow has empty coords.
template <>
struct Layer<ArrowInfo> {
  static constexpr std::string_view NOUN = "箭头信息";
  static const std::array<Column<ArrowInfo>, 4> COLUMNS;
};
const std::array<Column<ArrowInfo>, 4> Layer<ArrowInfo>::COLUMNS{{
    {"arrow_id", [](ArrowInfo& r, std::string_view f) { r.id = toInt(f); }},
    {"arrow_ref_lane", [](ArrowInfo& r, std::string_view f) { r.ref_lane = toInt(f); }},
    {"arrow_direction", [](ArrowInfo& r, std::string_view f) { r.direction = parseRef(f); }},
    {"arrow_coords", [](ArrowInfo& r, std::string_view f) { r.coords = parseCoords(f); }, false},
}};

}  // namespace

template <class Record>
std::vector<Record> readMapTable(const std::string& path, const TableReadOptions& options) {
  return table::readTable(path, Layer<Record>::NOUN, Layer<Record>::COLUMNS, options);
}

template std::vector<RoadInfo> readMapTable(const std::string&, const TableReadOptions&);
template std::vector<LaneInfo> readMapTable(const std::string&, const TableReadOptions&);
template std::vector<InterInfo> readMapTable(const std::string&, const TableReadOptions&);
template std::vector<CrosswalkInfo> readMapTable(const std::string&, const TableReadOptions&);
template std::vector<SignalInfo> readMapTable(const std::string&, const TableReadOptions&);
template std::vector<TrafficlightInfo> readMapTable(const std::string&, const TableReadOptions&);
template std::vector<StoplineInfo> readMapTable(const std::string&, const TableReadOptions&);
template std::vector<ArrowInfo> readMapTable(const std::string&, const TableReadOptions&);

std::vector<RoadInfo> readRoadsFromCSV(const std::string& path) {
  return readMapTable<RoadInfo>(path);
}
std::vector<LaneInfo> readLanesFromCSV(const std::string& path) {
  return readMapTable<LaneInfo>(path);
}
std::vector<InterInfo> readIntersectionsFromCSV(const std::string& path) {
  return readMapTable<InterInfo>(path);
}
std::vector<CrosswalkInfo> readCrosswalksFromCSV(const std::string& path) {
  return readMapTable<CrosswalkInfo>(path);
}
std::vector<SignalInfo> readSignalsFromCSV(const std::string& path) {
  return readMapTable<SignalInfo>(path);
}
std::vector<TrafficlightInfo> readTrafficlightsFromCSV(const std::string& path) {
  return readMapTable<TrafficlightInfo>(path);
}
std::vector<StoplineInfo> readStopLinesFromCSV(const std::string& path) {
  return readMapTable<StoplineInfo>(path);
}
std::vector<ArrowInfo> readArrowsFromCSV(const std::string& path) {
  return readMapTable<ArrowInfo>(path);
}
