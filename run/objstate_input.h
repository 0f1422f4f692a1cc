// How the run reads ObjState.csv through the CSV reader dependency, guarded
// against inputs that the dependency would misread without a word:
// - it keeps lines as C strings, so a NUL byte would end a line early and drop
//   the rest of it;
// - it takes a failed read for the end of the file;
// - its number parsing saturates an exponent above 2147483647 and loops
//   forever on one of -2147483648 or below (it negates INT_MIN).
// Each of these ends the run with an io::error naming the cause.
#pragma once

#include <egomap/run.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "csv_reader_adapter.h"

namespace run {

//! The input file as the reader's byte source: fread in the reader's blocks,
//! like its own source, but a NUL byte or a read error throws. The bytes read
//! are added to `bytes_read` when given (progress display).
class CheckedFileSource : public io::ByteSourceBase {
 public:
  explicit CheckedFileSource(const std::string& path,
                             std::atomic<std::uint64_t>* bytes_read = nullptr)
      : file_(std::fopen(path.c_str(), "rb")), path_(path), bytes_read_(bytes_read) {
    if (file_ == nullptr) {
      const int err = errno;
      io::error::can_not_open_file e;
      e.set_errno(err);
      e.set_file_name(path.c_str());
      throw e;
    }
    std::setvbuf(file_, nullptr, _IONBF, 0);
  }
  //! Reads the open `file` (standard input), which stays open; errors name `name`.
  CheckedFileSource(std::FILE* file, const std::string& name,
                    std::atomic<std::uint64_t>* bytes_read = nullptr)
      : file_(file), path_(name), bytes_read_(bytes_read), owned_(false) {
    std::setvbuf(file_, nullptr, _IONBF, 0);
  }
  ~CheckedFileSource() override {
    if (owned_) std::fclose(file_);
  }
  CheckedFileSource(const CheckedFileSource&) = delete;
  CheckedFileSource& operator=(const CheckedFileSource&) = delete;

  int read(char* buffer, int size) override {
    const std::size_t got = std::fread(buffer, 1, static_cast<std::size_t>(size), file_);
    if (got < static_cast<std::size_t>(size) && std::ferror(file_)) {
      error::can_not_read_file e;
      e.set_errno(errno);
      e.set_file_name(path_.c_str());
      throw e;
    }
    if (const void* nul = std::memchr(buffer, '\0', got)) {
      error::nul_byte e;
      e.offset = offset_ + (static_cast<const char*>(nul) - buffer);
      e.set_file_name(path_.c_str());
      throw e;
    }
    offset_ += static_cast<long long>(got);
    if (bytes_read_ != nullptr) bytes_read_->fetch_add(got, std::memory_order_relaxed);
    return static_cast<int>(got);
  }

 private:
  std::FILE* file_;
  std::string path_;
  std::atomic<std::uint64_t>* bytes_read_ = nullptr;
  bool owned_ = true;
  long long offset_ = 0;
};

//! Refuses a field whose exponent lies beyond the 32-bit range: the reader's
//! number parsing saturates such an exponent into infinity, or, from
//! -2147483648 down, negates INT_MIN and never returns. Every other text is
//! left to the reader, which parses or reports it itself (a field without
//! digits, such as "+" or ".", it reads as 0; an empty one checkNoEmptyField
//! refuses first).
inline void checkExponent(const char* text) {
  // Walk the mantissa as the reader does: [+-] digits [(.|,) digits].
  const char* p = text;
  if (*p == '+' || *p == '-') ++p;
  while (*p >= '0' && *p <= '9') ++p;
  if (*p == '.' || *p == ',') {
    ++p;
    while (*p >= '0' && *p <= '9') ++p;
  }
  if (*p != 'e' && *p != 'E') return;
  ++p;
  if (*p == '+' || *p == '-') ++p;
  long long exponent = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    exponent = exponent * 10 + (*p - '0');
    if (exponent > 2147483647) throw error::exponent_out_of_range();
  }
}

//! Converts one trimmed field of the current row as the reader would
//! (csv::parseNumber), after checkExponent; an error names the file, line,
//! column and field like the reader's own.
template <class Reader, class T>
void readNumber(const Reader& reader, char* text, const char* column, T& value) {
  try {
    if constexpr (std::is_floating_point_v<T>) checkExponent(text);
    csv::parseNumber(text, value);
  } catch (io::error::base& e) {
    if (auto* c = dynamic_cast<io::error::with_column_content*>(&e)) c->set_column_content(text);
    if (auto* c = dynamic_cast<io::error::with_column_name*>(&e)) c->set_column_name(column);
    if (auto* c = dynamic_cast<io::error::with_file_name*>(&e))
      c->set_file_name(reader.get_truncated_file_name());
    if (auto* c = dynamic_cast<io::error::with_file_line*>(&e)) {
      c->set_file_line(static_cast<int>(reader.get_file_line()));
    }
    throw;
  }
}

//! The run's reader: six named columns, blanks and tabs trimmed, nothing quoted.
using ObjStateReader = io::CSVReader<6, io::trim_chars<' ', '\t'>, io::no_quote_escape<','>,
                                     io::throw_on_overflow, io::no_comment>;

//! Reads the header line and maps the six columns the run needs.
inline void readObjStateHeader(ObjStateReader& reader) {
  reader.read_header(io::ignore_extra_column, "simTime", "simFrame", "playerId", "posX", "posY",
                     "posH");
}

//! One data row of ObjState.csv, as read.
struct ObjStateRow {
  double sim_time = 0.0;
  int sim_frame = 0;
  int player_id = 0;
  double pos_x = 0.0;
  double pos_y = 0.0;
  double pos_h = 0.0;
};

//! Refuses a row with an empty field (nothing left once trimmed) among the six
//! used ones, before any of them is converted: error::empty_field names the
//! first in the order of the line, which is the order of the file's header
//! (the fields lie in the reader's line buffer in that order). A row is
//! refused whatever its playerId: every row's six fields are converted.
template <class Reader>
void checkNoEmptyField(const Reader& reader, char* const (&fields)[6],
                       const char* const (&columns)[6]) {
  int first = -1;
  for (int i = 0; i < 6; ++i) {
    if (*fields[i] == '\0' && (first < 0 || fields[i] < fields[first])) first = i;
  }
  if (first < 0) return;
  error::empty_field e;
  e.set_column_name(columns[first]);
  e.set_file_name(reader.get_truncated_file_name());
  e.set_file_line(static_cast<int>(reader.get_file_line()));
  throw e;
}

//! Reads the next data row into `row`; false at the end of the input. Every
//! reader of the run (the sequential one and each range's) goes through here,
//! so all of them read the same values and fail with the same messages.
inline bool readObjStateRow(ObjStateReader& reader, ObjStateRow& row) {
  char* f[6] = {};
  if (!reader.read_row(f[0], f[1], f[2], f[3], f[4], f[5])) return false;
  static constexpr const char* COLUMNS[6] = {"simTime", "simFrame", "playerId",
                                             "posX",    "posY",     "posH"};
  checkNoEmptyField(reader, f, COLUMNS);
  readNumber(reader, f[0], COLUMNS[0], row.sim_time);
  readNumber(reader, f[1], COLUMNS[1], row.sim_frame);
  readNumber(reader, f[2], COLUMNS[2], row.player_id);
  readNumber(reader, f[3], COLUMNS[3], row.pos_x);
  readNumber(reader, f[4], COLUMNS[4], row.pos_y);
  readNumber(reader, f[5], COLUMNS[5], row.pos_h);
  return true;
}

//! Appends `row` to `rows` when it is an ego row (playerId options.read.ego_id),
//! shifted into the map frame by the options' offsets.
inline void keepEgoRow(const ObjStateRow& row, const Options& options, std::vector<EgoRow>& rows) {
  if (row.player_id != options.read.ego_id) return;
  rows.push_back(EgoRow{row.sim_time, row.sim_frame, options.read.x_offset + row.pos_x,
                        options.read.y_offset + row.pos_y, row.pos_h});
}

}  // namespace run
