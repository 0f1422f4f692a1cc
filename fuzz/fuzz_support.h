// Shared pieces of the fuzz targets: an in-memory file the readers can open by
// path, a capture of std::cerr, and naive reference versions of the field
// parsers and of the table reading procedure, written straight from their
// documented behaviour (std::getline, stream extraction, std::stoi, std::stod)
// so that the fast implementations can be checked against them.
#pragma once

#include <egomap/map_types.h>
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fuzz {

//! The map of the run targets, hd_link.csv:
//!  y (local frame)
//!   0 |
//!  -5 |   * (10,-5): on link 12
//! -10 +---------------- link 12, 2 lanes, (0,-10)..(40,-10)
//!     |        \_____  link 7, 1 lane, (20,-10)..(30,-20)..(60,-20)
inline constexpr const char* RUN_LINK_TABLE =
    "link_id,link_fc,link_type,link_speed_max,link_speed_min,link_direction,link_lanenum,link_"
    "coords\n"
    "12,3,2,60.0,0,1,2,\"[[258109.4239876,4149959.964821],[258149.4239876,4149959.964821]]\"\n"
    "7,4,1,40.5,10,2,1,\"[[258129.4239876,4149959.964821],[258139.4239876,4149949.964821],"
    "[258169.4239876,4149949.964821]]\"\n";

//! Aborts with a message; libFuzzer then saves the input as a crash.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

//! A file in memory (memfd) with a path that any open() accepts.
class MemFile {
 public:
  explicit MemFile(const char* name) : fd_(memfd_create(name, 0)) {
    if (fd_ < 0) fail("memfd_create");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemFile() { close(fd_); }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  void assign(const void* data, std::size_t size) {
    if (ftruncate(fd_, 0) != 0) fail("ftruncate");
    const char* p = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = pwrite(fd_, p + done, size - done, static_cast<off_t>(done));
      if (n <= 0) fail("pwrite");
      done += static_cast<std::size_t>(n);
    }
  }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

//! Sends std::cerr into a string for the lifetime of the object. Sanitizer
//! reports are written to file descriptor 2 directly and stay visible.
class CerrCapture {
 public:
  CerrCapture() : old_(std::cerr.rdbuf(buffer_.rdbuf())) {}
  ~CerrCapture() { std::cerr.rdbuf(old_); }
  std::string take() {
    std::string s = buffer_.str();
    buffer_.str(std::string());
    return s;
  }

 private:
  std::ostringstream buffer_;
  std::streambuf* old_;
};

inline bool sameDouble(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

inline bool samePoints(const std::vector<Point>& a, const std::vector<Point>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!sameDouble(a[i].x, b[i].x) || !sameDouble(a[i].y, b[i].y) || !sameDouble(a[i].z, b[i].z)) {
      return false;
    }
  }
  return true;
}

// ---- Reference field parsers -----------------------------------------------

//! Coordinate list: pieces up to ']' through std::getline, the text after the
//! piece's first '[' with commas blanked, two reals by stream extraction (NaN
//! from the first one that fails on), then one character skipped.
inline std::vector<Point> refParseCoords(const std::string& field) {
  std::string text = field;
  if (!text.empty() && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  std::vector<Point> points;
  std::istringstream in(text);
  std::string piece;
  while (std::getline(in, piece, ']')) {
    const std::size_t open = piece.find('[');
    if (open != std::string::npos) {
      std::string element = piece.substr(open + 1);
      for (char& c : element) {
        if (c == ',') c = ' ';
      }
      std::istringstream numbers(element);
      double x = NaN;
      double y = NaN;
      if (numbers >> x) {
        if (!(numbers >> y)) y = NaN;
      } else {
        x = NaN;
      }
      points.emplace_back(x, y, 0.0);
    }
    in.ignore(1);
  }
  return points;
}

//! Id list: pieces up to ',' through std::getline, each through std::stoi; a
//! piece that is not a number adds a message to `messages` and is dropped; an
//! out-of-range piece throws std::out_of_range("stoi").
inline std::vector<int> refParseRef(const std::string& field, std::string& messages) {
  std::string text = field;
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  std::vector<int> ids;
  std::istringstream in(text);
  std::string piece;
  while (std::getline(in, piece, ',')) {
    try {
      ids.push_back(std::stoi(piece));
    } catch (const std::invalid_argument&) {
      messages += "Invalid ref value: " + piece + "\n";
    }
  }
  return ids;
}

//! std::stod truncated toward zero; NaN, infinite and out-of-int-range values
//! fail with std::out_of_range("stod").
inline int refTruncatedInt(const std::string& field) {
  const double v = std::stod(field);
  if (std::isnan(v) || v <= -2147483649.0 || v >= 2147483648.0) throw std::out_of_range("stod");
  return static_cast<int>(std::trunc(v));
}

// ---- Reference table reading -----------------------------------------------

//! One line of the table as the readers see it: a UTF-8 byte-order mark at
//! the start of the file and one carriage return at the end of each line are
//! dropped.
inline std::vector<std::string> refLines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::istringstream in(bytes);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    first = false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

inline std::vector<std::string> refHeader(const std::string& line) {
  std::vector<std::string> names;
  std::istringstream in(line);
  std::string cell;
  while (std::getline(in, cell, ',')) {
    std::string name;
    for (char c : cell) {
      if (c != '"' && c != ' ') name += c;
    }
    names.push_back(name);
  }
  return names;
}

inline std::vector<std::string> refSplit(const std::string& line) {
  std::vector<std::string> fields;
  std::string current;
  bool quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  fields.push_back(current);
  return fields;
}

//! The whole reading procedure for one layer: `convert(record, column_index,
//! field, messages)` converts one required column and may throw.
template <class Record, class Convert>
std::vector<Record> refReadTable(const std::string& bytes, const std::string& noun,
                                 const std::vector<std::string>& required, Convert convert,
                                 std::string& messages) {
  std::vector<Record> result;
  const std::vector<std::string> lines = refLines(bytes);
  if (lines.empty()) {
    messages += noun + "csv文件为空或无法读取表头。\n";
    return result;
  }
  const std::vector<std::string> header = refHeader(lines[0]);
  std::vector<std::size_t> pos;
  for (const std::string& name : required) {
    std::size_t found = header.size();
    for (std::size_t i = 0; i < header.size(); ++i) {
      if (header[i] == name) found = i;  // the later duplicate wins
    }
    if (found == header.size()) {
      messages += noun;
      messages += "csv文件中未找到列名为 ";
      messages += name;
      messages += " 的列。\n";
      return result;
    }
    pos.push_back(found);
  }
  std::size_t needed = 0;
  for (std::size_t p : pos) needed = std::max(needed, p + 1);
  for (std::size_t l = 1; l < lines.size(); ++l) {
    const std::vector<std::string> fields = refSplit(lines[l]);
    if (fields.size() < needed) {
      messages += "字段数量不足，跳过行: " + lines[l] + "\n";
      continue;
    }
    Record record{};
    std::string row_messages;
    try {
      for (std::size_t c = 0; c < required.size(); ++c)
        convert(record, c, fields[pos[c]], row_messages);
    } catch (const std::exception& e) {
      messages += row_messages;
      messages += "解析错误，跳过行: " + lines[l] + "\n错误信息: " + e.what() + "\n";
      continue;
    }
    messages += row_messages;
    result.push_back(record);
  }
  return result;
}

}  // namespace fuzz
