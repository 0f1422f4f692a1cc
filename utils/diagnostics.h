// Every diagnostic line of the map code is worded here, in one place.
#pragma once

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

void openFailed(std::string_view noun, std::string_view path);  // "无法打开<noun>csv文件: <path>"
void noHeader(std::string_view noun);  // "<noun>csv文件为空或无法读取表头。"
void missingColumn(std::string_view noun, std::string_view column);
void shortRow(std::string_view row);  // "字段数量不足，跳过行: <row>"
void conversionFailed(std::string_view row, std::string_view error);
void invalidRef(std::string_view piece);  // "Invalid ref value: <piece>"

// What a query writes when its table yielded no records.
inline constexpr std::string_view NO_LINKS = "没有读取到道路信息。";
inline constexpr std::string_view NO_LANES = "没有读取到车道信息。";
inline constexpr std::string_view NO_INTERSECTIONS = "没有读取到路口信息。";
inline constexpr std::string_view NO_CROSSWALKS = "没有读取到人行横道信息。";
inline constexpr std::string_view NO_SIGNS = "没有读取到交通标牌信息。";
inline constexpr std::string_view NO_STOPLINES = "没有读取到车道停止线信息。";
inline constexpr std::string_view NO_ARROWS = "没有读取到箭头信息。";

}  // namespace diag
