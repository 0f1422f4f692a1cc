// `egomap export geojson` end to end: the built binary on the view fixture,
// its output read back with nlohmann-json and with GDAL's ogrinfo.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"
#include "views/view_fixture.h"

namespace {

using testing_support::fileExists;
using testing_support::ProcessResult;
using testing_support::readFile;
using testing_support::runEgomap;
using testing_support::TempDir;
using testing_support::writeFile;

using Json = nlohmann::json;
using Counts = std::map<std::pair<std::string, std::string>, int>;  // (layer, geometry) -> n

// What the fixture gives: the geometry each record's points make.
const Counts EXPECTED = {
    {{"link", "LineString"}, 3},      {{"lane", "LineString"}, 1},
    {{"intersection", "Polygon"}, 1}, {{"intersection", "Point"}, 1},
    {{"crosswalk", "Polygon"}, 1},    {{"crosswalk", "null"}, 1},
    {{"sign", "MultiPoint"}, 1},      {{"trafficlight", "Point"}, 1},
    {{"stopline", "LineString"}, 1},  {{"arrow", "LineString"}, 1},
    {{"run", "LineString"}, 3},
};

// GoogleTest builds a fresh fixture object for each test, so every test starts from its own newly
// written tables and run, and may overwrite them without affecting the others.
class ExportCli : public testing::Test {
 protected:
  void SetUp() override { view_fixture::write(dir); }
  // The common arguments come first and those in more are appended, so a test can add options such
  // as --crs. With out as "-" the document arrives in the result's out, otherwise in the named
  // file.
  ProcessResult exportTo(const std::string& out, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"export",   "geojson", "--map-dir",
                                     dir.path(), "--run",   dir.file("EgoMap.csv"),
                                     "--output", out};
    args.insert(args.end(), more.begin(), more.end());
    return runEgomap(args);
  }
  TempDir dir;
};

// Returns the first feature of the layer whose property key holds id. The layer is compared first
// because key is the id column of that layer's table: nlohmann-json does not allow a const lookup
// of a key that an object lacks, and && keeps the lookup away from other layers' features.
const Json& feature(const Json& doc, const std::string& layer, const char* key, int id) {
  for (const Json& f : doc["features"]) {
    if (f["properties"]["layer"] == layer && f["properties"][key] == id) return f;
  }
  // The function returns a reference, so the fallback has to outlive the call, hence static.
  // ADD_FAILURE is used because the fatal FAIL cannot stand in a function that returns a value.
  static const Json none;
  ADD_FAILURE() << "no " << layer << " " << id;
  return none;
}

TEST_F(ExportCli, FeaturesPropertiesAndGeometryReadBack) {
  const ProcessResult r = exportTo("-", {"--crs", "EPSG:32650"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const Json doc = Json::parse(r.out);
  EXPECT_EQ(doc["type"], "FeatureCollection");
  // Both sides are parsed values, so spacing and key order in the output do not matter here.
  EXPECT_EQ(doc["crs"], Json::parse(R"({"type":"name","properties":{"name":"EPSG:32650"}})"));
  Counts counts;
  for (const Json& f : doc["features"]) {
    EXPECT_EQ(f["type"], "Feature");
    const Json& g = f["geometry"];
    // A feature without geometry is counted under the text "null", the same key that EXPECTED has
    // for its second crosswalk. A pair seen for the first time starts at 0.
    ++counts[{f["properties"]["layer"], g.is_null() ? "null" : g["type"].get<std::string>()}];
  }
  // Whole maps are compared, so an unexpected layer or geometry type fails as surely as a missing
  // one.
  EXPECT_EQ(counts, EXPECTED);

  // Columns as properties; doubles read back exactly; NaN as null.
  const Json& link = feature(doc, "link", "link_id", 12);
  EXPECT_EQ(link["properties"], Json::parse(R"({"layer":"link","link_id":12,"link_fc":3,
      "link_type":2,"link_speed_max":50,"link_speed_min":0,"link_direction":1,"link_lanenum":2})"));
  // The sum is 0.30000000000000004 as a double, not 0.3. Writing it with fewer than 17 significant
  // digits would read back as another value, and EXPECT_EQ allows no tolerance.
  EXPECT_EQ(link["geometry"]["coordinates"][0][1].get<double>(), 0.1 + 0.2);
  EXPECT_TRUE(feature(doc, "lane", "lane_id", 7)["properties"]["lane_length"].is_null());
  EXPECT_EQ(feature(doc, "trafficlight", "trafficlight_id", 4)["properties"]["trafficlight_head"],
            Json::parse("[1,2,3]"));
  // The clockwise open ring: closed and turned counter-clockwise from its first point.
  EXPECT_EQ(feature(doc, "intersection", "inter_id", 3)["geometry"]["coordinates"],
            Json::parse("[[[9,-1],[11,-1],[11,1],[9,1],[9,-1]]]"));
  // The closed counter-clockwise ring stays as it is.
  EXPECT_EQ(feature(doc, "crosswalk", "cross_id", 5)["geometry"]["coordinates"],
            Json::parse("[[[2,1],[4,1],[3,2],[2,1]]]"));

  // The run: a stretch per link, drawn on to the next stretch's first row.
  std::vector<Json> run;
  // The stretches are kept in document order, so the index below is the position along the run.
  for (const Json& f : doc["features"]) {
    if (f["properties"]["layer"] == "run") run.push_back(f);
  }
  // Fatal, because the checks below index the three entries.
  ASSERT_EQ(run.size(), 3u);
  // A stretch of one row: first and last row, time and frame coincide. Its line still gets two
  // points, (-5,5) from row 0 and (1,0) borrowed from row 1, as a LineString needs at least two.
  EXPECT_EQ(run[0]["properties"], Json::parse(R"({"layer":"run","road_link_id":40000,
      "road_fc":40001,"road_type":40002,"road_speed_max":180,"road_speed_min":0,"first_row":0,
      "last_row":0,"first_sim_time":0.05,"last_sim_time":0.05,"first_sim_frame":1,
      "last_sim_frame":1})"));
  EXPECT_EQ(run[0]["geometry"]["coordinates"], Json::parse("[[-5,5],[1,0]]"));
  EXPECT_EQ(run[1]["properties"]["road_link_id"], 12);
  EXPECT_EQ(run[1]["properties"]["first_row"], 1);
  EXPECT_EQ(run[1]["properties"]["last_row"], 2);
  // Rows 1 and 2 lie at (1,0) and (5,0). The third point, (10,5), belongs to row 3, which opens
  // the next stretch, so last_row stays 2.
  EXPECT_EQ(run[1]["geometry"]["coordinates"], Json::parse("[[1,0],[5,0],[10,5]]"));
  EXPECT_EQ(run[2]["properties"]["road_speed_max"], 30);
  EXPECT_EQ(run[2]["properties"]["last_sim_frame"], 5);
  // The last stretch has no successor to be drawn on to, so it holds just its own two points.
  EXPECT_EQ(run[2]["geometry"]["coordinates"], Json::parse("[[10,5],[10,9]]"));
}

// GDAL reads the file: features per layer and geometry type, and their fields.
TEST_F(ExportCli, GdalReadsTheFile) {
  const std::string ogrinfo = testing_support::findProgram("ogrinfo");
  // A missing ogrinfo fails the test instead of skipping it, so the check cannot drop out
  // unnoticed.
  ASSERT_NE(ogrinfo, "") << "ogrinfo (Debian gdal-bin) is needed: scripts/install_deps.sh";
  const std::string out = dir.file("map.geojson");
  const ProcessResult r = exportTo(out);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const ProcessResult info =
      testing_support::runProgram(ogrinfo, {"-ro", "-al", "-q", "-geom=SUMMARY", out});
  ASSERT_EQ(info.exit_code, 0) << info.err;

  // One block per feature: "  name (Type) = value" lines, then "  TYPE : ..." unless null.
  Counts counts;
  std::map<std::string, std::string> link12;  // field -> "(Type) = value"
  // A feature is counted when the next header line is met. The extra header appended here makes
  // the loop count the last one too.
  std::istringstream in(info.out + "\nOGRFeature(end):\n");
  std::string line, layer, geometry = "null";
  std::map<std::string, std::string> fields;
  // The first pattern splits "  link_id (Integer) = 12" into link_id and "(Integer) = 12". The
  // second takes the geometry's name in capitals before " : ".
  const std::regex field(R"(^  (\w+) (\(\w+\) = .*)$)"), geom(R"(^  ([A-Z]+) : )");
  std::smatch m;
  bool in_feature = false;
  while (std::getline(in, line)) {
    if (line.rfind("OGRFeature(", 0) == 0) {
      // At the first header there is no finished feature yet, so nothing is counted.
      if (in_feature) {
        static const std::map<std::string, std::string> names = {{"LINESTRING", "LineString"},
                                                                 {"POLYGON", "Polygon"},
                                                                 {"POINT", "Point"},
                                                                 {"MULTIPOINT", "MultiPoint"},
                                                                 {"null", "null"}};
        // The stored value looks like "(String) = link"; dropping the 11 characters of the prefix
        // leaves "link". A geometry name outside the table makes at() throw, which fails the test.
        ++counts[{fields["layer"].substr(std::string("(String) = ").size()), names.at(geometry)}];
        // This has to be a copy, since fields is cleared for the next feature. For layers without
        // link_id the lookup yields an empty string and does not match.
        if (fields["link_id"] == "(Integer) = 12") link12 = fields;
      }
      in_feature = true;
      fields.clear();
      // A feature that prints no geometry line keeps this value and is counted as null.
      geometry = "null";
    } else if (std::regex_search(line, m, field)) {
      fields[m[1]] = m[2];
    } else if (geometry == "null" && std::regex_search(line, m, geom)) {
      geometry = m[1];
    }
  }
  EXPECT_EQ(counts, EXPECTED);
  EXPECT_EQ(link12["link_speed_max"], "(Integer) = 50");
  EXPECT_EQ(link12["link_lanenum"], "(Integer) = 2");
  // ogrinfo prints a list as its length, a colon and the values, so (2:12,13) shows that the
  // column reached GDAL as an array of integers.
  EXPECT_NE(info.out.find("inter_ref_link (IntegerList) = (2:12,13)"), std::string::npos);
  EXPECT_NE(info.out.find("last_sim_time (Real) = 0.15"), std::string::npos) << info.out;
}

// Layers chosen and in order; a missing table is the reader's message and an
// empty layer; the output file is replaced whole.
TEST_F(ExportCli, LayersMissingTablesAndOutputFile) {
  TempDir empty;
  const std::string out = dir.file("out.geojson");
  // Old content is put in place first, so the exact comparison below shows that none of it
  // survives.
  writeFile(out, "previous\n");
  // The layer sign is named twice, yet one message per table is expected, with sign before link as
  // asked.
  const ProcessResult r = runEgomap({"export", "geojson", "--map-dir", empty.path(), "--layers",
                                     "sign,link,sign", "--output", out});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "无法打开交通标牌信息csv文件: " + empty.path() +
                       "/hd_sign.csv\n无法打开道路信息csv文件: " + empty.path() + "/hd_link.csv\n");
  EXPECT_EQ(readFile(out), "{\"type\":\"FeatureCollection\",\"features\":[\n]}\n");
  // The ten entries are out.geojson and what the fixture wrote, so adding a file to the fixture
  // changes this number.
  EXPECT_EQ(testing_support::listDir(dir.path()).size(), 10u);  // no temporary file left

  const ProcessResult some =
      runEgomap({"export", "geojson", "--map-dir", dir.path(), "--layers", "stopline,link"});
  ASSERT_EQ(some.exit_code, 0) << some.err;
  std::vector<std::string> layers;
  const Json doc = Json::parse(some.out);
  for (const Json& f : doc["features"]) layers.push_back(f["properties"]["layer"]);
  // The order is that of --layers. No --run is given here, so no run features follow the three
  // links.
  EXPECT_EQ(layers, (std::vector<std::string>{"stopline", "link", "link", "link"}));
  const ProcessResult none = exportTo("-", {"--layers", ""});  // the run alone
  EXPECT_EQ(Json::parse(none.out)["features"].size(), 3u);
}

// Usage errors exit 2 with one line; an unusable run exits 1 and leaves the
// output as it was.
TEST_F(ExportCli, Errors) {
  const std::string out = dir.file("out.geojson");
  writeFile(out, "previous\n");
  // The table has positions but no road columns, so the message is expected to name road_link_id.
  writeFile(dir.file("short.csv"), "simTime,simFrame,posX,posY\n0.05,1,1,2\n");
  writeFile(dir.file("bad.csv"),
            std::string(view_fixture::RUN) + "0.3,6,1,1.5m,2,0,12,3,2,50,0,0,0,7,x\n");
  view_fixture::expectFailures(
      {
          {"unknown layer",
           {"export", "geojson", "--layers", "link,road", "--output", out},
           2,
           "egomap: export geojson: --layers: unknown layer \"road\" (layers: link, lane,"},
          {"no format", {"export", "--output", out}, 2, "egomap: "},
          {"unknown format", {"export", "kml"}, 2, "egomap: "},
          {"missing run",
           {"export", "geojson", "--run", dir.file("none.csv"), "--output", out},
           1,
           "egomap: export geojson: "},
          {"run lacking columns",
           {"export", "geojson", "--run", dir.file("short.csv"), "--output", out},
           1,
           "egomap: export geojson: Missing column \"road_link_id\""},
          {"run with a bad number",
           {"export", "geojson", "--run", dir.file("bad.csv"), "--output", out},
           1,
           "egomap: export geojson: Can not read run file \"" + dir.file("bad.csv") +
               "\": line 7, column \"posY\": not a number: \"1.5m\""},
      },
      out, "previous\n");
}

}  // namespace
