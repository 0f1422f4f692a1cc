// The common table-reading procedure: header index, required columns, row
// splitting, per-row conversion and skipping, and the exact diagnostics.
#include "table_reader.h"

#include <egomap/utils.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// A small layer of three required columns, one of each scalar kind the real
// layers use: an integer, a real and a coordinate list.
struct Row {
  int id = 0;
  double value = 0.0;
  std::vector<Point> coords;
};

// The order here is part of what the tests check. When several columns are missing, only the first
// one listed is reported, so the header t_coords,other yields a message about t_id and none about
// t_value. The converters' order also decides which error a row with two bad fields reports:
// abc,xyz,[] gives stoi, not stod.
const std::array<table::Column<Row>, 3> COLUMNS{{
    {"t_id", [](Row& r, std::string_view f) { r.id = toInt(f); }},
    {"t_value", [](Row& r, std::string_view f) { r.value = toReal(f); }},
    {"t_coords", [](Row& r, std::string_view f) { r.coords = parseCoords(f); }},
}};

// "id|value|(x,y)(x,y)" per record, records joined by " ; ".
std::string render(const std::vector<Row>& rows) {
  std::string out;
  for (const Row& r : rows) {
    // Every record contributes at least its two bars, so out is empty only before the first record
    // and the separator never leads.
    if (!out.empty()) out += " ; ";
    // Large enough for both formats: %g writes at most 13 characters, as in -1.23457e-308, so the
    // longer one, a point, needs 29 and the terminator.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d|%g|", r.id, r.value);
    out += buf;
    for (const Point& p : r.coords) {
      // Printing points lets a case expect (nan,nan) as text. Compared as doubles, a NaN would not
      // even equal itself.
      std::snprintf(buf, sizeof buf, "(%g,%g)", p.x, p.y);
      out += buf;
    }
  }
  return out;
}

struct Read {
  std::string rows;
  std::string err;
};

// Captures standard error around exactly one read, so err holds that read's messages and nothing
// from the test's own output. Google Test allows one stderr capture at a time, so the capture must
// end before the next call starts another.
Read readTestTable(const std::string& path, const TableReadOptions& options = {}) {
  testing::internal::CaptureStderr();
  const std::vector<Row> rows = table::readTable(path, "测试信息", COLUMNS, options);
  std::string err = testing::internal::GetCapturedStderr();
  return {render(rows), err};
}

// The search resumes after the inserted text, so a replacement that itself contains the pattern is
// not expanded again. The pattern must not be empty, since an empty one matches at every position
// and the loop would not end.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

struct Case {
  const char* name;
  // Optional rather than a plain string because an empty string is a case of its own: a zero-byte
  // file gets the empty-table message, a missing one the cannot-open message.
  std::optional<std::string> content;  // nullopt: the file does not exist
  const char* rows;                    // render() of the result
  const char* err;                     // standard error; {path} is the table's path
};

// Required columns are found by name and rows are checked by position. With the header
// t_id,x,y,t_value,t_coords the last required position is 4, so the four fields of 1,a,b,2 are too
// few. An unquoted 7,1.5,[[1,2],[3,4]] splits at each comma, so t_coords receives only [[1 and
// loads one NaN point. Where a byte-order mark precedes a digit the literal is split in two,
// because a hex escape would otherwise take in the digit as well.
const Case CASES[] = {
    {"missing file", std::nullopt, "", "无法打开测试信息csv文件: {path}\n"},
    {"zero-byte file", "", "", "测试信息csv文件为空或无法读取表头。\n"},
    {"header only", "t_id,t_value,t_coords\n", "", ""},
    {"header only, no line feed", "t_id,t_value,t_coords", "", ""},
    {"empty first line is a header without names", "\n1,2,[]\n", "",
     "测试信息csv文件中未找到列名为 t_id 的列。\n"},
    {"last row without line feed", "t_id,t_value,t_coords\n1,2,[]", "1|2|", ""},
    {"quoted and blank-padded header names", "\"t_id\", t_value ,t _co\"ords\"\n1,2,[]\n", "1|2|",
     ""},
    {"header names keep tabs", "t_id,\tt_value,t_coords\n1,2,[]\n", "",
     "测试信息csv文件中未找到列名为 t_value 的列。\n"},
    {"columns in another order among others", "x,t_coords,t_value,y,t_id\na,\"[[1,2]]\",2.5,b,7\n",
     "7|2.5|(1,2)", ""},
    {"duplicate header name: the later column is read", "t_id,t_value,t_id,t_coords\n1,2,3,[]\n",
     "3|2|", ""},
    {"first missing required column only, rows ignored", "t_coords,other\n1,2\n", "",
     "测试信息csv文件中未找到列名为 t_id 的列。\n"},
    {"missing middle column", "t_coords,t_id\n[],1\n", "",
     "测试信息csv文件中未找到列名为 t_value 的列。\n"},
    {"short row skipped, reading goes on", "t_id,t_value,t_coords\n1,2\n3,4,[]\n", "3|4|",
     "字段数量不足，跳过行: 1,2\n"},
    {"short row counts the largest required position", "t_id,x,y,t_value,t_coords\n1,a,b,2\n", "",
     "字段数量不足，跳过行: 1,a,b,2\n"},
    {"blank line has an empty row text", "t_id,t_value,t_coords\n1,2,[]\n\n3,4,[]\n", "1|2| ; 3|4|",
     "字段数量不足，跳过行: \n"},
    {"conversion errors name the row and stoi/stod, once per row",
     "t_id,t_value,t_coords\nabc,1,[]\n1,xyz,[]\nabc,xyz,[]\n,1,[]\n99999999999,1,[]\n2,1e999,[]"
     "\n5,3,[]\n",
     "5|3|",
     "解析错误，跳过行: abc,1,[]\n错误信息: stoi\n"
     "解析错误，跳过行: 1,xyz,[]\n错误信息: stod\n"
     "解析错误，跳过行: abc,xyz,[]\n错误信息: stoi\n"
     "解析错误，跳过行: ,1,[]\n错误信息: stoi\n"
     "解析错误，跳过行: 99999999999,1,[]\n错误信息: stoi\n"
     "解析错误，跳过行: 2,1e999,[]\n错误信息: stod\n"},
    {"integers: leading blank skipped, trailing text ignored",
     "t_id,t_value,t_coords\n 5abc,12.7x,[]\n12.7,-3,[]\n", "5|12.7| ; 12|-3|", ""},
    {"row text in messages keeps its quotes", "t_id,t_value,t_coords\n\"x\",\"1\",\"[]\"\n", "",
     "解析错误，跳过行: \"x\",\"1\",\"[]\"\n错误信息: stoi\n"},
    {"quoted coordinate list keeps its inner commas",
     "t_id,t_value,t_coords\n7,1.5,\"[[1,2],[3,4]]\"\n", "7|1.5|(1,2)(3,4)", ""},
    {"unquoted coordinate list is cut at its commas",
     "t_id,t_value,t_coords\n7,1.5,[[1,2],[3,4]]\n", "7|1.5|(nan,nan)", ""},
    {"empty coordinate field loads an empty list", "t_id,t_value,t_coords\n7,1.5,\n8,2,\"[]\"\n",
     "7|1.5| ; 8|2|", ""},
    {"more fields than the header: extras ignored", "t_id,t_value,t_coords\n1,2,[],extra,more\n",
     "1|2|", ""},
    {"trailing comma in the header adds no name", "t_id,t_value,t_coords,\n1,2,[]\n", "1|2|", ""},
    {"trailing comma in a row adds an empty last field", "t_id,t_value,t_coords\n1,2,[],\n", "1|2|",
     ""},
    {"an empty header cell keeps its position", "t_id,,t_value,t_coords\n1,x,2,[]\n", "1|2|", ""},
    // Tables exported with CR LF or a byte-order mark read as if they had neither.
    {"CR LF line ends", "t_id,t_value,t_coords\r\n1,2,\"[[1,2]]\"\r\n1,2\r\n3,4,\"[[3,4]]\"\r\n",
     "1|2|(1,2) ; 3|4|(3,4)", "字段数量不足，跳过行: 1,2\n"},
    {"CR LF: the carriage return is gone from conversion messages",
     "t_id,t_value,t_coords\r\nx,1,[]\r\n", "", "解析错误，跳过行: x,1,[]\n错误信息: stoi\n"},
    {"CR LF blank line", "t_id,t_value,t_coords\r\n\r\n1,2,[]\r\n", "1|2|",
     "字段数量不足，跳过行: \n"},
    {"CR on a last line without line feed", "t_id,t_value,t_coords\r\n1,2,\"[[1,2]]\"\r",
     "1|2|(1,2)", ""},
    {"only one carriage return is dropped", "t_id,t_value,t_coords\n1,2,\"[[1,2]]\"\r\r\n",
     "1|2|(nan,nan)", ""},
    {"byte-order mark before the first name", "\xEF\xBB\xBFt_id,t_value,t_coords\n1,2,[]\n", "1|2|",
     ""},
    {"byte-order mark and CR LF", "\xEF\xBB\xBFt_id,t_value,t_coords\r\n1,2,[]\r\n", "1|2|", ""},
    {"byte-order mark on a later line stays",
     "t_id,t_value,t_coords\n\xEF\xBB\xBF"
     "1,2,[]\n",
     "",
     "解析错误，跳过行: \xEF\xBB\xBF"
     "1,2,[]\n错误信息: stoi\n"},
    {"byte-order mark alone", "\xEF\xBB\xBF", "", "测试信息csv文件中未找到列名为 t_id 的列。\n"},
};

}  // namespace

// Each case is read four times with different thread and range settings and must give the same
// rows and messages each time, so one expected result in the case table serves every way of
// reading.
TEST(TableReader, ReadsTablesAsDocumented) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps a table written by one case from being found by the
    // missing-file case.
    TempDir dir;
    const std::string path = dir.file("table.csv");
    if (c.content) writeFile(path, *c.content);
    std::string err = c.err;
    // The directory is known only at run time, so the expected text carries a placeholder until
    // here.
    replaceAll(err, "{path}", path);
    // Line by line, and by ranges on threads: ranges of one byte put a
    // boundary after every line.
    for (const TableReadOptions& o : {TableReadOptions{}, TableReadOptions{3, 1},
                                      TableReadOptions{2, 5}, TableReadOptions{8, 0}}) {
      SCOPED_TRACE(std::to_string(o.threads) + " threads, ranges of " +
                   std::to_string(o.range_bytes));
      const Read got = readTestTable(path, o);
      EXPECT_EQ(got.rows, c.rows);
      EXPECT_EQ(got.err, err);
    }
  }
}

// Checks the returned field count first and then the fields themselves. Each quote switches
// quoting on or off and is dropped, and only commas outside quotes separate. In a\"b,c\"d the
// comma falls inside, which leaves the single field ab,cd.
TEST(TableReader, SplitsRowsWithQuotes) {
  struct SplitCase {
    const char* line;
    std::vector<std::string> fields;
  };
  // The count is one more than the number of commas outside quotes, which is why an empty line
  // gives one empty field and a lone comma gives two.
  const SplitCase cases[] = {
      {"", {""}},
      {",", {"", ""}},
      {"a,", {"a", ""}},
      {"a,b,c", {"a", "b", "c"}},
      {"7,\"[[1,2],[3,4]]\"", {"7", "[[1,2],[3,4]]"}},
      {"a\"b,c\"d", {"ab,cd"}},
      {"\"x\"\"y\",z", {"xy", "z"}},  // a doubled quote flips twice and vanishes
      {"\"a,b", {"a,b"}},             // an unclosed quote runs to the end of the line
      {" a , b ", {" a ", " b "}},    // nothing trimmed
      {"\"\",\"\"", {"", ""}},
      {"a\"b\",c\"d\",\"e\"", {"ab", "cd", "e"}},  // two unquoted copies in one row
      {"\"x\"y,\"p,q\"", {"xy", "p,q"}},
  };
  // Starts with leftover entries and is reused for all rows, so the test also shows that old
  // contents do not leak into the first n fields. Entries from n onward carry no meaning.
  std::vector<std::string_view> fields{"stale", "stale", "stale", "stale"};
  // A field such as ab,cd is not a contiguous piece of its line, so a view of it needs storage
  // elsewhere. This string therefore has to live as long as the views are read.
  std::string scratch;
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.line);
    const std::size_t n = table::splitRow(c.line, fields, scratch);
    // Stops the test on a wrong count, because the next check uses n to form its iterator range.
    ASSERT_EQ(n, c.fields.size());
    EXPECT_EQ(std::vector<std::string>(fields.begin(), fields.begin() + n), c.fields);
  }
}

// Header lines follow other rules than rows: quotes and blanks are removed wherever they stand,
// and a comma inside quotes still separates. Tabs and carriage returns stay in the name, so the
// carriage return of a CR LF header has to be gone before headerNames sees the line.
TEST(TableReader, CleansHeaderNames) {
  struct HeaderCase {
    const char* line;
    std::vector<std::string> names;
  };
  // A trailing empty cell adds no name but an inner one keeps its place: a,b, gives two names,
  // while a,,b gives three, so that later names still match their fields' positions.
  const HeaderCase cases[] = {
      {"", {}},
      {"a,b,", {"a", "b"}},
      {"a,,b", {"a", "", "b"}},
      {",", {""}},
      {"\"link_id\", link id ,\"a,b\"", {"link_id", "linkid", "a", "b"}},  // no quoting in headers
      {"a\t,b\r", {"a\t", "b\r"}},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(table::headerNames(c.line), c.names);
  }
}

// Lines are read in large blocks: rows that straddle block boundaries, a line
// longer than a block, and a CR LF split across a boundary must all come out whole.
TEST(TableReader, ReadsLinesAcrossBlockBoundaries) {
  TempDir dir;
  std::string content = "t_id,t_value,t_coords\r\n";
  std::vector<Row> expected;
  // The quoted list comes to about 2 MB: 200000 points of five to ten characters each, plus a
  // comma between them.
  const std::string huge_coords = [] {
    std::string s = "\"[";
    for (int i = 0; i < 200000; ++i) s += (i ? ",[" : "[") + std::to_string(i) + ",1]";
    return s + "]\"";
  }();
  for (int i = 0; i < 150000; ++i) {
    // The long row is added before the ordinary row 70000 rather than in its place, so 150001
    // records are expected. Its id of -1 cannot collide with the others, which count from 0.
    if (i == 70000) {
      content += "-1,0.5," + huge_coords + "\r\n";
      // The coordinates are left empty here because the check below recognises this row by its id
      // and tests its point count and last point instead.
      expected.push_back({-1, 0.5, {}});
    }
    content +=
        std::to_string(i) + "," + std::to_string(i) + ".25,\"[[" + std::to_string(i) + ",2]]\"\r\n";
    // A quarter is exact in binary, so the parsed value can be compared with == and needs no
    // tolerance.
    expected.push_back({i, i + 0.25, {Point(i, 2, 0)}});
  }
  const std::string path = dir.file("big.csv");
  writeFile(path, content);
  testing::internal::CaptureStderr();
  const std::vector<Row> rows = table::readTable(path, "测试信息", COLUMNS);
  // Silence matters as much as the rows: a line cut at a block boundary would show up as a short
  // or unreadable row.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The loop indexes both vectors with the same i, so the sizes must agree before it starts.
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].id, expected[i].id) << "row " << i;
    ASSERT_EQ(rows[i].value, expected[i].value) << "row " << i;
    if (rows[i].id == -1) {
      // Asserted rather than expected because back() on an empty list is undefined.
      ASSERT_EQ(rows[i].coords.size(), 200000u);
      EXPECT_EQ(rows[i].coords.back().x, 199999.0);
    } else {
      ASSERT_EQ(rows[i].coords.size(), 1u) << "row " << i;
      ASSERT_EQ(rows[i].coords[0].x, expected[i].coords[0].x) << "row " << i;
    }
  }
}

// Each of the eight readers names its own layer and checks its own columns,
// first required column first.
TEST(TableReaders, NameTheirLayerAndFirstColumn) {
  struct ReaderCase {
    const char* noun;
    const char* first_column;
    // The readers return different record types, so each is wrapped in a lambda that returns only
    // the number of records. The lambdas capture nothing, which lets them convert to this plain
    // function pointer.
    std::size_t (*read)(const std::string&);
  };
  const ReaderCase cases[] = {
      {"道路信息", "link_id", [](const std::string& p) { return readRoadsFromCSV(p).size(); }},
      {"车道信息", "lane_id", [](const std::string& p) { return readLanesFromCSV(p).size(); }},
      {"路口信息", "inter_id",
       [](const std::string& p) { return readIntersectionsFromCSV(p).size(); }},
      {"人行横道信息", "cross_id",
       [](const std::string& p) { return readCrosswalksFromCSV(p).size(); }},
      {"交通标牌信息", "sign_id",
       [](const std::string& p) { return readSignalsFromCSV(p).size(); }},
      {"交通信号灯信息", "trafficlight_id",
       [](const std::string& p) { return readTrafficlightsFromCSV(p).size(); }},
      {"停止线信息", "stopline_id",
       [](const std::string& p) { return readStopLinesFromCSV(p).size(); }},
      {"箭头信息", "arrow_id", [](const std::string& p) { return readArrowsFromCSV(p).size(); }},
  };
  TempDir dir;
  // This path is never written, so opening it fails.
  const std::string missing = dir.file("missing.csv");
  const std::string empty = dir.file("empty.csv");
  const std::string other = dir.file("other.csv");
  writeFile(empty, "");
  // The only column is one that no reader requires, so each must report the first column on its
  // own list.
  writeFile(other, "id\n1\n");
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.noun);
    // A std::string is needed for the joins below, since two character pointers cannot be added.
    const std::string noun = c.noun;
    // One capture spans all three reads, so the comparison also fixes the order of the messages
    // and shows that each failure writes just one line.
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.read(missing), 0u);
    EXPECT_EQ(c.read(empty), 0u);
    EXPECT_EQ(c.read(other), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "无法打开" + noun + "csv文件: " + missing + "\n" + noun +
                  "csv文件为空或无法读取表头。\n" + noun + "csv文件中未找到列名为 " +
                  c.first_column + " 的列。\n");
  }
}
