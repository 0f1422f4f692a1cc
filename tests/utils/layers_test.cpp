// The layer registry: every layer's name, file, noun and columns (with their
// conversions) as the tables and the command line know them; name dispatch;
// each column's text reaching its record member through the reader and
// readMapLayers; the field order of the records; query kinds that match what
// the queries do.
#include <egomap/hd_map.h>
#include <egomap/layers.h>
#include <egomap/utils.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "engine/layer_test_util.h"
#include "support/test_support.h"

namespace {

using layers::Geometry;
using layers::Query;
using testing_support::TempDir;
using testing_support::writeFile;

// How a column's text becomes its value.
enum class Kind { INT, TRUNCATED, REAL, REF, COORDS, OTHER };

std::ostream& operator<<(std::ostream& os, Kind k) {
  constexpr const char* NAMES[] = {"toInt",    "toTruncatedInt", "toReal",
                                   "parseRef", "parseCoords",    "other"};
  return os << NAMES[static_cast<int>(k)];
}

template <class Column>
Kind kindOf(const Column& c) {
  using Field = typename Column::FieldType;
  if constexpr (std::is_same_v<Field, int>) {
    if (c.convert == &toInt) return Kind::INT;
    if (c.convert == &toTruncatedInt) return Kind::TRUNCATED;
  } else if constexpr (std::is_same_v<Field, double>) {
    if (c.convert == &toReal) return Kind::REAL;
  } else if constexpr (std::is_same_v<Field, std::vector<int>>) {
    if (c.convert == &parseRef) return Kind::REF;
  } else if constexpr (std::is_same_v<Field, std::vector<Point>>) {
    if (c.convert == &parseCoords) return Kind::COORDS;
  }
  return Kind::OTHER;
}

struct ExpectedColumn {
  const char* name;
  Kind kind;
  bool required = true;
};

struct ExpectedLayer {
  const char* name;
  const char* file;
  const char* noun;
  Geometry geometry;
  Query query;
  std::vector<ExpectedColumn> columns;
};

// The layers as the tables, the diagnostics and `egomap query --help` have them.
const std::vector<ExpectedLayer> EXPECTED = {
    {"link",
     "hd_link.csv",
     "道路信息",
     Geometry::LINE,
     Query::POINT,
     {{"link_id", Kind::INT},
      {"link_fc", Kind::INT},
      {"link_type", Kind::INT},
      {"link_speed_max", Kind::TRUNCATED},
      {"link_speed_min", Kind::TRUNCATED},
      {"link_direction", Kind::INT},
      {"link_lanenum", Kind::INT},
      {"link_coords", Kind::COORDS}}},
    {"lane",
     "hd_lane.csv",
     "车道信息",
     Geometry::LINE,
     Query::POINT,
     {{"lane_id", Kind::INT},
      {"lane_length", Kind::REAL},
      {"lane_type", Kind::INT},
      {"lane_width", Kind::REAL},
      {"lane_turn", Kind::INT},
      {"lane_ref_link", Kind::INT},
      {"lane_speed_max", Kind::INT},
      {"lane_speed_min", Kind::INT},
      {"lane_coords", Kind::COORDS}}},
    {"intersection",
     "hd_intersections.csv",
     "路口信息",
     Geometry::AREA,
     Query::RADIUS,
     {{"inter_id", Kind::INT},
      {"inter_type", Kind::INT},
      {"inter_in_shape", Kind::INT},
      {"inter_ref_link", Kind::REF},
      {"inter_coords", Kind::COORDS}}},
    {"crosswalk",
     "hd_crosswalks.csv",
     "人行横道信息",
     Geometry::AREA,
     Query::RADIUS,
     {{"cross_id", Kind::INT}, {"cross_coords", Kind::COORDS}}},
    {"sign",
     "hd_sign.csv",
     "交通标牌信息",
     Geometry::SPOT,
     Query::RADIUS,
     {{"sign_id", Kind::INT},
      {"sign_type", Kind::INT},
      {"sign_type1", Kind::INT},
      {"sign_ref_link", Kind::INT},
      {"sign_coords", Kind::COORDS}}},
    {"trafficlight",
     "hd_trafficlight.csv",
     "交通信号灯信息",
     Geometry::SPOT,
     Query::FORWARD,
     {{"trafficlight_id", Kind::INT},
      {"trafficlight_ref_link", Kind::INT},
      {"trafficlight_ref_lane", Kind::REF},
      {"trafficlight_type", Kind::INT},
      {"trafficlight_head", Kind::REF},
      {"trafficlight_coords", Kind::COORDS}}},
    {"stopline",
     "hd_stopline.csv",
     "停止线信息",
     Geometry::LINE,
     Query::FORWARD,
     {{"stopline_id", Kind::INT},
      {"stopline_ref_link", Kind::INT},
      {"stopline_ref_lane", Kind::REF},
      {"stopline_color", Kind::INT},
      {"stopline_type", Kind::INT},
      {"stopline_coords", Kind::COORDS}}},
    {"arrow",
     "hd_arrow.csv",
     "箭头信息",
     Geometry::AREA,
     Query::FORWARD,
     {{"arrow_id", Kind::INT},
      {"arrow_ref_lane", Kind::INT},
      {"arrow_direction", Kind::REF},
      {"arrow_coords", Kind::COORDS, false}}},
};

TEST(LayerRegistry, NamesFilesNounsAndColumnsInOrder) {
  std::size_t l = 0;
  layers::forEachLayer([&](auto layer) {
    using L = decltype(layer);
    ASSERT_LT(l, EXPECTED.size());
    const ExpectedLayer& e = EXPECTED[l++];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(L::NAME, e.name);
    EXPECT_EQ(L::TABLE_FILE, e.file);
    EXPECT_EQ(L::NOUN, e.noun);
    EXPECT_EQ(L::GEOMETRY, e.geometry);
    EXPECT_EQ(L::QUERY, e.query);
    std::size_t c = 0;
    const std::string_view first = std::get<0>(L::COLUMNS).name;
    const std::string_view prefix = first.substr(0, first.find('_') + 1);
    layers::forEachColumn<typename L::Record>([&](const auto& column) {
      ASSERT_LT(c, e.columns.size());
      const ExpectedColumn& want = e.columns[c++];
      EXPECT_EQ(column.name, want.name);
      EXPECT_EQ(kindOf(column), want.kind) << want.name;
      EXPECT_EQ(column.required, want.required) << want.name;
      // The field is the column without the layer's one prefix ("link_" ...).
      EXPECT_EQ(std::string(prefix) + std::string(column.field()), want.name);
    });
    EXPECT_EQ(c, e.columns.size());
  });
  EXPECT_EQ(l, EXPECTED.size());
}

TEST(LayerRegistry, VisitsALayerByNameAndNoneForAnUnknownName) {
  for (const ExpectedLayer& e : EXPECTED) {
    std::string visited;
    EXPECT_TRUE(layers::visitLayer(e.name, [&](auto layer) {
      visited += decltype(layer)::NAME;
      visited += ';';
    }));
    EXPECT_EQ(visited, std::string(e.name) + ";");
  }
  for (const char* unknown : {"", "links", "Link", "arrow ", "hd_link.csv", "inter"}) {
    int calls = 0;
    EXPECT_FALSE(layers::visitLayer(unknown, [&](auto) { ++calls; })) << unknown;
    EXPECT_EQ(calls, 0) << unknown;
  }
}

// The text of column `i` of a test row and the value it must leave in the
// record: distinct for every column, so a column filling another's member shows.
template <class Field>
struct Sample;
template <>
struct Sample<int> {
  static std::string text(int i) { return std::to_string(100 + i); }
  static void check(int got, int i) { EXPECT_EQ(got, 100 + i); }
};
template <>
struct Sample<double> {
  static std::string text(int i) { return std::to_string(100 + i) + ".25"; }
  static void check(double got, int i) { EXPECT_EQ(got, 100 + i + 0.25); }
};
template <>
struct Sample<std::vector<int>> {
  static std::string text(int i) {
    return "\"[" + std::to_string(200 + i) + "," + std::to_string(300 + i) + "]\"";
  }
  static void check(const std::vector<int>& got, int i) {
    EXPECT_EQ(got, (std::vector<int>{200 + i, 300 + i}));
  }
};
template <>
struct Sample<std::vector<Point>> {
  static std::string text(int i) {
    return "\"[[" + std::to_string(i) + ".5,-" + std::to_string(i) + "]]\"";
  }
  static void check(const std::vector<Point>& got, int i) {
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].x, i + 0.5);
    EXPECT_EQ(got[0].y, -i);
  }
};

template <class Column>
using SampleOf = Sample<typename std::remove_cvref_t<Column>::FieldType>;

// A map directory of one row per table, written from the registry's columns in
// reverse order (the reader places columns by name), read back by
// readMapLayers: every column's value lands in its own member of its layer.
TEST(LayerRegistry, EveryColumnFillsItsMemberThroughReadMapLayers) {
  TempDir dir;
  layers::forEachLayer([&](auto layer) {
    using Record = typename decltype(layer)::Record;
    std::string header, row;
    int i = 0;
    layers::forEachColumn<Record>([&](const auto& c) {
      header.insert(0, std::string(c.name) + (header.empty() ? "" : ","));
      row.insert(0, SampleOf<decltype(c)>::text(i++) + (row.empty() ? "" : ","));
    });
    writeFile(layers::tablePath<Record>(dir.path()), header + "\n" + row + "\n");
  });
  const auto read = layer_test::captureStderr([&] { return readMapLayers(dir.path()); });
  EXPECT_EQ(read.err, "");
  layers::forEachLayer([&](auto layer) {
    using L = decltype(layer);
    SCOPED_TRACE(L::NAME);
    const auto& records = read.value.*L::MEMBER;
    ASSERT_EQ(records.size(), 1u);
    int i = 0;
    layers::forEachColumn<typename L::Record>([&](const auto& c) {
      SCOPED_TRACE(c.name);
      SampleOf<decltype(c)>::check(records[0].*c.member, i++);
    });
  });
}

// Query answers and the Python records list fields in the record's declaration
// order: each field's member lies after the one before it.
TEST(LayerRegistry, FieldsFollowTheRecordsDeclarationOrder) {
  layers::forEachLayer([](auto layer) {
    using Record = typename decltype(layer)::Record;
    SCOPED_TRACE(decltype(layer)::NAME);
    const Record r{};
    const char* last = nullptr;
    std::size_t count = 0;
    layers::forEachField<Record>([&](const auto& c) {
      const char* at = reinterpret_cast<const char*>(&(r.*c.member));
      if (last != nullptr) {
        EXPECT_GT(at, last) << c.name;
      }
      last = at;
      ++count;
    });
    EXPECT_EQ(count, layers::COLUMN_COUNT<Record>);
  });
}

// A record beside the query point, behind its heading: the radius layers find
// it, the forward layers do not, the point layers find it within their own
// distance; the indexed map answers as the free query does.
//
//   feature at (-2, 0) *   > query point (0, 0), heading 0 (+x)
TEST(LayerRegistry, QueryKindsMatchWhatTheQueriesDo) {
  const layer_test::CoutFormatGuard guard;
  const Point point(0.0, 0.0, 0.0);
  MapLayers map_layers;
  layers::forEachLayer([&](auto layer) {
    using L = decltype(layer);
    typename L::Record r{};
    r.id = 7;
    r.coords = {Point(-2.0, -1.0, 0.0), Point(-2.0, 1.0, 0.0)};
    if constexpr (std::is_same_v<typename L::Record, RoadInfo>) r.lanenum = 2;
    if constexpr (std::is_same_v<typename L::Record, LaneInfo>) r.width = 3.0;
    (map_layers.*L::MEMBER).push_back(r);
  });
  const HdMap map(map_layers);
  layers::forEachLayer([&](auto layer) {
    using L = decltype(layer);
    SCOPED_TRACE(L::NAME);
    const auto found = L::query(map_layers.*L::MEMBER, point, 5.0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, L::QUERY == Query::FORWARD ? L::placeholder().id : 7);
    const auto indexed = L::query(map, point, 5.0);
    ASSERT_EQ(indexed.size(), 1u);
    EXPECT_EQ(indexed[0].id, found[0].id);
    if constexpr (L::QUERY != Query::POINT) {
      // A radius short of the feature leaves only the placeholder.
      EXPECT_EQ(L::query(map_layers.*L::MEMBER, point, 1.0)[0].id, L::placeholder().id);
    }
  });
}

}  // namespace
