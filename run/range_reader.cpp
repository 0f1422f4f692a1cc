#include "range_reader.h"

#include <sys/stat.h>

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

constexpr std::size_t DEFAULT_RANGE_BYTES = std::size_t{2} << 20;
// Half a block: a range's reader takes it in one read, and the rest of a read
// past a block boundary ends before the next boundary.
constexpr std::size_t MAX_RANGE_BYTES = static_cast<std::size_t>(csv::BLOCK / 2);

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

}  // namespace

std::size_t linesBefore(const char* bytes, std::size_t size, long long start, long long at) {
  if (at <= start) return 0;
  if (at - start >= static_cast<long long>(size)) return size;
  const std::size_t last = static_cast<std::size_t>(at - start) - 1;
  const void* lf = std::memchr(bytes + last, '\n', size - last);
  return lf == nullptr ? size : static_cast<const char*>(lf) - bytes + 1;
}

std::size_t rangeBytes(const Options& options) {
  if (options.exec.range_bytes == 0) return DEFAULT_RANGE_BYTES;
  return std::min(options.exec.range_bytes, MAX_RANGE_BYTES);
}

// A failed read at file offset `offset`: reported with the fetch it belongs to.
Fault readFault(const csv::Schedule& s, const std::string& path, long long offset, int err) {
  const long long fetch = s.fetchOf(offset);
  return Fault{s.reportPoint(fetch), READ_FAULT, offset,
               s.fetchEnd(fetch),    0,          csv::readError(path, err)};
}

Fault nulFault(const csv::Schedule& s, const std::string& path, long long offset) {
  const long long fetch = s.fetchOf(offset);
  return Fault{s.reportPoint(fetch), NUL_FAULT, offset,
               s.fetchEnd(fetch),    0,         csv::nulByteError(path, offset)};
}

// A line error: `line` of its batch, which starts at file offset `start`.
Fault lineFault(const csv::Schedule& s, long long start, unsigned line, std::exception_ptr error) {
  return Fault{start, LINE_FAULT, start, s.fetchedBefore(start), line, std::move(error)};
}

void keepFirst(std::optional<Fault>& first, Fault f) {
  if (!first || f.before(*first)) first = std::move(f);
}

bool readsInRanges(const Options& options) {
  if (options.exec.jobs <= 1 || options.read.input == "-") return false;
  struct stat st {};
  return ::stat(options.read.input.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::size_t>(st.st_size) > rangeBytes(options);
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
RangeSource::RangeSource(SplitInput& input, const Options& options, csv::Schedule schedule,
                         bool fast)
    : input_(input),
      options_(options),
      schedule_(schedule),
      range_bytes_(std::min(rangeBytes(options), static_cast<std::size_t>(schedule.block / 2))),
      pool_(2 * range_bytes_) {
  if (fast) {
    const std::string& path = input.path();
    lines_.emplace(parseObjStateHeader(objStateHeaderLine(input.header(), path), path), options,
                   path);
  }
}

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
  const long long boundary = (start / schedule_.block + 1) * schedule_.block;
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
    if (static_cast<long long>(first_line) > schedule_.maxLineBytes()) {
      readLongLine(batch);
      return true;
    }
    if (chunk.error != 0) {
      // The complete lines; those the sequential reader parses before it
      // fails are picked by the parse.
      done_ = true;
      batch.fault = readFault(schedule_, input_.path(), input_.offset(), chunk.error);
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
  batch.settled = batch.end - schedule_.settleBytes();
}

// A line over the limit: reads on to where the sequential reader has read
// when it meets the line, for the NUL bytes and read errors it would meet first.
void RangeSource::readLongLine(RowBatch& batch) {
  done_ = true;
  const long long until = schedule_.fetchedBefore(batch.start);
  while (input_.offset() < until) {
    const std::size_t want = static_cast<std::size_t>(until - input_.offset());
    reserve(batch, batch.size + want);
    const SplitInput::Chunk chunk = input_.take(batch.bytes.get() + batch.size, want);
    batch.size += chunk.got;
    if (chunk.error != 0)
      batch.fault = readFault(schedule_, input_.path(), input_.offset(), chunk.error);
    if (chunk.got == 0) break;
  }
  keepFirst(batch.fault,
            lineFault(schedule_, batch.start, 1, csv::lineLengthError(input_.path(), 1)));
  batch.end = batch.start + static_cast<long long>(batch.size);
  batch.settled = batch.end - schedule_.settleBytes();
}

// The range's first NUL byte, then the lines the sequential reader parses
// before it would report the range's first fault.
void RangeSource::parse(RowBatch& batch) {
  if (const void* nul = std::memchr(batch.bytes.get(), '\0', batch.size)) {
    const long long at = batch.start + (static_cast<const char*>(nul) - batch.bytes.get());
    keepFirst(batch.fault, nulFault(schedule_, input_.path(), at));
  }
  const std::size_t size =
      batch.fault ? linesBefore(batch.bytes.get(), batch.size, batch.start, batch.fault->at)
                  : batch.size;
  if (size > 0) parseLines(batch, size);
  pool_.put(std::move(batch.bytes), batch.capacity);
  batch.size = batch.capacity = 0;
}

void RangeSource::parseLines(RowBatch& batch, std::size_t size) const {
  if (lines_) {
    const ObjStateLines::Result r =
        lines_->read(std::string_view(batch.bytes.get(), size), batch.rows);
    batch.data_rows = r.data_rows;
    batch.lines = r.lines;
    if (r.error) {
      keepFirst(batch.fault, lineFault(schedule_, batch.start + static_cast<long long>(r.error_at),
                                       static_cast<unsigned>(r.lines), r.error));
    }
    return;
  }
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
    keepFirst(batch.fault, lineFault(schedule_, start, line, std::current_exception()));
  }
  batch.lines = reader.get_file_line() - 1;
}

}  // namespace run
