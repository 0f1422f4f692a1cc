/*
 * Builds the CSV reader's errors as exception pointers, which can be stored and thrown later, and
 * presents two pieces of text to a reader as one stream.
 */
#include "csv_reader_adapter.h"

#include <algorithm>
#include <utility>

namespace run::csv {

std::exception_ptr lineLengthError(const std::string& path, unsigned line) {
  io::error::line_length_limit_exceeded e{};
  e.set_file_name(path.c_str());
  e.set_file_line(static_cast<int>(line));
  return std::make_exception_ptr(e);
}

std::exception_ptr nulByteError(const std::string& path, long long offset) {
  error::nul_byte e{};
  e.offset = offset;
  e.set_file_name(path.c_str());
  return std::make_exception_ptr(e);
}

std::exception_ptr readError(const std::string& path, int err) {
  error::can_not_read_file e{};
  e.set_errno(err);
  e.set_file_name(path.c_str());
  return std::make_exception_ptr(e);
}

std::exception_ptr atLine(std::exception_ptr error, unsigned line) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (io::error::with_file_line& e) {
    // Changes the exception in place through the reference, so its concrete type and other fields
    // survive.
    e.set_file_line(static_cast<int>(line));
    return std::current_exception();
  } catch (...) {
    return std::current_exception();
  }
}

int BytesSource::read(char* buffer, int size) {
  std::size_t done = 0;
  // Drains `first_` before `second_`, and one call may take from both. Once both are empty it
  // returns 0, the end of input.
  for (std::string_view* part : {&first_, &second_}) {
    const std::size_t n = std::min(part->size(), static_cast<std::size_t>(size) - done);
    std::memcpy(buffer + done, part->data(), n);
    part->remove_prefix(n);
    done += n;
  }
  return static_cast<int>(done);
}

}  // namespace run::csv
