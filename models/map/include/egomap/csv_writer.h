// The run's fixed-column CSV row writer and its output-file wrapper.
#pragma once

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace io {

//! An output text file (or a borrowed stream such as std::cout). Text is
//! buffered; close() flushes and reports any write failure, the destructor
//! closes without throwing.
class LineWriter {
 public:
  //! Opens `file_name` for writing, creating or truncating it; throws
  //! std::runtime_error("Unable to open file") when it cannot be opened.
  explicit LineWriter(const std::string& file_name) : LineWriter(file_name, file_name) {}
  //! As above; write failures name `display_name` (the file the caller will
  //! finally move this one to).
  LineWriter(const std::string& file_name, std::string display_name)
      : LineWriter(file_name, std::move(display_name), std::ios::out) {}
  //! As above with the stream's open mode: std::ios::in | std::ios::out opens an
  //! existing file without creating or truncating it.
  LineWriter(const std::string& file_name, std::string display_name, std::ios::openmode mode)
      : file_(file_name, mode), out_(&file_), name_(std::move(display_name)) {
    if (!file_.is_open()) throw std::runtime_error("Unable to open file");
  }
  //! Writes to `out`, which the caller keeps alive; close() flushes it.
  LineWriter(std::ostream& out, std::string name) : out_(&out), name_(std::move(name)) {}

  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  ~LineWriter() {
    if (file_.is_open()) file_.close();
  }

  //! Inserts `text` unchanged: no separator, no line end, no flush.
  void write(std::string_view text) {
    out_->write(text.data(), static_cast<std::streamsize>(text.size()));
    // Keep the cause of the first failure: errno is still that of the failed write here.
    if (!*out_ && write_errno_ < 0) write_errno_ = errno;
  }

  //! Flushes and closes; throws std::runtime_error naming the file and the
  //! cause when any write since opening failed.
  void close() {
    errno = 0;
    out_->flush();
    if (!*out_ && write_errno_ < 0) write_errno_ = errno;
    if (file_.is_open()) {
      file_.close();
      if (file_.fail() && write_errno_ < 0) write_errno_ = errno;
    }
    if (write_errno_ >= 0) {
      std::string msg = "Unable to write file: ";
      msg += name_;
      if (write_errno_ != 0) msg.append(": ").append(std::strerror(write_errno_));
      throw std::runtime_error(msg);
    }
  }

 private:
  std::ofstream file_;
  std::ostream* out_;
  std::string name_;
  int write_errno_ = -1;  //!< errno of the first failed write, -1 while none failed
};

//! Appends the text std::to_string(v) gives: ints plain, doubles in "%f" form
//! with six decimals. std::to_chars gives the exactly rounded digits without
//! going through the C locale machinery.
template <class T>
void appendValue(std::string& out, const T& v) {
  char buf[512];
  std::to_chars_result r;
  if constexpr (std::is_floating_point_v<T>) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(v), std::chars_format::fixed, 6);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v);
  }
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

//! Fixed-column CSV writer: N column names, a header line at construction and
//! one line per write_row. Values are written as std::to_string writes them
//! (ints plain, doubles in "%f" form with six decimals); nothing is quoted.
template <unsigned N, class A = std::string, class B = std::string,
          class Error = std::runtime_error>
class CSVWriter {
 public:
  CSVWriter(const std::string& file_name, std::initializer_list<std::string> names)
      : out_(file_name) {
    setNames(names);
  }
  //! Writes to `file_name`; write failures name `display_name`.
  CSVWriter(const std::string& file_name, const std::string& display_name,
            std::initializer_list<std::string> names)
      : out_(file_name, display_name) {
    setNames(names);
  }
  //! Writes to the borrowed stream `out`; write failures name `name`.
  CSVWriter(std::ostream& out, const std::string& name, std::initializer_list<std::string> names)
      : out_(out, name) {
    setNames(names);
  }

  void write_header() {
    std::string line;
    for (unsigned i = 0; i < N; ++i) {
      if (i > 0) line += ',';
      line += names_[i];
    }
    line += '\n';
    out_.write(line);
  }

  template <class... Values>
  void write_row(const Values&... values) {
    static_assert(sizeof...(Values) == N, "one value per column");
    line_.clear();
    write_row_helper(values...);
    line_ += '\n';
    out_.write(line_);
  }

  //! Flushes and closes the file; throws Error when a write failed.
  void close() { out_.close(); }

 private:
  void setNames(std::initializer_list<std::string> names) {
    unsigned i = 0;
    for (const std::string& name : names) {
      if (i == N) throw Error("Too many column names specified");
      names_[i++] = name;
    }
    write_header();
  }

  template <class T, class... Rest>
  void write_row_helper(const T& first, const Rest&... rest) {
    write_value(first);
    if constexpr (sizeof...(Rest) > 0) {
      line_ += ',';
      write_row_helper(rest...);
    }
  }

  template <class T>
  void write_value(const T& v) {
    appendValue(line_, v);
  }

  LineWriter out_;
  std::string names_[N];
  std::string line_;
};

}  // namespace io
