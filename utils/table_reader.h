// The one procedure by which every map table is read.
//
// A table is a CSV file whose first line names the columns, e.g.
//   link_id,link_fc,link_type,link_speed_max,link_speed_min,link_direction,link_lanenum,link_coords
//   12,3,2,60.0,0,1,2,"[[258119.4,4149964.9],[258130.0,4149970.0]]"
// Columns are found by name (any order, extra columns ignored). Rows are split
// with double-quote quoting; each row's conversions form one guarded step, and a
// row that is too short or fails a conversion is reported and skipped.
//
// A row is one line: quotes never join lines. So with threads the rows after
// the header are cut into ranges at line ends, each range is converted on its
// own thread with its messages held back, and ranges are joined in file order:
// the same records and the same standard error bytes as reading line by line.
// The messages name the line of a bad row: a range's first line number is
// counted before it is handed out.
#pragma once

#include <egomap/utils.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diagnostics.h"
#include "worker_pool.h"

namespace table {

//! Reads a file line by line in large blocks. A UTF-8 byte-order mark at the
//! start of the file and one carriage return at the end of every line are
//! dropped; a line feed at the very end adds no further line.
class LineSource {
 public:
  explicit LineSource(const std::string& path);
  bool isOpen() const { return open_; }
  //! The errno of the failed open, 0 when open or unknown.
  int openError() const { return open_error_; }
  //! Next line without its line end; false at the end of the file.
  bool next(std::string_view& line);
  //! The first line: next() before any other call.
  bool header(std::string_view& line) { return next(line); }

 private:
  bool fill();

  std::ifstream in_;
  std::vector<char> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool open_ = false;
  int open_error_ = 0;
  bool eof_ = false;
  bool first_ = true;
};

//! Reads a file in blocks of whole lines, for the threaded reader: the same
//! lines as LineSource gives, many at a time. Two buffers take turns, so the
//! next block can be read while the last one handed out is still in use.
class LineBlocks {
 public:
  //! Blocks of at least `block_bytes` (but whole lines) where the file has them.
  LineBlocks(const std::string& path, std::size_t block_bytes);
  bool isOpen() const { return open_; }
  //! The errno of the failed open, 0 when open or unknown.
  int openError() const { return open_error_; }
  //! The first line as LineSource gives it (byte-order mark and one carriage
  //! return dropped); false when the file is empty.
  bool header(std::string_view& line);
  //! The next lines, each with its line feed (the file's last line may lack
  //! one). False at the end of the file. A block (and the header) stays valid
  //! through one more call: until next() is called twice after it.
  bool next(std::string_view& block);

 private:
  bool fill();

  std::ifstream in_;
  std::vector<char> bufs_[2];
  std::vector<char>* buf_ = &bufs_[0];  //!< the buffer being read into
  std::size_t block_;
  std::size_t begin_ = 0;  //!< unread bytes of *buf_: [begin_, end_)
  std::size_t end_ = 0;
  bool open_ = false;
  int open_error_ = 0;
  bool eof_ = false;
};

//! `block` cut after line feeds into consecutive ranges of at least `bytes`
//! (the last may be shorter); together they are the block.
std::vector<std::string_view> cutAtLineEnds(std::string_view block, std::size_t bytes);

//! The number of lines of `range` (line feeds, and one more for a last line
//! without one).
std::size_t countLines(std::string_view range);

//! Calls `f(line)` for each line of `range`, without its line feed and one
//! carriage return before it, as LineSource gives lines.
template <class F>
void forEachLine(std::string_view range, F&& f) {
  while (!range.empty()) {
    const std::size_t nl = range.find('\n');
    std::string_view line = range.substr(0, nl);
    range.remove_prefix(nl == std::string_view::npos ? range.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
  }
}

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

//! Converts data rows into records once the header has placed the columns.
//! While alive it is its thread's current row (diag::RowScope), so that the
//! field parsers' messages name the row's line and column.
template <class Record, std::size_t N>
class RowConverter {
 public:
  RowConverter(const diag::Table& table, const std::array<Column<Record>, N>& columns,
               const std::vector<int>& pos, std::size_t needed)
      : columns_(columns), pos_(pos), needed_(needed), row_{&table, 0, {}}, scope_(row_) {}

  //! Appends the record of `line` (line number `number` in the file) to `out`,
  //! or reports the row and skips it.
  void convert(std::string_view line, std::size_t number, std::vector<Record>& out) {
    row_.line = number;
    const std::size_t count = splitRow(line, fields_, scratch_);
    if (count < needed_) {
      diag::shortRow(row_, line, count, needed_);
      return;
    }
    Record record{};
    try {
      for (std::size_t i = 0; i < N; ++i) {
        if (pos_[i] < 0 || static_cast<std::size_t>(pos_[i]) >= count) continue;
        row_.column = columns_[i].name;
        columns_[i].convert(record, fields_[pos_[i]]);
      }
    } catch (const std::exception& e) {
      diag::conversionFailed(row_, line, e);
      return;
    }
    out.push_back(std::move(record));
  }

 private:
  const std::array<Column<Record>, N>& columns_;
  const std::vector<int>& pos_;
  std::size_t needed_;
  std::vector<std::string_view> fields_;
  std::string scratch_;
  diag::Row row_;
  diag::RowScope scope_;
};

//! Where the columns stand: the position of each (-1 for an absent optional
//! one) and the fields a row must have.
struct Placement {
  std::vector<int> pos;
  std::size_t needed = 0;
};

//! Reads the header through `source` (LineSource or LineBlocks) and places the
//! columns by it. Reports a file that cannot be opened, an empty file or the
//! first required column that is missing, and returns nothing then.
template <class Source, class Record, std::size_t N>
std::optional<Placement> readHeader(Source& source, const diag::Table& table,
                                    const std::array<Column<Record>, N>& columns) {
  if (!source.isOpen()) {
    diag::openFailed(table, source.openError());
    return std::nullopt;
  }
  std::string_view line;
  if (!source.header(line)) {
    diag::noHeader(table);
    return std::nullopt;
  }
  std::vector<std::string_view> names;
  names.reserve(N);
  for (const auto& c : columns) names.push_back(c.name);
  Placement placed{columnPositions(headerNames(line), names), 0};
  for (std::size_t i = 0; i < N; ++i) {
    if (!columns[i].required) continue;
    if (placed.pos[i] < 0) {
      diag::missingColumn(table, columns[i].name);
      return std::nullopt;
    }
    placed.needed = std::max(placed.needed, static_cast<std::size_t>(placed.pos[i]) + 1);
  }
  return placed;
}

//! Bytes of rows per task when the options leave it open: large enough that a
//! task's overhead does not count, small enough to balance the threads.
inline constexpr std::size_t DEFAULT_RANGE_BYTES = 1 << 19;

//! readTable on the caller's thread, line by line.
template <class Record, std::size_t N>
std::vector<Record> readTableStreaming(const std::string& path, const diag::Table& table,
                                       const std::array<Column<Record>, N>& columns) {
  std::vector<Record> result;
  LineSource source(path);
  const std::optional<Placement> placed = readHeader(source, table, columns);
  if (!placed) return result;
  RowConverter<Record, N> converter(table, columns, placed->pos, placed->needed);
  std::string_view line;
  std::size_t number = 1;  // the header's
  while (source.next(line)) converter.convert(line, ++number, result);
  return result;
}

//! readTable with the rows converted by ranges on a pool of threads. The file
//! goes by blocks of a few ranges per thread: while one block is converted the
//! next is read, then the block's ranges are joined in file order (held
//! messages written, records appended), so memory holds two blocks of the file
//! at most. A failure outside a row's guarded step (out of memory) is rethrown
//! after the messages of the rows before it, as line by line reading would.
template <class Record, std::size_t N>
std::vector<Record> readTableThreaded(const std::string& path, const diag::Table& table,
                                      const std::array<Column<Record>, N>& columns,
                                      const TableReadOptions& options) {
  std::vector<Record> result;
  const unsigned threads = std::max(options.threads, 1u);
  const std::size_t range_bytes =
      options.range_bytes > 0 ? options.range_bytes : DEFAULT_RANGE_BYTES;
  // Two ranges per thread and block keep the threads busy while bounding memory.
  const std::size_t per_block = 2 * static_cast<std::size_t>(threads);
  const std::size_t block_bytes =
      range_bytes <= SIZE_MAX / per_block ? range_bytes * per_block : SIZE_MAX;
  LineBlocks source(path, block_bytes);
  const std::optional<Placement> placed = readHeader(source, table, columns);
  if (!placed) return result;

  struct Part {
    std::vector<Record> records;
    std::string messages;
    std::exception_ptr error;
  };
  std::optional<par::WorkerPool> pool;
  std::string_view block;
  bool more = source.next(block);
  std::size_t number = 2;  // of the first line of the block: the header is line 1
  std::vector<std::size_t> first_lines;
  while (more) {
    const std::vector<std::string_view> ranges = cutAtLineEnds(block, range_bytes);
    first_lines.clear();
    for (const std::string_view range : ranges) {
      first_lines.push_back(number);
      number += countLines(range);
    }
    std::vector<Part> parts(ranges.size());
    std::atomic<std::size_t> failed{ranges.size()};  // lowest range that failed
    const auto convert_range = [&](std::size_t i) {
      if (i > failed.load()) return;  // a range before it failed: its rows do not count
      Part& part = parts[i];
      diag::Capture capture(part.messages);
      try {
        RowConverter<Record, N> converter(table, columns, placed->pos, placed->needed);
        std::size_t line = first_lines[i];
        forEachLine(ranges[i],
                    [&](std::string_view row) { converter.convert(row, line++, part.records); });
      } catch (...) {
        part.error = std::current_exception();
        std::size_t seen = failed.load();
        while (i < seen && !failed.compare_exchange_weak(seen, i)) {
        }
      }
    };
    // The next block is read while this one is converted; a failure to read
    // it (out of memory) comes after this block's messages.
    std::string_view following;
    std::exception_ptr read_error;
    const auto read_ahead = [&] {
      try {
        more = source.next(following);
      } catch (...) {
        read_error = std::current_exception();
      }
    };
    if (threads == 1 || (ranges.size() == 1 && !pool)) {
      // One range (a small table): starting threads would cost more than they save.
      for (std::size_t i = 0; i < ranges.size(); ++i) convert_range(i);
      read_ahead();
    } else {
      if (!pool) pool.emplace(threads);
      pool->run(ranges.size(), convert_range, read_ahead);
    }
    std::size_t count = result.size();
    for (const Part& part : parts) count += part.records.size();
    if (count > result.capacity()) result.reserve(std::max(count, 2 * result.capacity()));
    for (Part& part : parts) {
      diag::emitLines(part.messages);
      if (part.error) std::rethrow_exception(part.error);
      result.insert(result.end(), std::make_move_iterator(part.records.begin()),
                    std::make_move_iterator(part.records.end()));
    }
    if (read_error) std::rethrow_exception(read_error);
    block = following;
  }
  return result;
}

//! Reads the table at `path` into records, in file order. `noun` names the layer
//! in the table-level messages in Chinese, `title` in English ("road link").
//! With one thread and no range size given the file is read line by line on the
//! caller's thread; otherwise by ranges on `options.threads` threads, with the
//! same records and messages.
template <class Record, std::size_t N>
std::vector<Record> readTable(const std::string& path, std::string_view noun,
                              std::string_view title, const std::array<Column<Record>, N>& columns,
                              const TableReadOptions& options = {}) {
  const diag::Table table{path, noun, title};
  if (options.threads <= 1 && options.range_bytes == 0)
    return readTableStreaming(path, table, columns);
  return readTableThreaded(path, table, columns, options);
}

//! readTable for a table without an English title: its English messages say
//! "the table".
template <class Record, std::size_t N>
std::vector<Record> readTable(const std::string& path, std::string_view noun,
                              const std::array<Column<Record>, N>& columns,
                              const TableReadOptions& options = {}) {
  return readTable(path, noun, {}, columns, options);
}

}  // namespace table
