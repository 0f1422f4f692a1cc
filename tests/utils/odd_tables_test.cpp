// Map tables as real exports write them: CR LF line ends, a byte-order mark,
// a trailing comma after the header, quoted header names, UTF-8 text, very long
// coordinate lists and empty files. Tables in any of these shapes read as the
// plain table does; what cannot be read is reported with the exact message.
#include <egomap/engine.h>
#include <egomap/utils.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/layer_test_util.h"
#include "support/test_support.h"

namespace {

using layer_test::captureStderr;
using testing_support::readFile;
using testing_support::runEgomap;
using testing_support::TempDir;
using testing_support::writeFile;

//  y
//  4149965 |    * query (258120, 4149962): 2 units from link 12
//  4149960 +------------------------- link 12, 2 lanes: 258100 .. 258140
//  4149950 +-------------             link 13, 1 lane:  258100 .. 258120
const std::vector<std::string> LINK_LINES = {
    "link_id,link_fc,link_type,link_speed_max,link_speed_min,link_direction,link_lanenum,link_"
    "coords",
    "12,3,2,60.0,0,1,2,\"[[258100.0,4149960.0],[258140.0,4149960.0]]\"",
    "13,4,1,40.5,10,2,1,\"[[258100.0,4149950.0],[258120.0,4149950.0]]\"",
};
// It lies 2 above link 12 and 12 above the right end of link 13, so a match on 12 needs the
// coordinates of the table and not just its ids.
const Point NEAR_LINK_12(258120.0, 4149962.0, 0.0);

// The end follows the last line as well, so a case that wants an unterminated last row has to cut
// it off again.
std::string join(const std::vector<std::string>& lines, const std::string& end) {
  std::string text;
  for (const auto& l : lines) text += l + end;
  return text;
}

// Flattens the records into one line each, so that two whole tables compare as a single string and
// a failure prints both. Only x and y of a point are written; a difference in z would not show.
std::string describe(const std::vector<RoadInfo>& roads) {
  std::string s;
  for (const RoadInfo& r : roads) {
    s += std::to_string(r.id) + "|" + std::to_string(r.fc) + "|" + std::to_string(r.type) + "|" +
         std::to_string(r.speed_max) + "|" + std::to_string(r.speed_min) + "|" +
         std::to_string(r.direction) + "|" + std::to_string(r.lanenum) + "|";
    // std::to_string writes a double with six decimals, so coordinates that differ by less than
    // that look equal here.
    for (const Point& p : r.coords)
      s.append("(").append(std::to_string(p.x)).append(",").append(std::to_string(p.y)).append(")");
    s += "\n";
  }
  return s;
}

// Goes through a real file, since the reader takes a path. The temporary directory lives until the
// return, after the records have been read into r.
std::vector<RoadInfo> readRoads(const std::string& text, std::string* err = nullptr) {
  TempDir dir;
  writeFile(dir.file("hd_link.csv"), text);
  auto r = captureStderr([&] { return readRoadsFromCSV(dir.file("hd_link.csv")); });
  // Without err the captured messages are dropped, so a caller that passes null must check the
  // records themselves.
  if (err != nullptr) *err = r.err;
  return r.value;
}

// ---- Shapes that read like the plain table -------------------------------------

TEST(OddTables, ExportShapesReadAsThePlainTable) {
  const std::string plain = join(LINK_LINES, "\n");
  // The last line ends in CR LF too, which is why dropping two characters below yields a last row
  // without a line end.
  const std::string crlf = join(LINK_LINES, "\r\n");
  std::vector<std::string> trailing_comma = LINK_LINES;
  // Only the header gets the comma: it then has nine fields, the last one nameless, while the rows
  // keep eight. The rows must still not count as short.
  trailing_comma[0] += ",";
  std::vector<std::string> quoted = LINK_LINES;
  quoted[0] =
      "\"link_id\",\"link_fc\",\"link_type\",\"link_speed_max\",\"link_speed_min\","
      "\"link_direction\",\"link_lanenum\",\"link_coords\"";
  std::vector<std::string> blanks = LINK_LINES;
  blanks[0] =
      " link_id , link_fc , link_type , link_speed_max , link_speed_min , link_direction , "
      "link_lanenum , link_coords ";
  std::vector<std::string> utf8 = LINK_LINES;
  // Two names are added and each row gets two values. The comma inside the quoted value of the
  // first row must not split it, or that row would have eleven fields instead of ten.
  utf8[0] += ",道路名称,备注";
  utf8[1] += ",中山路,\"长安街, 东段\"";
  utf8[2] += ",Ünterführung,—";
  // Combines the quoted names with a comma at the end of the header and of each row; the case
  // itself adds the byte-order mark and CR LF.
  std::vector<std::string> all = quoted;
  all[0] += ",";
  for (std::size_t i = 1; i < all.size(); ++i) all[i] += ",";

  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"CR LF", crlf},
      {"CR LF, no line end after the last row", crlf.substr(0, crlf.size() - 2)},
      {"byte-order mark", "\xEF\xBB\xBF" + plain},
      {"byte-order mark and CR LF", "\xEF\xBB\xBF" + crlf},
      {"header ends in a comma", join(trailing_comma, "\n")},
      {"quoted header names", join(quoted, "\n")},
      {"blanks around header names", join(blanks, "\n")},
      {"UTF-8 names and values in extra columns", join(utf8, "\n")},
      {"all at once", "\xEF\xBB\xBF" + join(all, "\r\n")},
  };
  // The plain table is read by the same reader and is the yardstick for the other shapes.
  const std::string want = describe(readRoads(plain));
  // Pins the yardstick to literal text, so a reader that loses the same data in every shape cannot
  // pass. The speed limit 40.5 of link 13 arrives as 40, because the fraction is cut off. ASSERT
  // stops here, as the comparisons below mean nothing with a wrong yardstick.
  ASSERT_EQ(want,
            "12|3|2|60|0|1|2|(258100.000000,4149960.000000)(258140.000000,4149960.000000)\n"
            "13|4|1|40|10|2|1|(258100.000000,4149950.000000)(258120.000000,4149950.000000)\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    const std::vector<RoadInfo> roads = readRoads(c.text, &err);
    EXPECT_EQ(describe(roads), want);
    EXPECT_EQ(err, "");
    EXPECT_EQ(matchLink(roads, NEAR_LINK_12).id, 12);
  }
}

// ---- Shapes that lose something, and what they say -------------------------------

TEST(OddTables, DiagnosticsOfOddShapes) {
  const std::string& header = LINK_LINES[0];
  const std::string& row = LINK_LINES[1];
  struct Case {
    const char* name;
    std::string text;
    // Each id read is followed by a comma: "12," is one record, and an empty string means that no
    // row survived.
    std::string ids;  // ids of the records read
    // Compared in full, so a stray carriage return in a quoted row fails the case. The "stoi" in
    // the parse errors is the exception text of libstdc++; another standard library may word it
    // differently.
    std::string err;
  } cases[] = {
      {"CR LF short row: its text has no carriage return", header + "\r\n15,3\r\n" + row + "\r\n",
       "12,", "字段数量不足，跳过行: 15,3\n"},
      {"CR LF blank line", header + "\r\n\r\n" + row + "\r\n", "12,", "字段数量不足，跳过行: \n"},
      {"CR LF bad id", header + "\r\nx" + row + "\r\n", "",
       "解析错误，跳过行: x" + row + "\n错误信息: stoi\n"},
      {"UTF-8 in an integer column",
       header + "\n十二,3,2,60.0,0,1,2,\"[[1,2],[3,4]]\"\n" + row + "\n", "12,",
       "解析错误，跳过行: 十二,3,2,60.0,0,1,2,\"[[1,2],[3,4]]\"\n错误信息: stoi\n"},
      {"two carriage returns: one is dropped, the other stays in the last name",
       header + "\r\r\n" + row + "\r\r\n", "",
       "道路信息csv文件中未找到列名为 link_coords 的列。\n"},
      {"two byte-order marks: the second stays in the first name",
       "\xEF\xBB\xBF\xEF\xBB\xBF" + header + "\n" + row, "",
       "道路信息csv文件中未找到列名为 link_id 的列。\n"},
      {"a byte-order mark alone: a header without names", "\xEF\xBB\xBF", "",
       "道路信息csv文件中未找到列名为 link_id 的列。\n"},
      {"a full-width underscore is another name",
       "link＿id,link_fc,link_type,link_speed_max,link_speed_min,link_direction,link_lanenum,link_"
       "coords\n" +
           row,
       "", "道路信息csv文件中未找到列名为 link_id 的列。\n"},
      {"a byte-order mark inside the header is part of a name",
       "link_id,\xEF\xBB\xBFlink_fc,link_type,link_speed_max,link_speed_min,link_direction,link_"
       "lanenum,"
       "link_coords\n" +
           row,
       "", "道路信息csv文件中未找到列名为 link_fc 的列。\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    std::string ids;
    // readRoads runs once, before the first pass, and fills err even when it returns no records
    // and the body never runs.
    for (const RoadInfo& r : readRoads(c.text, &err)) ids += std::to_string(r.id) + ",";
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(err, c.err);
  }
}

// ---- Very long coordinate lists ------------------------------------------------

// A line of some 2.6 MB spans several of the reader's blocks; the list must
// arrive whole, so a point next to its very last segment matches.
//
//  link 21:  (258000, 4149000) ---- 100,000 points, 0.5 apart along x ---- (307999.5, 4149000)
//                                                                       * query 1 unit above
//  lane 31:  (258000, 4149000) / 100,000 points, 0.25 apart on the diagonal / (282999.75,
//  4173999.75)
//                                                                       * query 0.1 off the last
//                                                                       segment
TEST(OddTables, HundredThousandPointListsAreReadWholeAndMatched) {
  // Steps of 0.5 and 0.25 are exact in binary and need at most two decimals, so the six that
  // std::to_string writes lose nothing and the coordinates below can be compared with EXPECT_EQ.
  constexpr int N = 100'000;
  std::string link_coords = "\"[";
  std::string lane_coords = "\"[";
  for (int i = 0; i < N; ++i) {
    if (i > 0) {
      link_coords += ",";
      lane_coords += ",";
    }
    link_coords.append("[").append(std::to_string(258000.0 + 0.5 * i)).append(",4149000.0]");
    lane_coords.append("[").append(std::to_string(258000.0 + 0.25 * i)).append(",");
    lane_coords.append(std::to_string(4149000.0 + 0.25 * i)).append("]");
  }
  link_coords += "]\"";
  lane_coords += "]\"";

  TempDir dir;
  // CR LF and a short row after the long line check that reading resumes correctly.
  writeFile(dir.file("hd_link.csv"), LINK_LINES[0] + "\r\n" + "21,3,2,50,0,1,1," + link_coords +
                                         "\r\n" + "22,3\r\n" + LINK_LINES[1] + "\r\n");
  writeFile(dir.file("hd_lane.csv"),
            "lane_id,lane_length,lane_type,lane_width,lane_turn,lane_ref_link,lane_speed_max,lane_"
            "speed_min,"
            "lane_coords\n31,35355.3,1,3.5,0,21,60,0," +
                lane_coords + "\n");

  const auto roads = captureStderr([&] { return readRoadsFromCSV(dir.file("hd_link.csv")); });
  // The short row is reported alone and with its own text, which shows that the long line before
  // it ended where it should.
  EXPECT_EQ(roads.err, "字段数量不足，跳过行: 22,3\n");
  ASSERT_EQ(roads.value.size(), 2u);
  const RoadInfo& link = roads.value[0];
  ASSERT_EQ(link.coords.size(), static_cast<std::size_t>(N));
  EXPECT_EQ(link.coords.front().x, 258000.0);
  EXPECT_EQ(link.coords.back().x, 258000.0 + 0.5 * (N - 1));
  EXPECT_EQ(link.coords.back().y, 4149000.0);
  EXPECT_EQ(roads.value[1].id, 12);
  // The query x is 307999.25, midway between the last two points at 307999.0 and 307999.5.
  EXPECT_EQ(matchLink(roads.value, Point(258000.0 + 0.5 * (N - 1) - 0.25, 4149001.0, 0.0)).id, 21);

  const auto lanes = captureStderr([&] { return readLanesFromCSV(dir.file("hd_lane.csv")); });
  EXPECT_EQ(lanes.err, "");
  ASSERT_EQ(lanes.value.size(), 1u);
  ASSERT_EQ(lanes.value[0].coords.size(), static_cast<std::size_t>(N));
  EXPECT_EQ(lanes.value[0].coords.back().x, 258000.0 + 0.25 * (N - 1));
  EXPECT_EQ(lanes.value[0].coords.back().y, 4149000.0 + 0.25 * (N - 1));
  // The last segment runs from offset 0.25 * 99998 = 24999.5 to 24999.75 on both axes, so its
  // middle is at 24999.625. Moving by +0.05 in x and -0.05 in y is square to the diagonal and
  // leaves the point about 0.07 away.
  const double mid = 0.25 * (N - 2) + 0.125;
  const Point near_last(258000.0 + mid + 0.05, 4149000.0 + mid - 0.05, 0.0);
  EXPECT_EQ(matchLane(lanes.value, near_last).id, 31);
  // getLane reads the file itself, so this covers reading and matching in one call.
  const auto got = captureStderr([&] { return getLane(dir.file("hd_lane.csv"), near_last); });
  ASSERT_EQ(got.value.size(), 1u);
  EXPECT_EQ(got.value[0].id, 31);
}

// ---- Empty files -----------------------------------------------------------------

TEST(OddTables, EmptyFilesOfEveryLayer) {
  struct Case {
    const char* noun;
    // The readers return vectors of different record types; reducing each to its size lets one
    // table hold them all.
    std::function<std::size_t(const std::string&)> read;
  } cases[] = {
      {"道路信息", [](const std::string& p) { return readRoadsFromCSV(p).size(); }},
      {"车道信息", [](const std::string& p) { return readLanesFromCSV(p).size(); }},
      {"路口信息", [](const std::string& p) { return readIntersectionsFromCSV(p).size(); }},
      {"人行横道信息", [](const std::string& p) { return readCrosswalksFromCSV(p).size(); }},
      {"交通标牌信息", [](const std::string& p) { return readSignalsFromCSV(p).size(); }},
      {"交通信号灯信息", [](const std::string& p) { return readTrafficlightsFromCSV(p).size(); }},
      {"停止线信息", [](const std::string& p) { return readStopLinesFromCSV(p).size(); }},
      {"箭头信息", [](const std::string& p) { return readArrowsFromCSV(p).size(); }},
  };
  TempDir dir;
  // One file serves all the readers, since they take any path; the noun in the message must
  // therefore come from the reader and not from the file name.
  writeFile(dir.file("empty.csv"), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.noun);
    const auto r = captureStderr([&] { return c.read(dir.file("empty.csv")); });
    EXPECT_EQ(r.value, 0u);
    EXPECT_EQ(r.err, std::string(c.noun) + "csv文件为空或无法读取表头。\n");
  }
  // The query adds its own line after the one from the reader, so both are expected, in that
  // order.
  const auto link = captureStderr([&] { return getLink(dir.file("empty.csv"), NEAR_LINK_12); });
  EXPECT_TRUE(link.value.empty());
  EXPECT_EQ(link.err, "道路信息csv文件为空或无法读取表头。\n没有读取到道路信息。\n");
}

// Line ends alone are a header without names, not an empty file.
TEST(OddTables, LineEndsAloneAreAHeaderWithoutNames) {
  for (const char* text : {"\n", "\r\n", "\xEF\xBB\xBF\r\n"}) {
    SCOPED_TRACE(testing::PrintToString(text));
    std::string err;
    EXPECT_TRUE(readRoads(text, &err).empty());
    EXPECT_EQ(err, "道路信息csv文件中未找到列名为 link_id 的列。\n");
  }
}

// ---- The run on such tables --------------------------------------------------------

TEST(OddTables, RunReadsAnExportedLinkTableAsThePlainOne) {
  TempDir dir;
  writeFile(dir.file("ObjState.csv"),
            "simTime,simFrame,playerId,posX,posY,posH\n0.05,3,1,10.0,-8.0,1.5\n");
  // --map-dir names a directory and the link table has a fixed name in it, so each variant needs a
  // directory of its own.
  mkdir(dir.file("plain").c_str(), 0755);
  mkdir(dir.file("export").c_str(), 0755);
  mkdir(dir.file("empty").c_str(), 0755);
  writeFile(dir.file("plain/hd_link.csv"), join(LINK_LINES, "\n"));
  // Mixes the shapes within one header: some names quoted, one of them after a blank, and a
  // closing comma that the rows lack. The byte-order mark and CR LF are added on writing.
  std::vector<std::string> exported = LINK_LINES;
  exported[0] =
      "\"link_id\", \"link_fc\",link_type,link_speed_max,link_speed_min,link_direction,"
      "link_lanenum,\"link_coords\",";
  writeFile(dir.file("export/hd_link.csv"), "\xEF\xBB\xBF" + join(exported, "\r\n"));
  writeFile(dir.file("empty/hd_link.csv"), "");

  // The position written is in map coordinates, not the 10.0, -8.0 of the input. It lies about
  // 1.96 above link 12, whose class, type and speed limits fill the last columns.
  const std::string expected =
      "simTime,simFrame,playerId,posX,posY,posH,road_link_id,road_fc,road_type,road_speed_max,"
      "road_speed_min\n0.050000,3,1,258119.423988,4149961.964821,1.500000,12,3,2,60,0\n";
  for (const char* map : {"plain", "export"}) {
    SCOPED_TRACE(map);
    const auto r = runEgomap({"--input", dir.file("ObjState.csv"), "--output",
                              dir.file("EgoMap.csv"), "--map-dir", dir.file(map)});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(dir.file("EgoMap.csv")), expected);
  }

  // Known content in the output file shows whether the failing run touches it.
  writeFile(dir.file("EgoMap.csv"), "previous\n");
  // The input is the one that worked above, so only the empty link table can make this run fail.
  const auto r = runEgomap({"--input", dir.file("ObjState.csv"), "--output", dir.file("EgoMap.csv"),
                            "--map-dir", dir.file("empty")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "道路信息csv文件为空或无法读取表头。\n没有读取到道路信息。\n");
  // A run without links must leave the earlier result as it was, neither emptied nor cut down to a
  // header.
  EXPECT_EQ(readFile(dir.file("EgoMap.csv")), "previous\n");
}

}  // namespace
