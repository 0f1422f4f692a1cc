#include "range_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "csv_reader_adapter.h"
#include "objstate_input.h"

namespace run {

namespace {

using csv::BLOCK;

constexpr std::size_t DEFAULT_RANGE_BYTES = std::size_t{2} << 20;
// Well below a block, so that a range's reader takes it in one read.
constexpr std::size_t MAX_RANGE_BYTES = std::size_t{8} << 20;

std::size_t rangeBytes(const Options& options) {
  if (options.range_bytes == 0) return DEFAULT_RANGE_BYTES;
  return std::min(options.range_bytes, MAX_RANGE_BYTES);
}

std::size_t lastLineEnd(const char* bytes, std::size_t size) {
  const void* lf = ::memrchr(bytes, '\n', size);
  return lf == nullptr ? 0 : static_cast<const char*>(lf) - bytes + 1;
}

// Offset of line `k` (from 0) of `bytes`.
std::size_t lineStart(const char* bytes, std::size_t size, unsigned k) {
  const char* p = bytes;
  const char* end = bytes + size;
  for (unsigned i = 0; i < k && p < end; ++i) {
    const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    p = lf == nullptr ? end : static_cast<const char*>(lf) + 1;
  }
  return static_cast<std::size_t>(p - bytes);
}

// Bytes of `b` holding the lines that start before file offset `at`.
std::size_t linesBefore(const RowBatch& b, long long at) {
  if (at <= b.start) return 0;
  if (at - b.start >= static_cast<long long>(b.size)) return b.size;
  const std::size_t last = static_cast<std::size_t>(at - b.start) - 1;
  const void* lf = std::memchr(b.bytes.get() + last, '\n', b.size - last);
  return lf == nullptr ? b.size : static_cast<const char*>(lf) - b.bytes.get() + 1;
}

// A failed read at file offset `offset`: reported with the fetch it belongs to.
Fault readFault(const std::string& path, long long offset, int err) {
  const long long fetch = csv::fetchOf(offset);
  return Fault{csv::reportPoint(fetch), READ_FAULT, offset,
               csv::fetchEnd(fetch),    0,          csv::readError(path, err)};
}

Fault nulFault(const std::string& path, long long offset) {
  const long long fetch = csv::fetchOf(offset);
  return Fault{csv::reportPoint(fetch), NUL_FAULT, offset,
               csv::fetchEnd(fetch),    0,         csv::nulByteError(path, offset)};
}

// A line error: `line` of its batch, which starts at file offset `start`.
Fault lineFault(long long start, unsigned line, std::exception_ptr error) {
  return Fault{start, LINE_FAULT, start, csv::fetchedBefore(start), line, std::move(error)};
}

void keepFirst(std::optional<Fault>& first, Fault f) {
  if (!first || f.before(*first)) first = std::move(f);
}

}  // namespace

bool readsInRanges(const Options& options) {
  if (options.jobs <= 1 || options.input == "-") return false;
  struct stat st {};
  return ::stat(options.input.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::size_t>(st.st_size) > rangeBytes(options);
}

SplitInput::SplitInput(const std::string& path, std::atomic<std::uint64_t>* bytes_read)
    : path_(path), bytes_read_(bytes_read) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    const int err = errno;
    io::error::can_not_open_file e;
    e.set_errno(err);
    e.set_file_name(path.c_str());
    throw e;
  }
  try {
    // The first two blocks, checked as the sequential reader checks them at
    // open, in chunks; only the header line is kept, the rest is read again.
    constexpr std::size_t CHUNK = std::size_t{4} << 20;
    std::unique_ptr<char[]> chunk(new char[CHUNK]);
    std::size_t read_bytes = 0;
    long long nul_at = -1;
    bool header_done = false;
    while (read_bytes < csv::OPEN_BYTES) {
      const std::size_t want = std::min<std::size_t>(CHUNK, csv::OPEN_BYTES - read_bytes);
      const ssize_t n = ::read(fd_, chunk.get(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error::can_not_read_file e{};
        e.set_errno(errno);
        e.set_file_name(path.c_str());
        throw e;
      }
      if (n == 0) break;
      const std::string_view got(chunk.get(), static_cast<std::size_t>(n));
      if (nul_at < 0) {
        const std::size_t z = got.find('\0');
        if (z != std::string_view::npos)
          nul_at = static_cast<long long>(read_bytes) + static_cast<long long>(z);
      }
      if (!header_done) {
        const std::size_t lf = got.find('\n');
        header_.append(got.substr(0, lf == std::string_view::npos ? got.size() : lf + 1));
        header_done = lf != std::string_view::npos;
      }
      read_bytes += static_cast<std::size_t>(n);
    }
    if (nul_at >= 0) {
      error::nul_byte e{};
      e.offset = nul_at;
      e.set_file_name(path.c_str());
      throw e;
    }
    {
      ObjStateReader reader(path, std::make_unique<csv::BytesSource>(header_, ""));
      readObjStateHeader(reader);
    }
    // The sequential reader reads on only after a full first read.
    if (read_bytes < csv::OPEN_BYTES) limit_ = static_cast<long long>(read_bytes);
    offset_ = static_cast<long long>(header_.size());
    if (::lseek(fd_, offset_, SEEK_SET) != offset_) {
      error::can_not_read_file e{};
      e.set_errno(errno);
      e.set_file_name(path.c_str());
      throw e;
    }
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

SplitInput::~SplitInput() { ::close(fd_); }

SplitInput::Chunk SplitInput::take(char* out, std::size_t size) {
  // The sequential reader stops at the first read that yields nothing.
  size =
      static_cast<std::size_t>(std::min<long long>(static_cast<long long>(size), limit_ - offset_));
  if (size == 0) return {};
  for (;;) {
    const ssize_t n = ::read(fd_, out, size);
    if (n > 0) {
      offset_ += n;
      if (bytes_read_ != nullptr) {
        bytes_read_->fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
      }
      return {static_cast<std::size_t>(n), 0};
    }
    if (n == 0 || errno != EINTR) {
      limit_ = offset_;
      return {0, n == 0 ? 0 : errno};
    }
  }
}

std::unique_ptr<char[]> RangeSource::BufferPool::get() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!free_.empty()) {
      std::unique_ptr<char[]> data = std::move(free_.back());
      free_.pop_back();
      return data;
    }
  }
  return std::unique_ptr<char[]>(new char[capacity_]);
}

void RangeSource::BufferPool::put(std::unique_ptr<char[]> data, std::size_t capacity) {
  if (!data || capacity != capacity_) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  free_.push_back(std::move(data));
}

// Room for a range and the partial line before it, mostly.
RangeSource::RangeSource(SplitInput& input, const Options& options)
    : input_(input),
      options_(options),
      range_bytes_(rangeBytes(options)),
      pool_(2 * range_bytes_) {}

void RangeSource::reserve(RowBatch& batch, std::size_t wanted) const {
  if (wanted <= batch.capacity) return;
  const std::size_t grown = std::max(wanted, batch.capacity * 2);
  std::unique_ptr<char[]> bigger(new char[grown]);
  if (batch.size > 0) std::memcpy(bigger.get(), batch.bytes.get(), batch.size);
  batch.bytes = std::move(bigger);
  batch.capacity = grown;
}

bool RangeSource::next(RowBatch& batch, long long stop_before) {
  if (done_) return false;
  const long long start = input_.offset() - static_cast<long long>(carry_.size());
  if (start >= stop_before) {
    done_ = true;
    return false;
  }
  batch.clear();
  batch.start = start;
  const long long boundary = (start / BLOCK + 1) * BLOCK;
  if (carry_.size() + range_bytes_ <= pool_.capacity()) {
    batch.bytes = pool_.get();
    batch.capacity = pool_.capacity();
  } else {
    reserve(batch, carry_.size() + range_bytes_);
  }
  std::memcpy(batch.bytes.get(), carry_.data(), carry_.size());
  batch.size = carry_.size();
  carry_.clear();
  // What follows a line across a block boundary may hold whole lines.
  std::size_t first_lf = std::string::npos;
  if (const void* lf = std::memchr(batch.bytes.get(), '\n', batch.size))
    first_lf = static_cast<const char*>(lf) - batch.bytes.get();

  for (;;) {
    const long long offset = input_.offset();
    const std::size_t want =
        offset < boundary ? std::min<std::size_t>(range_bytes_, boundary - offset) : range_bytes_;
    reserve(batch, batch.size + want);
    const SplitInput::Chunk chunk = input_.take(batch.bytes.get() + batch.size, want);
    const std::size_t scanned = batch.size;
    batch.size += chunk.got;
    if (first_lf == std::string::npos) {
      if (const void* lf = std::memchr(batch.bytes.get() + scanned, '\n', chunk.got))
        first_lf = static_cast<const char*>(lf) - batch.bytes.get();
    }
    const std::size_t first_line = first_lf == std::string::npos ? batch.size : first_lf;
    if (static_cast<long long>(first_line) > csv::MAX_LINE_BYTES) {
      readLongLine(batch);
      return true;
    }
    if (chunk.error != 0) {
      // The complete lines; those the sequential reader parses before it
      // fails are picked by the parse.
      done_ = true;
      batch.fault = readFault(input_.path(), input_.offset(), chunk.error);
      cut(batch, lastLineEnd(batch.bytes.get(), batch.size));
      return true;
    }
    if (chunk.got == 0) {
      // The end of the file: the partial line is the file's last line.
      done_ = true;
      if (batch.size == 0) return false;
      cut(batch, batch.size);
      return true;
    }
    if (first_lf != std::string::npos) {
      // Past the block boundary only the line across it belongs here.
      const bool across = input_.offset() > boundary;
      cut(batch, across ? first_lf + 1 : lastLineEnd(batch.bytes.get(), batch.size));
      return true;
    }
  }
}

// Ends the range after `size` bytes and keeps the rest, a partial line, for
// the next range.
void RangeSource::cut(RowBatch& batch, std::size_t size) {
  if (!done_) carry_.assign(batch.bytes.get() + size, batch.size - size);
  batch.size = size;
  batch.end = batch.start + static_cast<long long>(size);
  batch.settled = batch.end - csv::SETTLE_BYTES;
}

// A line over the limit: reads on to where the sequential reader has read
// when it meets the line, for the NUL bytes and read errors it would meet first.
void RangeSource::readLongLine(RowBatch& batch) {
  done_ = true;
  const long long until = csv::fetchedBefore(batch.start);
  while (input_.offset() < until) {
    const std::size_t want = static_cast<std::size_t>(until - input_.offset());
    reserve(batch, batch.size + want);
    const SplitInput::Chunk chunk = input_.take(batch.bytes.get() + batch.size, want);
    batch.size += chunk.got;
    if (chunk.error != 0) batch.fault = readFault(input_.path(), input_.offset(), chunk.error);
    if (chunk.got == 0) break;
  }
  keepFirst(batch.fault, lineFault(batch.start, 1, csv::lineLengthError(input_.path(), 1)));
  batch.end = batch.start + static_cast<long long>(batch.size);
  batch.settled = batch.end - csv::SETTLE_BYTES;
}

// The range's first NUL byte, then the lines the sequential reader parses
// before it would report the range's first fault.
void RangeSource::parse(RowBatch& batch) {
  if (const void* nul = std::memchr(batch.bytes.get(), '\0', batch.size)) {
    const long long at = batch.start + (static_cast<const char*>(nul) - batch.bytes.get());
    keepFirst(batch.fault, nulFault(input_.path(), at));
  }
  const std::size_t size = batch.fault ? linesBefore(batch, batch.fault->at) : batch.size;
  if (size > 0) parseLines(batch, size);
  pool_.put(std::move(batch.bytes), batch.capacity);
  batch.size = batch.capacity = 0;
}

void RangeSource::parseLines(RowBatch& batch, std::size_t size) const {
  ObjStateReader reader(
      input_.path(), std::make_unique<csv::BytesSource>(input_.header(),
                                                        std::string_view(batch.bytes.get(), size)));
  readObjStateHeader(reader);
  ObjStateRow row;
  try {
    while (readObjStateRow(reader, row)) {
      ++batch.data_rows;
      keepEgoRow(row, options_, batch.rows);
    }
  } catch (const io::error::base&) {
    // The header is line 1 of the range's reader.
    const unsigned line = reader.get_file_line() - 1;
    const long long start =
        batch.start + static_cast<long long>(lineStart(batch.bytes.get(), size, line - 1));
    keepFirst(batch.fault, lineFault(start, line, std::current_exception()));
  }
  batch.lines = reader.get_file_line() - 1;
}

}  // namespace run
