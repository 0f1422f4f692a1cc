// Every diagnostic line of the map code is worded here, in one place, in both
// languages (egomap/messages.h): the original Chinese texts, and English lines
// that start with "egomap: " and name the table's path and the line of a bad row.
#pragma once

#include <egomap/messages.h>

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace diag {

//! Writes `text` and a line break to standard error, then flushes; while a
//! Capture is alive on the calling thread, appends them to its sink instead.
void emit(std::string_view text);

//! Writes lines already formatted by emit ("\n" ended) as emit would have
//! written them one by one (or appends them to the calling thread's sink).
void emitLines(std::string_view lines);

//! Holds back the calling thread's diagnostics: while alive, what emit and
//! emitLines would write on this thread is appended to `sink`. Worker threads
//! use it so their messages can be written later in table order. Nests.
class Capture {
 public:
  explicit Capture(std::string& sink);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

 private:
  std::string* previous_;
};

//! The table that a reader's messages are about.
struct Table {
  std::string_view path;   //!< as the caller passed it
  std::string_view noun;   //!< the layer in the Chinese texts, "道路信息"
  std::string_view title;  //!< the layer in English, "road link"; empty: "the table"
};

//! The row being converted: where the messages of a row and of its fields point.
struct Row {
  const Table* table = nullptr;
  std::size_t line = 0;     //!< line number in the file, 1-based (the header is line 1)
  std::string_view column;  //!< the column whose field is being converted
};

//! Makes `row` the calling thread's current row while alive, so that a field
//! parser's message (invalidRef) names the table, line and column. Nests.
class RowScope {
 public:
  explicit RowScope(const Row& row);
  ~RowScope();
  RowScope(const RowScope&) = delete;
  RowScope& operator=(const RowScope&) = delete;

 private:
  const Row* previous_;
};

// The readers' messages, each in Chinese (zh) and English (en):
//! zh "无法打开<noun>csv文件: <path>"
//! en "egomap: <path>: cannot open the <title> table: <strerror>"
//! `error` is the errno of the failed open (0: unknown, then en gives no reason).
void openFailed(const Table& table, int error);
//! zh "<noun>csv文件为空或无法读取表头。"
//! en "egomap: <path>: the <title> table is empty (no header line)"
void noHeader(const Table& table);
//! zh "<noun>csv文件中未找到列名为 <column> 的列。"
//! en "egomap: <path>: the <title> table has no column "<column>""
void missingColumn(const Table& table, std::string_view column);
//! zh "字段数量不足，跳过行: <text>"
//! en "egomap: <path> line <n>: skipped row: <fields> fields, needs <needed>"
void shortRow(const Row& row, std::string_view text, std::size_t fields, std::size_t needed);
//! zh "解析错误，跳过行: <text>\n错误信息: <what>"
//! en "egomap: <path> line <n>: skipped row: column "<column>": <reason>", the
//! reason in words with the conversion's text: "not an integer (stoi)".
void conversionFailed(const Row& row, std::string_view text, const std::exception& error);
//! zh "Invalid ref value: <piece>"
//! en "egomap: <path> line <n>: column "<column>": dropped "<piece>" (not an integer)",
//! or "egomap: id list: dropped ..." outside a table's row.
void invalidRef(std::string_view piece);

//! A table that yielded no records, as the queries and the run report it.
struct Nothing {
  std::string_view zh;  //!< the whole Chinese line, "没有读取到道路信息。"
  std::string_view en;  //!< the English line after "egomap: ", "no road links were read"
};
inline constexpr Nothing NO_LINKS{"没有读取到道路信息。", "no road links were read"};
inline constexpr Nothing NO_LANES{"没有读取到车道信息。", "no lanes were read"};
inline constexpr Nothing NO_INTERSECTIONS{"没有读取到路口信息。", "no intersections were read"};
inline constexpr Nothing NO_CROSSWALKS{"没有读取到人行横道信息。", "no crosswalks were read"};
inline constexpr Nothing NO_SIGNS{"没有读取到交通标牌信息。", "no traffic signs were read"};
inline constexpr Nothing NO_STOPLINES{"没有读取到车道停止线信息。", "no stop lines were read"};
inline constexpr Nothing NO_ARROWS{"没有读取到箭头信息。", "no road arrows were read"};

//! The line of `what`: its Chinese text, or "egomap: <path>: <en>" ("egomap: <en>"
//! when `path` is empty).
std::string nothingText(const Nothing& what, std::string_view path = {});
//! Writes nothingText(what, path).
void nothingRead(const Nothing& what, std::string_view path = {});

}  // namespace diag
