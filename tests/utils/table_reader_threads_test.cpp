// Reading a table with threads gives what reading it line by line gives: the
// same records, bit for bit, and the same bytes on standard error, whatever
// the thread count and however small the ranges the rows are cut into. Checked
// on seeded random tables of all eight layers full of awkward rows, on odd
// export shapes, and on a failure that leaves the reader mid-table.
#include <egomap/utils.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "engine/layer_test_util.h"
#include "splitmix64.h"
#include "support/language_guard.h"
#include "support/map_records.h"
#include "support/test_support.h"
#include "table_reader.h"

namespace {

using layer_test::captureStderr;
using testing_support::LanguageGuard;
using testing_support::TempDir;
using testing_support::writeFile;

// Thread counts and range sizes: ranges of one byte put a boundary after every
// line; 0 is the reader's own choice (one range for these small tables).
const TableReadOptions THREADED[] = {
    {1, 1}, {1, 7}, {2, 1}, {2, 3}, {3, 2}, {3, 64}, {4, 16}, {8, 1}, {8, 0},
};

std::string describe(const TableReadOptions& o) {
  return std::to_string(o.threads) + " threads, ranges of " + std::to_string(o.range_bytes);
}

// ---- Random tables -------------------------------------------------------------

enum class Kind { INT, REAL, TRUNCATED, COORDS, REF };

struct Layer {
  const char* name;
  std::vector<std::pair<const char*, Kind>> columns;
};

const Layer LAYERS[] = {
    {"links",
     {{"link_id", Kind::INT},
      {"link_fc", Kind::INT},
      {"link_type", Kind::INT},
      {"link_speed_max", Kind::TRUNCATED},
      {"link_speed_min", Kind::TRUNCATED},
      {"link_direction", Kind::INT},
      {"link_lanenum", Kind::INT},
      {"link_coords", Kind::COORDS}}},
    {"lanes",
     {{"lane_id", Kind::INT},
      {"lane_length", Kind::REAL},
      {"lane_type", Kind::INT},
      {"lane_width", Kind::REAL},
      {"lane_turn", Kind::INT},
      {"lane_ref_link", Kind::INT},
      {"lane_speed_max", Kind::INT},
      {"lane_speed_min", Kind::INT},
      {"lane_coords", Kind::COORDS}}},
    {"intersections",
     {{"inter_id", Kind::INT},
      {"inter_type", Kind::INT},
      {"inter_in_shape", Kind::INT},
      {"inter_ref_link", Kind::REF},
      {"inter_coords", Kind::COORDS}}},
    {"crosswalks", {{"cross_id", Kind::INT}, {"cross_coords", Kind::COORDS}}},
    {"signs",
     {{"sign_id", Kind::INT},
      {"sign_type", Kind::INT},
      {"sign_type1", Kind::INT},
      {"sign_ref_link", Kind::INT},
      {"sign_coords", Kind::COORDS}}},
    {"traffic lights",
     {{"trafficlight_id", Kind::INT},
      {"trafficlight_ref_link", Kind::INT},
      {"trafficlight_ref_lane", Kind::REF},
      {"trafficlight_type", Kind::INT},
      {"trafficlight_head", Kind::REF},
      {"trafficlight_coords", Kind::COORDS}}},
    {"stop lines",
     {{"stopline_id", Kind::INT},
      {"stopline_ref_link", Kind::INT},
      {"stopline_ref_lane", Kind::REF},
      {"stopline_color", Kind::INT},
      {"stopline_type", Kind::INT},
      {"stopline_coords", Kind::COORDS}}},
    {"arrows",
     {{"arrow_id", Kind::INT},
      {"arrow_ref_lane", Kind::INT},
      {"arrow_direction", Kind::REF},
      {"arrow_coords", Kind::COORDS}}},
};

// A field of the kind: mostly good, sometimes one the conversion rejects or
// reports, sometimes quoted in odd places.
std::string field(Rng& rng, Kind kind) {
  if (rng.chance(0.04)) return rng.pick({"", "x", "\"a\"b,c\"d\"", "十二", "\"unclosed, text"});
  switch (kind) {
    case Kind::INT:
      if (rng.chance(0.1)) return rng.pick({" 7", "5abc", "12.7", "99999999999", "-2147483648"});
      return std::to_string(static_cast<int>(rng.below(2000)) - 100);
    case Kind::REAL:
      if (rng.chance(0.1)) return rng.pick({"1e999", "nan", "-inf", "0x1p3", "1e-320", " 2.5"});
      return std::to_string(rng.range(-100.0, 100.0));
    case Kind::TRUNCATED:
      if (rng.chance(0.1)) return rng.pick({"3e9", "nan", "-2.5", "35.9", "1e999"});
      return std::to_string(10 * rng.below(12)) + ".0";
    case Kind::COORDS: {
      if (rng.chance(0.1))
        return rng.pick({"[[1,2],[3,4]]", "\"[]\"", "\"[[x,1]]\"", "\"[[1,2] , [3,4]]\"",
                         "\"[[1e999,2],[3,4,5]]\"", "\"[[1,2][3,4]]\""});
      const std::size_t n = rng.chance(0.05) ? 300 : rng.below(6);
      std::string s = "\"[";
      for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) s += ',';
        s += "[" + std::to_string(258000.0 + rng.range(0, 500)) + "," +
             std::to_string(4149000.0 + rng.range(0, 500)) + "]";
      }
      return s + "]\"";
    }
    case Kind::REF:
      if (rng.chance(0.15))
        return rng.pick({"\"[1,x,2]\"", "\"[1,,2]\"", "\"[99999999999]\"", "[]", "\"[ 7, 8 ]\""});
      return rng.chance(0.3) ? std::to_string(rng.below(100))
                             : "\"[" + std::to_string(rng.below(100)) + "," +
                                   std::to_string(rng.below(100)) + "]\"";
  }
  return "";
}

// A table of the layer: its header shuffled among extra columns now and then,
// sometimes without one of its columns, CR LF or LF line ends, a byte-order
// mark, blank and short rows, stray carriage returns and NUL bytes.
std::string randomTable(const Layer& layer, std::uint64_t seed) {
  Rng rng(seed);
  std::vector<std::string> names;
  for (const auto& c : layer.columns) names.push_back(c.first);
  names.push_back("extra");
  if (rng.chance(0.5)) {
    for (std::size_t i = names.size(); i > 1; --i) std::swap(names[i - 1], names[rng.below(i)]);
  }
  if (rng.chance(0.08)) names.erase(names.begin() + rng.below(names.size()));
  const std::string end = rng.chance(0.4) ? "\r\n" : "\n";
  std::string text = rng.chance(0.2) ? "\xEF\xBB\xBF" : "";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ',';
    text += rng.chance(0.1) ? "\"" + names[i] + "\"" : names[i];
  }
  text += end;
  const std::size_t rows = rng.below(60);
  for (std::size_t r = 0; r < rows; ++r) {
    const double shape = rng.uniform();
    if (shape < 0.04) {
      text += end;  // blank line
      continue;
    }
    std::vector<std::string> fields;
    for (const std::string& name : names) {
      Kind kind = Kind::INT;
      for (const auto& c : layer.columns) {
        if (name == c.first) kind = c.second;
      }
      fields.push_back(field(rng, kind));
    }
    if (shape < 0.1) fields.resize(rng.below(fields.size()));  // short row
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) line += (i > 0 ? "," : "") + fields[i];
    if (shape > 0.97) line += std::string(1, '\0') + "," + line;
    if (shape > 0.95 && shape <= 0.97) line += "\r";  // a second carriage return stays
    text += line + end;
  }
  if (rng.chance(0.3)) text.resize(text.size() - end.size());  // no line end after the last row
  return text;
}

// ---- Readings ------------------------------------------------------------------

struct Reading {
  std::size_t records = 0;
  std::string bytes;  //!< every field of every record
  std::string err;    //!< standard error
};

template <class Record>
Reading readAs(const std::string& path, const TableReadOptions& options) {
  const auto r = captureStderr([&] { return readMapTable<Record>(path, options); });
  return {r.value.size(), map_records::bytes(r.value), r.err};
}

using Reader = Reading (*)(const std::string&, const TableReadOptions&);
const Reader READERS[] = {readAs<RoadInfo>,      readAs<LaneInfo>,   readAs<InterInfo>,
                          readAs<CrosswalkInfo>, readAs<SignalInfo>, readAs<TrafficlightInfo>,
                          readAs<StoplineInfo>,  readAs<ArrowInfo>};

// Reads `path` line by line and then with every threaded option; all agree.
// Returns the line-by-line reading.
Reading expectSameReadings(Reader read, const std::string& path) {
  Reading want = read(path, {});
  for (const TableReadOptions& o : THREADED) {
    SCOPED_TRACE(describe(o));
    const Reading got = read(path, o);
    EXPECT_EQ(got.records, want.records);
    EXPECT_TRUE(got.bytes == want.bytes) << "records differ";
    EXPECT_EQ(got.err, want.err);
  }
  return want;
}

TEST(ThreadedTableReading, RandomTablesOfEveryLayerReadAlike) {
  TempDir dir;
  const std::string path = dir.file("table.csv");
  for (std::size_t l = 0; l < std::size(LAYERS); ++l) {
    SCOPED_TRACE(LAYERS[l].name);
    std::size_t records = 0;
    std::size_t messages = 0;
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
      SCOPED_TRACE("seed " + std::to_string(seed));
      writeFile(path, randomTable(LAYERS[l], seed * 7919 + l));
      const Reading r = expectSameReadings(READERS[l], path);
      records += r.records;
      messages += r.err.empty() ? 0 : 1;
    }
    // The tables exercise both sides: records read and rows reported.
    EXPECT_GT(records, 100u);
    EXPECT_GT(messages, 6u);
  }
}

TEST(ThreadedTableReading, TableLevelFailuresReadAlike) {
  TempDir dir;
  const std::string links =
      "link_id,link_fc,link_type,link_speed_max,link_speed_min,link_direction,link_lanenum,link_"
      "coords";
  const std::string row = "12,3,2,60.0,0,1,2,\"[[258100.0,4149960.0],[258140.0,4149960.0]]\"";
  const std::pair<const char*, std::string> cases[] = {
      {"zero-byte file", ""},
      {"line feed alone", "\n"},
      {"CR LF alone", "\r\n"},
      {"byte-order mark alone", "\xEF\xBB\xBF"},
      {"header only, no line feed", links},
      {"header only", links + "\n"},
      {"one row, no line feed", links + "\n" + row},
      {"one row after a CR LF header, no line end", links + "\r\n" + row + "\r"},
      {"missing column", "link_id,link_fc\n1,2\n" + row + "\n"},
      {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + links + "\n" + row + "\n"},
      {"blank lines only", links + "\n\n\n\r\n"},
  };
  const std::string path = dir.file("table.csv");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    writeFile(path, c.second);
    for (Reader read : READERS) expectSameReadings(read, path);
  }
  SCOPED_TRACE("missing file");
  for (Reader read : READERS) expectSameReadings(read, dir.file("missing.csv"));
}

// One row's conversion throws what the guarded step does not catch (as running
// out of memory outside it would): the messages of the rows before it are
// written, in order, and then the failure leaves the reader, with threads as
// without.
struct Boom {};

struct Row {
  int id = 0;
};

const std::array<table::Column<Row>, 2> BOOM_COLUMNS{{
    {"id", [](Row& r, std::string_view f) { r.id = toInt(f); }},
    {"boom",
     [](Row&, std::string_view f) {
       if (f == "boom") throw Boom{};
     }},
}};

TEST(ThreadedTableReading, FailureOutsideTheGuardedStepLeavesAfterEarlierMessages) {
  TempDir dir;
  const std::string path = dir.file("table.csv");
  std::string text = "id,boom\n";
  for (int i = 0; i < 200; ++i) {
    const std::string id = std::to_string(i);
    if (i % 7 == 3) text.append("x").append(id).append(",ok\n");  // a conversion error
    text.append(id).append(i == 150 || i == 180 ? ",boom\n" : ",ok\n");
  }
  writeFile(path, text);
  const auto read = [&](const TableReadOptions& o) {
    testing::internal::CaptureStderr();
    bool thrown = false;
    try {
      (void)table::readTable(path, "测试信息", BOOM_COLUMNS, o);
    } catch (const Boom&) {
      thrown = true;
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(thrown);
    return err;
  };
  const std::string want = read({});
  EXPECT_NE(want.find("x143,ok"), std::string::npos);
  EXPECT_EQ(want.find("x157,ok"), std::string::npos);
  for (const TableReadOptions& o : THREADED) {
    SCOPED_TRACE(describe(o));
    EXPECT_EQ(read(o), want);
  }
}

// A table larger than the reader's blocks with two or three threads, with
// lines longer than a range: the default range size.
TEST(ThreadedTableReading, LargeTableWithLongLinesReadsAlike) {
  TempDir dir;
  const std::string path = dir.file("hd_link.csv");
  Rng rng(5);
  std::string text =
      "link_id,link_fc,link_type,link_speed_max,link_speed_min,link_direction,link_lanenum,link_"
      "coords\r\n";
  for (int i = 0; i < 30000; ++i) {
    const std::size_t points = i % 14983 == 7 ? 60000 : 2 + rng.below(5);
    std::string coords = "\"[";
    for (std::size_t p = 0; p < points; ++p) {
      coords += (p > 0 ? ",[" : "[") + std::to_string(258000.0 + 0.5 * static_cast<double>(p)) +
                "," + std::to_string(4149000.0 + rng.range(0, 100)) + "]";
    }
    text += std::to_string(i) + ",3,2,60.0,0,1," + (i % 1000 == 8 ? "x" : "2") + "," + coords +
            "]\"\r\n";
  }
  writeFile(path, text);
  const Reading want = readAs<RoadInfo>(path, {});
  EXPECT_EQ(want.records, 29970u);
  for (unsigned threads : {2u, 5u, 8u}) {
    SCOPED_TRACE(threads);
    const Reading got = readAs<RoadInfo>(path, {threads, 0});
    EXPECT_EQ(got.records, want.records);
    EXPECT_TRUE(got.bytes == want.bytes) << "records differ";
    EXPECT_EQ(got.err, want.err);
  }
}

// ---- English messages ----------------------------------------------------------

// The lines of `text` as the reader gives them: cut at line feeds, one carriage
// return before each dropped.
std::vector<std::string> fileLines(const std::string& text) {
  std::vector<std::string> lines;
  table::forEachLine(text, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

// Calls `f` for each line of `text` cut at line feeds, nothing dropped.
template <class F>
void forEachMessageLine(std::string_view text, F&& f) {
  for (std::size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n')) {
    f(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
}

// Checks the English messages against the Chinese ones of the same reading,
// message for message: where the Chinese text quotes a row, the line number
// of the English one is that row's line in the file.
void expectLinesNameTheRows(const std::string& path, const std::string& text, const std::string& zh,
                            const std::string& en) {
  std::vector<std::string> rows;  // per message: the row quoted, or none ("\x01")
  const std::string_view short_row = "字段数量不足，跳过行: ";
  const std::string_view bad_row = "解析错误，跳过行: ";
  bool detail = false;
  forEachMessageLine(zh, [&](std::string_view line) {
    if (detail) {  // the conversion message's second line
      detail = false;
      return;
    }
    if (line.substr(0, short_row.size()) == short_row) {
      rows.emplace_back(line.substr(short_row.size()));
    } else if (line.substr(0, bad_row.size()) == bad_row) {
      rows.emplace_back(line.substr(bad_row.size()));
      detail = true;
    } else {
      rows.emplace_back("\x01");
    }
  });
  const std::vector<std::string> lines = fileLines(text);
  const std::string at_line = "egomap: " + path + " line ";
  std::size_t i = 0;
  forEachMessageLine(en, [&](std::string_view message) {
    ASSERT_LT(i, rows.size()) << message;
    const std::string& row = rows[i++];
    ASSERT_EQ(message.substr(0, 8), "egomap: ");
    if (row == "\x01") return;
    ASSERT_EQ(message.substr(0, at_line.size()), at_line) << message;
    const std::size_t number = std::stoul(std::string(message.substr(at_line.size())));
    ASSERT_GE(number, 2u);
    ASSERT_LE(number, lines.size());
    EXPECT_EQ(lines[number - 1], row) << message;
  });
  EXPECT_EQ(i, rows.size());
}

// In English the threaded reader writes the same bytes as line by line
// reading too, and each line number is the bad row's line in the file.
TEST(ThreadedTableReading, EnglishMessagesReadAlikeAndNameTheRowsLine) {
  TempDir dir;
  const std::string path = dir.file("table.csv");
  for (std::size_t l = 0; l < std::size(LAYERS); ++l) {
    SCOPED_TRACE(LAYERS[l].name);
    std::size_t lines_named = 0;
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
      SCOPED_TRACE("seed " + std::to_string(seed));
      const std::string text = randomTable(LAYERS[l], seed * 7919 + l);
      writeFile(path, text);
      const Reading zh = READERS[l](path, {});
      const LanguageGuard english(diag::Language::EN);
      const Reading en = expectSameReadings(READERS[l], path);
      EXPECT_EQ(en.records, zh.records);
      EXPECT_TRUE(en.bytes == zh.bytes) << "records differ";
      expectLinesNameTheRows(path, text, zh.err, en.err);
      lines_named += static_cast<std::size_t>(std::count(en.err.begin(), en.err.end(), '\n'));
    }
    EXPECT_GT(lines_named, 6u);
  }
  const LanguageGuard english(diag::Language::EN);
  SCOPED_TRACE("missing file");
  for (Reader read : READERS) expectSameReadings(read, dir.file("missing.csv"));
}

// Across the blocks of a large table, on two to eight threads, the line
// numbers go on counting.
TEST(ThreadedTableReading, EnglishLineNumbersAcrossBlocks) {
  TempDir dir;
  const std::string path = dir.file("hd_link.csv");
  std::string text =
      "link_id,link_fc,link_type,link_speed_max,link_speed_min,link_direction,link_lanenum,link_"
      "coords\r\n";
  std::string want;
  const std::string coords = "\"[" + std::string(2000, ' ') + "[1,2],[3,4]]\"";
  for (int line = 2; line <= 4001; ++line) {
    const bool bad = line % 397 == 0;
    text += std::to_string(line) + ",3,2,60.0,0,1," + (bad ? "x" : "2") + "," + coords + "\r\n";
    if (bad) {
      want += "egomap: " + path + " line " + std::to_string(line) +
              ": skipped row: column \"link_lanenum\": not an integer (stoi)\n";
    }
  }
  writeFile(path, text);
  const LanguageGuard english(diag::Language::EN);
  for (const TableReadOptions& o : {TableReadOptions{1, 0}, TableReadOptions{2, 0},
                                    TableReadOptions{3, 4096}, TableReadOptions{8, 100000}}) {
    SCOPED_TRACE(describe(o));
    const Reading got = readAs<RoadInfo>(path, o);
    EXPECT_EQ(got.records, 3990u);
    EXPECT_EQ(got.err, want);
  }
}

}  // namespace
