#include "range_reader.h"

#include <egomap/csv_writer.h>
#include <egomap/engine.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "objstate_input.h"

namespace run {

namespace {

// The sequential reader's block (io::LineReader's block_len): a line holds at
// most BLOCK - 1 bytes before its line feed.
constexpr long long BLOCK = 1LL << 24;
constexpr std::size_t DEFAULT_RANGE_BYTES = std::size_t{2} << 20;
// Well below a block, so that a range's reader takes it in one read.
constexpr std::size_t MAX_RANGE_BYTES = std::size_t{8} << 20;

std::size_t rangeBytes(const Options& options) {
  if (options.exec.range_bytes == 0) return DEFAULT_RANGE_BYTES;
  return std::min(options.exec.range_bytes, MAX_RANGE_BYTES);
}

// The sequential reader fetches bytes [0, 2 BLOCK) at open (fetch 0), then
// [(k + 1) BLOCK, (k + 2) BLOCK) as fetch k when its parse reaches the first
// line starting at or after k BLOCK; a fetch's NUL byte or read error is
// thrown right then.
long long fetchOf(long long offset) { return offset < 2 * BLOCK ? 0 : offset / BLOCK - 1; }
long long reportPoint(long long fetch) { return fetch * BLOCK; }
long long fetchEnd(long long fetch) { return (fetch + 2) * BLOCK; }
//! What the sequential reader has fetched when it parses the line at `line_start`.
long long fetchedBefore(long long line_start) { return fetchEnd(line_start / BLOCK); }

//! Something that ends the run, placed in the sequential reader's order.
struct Fault {
  enum Kind { READ, NUL, LINE };
  long long at = 0;      //!< report point of the fetch (READ, NUL); start of the line (LINE)
  Kind kind = LINE;      //!< a fetch's read error comes before its NUL bytes
  long long offset = 0;  //!< the failed read's or the NUL byte's offset; the line's start
  //! Whether the sequential reader reports this one before `other`.
  bool before(const Fault& other) const {
    const auto key = [](const Fault& f) {
      return std::tuple(f.at, f.kind == LINE, f.kind, f.offset);
    };
    return key(*this) < key(other);
  }
};

//! One range of the input on its way through the pipeline.
struct Range {
  long long start = 0;  //!< file offset of bytes[0]
  long long end = 0;    //!< file offset after the range
  std::unique_ptr<char[]> bytes;
  std::size_t capacity = 0;      //!< of bytes
  std::size_t size = 0;          //!< whole lines; the file's last one may lack its line feed
  bool long_line = false;        //!< bytes start with a line over the limit
  long long read_offset = -1;    //!< a read failed here (after the bytes)
  int read_errno = 0;            //!< and why
  std::vector<EgoRow> rows;      //!< the route matcher's rows, in order
  std::string text;              //!< the EgoMap.csv lines of the other matchers
  std::uint64_t data_rows = 0;   //!< rows read
  std::uint64_t ego_rows = 0;    //!< of which ego rows (output lines)
  std::uint64_t off_link = 0;    //!< ego rows on the link placeholder
  std::uint64_t lines = 0;       //!< lines parsed
  std::optional<Fault> failure;  //!< the first NUL byte or the failed read
  std::optional<Fault> line_fault;
  std::exception_ptr line_error;  //!< the reader's error, its line local to the range
  unsigned error_line = 0;        //!< that line in the range's reader (the header is line 1)
};

//! Bytes handed to a reader: `first`, then `second`.
class BytesSource : public io::ByteSourceBase {
 public:
  BytesSource(std::string_view first, std::string_view second) : first_(first), second_(second) {}
  int read(char* buffer, int size) override {
    std::size_t done = 0;
    for (std::string_view* part : {&first_, &second_}) {
      const std::size_t n = std::min(part->size(), static_cast<std::size_t>(size) - done);
      std::memcpy(buffer + done, part->data(), n);
      part->remove_prefix(n);
      done += n;
    }
    return static_cast<int>(done);
  }

 private:
  std::string_view first_;
  std::string_view second_;
};

//! A growable byte buffer without zero-filling.
struct Buffer {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::size_t capacity = 0;
  void reserve(std::size_t wanted) {
    if (wanted <= capacity) return;
    const std::size_t grown = std::max(wanted, capacity * 2);
    std::unique_ptr<char[]> bigger(new char[grown]);
    if (size > 0) std::memcpy(bigger.get(), data.get(), size);
    data = std::move(bigger);
    capacity = grown;
  }
};

//! Range buffers handed back after their parse, so that reading the next
//! ranges, the serial stage, writes into memory already mapped.
class BufferPool {
 public:
  explicit BufferPool(std::size_t capacity) : capacity_(capacity) {}
  //! An empty buffer of at least `wanted` bytes.
  Buffer get(std::size_t wanted) {
    Buffer b;
    if (wanted <= capacity_) {
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!free_.empty()) {
          b.data = std::move(free_.back());
          free_.pop_back();
        }
      }
      if (!b.data) b.data.reset(new char[capacity_]);
      b.capacity = capacity_;
      return b;
    }
    b.reserve(wanted);
    return b;
  }
  void put(std::unique_ptr<char[]> data, std::size_t capacity) {
    if (!data || capacity != capacity_) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(data));
  }

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<char[]>> free_;
};

//! Cuts the input into ranges. A range never holds lines on both sides of a
//! block boundary: the line across one is a range of its own, so that the
//! lines before any report point are whole ranges.
class RangeProducer {
 public:
  RangeProducer(SplitInput& input, std::size_t range_bytes, BufferPool& pool,
                const std::atomic<long long>& stop_at)
      : input_(input), range_bytes_(range_bytes), pool_(pool), stop_at_(stop_at) {}

  //! The next range, or nullptr at the end.
  std::shared_ptr<Range> next() {
    if (done_) return nullptr;
    const long long start = input_.offset() - static_cast<long long>(carry_.size());
    if (start >= stop_at_.load()) return finish();
    const long long boundary = (start / BLOCK + 1) * BLOCK;
    Buffer buf = pool_.get(carry_.size() + range_bytes_);
    std::memcpy(buf.data.get(), carry_.data(), carry_.size());
    buf.size = carry_.size();
    carry_.clear();
    // What follows a line across a block boundary may hold whole lines.
    std::size_t first_lf = std::string::npos;
    if (const void* lf = std::memchr(buf.data.get(), '\n', buf.size))
      first_lf = static_cast<const char*>(lf) - buf.data.get();

    auto range = std::make_shared<Range>();
    range->start = start;
    for (;;) {
      const long long offset = input_.offset();
      const std::size_t want =
          offset < boundary ? std::min<std::size_t>(range_bytes_, boundary - offset) : range_bytes_;
      buf.reserve(buf.size + want);
      const SplitInput::Chunk chunk = input_.take(buf.data.get() + buf.size, want);
      const std::size_t scanned = buf.size;
      buf.size += chunk.got;
      if (first_lf == std::string::npos) {
        if (const void* lf = std::memchr(buf.data.get() + scanned, '\n', chunk.got))
          first_lf = static_cast<const char*>(lf) - buf.data.get();
      }
      const std::size_t first_line = first_lf == std::string::npos ? buf.size : first_lf;
      if (static_cast<long long>(first_line) >= BLOCK) return longLine(std::move(range), buf);
      if (chunk.error != 0) {
        // The complete lines; those the sequential reader parses before it
        // fails are picked by the parse.
        range->read_offset = input_.offset();
        range->read_errno = chunk.error;
        done_ = true;
        return cut(std::move(range), buf, lastLineEnd(buf));
      }
      if (chunk.got == 0) {
        // The end of the file: the partial line is the file's last line.
        done_ = true;
        if (buf.size == 0) return nullptr;
        return cut(std::move(range), buf, buf.size);
      }
      if (first_lf != std::string::npos) {
        // Past the block boundary only the line across it belongs here.
        const bool across = input_.offset() > boundary;
        return cut(std::move(range), buf, across ? first_lf + 1 : lastLineEnd(buf));
      }
    }
  }

 private:
  std::shared_ptr<Range> finish() {
    done_ = true;
    return nullptr;
  }

  static std::size_t lastLineEnd(const Buffer& buf) {
    const void* lf = ::memrchr(buf.data.get(), '\n', buf.size);
    return lf == nullptr ? 0 : static_cast<const char*>(lf) - buf.data.get() + 1;
  }

  // Ends the range after `size` bytes and keeps the rest, a partial line, for
  // the next range.
  std::shared_ptr<Range> cut(std::shared_ptr<Range> range, Buffer& buf, std::size_t size) {
    if (!done_) carry_.assign(buf.data.get() + size, buf.size - size);
    range->bytes = std::move(buf.data);
    range->capacity = buf.capacity;
    range->size = size;
    range->end = range->start + static_cast<long long>(size);
    return range;
  }

  // A line over the limit: read on to where the sequential reader has read
  // when it meets the line, for the NUL bytes and read errors it would meet first.
  std::shared_ptr<Range> longLine(std::shared_ptr<Range> range, Buffer& buf) {
    done_ = true;
    const long long until = fetchedBefore(range->start);
    while (input_.offset() < until) {
      const std::size_t want = static_cast<std::size_t>(until - input_.offset());
      buf.reserve(buf.size + want);
      const SplitInput::Chunk chunk = input_.take(buf.data.get() + buf.size, want);
      buf.size += chunk.got;
      if (chunk.error != 0) {
        range->read_offset = input_.offset();
        range->read_errno = chunk.error;
      }
      if (chunk.got == 0) break;
    }
    range->long_line = true;
    range->size = buf.size;
    range->end = range->start + static_cast<long long>(buf.size);
    range->bytes = std::move(buf.data);
    range->capacity = buf.capacity;
    return range;
  }

  SplitInput& input_;
  std::size_t range_bytes_;
  BufferPool& pool_;
  const std::atomic<long long>& stop_at_;
  std::string carry_;  // the partial line after the last range
  bool done_ = false;
};

struct RangeContext {
  const HdMap& map;
  const Options& options;
  const std::string& path;
  const std::string& header;
  bool route;
  int placeholder_id;
  BufferPool& pool;
};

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

// Bytes of `r` holding the lines that start before file offset `at`.
std::size_t linesBefore(const Range& r, long long at) {
  if (at <= r.start) return 0;
  if (at - r.start >= static_cast<long long>(r.size)) return r.size;
  const std::size_t last = static_cast<std::size_t>(at - r.start) - 1;
  const void* lf = std::memchr(r.bytes.get() + last, '\n', r.size - last);
  return lf == nullptr ? r.size : static_cast<const char*>(lf) - r.bytes.get() + 1;
}

void parseLines(Range& r, std::size_t size, const RangeContext& ctx) {
  ObjStateReader reader(
      ctx.path, std::make_unique<BytesSource>(ctx.header, std::string_view(r.bytes.get(), size)));
  readObjStateHeader(reader);
  const Options& o = ctx.options;
  ObjStateRow row;
  try {
    while (readObjStateRow(reader, row)) {
      ++r.data_rows;
      if (row.player_id != o.read.ego_id) continue;
      r.rows.push_back(EgoRow{row.sim_time, row.sim_frame, o.read.x_offset + row.pos_x,
                              o.read.y_offset + row.pos_y, row.pos_h});
    }
  } catch (const io::error::base&) {
    r.line_error = std::current_exception();
    r.error_line = reader.get_file_line();
    const long long start =
        r.start + static_cast<long long>(lineStart(r.bytes.get(), size, r.error_line - 2));
    r.line_fault = Fault{start, Fault::LINE, start};
  }
  r.lines = reader.get_file_line() - 1;
  r.ego_rows = r.rows.size();
  if (ctx.route || r.rows.empty()) return;
  std::vector<RowMatch> matches;
  matchRows(ctx.map, o, r.rows, matches);
  for (const RowMatch& m : matches) r.off_link += m.link->id == ctx.placeholder_id;
  formatRows(r.rows, matches, o, r.text);
  r.rows = {};
}

// The parallel stage: the range's faults, then the lines the sequential
// reader parses before it would report them.
void parseRange(Range& r, const RangeContext& ctx) {
  std::optional<Fault> failure;
  if (r.read_offset >= 0)
    failure = Fault{reportPoint(fetchOf(r.read_offset)), Fault::READ, r.read_offset};
  if (const void* nul = std::memchr(r.bytes.get(), '\0', r.size)) {
    const long long at = r.start + (static_cast<const char*>(nul) - r.bytes.get());
    const Fault f{reportPoint(fetchOf(at)), Fault::NUL, at};
    if (!failure || f.before(*failure)) failure = f;
  }
  r.failure = failure;
  if (r.long_line) {
    r.line_fault = Fault{r.start, Fault::LINE, r.start};
  } else {
    const std::size_t size = failure ? linesBefore(r, failure->at) : r.size;
    if (size > 0) parseLines(r, size, ctx);
  }
  ctx.pool.put(std::move(r.bytes), r.capacity);
}

//! The serial output stage: takes the ranges in input order, writes their
//! lines, and keeps the fault the sequential run would report.
class OrderedOutput {
 public:
  OrderedOutput(io::LineWriter& writer, const RangeContext& ctx, bool exact,
                std::atomic<long long>& stop_at)
      : writer_(writer), ctx_(ctx), exact_(exact && !ctx.route), stop_at_(stop_at) {}

  void take(Range& r) {
    if (fault_ && r.start >= horizon_) return;
    if (!fault_) {
      stats_.rows += r.data_rows;
      stats_.ego_rows += r.ego_rows;
      stats_.off_link += r.off_link;
      if (ctx_.route) rows_.insert(rows_.end(), r.rows.begin(), r.rows.end());
      if (exact_) {
        held_.push_back(Held{r.start, r.end, std::move(r.text), r.ego_rows});
      } else if (!ctx_.route) {
        writer_.write(r.text);
      }
    }
    if (r.line_fault) {
      const std::uint64_t line = lines_before_ + (r.long_line ? 1 : r.error_line - 1);
      consider(*r.line_fault, [&] {
        if (r.long_line) {
          io::error::line_length_limit_exceeded e{};
          e.set_file_name(ctx_.path.c_str());
          e.set_file_line(static_cast<int>(line));
          return std::make_exception_ptr(e);
        }
        try {
          std::rethrow_exception(r.line_error);
        } catch (io::error::with_file_line& e) {
          e.set_file_line(static_cast<int>(line));
          return std::current_exception();
        } catch (...) {
          return std::current_exception();
        }
      });
    }
    if (r.failure) {
      const Fault f = *r.failure;
      consider(f, [&] {
        if (f.kind == Fault::READ) {
          error::can_not_read_file e{};
          e.set_errno(r.read_errno);
          e.set_file_name(ctx_.path.c_str());
          return std::make_exception_ptr(e);
        }
        error::nul_byte e{};
        e.offset = f.offset;
        e.set_file_name(ctx_.path.c_str());
        return std::make_exception_ptr(e);
      });
    }
    lines_before_ += r.lines;
    // With no fault before the end of this range, none found later can come
    // before a line starting more than two blocks before that end.
    if (exact_ && !fault_) {
      while (!held_.empty() && held_.front().end + 2 * BLOCK <= r.end) {
        release(held_.front());
        held_.pop_front();
      }
    }
  }

  //! After the last range: writes the rest, or what the sequential run had
  //! written before its failure and throws its error.
  RunStats finish() {
    if (fault_) {
      if (exact_) writePartial();
      std::rethrow_exception(error_);
    }
    if (ctx_.route) {
      writeRoute();
    } else if (exact_) {
      writer_.write(carry_);
      for (const Held& h : held_) writer_.write(h.text);
    }
    return stats_;
  }

 private:
  // Lines of a range not yet written.
  struct Held {
    long long start;
    long long end;
    std::string text;
    std::uint64_t lines;
  };

  template <class MakeError>
  void consider(const Fault& f, MakeError make_error) {
    if (fault_ && !f.before(*fault_)) return;
    fault_ = f;
    error_ = make_error();
    horizon_ = f.kind == Fault::LINE ? fetchedBefore(f.at) : fetchEnd(fetchOf(f.offset));
    stop_at_.store(horizon_);
  }

  // Writes whole groups of CHUNK_ROWS lines, as the sequential run does,
  // keeping the rest back.
  void release(Held& h) {
    released_lines_ += h.lines;
    const std::uint64_t keep = released_lines_ % CHUNK_ROWS;
    if (released_lines_ - keep == written_lines_) {
      carry_ += h.text;
      return;
    }
    std::size_t split = h.text.size();
    for (std::uint64_t k = 0; k < keep; ++k) {
      const void* lf = ::memrchr(h.text.data(), '\n', split - 1);
      split = lf == nullptr ? 0 : static_cast<const char*>(lf) - h.text.data() + 1;
    }
    writer_.write(carry_);
    writer_.write(std::string_view(h.text).substr(0, split));
    carry_.assign(h.text, split);
    written_lines_ = released_lines_ - keep;
  }

  // The sequential run writes every full group of CHUNK_ROWS ego rows before
  // the one it fails on.
  void writePartial() {
    std::uint64_t before = released_lines_;
    for (const Held& h : held_) {
      if (h.start < fault_->at) before += h.lines;
    }
    std::uint64_t need = before - before % CHUNK_ROWS - written_lines_;
    const auto put = [&](std::string_view text, std::uint64_t lines) {
      if (need == 0) return;
      if (lines <= need) {
        writer_.write(text);
        need -= lines;
        return;
      }
      const char* p = text.data();
      for (std::uint64_t k = 0; k < need; ++k)
        p = static_cast<const char*>(std::memchr(p, '\n', text.data() + text.size() - p)) + 1;
      writer_.write(text.substr(0, static_cast<std::size_t>(p - text.data())));
      need = 0;
    };
    put(carry_, released_lines_ - written_lines_);
    for (const Held& h : held_) put(h.text, h.lines);
  }

  // The route matcher decides the whole run at once; its lines are formatted
  // in parallel chunks and written in order.
  void writeRoute() {
    std::vector<RowMatch> matches;
    matchRows(ctx_.map, ctx_.options, rows_, matches);
    for (const RowMatch& m : matches) stats_.off_link += m.link->id == ctx_.placeholder_id;
    const std::size_t chunks = (rows_.size() + CHUNK_ROWS - 1) / CHUNK_ROWS;
    const std::size_t window =
        4 * static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    std::vector<std::string> texts(window);
    for (std::size_t first = 0; first < chunks; first += window) {
      const std::size_t count = std::min(window, chunks - first);
      tbb::parallel_for(std::size_t{0}, count, [&](std::size_t i) {
        const std::size_t a = (first + i) * CHUNK_ROWS;
        const std::size_t b = std::min(rows_.size(), a + CHUNK_ROWS);
        texts[i].clear();
        formatRows(rows_, matches, a, b, ctx_.options, texts[i]);
      });
      for (std::size_t i = 0; i < count; ++i) writer_.write(texts[i]);
    }
  }

  io::LineWriter& writer_;
  const RangeContext& ctx_;
  bool exact_;
  std::atomic<long long>& stop_at_;
  RunStats stats_;
  std::vector<EgoRow> rows_;
  std::uint64_t lines_before_ = 1;  // the header
  std::optional<Fault> fault_;
  std::exception_ptr error_;
  long long horizon_ = LLONG_MAX;
  std::deque<Held> held_;
  std::string carry_;                 // released lines not written yet
  std::uint64_t released_lines_ = 0;  // lines out of held_
  std::uint64_t written_lines_ = 0;   // lines given to the writer
};

}  // namespace

bool readsInRanges(const Options& options) {
  if (options.exec.jobs <= 1 || options.read.input == "-") return false;
  struct stat st {};
  return ::stat(options.read.input.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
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
    while (read_bytes < 2 * BLOCK) {
      const std::size_t want = std::min<std::size_t>(CHUNK, 2 * BLOCK - read_bytes);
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
      ObjStateReader reader(path, std::make_unique<BytesSource>(header_, ""));
      readObjStateHeader(reader);
    }
    // The sequential reader reads on only after a full first read.
    if (read_bytes < 2 * BLOCK) limit_ = static_cast<long long>(read_bytes);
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

RunStats annotateRanges(const HdMap& map, const Options& options, SplitInput& input,
                        io::LineWriter& writer, bool exact_partial_output) {
  std::atomic<long long> stop_at{LLONG_MAX};
  const std::size_t range_bytes = rangeBytes(options);
  // Room for a range and the partial line before it, mostly.
  BufferPool pool(2 * range_bytes);
  RangeProducer producer(input, range_bytes, pool, stop_at);
  const RangeContext ctx{map,
                         options,
                         input.path(),
                         input.header(),
                         options.match.matcher == Match::ROUTE,
                         linkPlaceholder().id,
                         pool};
  OrderedOutput output(writer, ctx, exact_partial_output, stop_at);
  using RangePtr = std::shared_ptr<Range>;
  // Two ranges in flight per thread that can work on them: an arena asked for
  // more threads than the machine has does not hold more ranges.
  const int workers = std::max(
      1, std::min(tbb::this_task_arena::max_concurrency(), tbb::info::default_concurrency()));
  tbb::parallel_pipeline(
      2 * static_cast<std::size_t>(workers),
      tbb::make_filter<void, RangePtr>(tbb::filter_mode::serial_in_order,
                                       [&](tbb::flow_control& fc) {
                                         RangePtr r = producer.next();
                                         if (!r) fc.stop();
                                         return r;
                                       }) &
          tbb::make_filter<RangePtr, RangePtr>(tbb::filter_mode::parallel,
                                               [&](RangePtr r) {
                                                 if (r->start < stop_at.load()) parseRange(*r, ctx);
                                                 return r;
                                               }) &
          tbb::make_filter<RangePtr, void>(tbb::filter_mode::serial_in_order,
                                           [&](const RangePtr& r) { output.take(*r); }));
  return output.finish();
}

}  // namespace run
