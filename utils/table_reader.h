// The one procedure by which every map table is read.
//
// A table is a CSV file whose first line names the columns, e.g.
//   link_id,link_fc,link_type,link_speed_max,link_speed_min,link_direction,link_lanenum,link_coords
//   12,3,2,60.0,0,1,2,"[[258119.4,4149964.9],[258130.0,4149970.0]]"
// Columns are found by name (any order, extra columns ignored). Rows are split
// with double-quote quoting; each row's conversions form one guarded step, and a
// row that is too short or fails a conversion is reported and skipped.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics.h"

namespace table {

//! Reads a file line by line in large blocks. A UTF-8 byte-order mark at the
//! start of the file and one carriage return at the end of every line are
//! dropped; a line feed at the very end adds no further line.
class LineSource {
 public:
  explicit LineSource(const std::string& path);
  bool isOpen() const { return open_; }
  //! Next line without its line end; false at the end of the file.
  bool next(std::string_view& line);

 private:
  bool fill();

  std::ifstream in_;
  std::vector<char> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool open_ = false;
  bool eof_ = false;
  bool first_ = true;
};

//! Header cells: the line cut at every comma (a trailing comma adds no cell),
//! each cell with every '"' and ' ' removed.
std::vector<std::string> headerNames(std::string_view line);

//! Splits a data row at commas outside double quotes; quotes are dropped.
//! Fills `fields` (reused, never shrunk) with views into `line`, or into
//! `scratch` for a field whose quotes had to be removed from its middle; both
//! must outlive the views. Returns the number of fields (at least 1).
std::size_t splitRow(std::string_view line, std::vector<std::string_view>& fields,
                     std::string& scratch);

//! Position of each wanted column in the header (later duplicates win), or -1.
std::vector<int> columnPositions(const std::vector<std::string>& header,
                                 const std::vector<std::string_view>& wanted);

template <class Record>
struct Column {
  std::string_view name;
  void (*convert)(Record&, std::string_view);
  bool required = true;  //!< an optional column is converted only when the header has it
};

//! Reads the table at `path` into records, in file order. `noun` names the layer
//! in the table-level messages.
template <class Record, std::size_t N>
std::vector<Record> readTable(const std::string& path, std::string_view noun,
                              const std::array<Column<Record>, N>& columns) {
  std::vector<Record> result;
  LineSource source(path);
  if (!source.isOpen()) {
    diag::openFailed(noun, path);
    return result;
  }
  std::string_view line;
  if (!source.next(line)) {
    diag::noHeader(noun);
    return result;
  }
  std::vector<std::string_view> names;
  names.reserve(N);
  for (const auto& c : columns) names.push_back(c.name);
  const std::vector<int> pos = columnPositions(headerNames(line), names);
  std::size_t needed = 0;  // fields a row must have: largest required position + 1
  for (std::size_t i = 0; i < N; ++i) {
    if (!columns[i].required) continue;
    if (pos[i] < 0) {
      diag::missingColumn(noun, columns[i].name);
      return result;
    }
    needed = std::max(needed, static_cast<std::size_t>(pos[i]) + 1);
  }

  std::vector<std::string_view> fields;
  std::string scratch;
  while (source.next(line)) {
    const std::size_t count = splitRow(line, fields, scratch);
    if (count < needed) {
      diag::shortRow(line);
      continue;
    }
    Record record{};
    try {
      for (std::size_t i = 0; i < N; ++i) {
        if (pos[i] < 0 || static_cast<std::size_t>(pos[i]) >= count) continue;
        columns[i].convert(record, fields[pos[i]]);
      }
    } catch (const std::exception& e) {
      diag::conversionFailed(line, e.what());
      continue;
    }
    result.push_back(std::move(record));
  }
  return result;
}

}  // namespace table
