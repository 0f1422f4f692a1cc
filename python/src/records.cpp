// The map records as read-only Python classes, one per layer of the registry:
// each field under its C++ name, coords as a list of (x, y) tuples, id lists as
// lists of ints.
#include <egomap/layers.h>
#include <egomap/map_types.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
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
  std::string name;
  std::string doc;
  py::object (*get)(const R&);
};

constexpr const char* COORDS = "polyline or shape points as a list of (x, y) map-frame tuples";

// The field of registry column I: its name, a doc naming its column (and what
// the value is), and its getter.
template <class R, std::size_t I>
Field<R> field() {
  using Column = std::remove_cvref_t<decltype(layers::COLUMN<R, I>)>;
  constexpr const Column& COL = layers::COLUMN<R, I>;
  std::string doc;
  if constexpr (Column::IS_GEOMETRY) {
    doc = COL.required ? std::string(COORDS)
                       : "points as a list of (x, y) map-frame tuples; empty without " +
                             std::string(COL.name);
  } else {
    doc = COL.name;
    if (!COL.note.empty()) doc.append(", ").append(COL.note);
  }
  return {std::string(COL.field()), doc, [](const R& r) { return toPython(r.*(COL.member)); }};
}

// The record's fields in declaration order.
template <class R>
std::vector<Field<R>> fields() {
  static constexpr auto ORDER = layers::fieldOrder<R>();
  const auto all = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::vector<Field<R>>{field<R, ORDER[I]>()...};
  };
  return all(std::make_index_sequence<ORDER.size()>{});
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
        f.name.c_str(), [get = f.get](const R& r) { return get(r); }, f.doc.c_str());
    names[i] = py::str(f.name);
  }
  cls.attr("_fields") = names;
  const auto to_dict = [fields](const R& r) {
    py::dict d;
    for (const Field<R>& f : fields) d[f.name.c_str()] = f.get(r);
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
  layers::forEachLayer([&](auto layer) {
    using L = decltype(layer);
    const std::string doc =
        "One " + std::string(L::TITLE) + " of " + std::string(L::TABLE_FILE) + ".";
    // The name is a literal, so it outlives the class as pybind11 wants.
    bindRecord<typename L::Record>(m, L::RECORD_NAME.data(), doc.c_str(),
                                   fields<typename L::Record>());
  });
}

}  // namespace egomap_python
