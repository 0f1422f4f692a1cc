// The run's one point of contact with the CSV reader's internals (libfccp's
// csv.h, namespace io). Everything here mirrors what the reader does without
// offering it as its API:
// - the block schedule of io::LineReader: how it fetches the file and so when
//   an error of its byte source surfaces in the parse;
// - its line length limit;
// - its number conversion, io::detail::parse;
// - errors of our own built on its io::error bases and worded like its own,
//   and its errors renumbered to a line of the whole file.
// tests/run/csv_reader_adapter_test.cpp holds each of these against the reader
// itself, so that an update of the library that changes one fails there.
#pragma once

// The reader's header copies file names with strncpy into fixed buffers, which
// GCC's optimiser reports as possible truncation (it is: names are cut at 255).
// clang has no such warning (and would report the unknown group instead).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-truncation"
#endif
#include <libfccp/csv.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

namespace run {

// Named as the reader's own io::error types, which these extend and sit beside
// in every catch.
// NOLINTBEGIN(readability-identifier-naming)
namespace error {

struct nul_byte : io::error::base, io::error::with_file_name {
  long long offset = 0;
  void format_error_message() const override {
    std::snprintf(error_message_buffer, sizeof(error_message_buffer),
                  "NUL byte at offset %lld in file \"%s\".", offset, file_name);
  }
};

struct can_not_read_file : io::error::base, io::error::with_file_name, io::error::with_errno {
  void format_error_message() const override {
    std::snprintf(error_message_buffer, sizeof(error_message_buffer),
                  "Can not read file \"%s\" because \"%s\".", file_name,
                  std::strerror(errno_value));
  }
};

struct exponent_out_of_range : io::error::base,
                               io::error::with_file_name,
                               io::error::with_file_line,
                               io::error::with_column_name,
                               io::error::with_column_content {
  void format_error_message() const override {
    std::snprintf(
        error_message_buffer, sizeof(error_message_buffer),
        "The number \"%s\" has an exponent beyond the 32-bit range in column \"%s\" in file "
        "\"%s\" in line \"%d\".",
        column_content, column_name, file_name, file_line);
  }
};

//! A field of one of the run's columns that holds nothing once blanks and tabs
//! are trimmed, which the reader's number parsing would take for 0. Worded as
//! the program's own messages, with the input named as the reader names it.
struct empty_field : io::error::base,
                     io::error::with_file_name,
                     io::error::with_file_line,
                     io::error::with_column_name {
  void format_error_message() const override {
    std::snprintf(error_message_buffer, sizeof(error_message_buffer),
                  "egomap: %s line %d: empty field in column \"%s\"", file_name, file_line,
                  column_name);
  }
};

}  // namespace error
// NOLINTEND(readability-identifier-naming)

namespace csv {

// ---- io::LineReader's block schedule ------------------------------------------------
// The reader keeps a buffer of three blocks of BLOCK bytes. At open it reads
// [0, 2 BLOCK) in one read (fetch 0) and, only when that read came back full,
// starts fetch 1. Fetch k (k >= 1) reads [(k + 1) BLOCK, (k + 2) BLOCK) and is
// waited for when the parse reaches the first line starting at or after
// k BLOCK; an exception of the byte source during fetch k surfaces right there.
// After a read that yields nothing the reader reads no more.

//! io::LineReader's block_len (private to it).
inline constexpr long long BLOCK = 1LL << 24;

//! The schedule above for blocks of `block` bytes. The reader's own is
//! Schedule{} (BLOCK), which the functions below give; the range reader takes
//! a smaller block only from tests and the fuzz target, which compare it with
//! an emulation of the reader at the same block (tests/support/scaled_reader.h).
struct Schedule {
  long long block = BLOCK;  //!< bytes per block

  //! Bytes of the read at open.
  constexpr long long openBytes() const { return 2 * block; }
  //! Bytes a line may hold before its line feed; one more fails with
  //! io::error::line_length_limit_exceeded.
  constexpr long long maxLineBytes() const { return block - 1; }
  //! The fetch that reads the byte at file offset `offset`.
  constexpr long long fetchOf(long long offset) const {
    return offset < openBytes() ? 0 : offset / block - 1;
  }
  //! Where fetch `fetch` surfaces: before the first line starting at or after it.
  constexpr long long reportPoint(long long fetch) const { return fetch * block; }
  //! The file offset after the last byte of fetch `fetch`.
  constexpr long long fetchEnd(long long fetch) const { return (fetch + 2) * block; }
  //! What the reader has fetched when it parses the line starting at `line_start`.
  constexpr long long fetchedBefore(long long line_start) const {
    return fetchEnd(line_start / block);
  }
  //! Once every line before file offset `end` was read without a fault, no
  //! fault found later is reported before `end - settleBytes()`: the reader has
  //! fetched at most two blocks ahead of its parse.
  constexpr long long settleBytes() const { return 2 * block; }
};

//! Bytes of the read at open.
inline constexpr long long OPEN_BYTES = Schedule{}.openBytes();
//! Bytes a line may hold before its line feed; one more fails with
//! io::error::line_length_limit_exceeded.
inline constexpr long long MAX_LINE_BYTES = Schedule{}.maxLineBytes();

//! The fetch that reads the byte at file offset `offset`.
inline long long fetchOf(long long offset) { return Schedule{}.fetchOf(offset); }
//! Where fetch `fetch` surfaces: before the first line starting at or after it.
inline long long reportPoint(long long fetch) { return Schedule{}.reportPoint(fetch); }
//! The file offset after the last byte of fetch `fetch`.
inline long long fetchEnd(long long fetch) { return Schedule{}.fetchEnd(fetch); }
//! What the reader has fetched when it parses the line starting at `line_start`.
inline long long fetchedBefore(long long line_start) {
  return Schedule{}.fetchedBefore(line_start);
}
//! Once every line before file offset `end` was read without a fault, no fault
//! found later is reported before `end - SETTLE_BYTES`: the reader has fetched
//! at most two blocks ahead of its parse.
inline constexpr long long SETTLE_BYTES = Schedule{}.settleBytes();

// ---- Conversion and errors ------------------------------------------------------------

//! Converts one trimmed field as the reader's read_row does for a number
//! column of the run's reader (io::throw_on_overflow); throws its io::error
//! without file, line or column.
template <class T>
void parseNumber(char* text, T& value) {
  io::detail::parse<io::throw_on_overflow>(text, value);
}

//! The reader's error for line `line` of `path` holding more than MAX_LINE_BYTES.
std::exception_ptr lineLengthError(const std::string& path, unsigned line);
//! error::nul_byte at file offset `offset` of `path`.
std::exception_ptr nulByteError(const std::string& path, long long offset);
//! error::can_not_read_file for `path` failing with errno `err`.
std::exception_ptr readError(const std::string& path, int err);
//! `error` (a reader error thrown by a reader of part of the file) naming line
//! `line` of the whole file instead; an error without a line is returned as is.
std::exception_ptr atLine(std::exception_ptr error, unsigned line);

//! Bytes handed to a reader: `first`, then `second` (a header line in front of
//! a range of the file's lines).
class BytesSource : public io::ByteSourceBase {
 public:
  BytesSource(std::string_view first, std::string_view second) : first_(first), second_(second) {}
  int read(char* buffer, int size) override;

 private:
  std::string_view first_;
  std::string_view second_;
};

}  // namespace csv
}  // namespace run
