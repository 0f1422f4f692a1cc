// The map records as read-only Python classes: each field under its C++ name,
// coords as a list of (x, y) tuples, id lists as lists of ints.
#include <egomap/map_types.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "bindings.h"

namespace egomap_python {

namespace {

py::object toPython(int v) { return py::int_(v); }
py::object toPython(double v) { return py::float_(v); }
py::object toPython(const std::vector<int>& v) { return py::cast(v); }
py::object toPython(const std::vector<Point>& coords) {
  py::list out(coords.size());
  for (std::size_t i = 0; i < coords.size(); ++i) {
    out[i] = py::make_tuple(coords[i].x, coords[i].y);
  }
  return out;
}

template <class R>
struct Field {
  const char* name;
  const char* doc;
  py::object (*get)(const R&);
};

template <auto MEMBER, class R>
Field<R> field(const char* name, const char* doc) {
  return {name, doc, [](const R& r) { return toPython(r.*MEMBER); }};
}

// One record class: a property per field, `_fields`, to_dict(), a repr that
// reads like a constructor call, and equality field by field.
template <class R>
void bindRecord(py::module_& m, const char* name, const char* doc, std::vector<Field<R>> fields) {
  py::class_<R> cls(m, name, doc);
  py::tuple names(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Field<R> f = fields[i];
    cls.def_property_readonly(
        f.name, [get = f.get](const R& r) { return get(r); }, f.doc);
    names[i] = py::str(f.name);
  }
  cls.attr("_fields") = names;
  const auto to_dict = [fields](const R& r) {
    py::dict d;
    for (const Field<R>& f : fields) d[f.name] = f.get(r);
    return d;
  };
  cls.def("to_dict", to_dict, "The fields as a dict, in declaration order.");
  cls.def("__repr__", [fields, type = std::string(name)](const R& r) {
    std::string text = type + "(";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) text += ", ";
      text.append(fields[i].name).append("=").append(py::repr(fields[i].get(r)));
    }
    return text + ")";
  });
  cls.def(
      "__eq__", [to_dict](const R& a, const R& b) { return to_dict(a).equal(to_dict(b)); },
      py::is_operator());
  cls.attr("__hash__") = py::none();
}

}  // namespace

void bindRecords(py::module_& m) {
  constexpr const char* COORDS = "polyline or shape points as a list of (x, y) map-frame tuples";
  bindRecord<RoadInfo>(m, "RoadInfo", "One road link of hd_link.csv.",
                       {
                           field<&RoadInfo::id, RoadInfo>("id", "link_id"),
                           field<&RoadInfo::fc, RoadInfo>("fc", "link_fc, functional class code"),
                           field<&RoadInfo::type, RoadInfo>("type", "link_type, type code"),
                           field<&RoadInfo::speed_max, RoadInfo>("speed_max", "link_speed_max"),
                           field<&RoadInfo::speed_min, RoadInfo>("speed_min", "link_speed_min"),
                           field<&RoadInfo::direction, RoadInfo>("direction", "link_direction"),
                           field<&RoadInfo::lanenum, RoadInfo>("lanenum", "link_lanenum"),
                           field<&RoadInfo::coords, RoadInfo>("coords", COORDS),
                       });
  bindRecord<LaneInfo>(m, "LaneInfo", "One lane of hd_lane.csv.",
                       {
                           field<&LaneInfo::id, LaneInfo>("id", "lane_id"),
                           field<&LaneInfo::length, LaneInfo>("length", "lane_length"),
                           field<&LaneInfo::type, LaneInfo>("type", "lane_type, type code"),
                           field<&LaneInfo::width, LaneInfo>("width", "lane_width, map units"),
                           field<&LaneInfo::turn, LaneInfo>("turn", "lane_turn, turn code"),
                           field<&LaneInfo::ref_link, LaneInfo>("ref_link", "lane_ref_link"),
                           field<&LaneInfo::speed_max, LaneInfo>("speed_max", "lane_speed_max"),
                           field<&LaneInfo::speed_min, LaneInfo>("speed_min", "lane_speed_min"),
                           field<&LaneInfo::coords, LaneInfo>("coords", COORDS),
                       });
  bindRecord<InterInfo>(m, "InterInfo", "One intersection of hd_intersections.csv.",
                        {
                            field<&InterInfo::id, InterInfo>("id", "inter_id"),
                            field<&InterInfo::ref_link, InterInfo>(
                                "ref_link", "inter_ref_link, ids of the links meeting here"),
                            field<&InterInfo::type, InterInfo>("type", "inter_type, type code"),
                            field<&InterInfo::in_shape, InterInfo>("in_shape", "inter_in_shape"),
                            field<&InterInfo::coords, InterInfo>("coords", COORDS),
                        });
  bindRecord<CrosswalkInfo>(m, "CrosswalkInfo", "One crosswalk of hd_crosswalks.csv.",
                            {
                                field<&CrosswalkInfo::id, CrosswalkInfo>("id", "cross_id"),
                                field<&CrosswalkInfo::coords, CrosswalkInfo>("coords", COORDS),
                            });
  bindRecord<SignalInfo>(m, "SignalInfo", "One traffic sign of hd_sign.csv.",
                         {
                             field<&SignalInfo::id, SignalInfo>("id", "sign_id"),
                             field<&SignalInfo::type, SignalInfo>("type", "sign_type"),
                             field<&SignalInfo::type1, SignalInfo>("type1", "sign_type1"),
                             field<&SignalInfo::ref_link, SignalInfo>("ref_link", "sign_ref_link"),
                             field<&SignalInfo::coords, SignalInfo>("coords", COORDS),
                         });
  bindRecord<TrafficlightInfo>(
      m, "TrafficlightInfo", "One traffic light of hd_trafficlight.csv.",
      {
          field<&TrafficlightInfo::id, TrafficlightInfo>("id", "trafficlight_id"),
          field<&TrafficlightInfo::ref_link, TrafficlightInfo>("ref_link", "trafficlight_ref_link"),
          field<&TrafficlightInfo::ref_lane, TrafficlightInfo>(
              "ref_lane", "trafficlight_ref_lane, ids of the referred lanes"),
          field<&TrafficlightInfo::type, TrafficlightInfo>("type", "trafficlight_type"),
          field<&TrafficlightInfo::head, TrafficlightInfo>("head", "trafficlight_head"),
          field<&TrafficlightInfo::coords, TrafficlightInfo>("coords", COORDS),
      });
  bindRecord<StoplineInfo>(
      m, "StoplineInfo", "One stop line of hd_stopline.csv.",
      {
          field<&StoplineInfo::id, StoplineInfo>("id", "stopline_id"),
          field<&StoplineInfo::ref_link, StoplineInfo>("ref_link", "stopline_ref_link"),
          field<&StoplineInfo::ref_lane, StoplineInfo>(
              "ref_lane", "stopline_ref_lane, ids of the referred lanes"),
          field<&StoplineInfo::color, StoplineInfo>("color", "stopline_color, colour code"),
          field<&StoplineInfo::type, StoplineInfo>("type", "stopline_type, type code"),
          field<&StoplineInfo::coords, StoplineInfo>("coords", COORDS),
      });
  bindRecord<ArrowInfo>(
      m, "ArrowInfo", "One road arrow of hd_arrow.csv.",
      {
          field<&ArrowInfo::id, ArrowInfo>("id", "arrow_id"),
          field<&ArrowInfo::ref_lane, ArrowInfo>("ref_lane", "arrow_ref_lane"),
          field<&ArrowInfo::direction, ArrowInfo>("direction", "arrow_direction, direction codes"),
          field<&ArrowInfo::coords, ArrowInfo>(
              "coords", "points as a list of (x, y) map-frame tuples; empty without arrow_coords"),
      });
}

}  // namespace egomap_python
