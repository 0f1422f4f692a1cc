// The eight map layers as one table of types. Each layer names its record, its
// name on the command line, its table file, the noun of its diagnostics, its
// columns (each with the record member it fills and the conversion that fills
// it), its placeholder, what it is drawn as and how it is queried. The table
// readers, readMapLayers, the query answers, the exports, the plot and the
// Python records all iterate this table, so a new column is one line in its
// layer's COLUMNS (and its member in the record).
//
//   layers::forEachLayer([](auto layer) {
//     using L = decltype(layer);  // layers::Layer<RoadInfo>, Layer<LaneInfo>, ...
//     std::cout << L::NAME << " " << L::TABLE_FILE << "\n";
//   });
//   layers::visitLayer("lane", visitor);  // false for an unknown name
#pragma once

#include <egomap/engine.h>
#include <egomap/hd_map.h>
#include <egomap/map_types.h>
#include <egomap/utils.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace layers {

//! What a layer's records are drawn as (GeoJSON, SVG).
enum class Geometry {
  LINE,  //!< a polyline (links, lanes, stop lines)
  AREA,  //!< an outline, closed into a polygon (intersections, crosswalks, arrows)
  SPOT,  //!< separate points (signs, traffic lights)
};

//! How a layer is queried at a point.
enum class Query {
  POINT,    //!< the point alone: the first feature within its own distance
  RADIUS,   //!< every feature whose centroid lies within a radius
  FORWARD,  //!< as RADIUS, and the centroid ahead of the heading in point.z
};

//! One column of a table: its header name, the record member it fills and the
//! conversion that turns the field's text into that member.
template <class Record, class Field>
struct Column {
  using RecordType = Record;
  using FieldType = Field;

  std::string_view name;               //!< header name, "link_id"
  Field Record::*member;               //!< the member it fills, &RoadInfo::id
  Field (*convert)(std::string_view);  //!< toInt, toReal, toTruncatedInt, parseRef, parseCoords
  bool required = true;                //!< an optional column is read only when the header has it
  std::string_view note{};             //!< what the value is, beyond its name ("type code")

  //! The field's name: the column name without the layer prefix ("id").
  constexpr std::string_view field() const { return name.substr(name.find('_') + 1); }
  //! Whether this column holds the layer's geometry (the points drawn and measured).
  static constexpr bool IS_GEOMETRY = std::is_same_v<Field, std::vector<Point>>;
};

//! A column of `Record` filling `member` through `convert`.
template <class Record, class Field>
constexpr Column<Record, Field> column(std::string_view name, Field Record::*member,
                                       Field (*convert)(std::string_view),
                                       std::string_view note = {}) {
  return {name, member, convert, true, note};
}
//! A column that a table may lack; its member keeps its default then.
template <class Record, class Field>
constexpr Column<Record, Field> optionalColumn(std::string_view name, Field Record::*member,
                                               Field (*convert)(std::string_view),
                                               std::string_view note = {}) {
  return {name, member, convert, false, note};
}

//! The layer whose records are `Record`. Each specialisation holds:
//!   Record, NAME, TABLE_FILE, NOUN (diagnostics), RECORD_NAME, TITLE ("One <TITLE> of
//!   <TABLE_FILE>."), GEOMETRY, QUERY, MEMBER (of MapLayers), COLUMNS (a tuple, in table order),
//!   optionally FIELD_ORDER (the columns' order in the record, when it is not the
//!   table's), placeholder(), and query() on records and on an HdMap.
template <class Record>
struct Layer;

// link_id,link_fc,link_type,link_speed_max,link_speed_min,link_direction,link_lanenum,link_coords
// 12,3,2,60.0,0,1,2,"[[258119.4,4149964.9],[258130.0,4149970.0]]"
template <>
struct Layer<RoadInfo> {
  using Record = RoadInfo;
  static constexpr std::string_view NAME = "link";
  static constexpr std::string_view TABLE_FILE = "hd_link.csv";
  static constexpr std::string_view NOUN = "道路信息";
  static constexpr std::string_view RECORD_NAME = "RoadInfo";
  static constexpr std::string_view TITLE = "road link";
  static constexpr Geometry GEOMETRY = Geometry::LINE;
  static constexpr Query QUERY = Query::POINT;
  static constexpr auto MEMBER = &MapLayers::links;
  static constexpr std::tuple COLUMNS{
      column("link_id", &RoadInfo::id, toInt),
      column("link_fc", &RoadInfo::fc, toInt, "functional class code"),
      column("link_type", &RoadInfo::type, toInt, "type code"),
      column("link_speed_max", &RoadInfo::speed_max, toTruncatedInt),
      column("link_speed_min", &RoadInfo::speed_min, toTruncatedInt),
      column("link_direction", &RoadInfo::direction, toInt),
      column("link_lanenum", &RoadInfo::lanenum, toInt),
      column("link_coords", &RoadInfo::coords, parseCoords),
  };
  static Record placeholder() { return linkPlaceholder(); }
  static std::vector<Record> query(const std::vector<Record>& records, const Point& p, double) {
    return getLink(records, p);
  }
  static std::vector<Record> query(const HdMap& map, const Point& p, double) { return map.link(p); }
};

// lane_id,lane_length,lane_type,lane_width,lane_turn,lane_ref_link,lane_speed_max,lane_speed_min,lane_coords
// 7,35.2,1,3.5,0,12,60,0,"[[258119.4,4149964.9],[258130.0,4149970.0]]"
template <>
struct Layer<LaneInfo> {
  using Record = LaneInfo;
  static constexpr std::string_view NAME = "lane";
  static constexpr std::string_view TABLE_FILE = "hd_lane.csv";
  static constexpr std::string_view NOUN = "车道信息";
  static constexpr std::string_view RECORD_NAME = "LaneInfo";
  static constexpr std::string_view TITLE = "lane";
  static constexpr Geometry GEOMETRY = Geometry::LINE;
  static constexpr Query QUERY = Query::POINT;
  static constexpr auto MEMBER = &MapLayers::lanes;
  static constexpr std::tuple COLUMNS{
      column("lane_id", &LaneInfo::id, toInt),
      column("lane_length", &LaneInfo::length, toReal),
      column("lane_type", &LaneInfo::type, toInt, "type code"),
      column("lane_width", &LaneInfo::width, toReal, "map units"),
      column("lane_turn", &LaneInfo::turn, toInt, "turn code"),
      column("lane_ref_link", &LaneInfo::ref_link, toInt),
      column("lane_speed_max", &LaneInfo::speed_max, toInt),
      column("lane_speed_min", &LaneInfo::speed_min, toInt),
      column("lane_coords", &LaneInfo::coords, parseCoords),
  };
  static Record placeholder() { return lanePlaceholder(); }
  static std::vector<Record> query(const std::vector<Record>& records, const Point& p, double) {
    return getLane(records, p);
  }
  static std::vector<Record> query(const HdMap& map, const Point& p, double) { return map.lane(p); }
};

// inter_id,inter_type,inter_in_shape,inter_ref_link,inter_coords
// 3,1,0,"[12,13]","[[258119.4,4149964.9],[258121.0,4149966.0]]"
template <>
struct Layer<InterInfo> {
  using Record = InterInfo;
  static constexpr std::string_view NAME = "intersection";
  static constexpr std::string_view TABLE_FILE = "hd_intersections.csv";
  static constexpr std::string_view NOUN = "路口信息";
  static constexpr std::string_view RECORD_NAME = "InterInfo";
  static constexpr std::string_view TITLE = "intersection";
  static constexpr Geometry GEOMETRY = Geometry::AREA;
  static constexpr Query QUERY = Query::RADIUS;
  static constexpr auto MEMBER = &MapLayers::inters;
  static constexpr std::tuple COLUMNS{
      column("inter_id", &InterInfo::id, toInt),
      column("inter_type", &InterInfo::type, toInt, "type code"),
      column("inter_in_shape", &InterInfo::in_shape, toInt),
      column("inter_ref_link", &InterInfo::ref_link, parseRef, "ids of the links meeting here"),
      column("inter_coords", &InterInfo::coords, parseCoords),
  };
  //! The record declares ref_link second: id, ref_link, type, in_shape, coords.
  static constexpr std::array<std::size_t, 5> FIELD_ORDER{0, 3, 1, 2, 4};
  static Record placeholder() { return interPlaceholder(); }
  static std::vector<Record> query(const std::vector<Record>& records, const Point& p, double r) {
    return getInters(records, p, r);
  }
  static std::vector<Record> query(const HdMap& map, const Point& p, double r) {
    return map.inters(p, r);
  }
};

// cross_id,cross_coords
// 5,"[[258119.4,4149964.9],[258121.0,4149966.0]]"
template <>
struct Layer<CrosswalkInfo> {
  using Record = CrosswalkInfo;
  static constexpr std::string_view NAME = "crosswalk";
  static constexpr std::string_view TABLE_FILE = "hd_crosswalks.csv";
  static constexpr std::string_view NOUN = "人行横道信息";
  static constexpr std::string_view RECORD_NAME = "CrosswalkInfo";
  static constexpr std::string_view TITLE = "crosswalk";
  static constexpr Geometry GEOMETRY = Geometry::AREA;
  static constexpr Query QUERY = Query::RADIUS;
  static constexpr auto MEMBER = &MapLayers::crosswalks;
  static constexpr std::tuple COLUMNS{
      column("cross_id", &CrosswalkInfo::id, toInt),
      column("cross_coords", &CrosswalkInfo::coords, parseCoords),
  };
  static Record placeholder() { return crosswalkPlaceholder(); }
  static std::vector<Record> query(const std::vector<Record>& records, const Point& p, double r) {
    return getCrosswalks(records, p, r);
  }
  static std::vector<Record> query(const HdMap& map, const Point& p, double r) {
    return map.crosswalks(p, r);
  }
};

// sign_id,sign_type,sign_type1,sign_ref_link,sign_coords
// 9,2,31,12,"[[258119.4,4149964.9]]"
template <>
struct Layer<SignalInfo> {
  using Record = SignalInfo;
  static constexpr std::string_view NAME = "sign";
  static constexpr std::string_view TABLE_FILE = "hd_sign.csv";
  static constexpr std::string_view NOUN = "交通标牌信息";
  static constexpr std::string_view RECORD_NAME = "SignalInfo";
  static constexpr std::string_view TITLE = "traffic sign";
  static constexpr Geometry GEOMETRY = Geometry::SPOT;
  static constexpr Query QUERY = Query::RADIUS;
  static constexpr auto MEMBER = &MapLayers::signals;
  static constexpr std::tuple COLUMNS{
      column("sign_id", &SignalInfo::id, toInt),
      column("sign_type", &SignalInfo::type, toInt),
      column("sign_type1", &SignalInfo::type1, toInt),
      column("sign_ref_link", &SignalInfo::ref_link, toInt),
      column("sign_coords", &SignalInfo::coords, parseCoords),
  };
  static Record placeholder() { return signalPlaceholder(); }
  static std::vector<Record> query(const std::vector<Record>& records, const Point& p, double r) {
    return getSignals(records, p, r);
  }
  static std::vector<Record> query(const HdMap& map, const Point& p, double r) {
    return map.signals(p, r);
  }
};

// trafficlight_id,trafficlight_ref_link,trafficlight_ref_lane,trafficlight_type,trafficlight_head,trafficlight_coords
// 4,12,"[7,8]",1,"[1,2,3]","[[258119.4,4149964.9]]"
template <>
struct Layer<TrafficlightInfo> {
  using Record = TrafficlightInfo;
  static constexpr std::string_view NAME = "trafficlight";
  static constexpr std::string_view TABLE_FILE = "hd_trafficlight.csv";
  static constexpr std::string_view NOUN = "交通信号灯信息";
  static constexpr std::string_view RECORD_NAME = "TrafficlightInfo";
  static constexpr std::string_view TITLE = "traffic light";
  static constexpr Geometry GEOMETRY = Geometry::SPOT;
  static constexpr Query QUERY = Query::FORWARD;
  static constexpr auto MEMBER = &MapLayers::trafficlights;
  static constexpr std::tuple COLUMNS{
      column("trafficlight_id", &TrafficlightInfo::id, toInt),
      column("trafficlight_ref_link", &TrafficlightInfo::ref_link, toInt),
      column("trafficlight_ref_lane", &TrafficlightInfo::ref_lane, parseRef,
             "ids of the referred lanes"),
      column("trafficlight_type", &TrafficlightInfo::type, toInt),
      column("trafficlight_head", &TrafficlightInfo::head, parseRef),
      column("trafficlight_coords", &TrafficlightInfo::coords, parseCoords),
  };
  static Record placeholder() { return trafficlightPlaceholder(); }
  static std::vector<Record> query(const std::vector<Record>& records, const Point& p, double r) {
    return getForwardTrafficlight(records, p, r);
  }
  static std::vector<Record> query(const HdMap& map, const Point& p, double r) {
    return map.forwardTrafficlights(p, r);
  }
};

// stopline_id,stopline_ref_link,stopline_ref_lane,stopline_color,stopline_type,stopline_coords
// 6,12,"[7,8]",1,2,"[[258119.4,4149964.9],[258123.0,4149964.9]]"
template <>
struct Layer<StoplineInfo> {
  using Record = StoplineInfo;
  static constexpr std::string_view NAME = "stopline";
  static constexpr std::string_view TABLE_FILE = "hd_stopline.csv";
  static constexpr std::string_view NOUN = "停止线信息";
  static constexpr std::string_view RECORD_NAME = "StoplineInfo";
  static constexpr std::string_view TITLE = "stop line";
  static constexpr Geometry GEOMETRY = Geometry::LINE;
  static constexpr Query QUERY = Query::FORWARD;
  static constexpr auto MEMBER = &MapLayers::stoplines;
  static constexpr std::tuple COLUMNS{
      column("stopline_id", &StoplineInfo::id, toInt),
      column("stopline_ref_link", &StoplineInfo::ref_link, toInt),
      column("stopline_ref_lane", &StoplineInfo::ref_lane, parseRef, "ids of the referred lanes"),
      column("stopline_color", &StoplineInfo::color, toInt, "colour code"),
      column("stopline_type", &StoplineInfo::type, toInt, "type code"),
      column("stopline_coords", &StoplineInfo::coords, parseCoords),
  };
  static Record placeholder() { return stoplinePlaceholder(); }
  static std::vector<Record> query(const std::vector<Record>& records, const Point& p, double r) {
    return getStopline(records, p, r);
  }
  static std::vector<Record> query(const HdMap& map, const Point& p, double r) {
    return map.stoplines(p, r);
  }
};

// arrow_id,arrow_ref_lane,arrow_direction[,arrow_coords]
// 2,7,"[1,3]","[[258119.4,4149964.9],[258120.4,4149964.9]]"
// arrow_coords is optional: without it every arrow has empty coords.
template <>
struct Layer<ArrowInfo> {
  using Record = ArrowInfo;
  static constexpr std::string_view NAME = "arrow";
  static constexpr std::string_view TABLE_FILE = "hd_arrow.csv";
  static constexpr std::string_view NOUN = "箭头信息";
  static constexpr std::string_view RECORD_NAME = "ArrowInfo";
  static constexpr std::string_view TITLE = "road arrow";
  static constexpr Geometry GEOMETRY = Geometry::AREA;
  static constexpr Query QUERY = Query::FORWARD;
  static constexpr auto MEMBER = &MapLayers::arrows;
  static constexpr std::tuple COLUMNS{
      column("arrow_id", &ArrowInfo::id, toInt),
      column("arrow_ref_lane", &ArrowInfo::ref_lane, toInt),
      column("arrow_direction", &ArrowInfo::direction, parseRef, "direction codes"),
      optionalColumn("arrow_coords", &ArrowInfo::coords, parseCoords),
  };
  static Record placeholder() { return arrowPlaceholder(); }
  static std::vector<Record> query(const std::vector<Record>& records, const Point& p, double r) {
    return getArrow(records, p, r);
  }
  static std::vector<Record> query(const HdMap& map, const Point& p, double r) {
    return map.arrows(p, r);
  }
};

//! The record types of the layers, in the order of --help and of MapLayers.
using Records = std::tuple<RoadInfo, LaneInfo, InterInfo, CrosswalkInfo, SignalInfo,
                           TrafficlightInfo, StoplineInfo, ArrowInfo>;

//! The number of layers.
inline constexpr std::size_t COUNT = std::tuple_size_v<Records>;

//! Calls `visit(Layer<Record>{})` for every layer, in order.
template <class Visitor>
constexpr void forEachLayer(Visitor&& visit) {
  const auto visit_all = [&]<std::size_t... I>(std::index_sequence<I...>) {
    (visit(Layer<std::tuple_element_t<I, Records>>{}), ...);
  };
  visit_all(std::make_index_sequence<COUNT>{});
}

//! Calls `visit(Layer<Record>{})` for the layer named `name`; false (and no
//! call) when no layer has that name.
template <class Visitor>
constexpr bool visitLayer(std::string_view name, Visitor&& visit) {
  bool found = false;
  forEachLayer([&](auto layer) {
    if (!found && decltype(layer)::NAME == name) {
      found = true;
      visit(layer);
    }
  });
  return found;
}

//! The layer names, in order.
inline constexpr std::array<std::string_view, COUNT> NAMES = [] {
  std::array<std::string_view, COUNT> names{};
  std::size_t i = 0;
  forEachLayer([&](auto layer) { names[i++] = decltype(layer)::NAME; });
  return names;
}();

//! The number of columns of the table of `Record`.
template <class Record>
inline constexpr std::size_t COLUMN_COUNT = std::tuple_size_v<decltype(Layer<Record>::COLUMNS)>;

//! The column of `Record`'s table at position `I` (table order).
template <class Record, std::size_t I>
inline constexpr const auto& COLUMN = std::get<I>(Layer<Record>::COLUMNS);

//! Calls `visit(column)` for every column of the table of `Record`, in table
//! order (the order in which a row is converted and in which GeoJSON lists them).
template <class Record, class Visitor>
constexpr void forEachColumn(Visitor&& visit) {
  std::apply([&](const auto&... c) { (visit(c), ...); }, Layer<Record>::COLUMNS);
}

//! The columns' positions in the order in which `Record` declares their members.
template <class Record>
constexpr std::array<std::size_t, COLUMN_COUNT<Record>> fieldOrder() {
  if constexpr (requires { Layer<Record>::FIELD_ORDER; }) {
    return Layer<Record>::FIELD_ORDER;
  } else {
    std::array<std::size_t, COLUMN_COUNT<Record>> order{};
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    return order;
  }
}

// Every layer's FIELD_ORDER names each of its columns once.
static_assert([] {
  bool ok = true;
  forEachLayer([&](auto layer) {
    const auto order = fieldOrder<typename decltype(layer)::Record>();
    std::array<bool, order.size()> seen{};
    for (const std::size_t i : order) {
      ok = ok && i < order.size() && !seen[i];
      if (i < order.size()) seen[i] = true;
    }
  });
  return ok;
}());

//! Calls `visit(column)` for every column of the table of `Record`, in the
//! record's declaration order (query answers and Python records list fields so).
template <class Record, class Visitor>
constexpr void forEachField(Visitor&& visit) {
  constexpr auto ORDER = fieldOrder<Record>();
  const auto visit_all = [&]<std::size_t... I>(std::index_sequence<I...>) {
    (visit(COLUMN<Record, ORDER[I]>), ...);
  };
  visit_all(std::make_index_sequence<ORDER.size()>{});
}

namespace detail {
inline bool sameField(const std::vector<Point>& a, const std::vector<Point>& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](const Point& p, const Point& q) { return p.x == q.x && p.y == q.y; });
}
template <class Field>
bool sameField(const Field& a, const Field& b) {
  return a == b;
}
}  // namespace detail

//! Whether a query's answer says "nothing qualifies": the layer's placeholder
//! record alone, equal to it in every field (coordinates by x and y). The
//! queries answer a miss so; `egomap query` and the Python module leave such an
//! answer out (an empty list) unless asked for the raw answer.
template <class Record>
bool isPlaceholderAnswer(const std::vector<Record>& answer) {
  if (answer.size() != 1) return false;
  static const Record placeholder = Layer<Record>::placeholder();
  bool same = true;
  forEachField<Record>([&](const auto& c) {
    same = same && detail::sameField(answer[0].*c.member, placeholder.*c.member);
  });
  return same;
}

//! The path of the table of `Record` in `map_dir`: map_dir + "/" + TABLE_FILE.
template <class Record>
std::string tablePath(const std::string& map_dir) {
  std::string path = map_dir;
  path += '/';
  path += Layer<Record>::TABLE_FILE;
  return path;
}

}  // namespace layers
