// Every diagnostic of the map code in both languages: each provoked with a tiny
// table (or an empty layer), its standard error compared byte for byte with
// the original Chinese text and with the English line.
#include "diagnostics.h"

#include <egomap/engine.h>
#include <egomap/layers.h>
#include <egomap/messages.h>
#include <egomap/utils.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "engine/layer_test_util.h"
#include "support/language_guard.h"
#include "support/test_support.h"
#include "table_reader.h"

namespace {

using testing_support::LanguageGuard;
using testing_support::TempDir;
using testing_support::writeFile;

//! What `call` writes to standard error in `language`.
std::string errIn(diag::Language language, const std::function<void()>& call) {
  // The guard lives until the function returns, so the whole call runs in the requested language.
  const LanguageGuard guard(language);
  testing::internal::CaptureStderr();
  call();
  return testing::internal::GetCapturedStderr();
}

//! `text` with every '@' replaced by `path`.
std::string at(std::string text, const std::string& path) {
  // The search resumes behind the inserted path, so an '@' inside the path itself is not replaced
  // again. With path "/t", the text "a @ b" is changed at 2 and searched on from 4.
  for (std::size_t i = text.find('@'); i != std::string::npos; i = text.find('@', i + path.size()))
    text.replace(i, 1, path);
  return text;
}

const std::string LINKS =
    "link_id,link_fc,link_type,link_speed_max,link_speed_min,link_direction,link_lanenum,link_"
    "coords\n";
// A valid link row: the quoted coordinate list is one field in spite of its commas, which makes 8
// fields.
const std::string LINK = "12,3,2,60.0,0,1,2,\"[[0,0],[10,0]]\"\n";
// Nine columns, one more than a link row has, so LINK placed under this header serves as a short
// row.
const std::string LANES =
    "lane_id,lane_length,lane_type,lane_width,lane_turn,lane_ref_link,lane_speed_max,lane_speed_"
    "min,lane_coords\n";
const std::string INTERS = "inter_id,inter_type,inter_in_shape,inter_ref_link,inter_coords\n";

// Gives every record type a function of the same plain signature, so that Case can hold it as a
// pointer. The records are dropped because only standard error is examined.
template <class Record>
void readAs(const std::string& path) {
  (void)readMapTable<Record>(path);
}

// Each table is read twice, once per language. The whole captured text is compared, so an
// additional message fails the case just as a missing one does. The Chinese lines quote the
// offending row, while the English ones give path, line and column.
TEST(Diagnostics, EveryReaderMessageInBothLanguages) {
  struct Case {
    const char* what;
    void (*read)(const std::string&);
    const char* content;  //!< the table; nullptr: no file at all
    std::string zh;       //!< '@' stands for the table's path
    std::string en;
  };
  // The tables are named locals because the cases keep only their c_str() pointers, which must
  // stay valid until the loop is done.
  const std::string short_row = LINKS + LINK + "1,2\n";
  // The prefix turns the first field into "x12", which has no leading digits to convert.
  const std::string bad_int = LINKS + "x" + LINK;
  const std::string big_int = LINKS + "1,99999999999,2,60.0,0,1,2,\"[]\"\n";
  const std::string bad_real = LANES + "7,abc,1,3.5,0,12,60,0,\"[]\"\n";
  const std::string big_real = LANES + LINK + "7,1,1,1e999,0,12,60,0,\"[]\"\n";
  // 3e9 fits a double but exceeds 2147483647, the largest int. The column is read as a real and
  // then cut to an int, hence the "stod" in the expected text.
  const std::string big_truncated = LINKS + "1,3,2,3e9,0,1,2,\"[]\"\n";
  // An id too large for an int costs the whole row, unlike the unreadable id in bad_ref, which is
  // reported as dropped on its own.
  const std::string big_ref = INTERS + "5,1,0,\"[1,99999999999]\",\"[]\"\n";
  const std::string bad_ref = INTERS + "4,1,0,7,\"[]\"\n5,1,0,\"[5,abc,6]\",\"[]\"\n";
  const std::string no_header = "";
  // Six of the eight columns are absent, but only link_type, the first of them, is reported, and
  // the data row below gives no message of its own.
  const std::string no_column = "link_id,link_fc\n1,2\n";
  const Case cases[] = {
      {"missing file", readAs<RoadInfo>, nullptr, "无法打开道路信息csv文件: @\n",
       "egomap: @: cannot open the road link table: No such file or directory\n"},
      {"zero-byte file", readAs<RoadInfo>, no_header.c_str(),
       "道路信息csv文件为空或无法读取表头。\n",
       "egomap: @: the road link table is empty (no header line)\n"},
      {"first missing column in the layer's order", readAs<RoadInfo>, no_column.c_str(),
       "道路信息csv文件中未找到列名为 link_type 的列。\n",
       "egomap: @: the road link table has no column \"link_type\"\n"},
      {"short row", readAs<RoadInfo>, short_row.c_str(), "字段数量不足，跳过行: 1,2\n",
       "egomap: @ line 3: skipped row: 2 fields, needs 8\n"},
      {"integer not a number", readAs<RoadInfo>, bad_int.c_str(),
       "解析错误，跳过行: x12,3,2,60.0,0,1,2,\"[[0,0],[10,0]]\"\n错误信息: stoi\n",
       "egomap: @ line 2: skipped row: column \"link_id\": not an integer (stoi)\n"},
      {"integer out of range", readAs<RoadInfo>, big_int.c_str(),
       "解析错误，跳过行: 1,99999999999,2,60.0,0,1,2,\"[]\"\n错误信息: stoi\n",
       "egomap: @ line 2: skipped row: column \"link_fc\": integer out of range (stoi)\n"},
      {"real not a number", readAs<LaneInfo>, bad_real.c_str(),
       "解析错误，跳过行: 7,abc,1,3.5,0,12,60,0,\"[]\"\n错误信息: stod\n",
       "egomap: @ line 2: skipped row: column \"lane_length\": not a number (stod)\n"},
      {"real out of range, after a short row", readAs<LaneInfo>, big_real.c_str(),
       "字段数量不足，跳过行: 12,3,2,60.0,0,1,2,\"[[0,0],[10,0]]\"\n"
       "解析错误，跳过行: 7,1,1,1e999,0,12,60,0,\"[]\"\n错误信息: stod\n",
       "egomap: @ line 2: skipped row: 8 fields, needs 9\n"
       "egomap: @ line 3: skipped row: column \"lane_width\": number out of range (stod)\n"},
      {"truncated real beyond an int", readAs<RoadInfo>, big_truncated.c_str(),
       "解析错误，跳过行: 1,3,2,3e9,0,1,2,\"[]\"\n错误信息: stod\n",
       "egomap: @ line 2: skipped row: column \"link_speed_max\": number out of range (stod)\n"},
      {"id list element out of range", readAs<InterInfo>, big_ref.c_str(),
       "解析错误，跳过行: 5,1,0,\"[1,99999999999]\",\"[]\"\n错误信息: stoi\n",
       "egomap: @ line 2: skipped row: column \"inter_ref_link\": integer out of range (stoi)\n"},
      {"id list element not a number", readAs<InterInfo>, bad_ref.c_str(),
       "Invalid ref value: abc\n",
       "egomap: @ line 3: column \"inter_ref_link\": dropped \"abc\" (not an integer)\n"},
  };
  TempDir dir;
  const std::string path = dir.file("table.csv");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // missing.csv is never created, so opening it fails. The other cases share one path, whose
    // file is overwritten each time.
    const std::string table = c.content == nullptr ? dir.file("missing.csv") : path;
    if (c.content != nullptr) writeFile(path, c.content);
    EXPECT_EQ(errIn(diag::Language::ZH, [&] { c.read(table); }), at(c.zh, table));
    EXPECT_EQ(errIn(diag::Language::EN, [&] { c.read(table); }), at(c.en, table));
  }
}

// Each layer's table-level messages carry its noun in Chinese, its title in English.
TEST(Diagnostics, EachLayerIsNamedInBothLanguages) {
  TempDir dir;
  // The lambda is instantiated once per layer; the argument matters only for its type, through
  // which the file name, noun, title and record type are reached.
  layers::forEachLayer([&](auto layer) {
    using L = decltype(layer);
    SCOPED_TRACE(std::string(L::NAME));
    const std::string path = dir.file(std::string(L::TABLE_FILE));
    // Captures the path, not the contents, so the same lambda serves before and after the file is
    // created.
    const auto read = [&] { (void)readMapTable<typename L::Record>(path); };
    EXPECT_EQ(errIn(diag::Language::ZH, read),
              "无法打开" + std::string(L::NOUN) + "csv文件: " + path + "\n");
    EXPECT_EQ(errIn(diag::Language::EN, read), "egomap: " + path + ": cannot open the " +
                                                   std::string(L::TITLE) +
                                                   " table: No such file or directory\n");
    // From here on the file exists, so the same read gets past opening and stops at the header.
    // Creating it earlier would lose the cannot-open check above.
    writeFile(path, "");
    EXPECT_EQ(errIn(diag::Language::ZH, read),
              std::string(L::NOUN) + "csv文件为空或无法读取表头。\n");
    EXPECT_EQ(errIn(diag::Language::EN, read), "egomap: " + path + ": the " +
                                                   std::string(L::TITLE) +
                                                   " table is empty (no header line)\n");
  });
}

// A table read without an English title, and an id list parsed outside any table.
TEST(Diagnostics, WithoutTitleOrTable) {
  struct Row {
    int id = 0;
  };
  // The one column wanted is "id", but the file written below has only "name", so the lookup fails
  // before the conversion lambda is needed.
  const std::array<table::Column<Row>, 1> columns{
      {{"id", [](Row& r, std::string_view f) { r.id = toInt(f); }}}};
  TempDir dir;
  const std::string path = dir.file("t.csv");
  writeFile(path, "name\n");
  // Without a title argument the English line falls back to "the table", while the Chinese line
  // still uses the noun passed here.
  const auto read = [&] { (void)table::readTable(path, "测试信息", columns); };
  EXPECT_EQ(errIn(diag::Language::ZH, read), "测试信息csv文件中未找到列名为 id 的列。\n");
  EXPECT_EQ(errIn(diag::Language::EN, read),
            "egomap: " + path + ": the table has no column \"id\"\n");
  // The empty element between the commas is dropped and its neighbours are kept. No table is being
  // read, so the English message says "id list" where path, line and column would stand. The inner
  // check runs once per language.
  const auto parse = [] { EXPECT_EQ(parseRef("[1,,2]"), (std::vector<int>{1, 2})); };
  EXPECT_EQ(errIn(diag::Language::ZH, parse), "Invalid ref value: \n");
  EXPECT_EQ(errIn(diag::Language::EN, parse), "egomap: id list: dropped \"\" (not an integer)\n");
}

// The layer queries on a table that yielded nothing.
TEST(Diagnostics, EmptyLayerQueriesInBothLanguages) {
  layer_test::CoutFormatGuard format;
  // The query lambdas hold this point by reference, so it has to outlive the cases.
  const Point p(0, 0, 0);
  struct Case {
    std::function<void()> query;
    std::string zh;
    std::string en;
  };
  const Case cases[] = {
      {[&] { (void)getLink(std::vector<RoadInfo>{}, p); }, "没有读取到道路信息。\n",
       "egomap: no road links were read\n"},
      {[&] { (void)getLane(std::vector<LaneInfo>{}, p); }, "没有读取到车道信息。\n",
       "egomap: no lanes were read\n"},
      {[&] { (void)getInters(std::vector<InterInfo>{}, p, 5); }, "没有读取到路口信息。\n",
       "egomap: no intersections were read\n"},
      {[&] { (void)getCrosswalks(std::vector<CrosswalkInfo>{}, p, 5); },
       "没有读取到人行横道信息。\n", "egomap: no crosswalks were read\n"},
      {[&] { (void)getSignals(std::vector<SignalInfo>{}, p, 5); }, "没有读取到交通标牌信息。\n",
       "egomap: no traffic signs were read\n"},
      {[&] { (void)getStopline(std::vector<StoplineInfo>{}, p, 5); },
       "没有读取到车道停止线信息。\n", "egomap: no stop lines were read\n"},
      {[&] { (void)getArrow(std::vector<ArrowInfo>{}, p, 5); }, "没有读取到箭头信息。\n",
       "egomap: no road arrows were read\n"},
      {[&] { (void)getForwardTrafficlight(std::vector<TrafficlightInfo>{}, p, 5); }, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zh);
    EXPECT_EQ(errIn(diag::Language::ZH, c.query), c.zh);
    EXPECT_EQ(errIn(diag::Language::EN, c.query), c.en);
  }
  // errIn restores the language after each call, so English is set again here. noLinksText returns
  // its text instead of printing it, which is why nothing is captured and no newline is expected.
  const LanguageGuard english(diag::Language::EN);
  EXPECT_EQ(diag::noLinksText("m/hd_link.csv"), "egomap: m/hd_link.csv: no road links were read");
}

// Names must match exactly: upper case, a trailing blank or a longer word gives nullopt, with no
// fallback to a default.
TEST(Diagnostics, LanguageNames) {
  EXPECT_EQ(diag::parseLanguage("zh"), diag::Language::ZH);
  EXPECT_EQ(diag::parseLanguage("en"), diag::Language::EN);
  for (const char* bad : {"", "EN", "en ", "fr", "chinese"})
    EXPECT_EQ(diag::parseLanguage(bad), std::nullopt) << bad;
  EXPECT_EQ(diag::languageName(diag::Language::EN), "en");
  EXPECT_EQ(diag::language(), diag::Language::ZH);  // the default, and every test restores it
}

}  // namespace
