#include "diagnostics.h"

#include <iostream>
#include <string>

namespace diag {

namespace {
thread_local std::string* sink = nullptr;  // the innermost Capture of this thread
}  // namespace

Capture::Capture(std::string& target) : previous_(sink) { sink = &target; }
Capture::~Capture() { sink = previous_; }

void emit(std::string_view text) {
  if (sink != nullptr) {
    sink->append(text).push_back('\n');
    return;
  }
  // One write per message, so that messages from concurrent threads (the runs
  // of a batch) never mix within a line.
  std::string line(text);
  line += '\n';
  std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
  std::cerr.flush();
}

void emitLines(std::string_view lines) {
  if (lines.empty()) return;
  if (sink != nullptr) {
    sink->append(lines);
    return;
  }
  std::cerr.write(lines.data(), static_cast<std::streamsize>(lines.size()));
  std::cerr.flush();
}

void openFailed(std::string_view noun, std::string_view path) {
  std::string text = "无法打开";
  text.append(noun).append("csv文件: ").append(path);
  emit(text);
}

void noHeader(std::string_view noun) {
  std::string text(noun);
  text.append("csv文件为空或无法读取表头。");
  emit(text);
}

void missingColumn(std::string_view noun, std::string_view column) {
  std::string text(noun);
  text.append("csv文件中未找到列名为 ").append(column).append(" 的列。");
  emit(text);
}

void shortRow(std::string_view row) {
  std::string text = "字段数量不足，跳过行: ";
  text.append(row);
  emit(text);
}

void conversionFailed(std::string_view row, std::string_view error) {
  std::string text = "解析错误，跳过行: ";
  text.append(row).append("\n错误信息: ").append(error);
  emit(text);
}

void invalidRef(std::string_view piece) {
  std::string text = "Invalid ref value: ";
  text.append(piece);
  emit(text);
}

}  // namespace diag
