/*
 * Builds each diagnostic as one string, in Chinese or English, and passes it to a single output
 * step that either appends it to the calling thread's sink or writes it to standard error. The
 * language is one atomic shared by all threads, while the sink and the current row are
 * thread-local pointers, so a scope opened on one thread has no effect on another. Both scope
 * types save the previous pointer and put it back on destruction, so nested scopes must end in
 * reverse order on the thread that created them. The pointers own nothing: the string or row
 * behind a scope must outlive it.
 */
#include "diagnostics.h"

#include <atomic>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

namespace diag {

namespace {
thread_local std::string* sink = nullptr;       // the innermost Capture of this thread
thread_local const Row* current_row = nullptr;  // the innermost RowScope of this thread
// Relaxed order is enough because the flag guards no other data. A change made while threads are
// running shows up in their later messages, at no defined point.
std::atomic<Language> current_language{Language::ZH};

bool english() { return current_language.load(std::memory_order_relaxed) == Language::EN; }

// "egomap: <path>: " or "egomap: <path> line <n>: ", the start of an English line.
std::string at(std::string_view path, std::size_t line = 0) {
  std::string text = "egomap: ";
  text.append(path);
  if (line > 0) text.append(" line ").append(std::to_string(line));
  text.append(": ");
  return text;
}

// "the road link table", or "the table" for a table without an English title.
std::string theTable(const Table& table) {
  std::string text = "the ";
  if (!table.title.empty()) text.append(table.title).append(" ");
  text.append("table");
  return text;
}

// What a failed conversion means, with the conversion's own text: the standard
// conversions' errors in words, anything else as it says itself.
std::string reason(const std::exception& error) {
  // The match is on the exact text, which toInt and toTruncatedInt also throw themselves. For
  // example, toInt("99999999999") throws out_of_range("stoi") and reads "integer out of range
  // (stoi)", and toTruncatedInt("3e9") gives "number out of range (stod)".
  const std::string_view what = error.what();
  if (what == "stoi" || what == "stod") {
    const bool integer = what == "stoi";
    std::string text;
    if (dynamic_cast<const std::invalid_argument*>(&error) != nullptr) {
      text = integer ? "not an integer" : "not a number";
    } else if (dynamic_cast<const std::out_of_range*>(&error) != nullptr) {
      text = integer ? "integer out of range" : "number out of range";
    }
    // Still empty when the text matched but the type was neither of the two; the exception's own
    // text is then used.
    if (!text.empty()) return text.append(" (").append(what).append(")");
  }
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return "out of memory";
  return std::string(what);
}
}  // namespace

void setLanguage(Language language) { current_language.store(language, std::memory_order_relaxed); }

Language language() { return current_language.load(std::memory_order_relaxed); }

// The match is case-sensitive, so "EN" yields nullopt. The current language is left alone;
// applying the result is up to the caller.
std::optional<Language> parseLanguage(std::string_view name) {
  if (name == "zh") return Language::ZH;
  if (name == "en") return Language::EN;
  return std::nullopt;
}

std::string_view languageName(Language language) { return language == Language::EN ? "en" : "zh"; }

// An inner Capture takes over completely: its text goes to its own target and is not copied to the
// outer one.
Capture::Capture(std::string& target) : previous_(sink) { sink = &target; }
Capture::~Capture() { sink = previous_; }

// Keeps the row's address, not a copy, so a line or column the caller updates later appears in the
// next message without a new scope.
RowScope::RowScope(const Row& row) : previous_(current_row) { current_row = &row; }
RowScope::~RowScope() { current_row = previous_; }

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
    // No line break is added, since the captured text already ends each line with one.
    sink->append(lines);
    return;
  }
  std::cerr.write(lines.data(), static_cast<std::streamsize>(lines.size()));
  std::cerr.flush();
}

void openFailed(const Table& table, int error) {
  if (english()) {
    std::string text = at(table.path);
    text.append("cannot open ").append(theTable(table));
    if (error != 0) text.append(": ").append(std::generic_category().message(error));
    emit(text);
    return;
  }
  std::string text = "无法打开";
  text.append(table.noun).append("csv文件: ").append(table.path);
  emit(text);
}

void noHeader(const Table& table) {
  if (english()) {
    // The temporary string lives until the whole statement ends, so the view that emit receives
    // stays valid.
    emit(at(table.path).append(theTable(table)).append(" is empty (no header line)"));
    return;
  }
  std::string text(table.noun);
  text.append("csv文件为空或无法读取表头。");
  emit(text);
}

void missingColumn(const Table& table, std::string_view column) {
  if (english()) {
    std::string text = at(table.path).append(theTable(table));
    text.append(" has no column \"").append(column).append("\"");
    emit(text);
    return;
  }
  std::string text(table.noun);
  text.append("csv文件中未找到列名为 ").append(column).append(" 的列。");
  emit(text);
}

// Each language uses different arguments: Chinese quotes the row's text, English gives the
// position and counts. English reads row.table without a check, so it must be set.
void shortRow(const Row& row, std::string_view text, std::size_t fields, std::size_t needed) {
  if (english()) {
    std::string line = at(row.table->path, row.line);
    line.append("skipped row: ").append(std::to_string(fields)).append(" fields, needs ");
    line.append(std::to_string(needed));
    emit(line);
    return;
  }
  std::string line = "字段数量不足，跳过行: ";
  line.append(text);
  emit(line);
}

void conversionFailed(const Row& row, std::string_view text, const std::exception& error) {
  if (english()) {
    std::string line = at(row.table->path, row.line);
    line.append("skipped row: column \"").append(row.column).append("\": ");
    line.append(reason(error));
    emit(line);
    return;
  }
  std::string line = "解析错误，跳过行: ";
  // Both Chinese lines go out in one emit, so another thread's message cannot land between them.
  line.append(text).append("\n错误信息: ").append(error.what());
  emit(line);
}

// parseRef calls this for a piece that is no integer and then carries on: "[1,,2]" reports an
// empty piece and still yields 1 and 2. An out-of-range number does not come here; its exception
// leaves parseRef.
void invalidRef(std::string_view piece) {
  if (english()) {
    const Row* row = current_row;
    std::string text;
    if (row != nullptr && row->table != nullptr) {
      text = at(row->table->path, row->line);
      text.append("column \"").append(row->column).append("\": ");
    } else {
      text = "egomap: id list: ";
    }
    text.append("dropped \"").append(piece).append("\" (not an integer)");
    emit(text);
    return;
  }
  std::string text = "Invalid ref value: ";
  text.append(piece);
  emit(text);
}

std::string nothingText(const Nothing& what, std::string_view path) {
  if (!english()) return std::string(what.zh);
  // at() with an empty path would give "egomap: : ", hence the separate prefix.
  std::string text = path.empty() ? std::string("egomap: ") : at(path);
  return text.append(what.en);
}

void nothingRead(const Nothing& what, std::string_view path) { emit(nothingText(what, path)); }

std::string noLinksText(std::string_view path) { return nothingText(NO_LINKS, path); }

}  // namespace diag
