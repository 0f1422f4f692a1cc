/*
 * Opens a CSV input, checks its first blocks and its header line, and then hands out the bytes
 * after that line in pieces. Both constructors finish in open(), which throws on bad input and
 * otherwise leaves offset_ at the first byte after the header. For a regular file the descriptor
 * is moved back to that byte; for other inputs the bytes already read wait in kept_, and take()
 * empties it before reading on. limit_ is the offset where delivery ends: open() sets it after a
 * short first read, take() at the end of the input or on an error.
 */
#include "split_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>

#include "csv_reader_adapter.h"
#include "objstate_input.h"

namespace run {

SplitInput::SplitInput(const std::string& path, std::atomic<std::uint64_t>* bytes_read,
                       csv::Schedule schedule)
    : path_(path), bytes_read_(bytes_read) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    // Copied first, because building the exception may change errno.
    const int err = errno;
    io::error::can_not_open_file e;
    e.set_errno(err);
    e.set_file_name(path.c_str());
    throw e;
  }
  open(schedule);
}

SplitInput::SplitInput(int fd, const std::string& name, std::atomic<std::uint64_t>* bytes_read,
                       csv::Schedule schedule)
    : path_(name), fd_(fd), owned_(false), bytes_read_(bytes_read) {
  open(schedule);
}

void SplitInput::open(csv::Schedule schedule) {
  const std::string& path = path_;
  struct stat st {};
  // A failed fstat counts as not regular, so the bytes are then kept and no seek is tried.
  const bool regular = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  try {
    // The first two blocks, checked as the sequential reader checks them at
    // open, in chunks; only the header line is kept, the rest is read again.
    constexpr std::size_t CHUNK = std::size_t{4} << 20;
    std::unique_ptr<char[]> chunk(new char[CHUNK]);
    std::size_t read_bytes = 0;
    long long nul_at = -1;
    bool header_done = false;
    const auto open_bytes = static_cast<std::size_t>(schedule.openBytes());
    while (read_bytes < open_bytes) {
      const std::size_t want = std::min<std::size_t>(CHUNK, open_bytes - read_bytes);
      const ssize_t n = ::read(fd_, chunk.get(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) std::rethrow_exception(csv::readError(path, errno));
      if (n == 0) break;
      const std::string_view got(chunk.get(), static_cast<std::size_t>(n));
      if (nul_at < 0) {
        // The offset counts from the start of what was read: a NUL at 10 in the second chunk,
        // after a full first one of 4194304 bytes, is reported at 4194314.
        const std::size_t z = got.find('\0');
        if (z != std::string_view::npos)
          nul_at = static_cast<long long>(read_bytes) + static_cast<long long>(z);
      }
      if (!header_done) {
        const std::size_t lf = got.find('\n');
        header_.append(got.substr(0, lf == std::string_view::npos ? got.size() : lf + 1));
        header_done = lf != std::string_view::npos;
        if (header_done && !regular) kept_.append(got.substr(lf + 1));
      } else if (!regular) {
        kept_.append(got);
      }
      read_bytes += static_cast<std::size_t>(n);
    }
    // Thrown only after the loop, so a read error in a later chunk wins over a NUL seen earlier.
    if (nul_at >= 0) std::rethrow_exception(csv::nulByteError(path, nul_at));
    // The header's length as the reader measures it: after a byte-order mark,
    // before the line feed (the reader's own limit is that of its blocks).
    const bool bom = header_.compare(0, 3, "\xEF\xBB\xBF") == 0;
    // A carriage return still counts: a byte-order mark with `a,b\r\n` is 8 bytes and gives 4.
    const std::size_t length = header_.size() - (bom ? 3 : 0) - (header_done ? 1 : 0);
    if (static_cast<long long>(length) > schedule.maxLineBytes())
      std::rethrow_exception(csv::lineLengthError(path, 1));
    {
      ObjStateReader reader(path, std::make_unique<csv::BytesSource>(header_, ""));
      readObjStateHeader(reader);
    }
    // The sequential reader reads on only after a full first read.
    if (read_bytes < open_bytes) limit_ = static_cast<long long>(read_bytes);
    offset_ = static_cast<long long>(header_.size());
    if (regular && ::lseek(fd_, offset_, SEEK_SET) != offset_)
      std::rethrow_exception(csv::readError(path, errno));
  } catch (...) {
    // The destructor does not run when a constructor throws, so an owned descriptor is closed
    // here.
    if (owned_) ::close(fd_);
    throw;
  }
}

SplitInput::~SplitInput() {
  if (owned_) ::close(fd_);
}

SplitInput::Chunk SplitInput::take(char* out, std::size_t size) {
  // The sequential reader stops at the first read that yields nothing.
  size =
      static_cast<std::size_t>(std::min<long long>(static_cast<long long>(size), limit_ - offset_));
  if (size == 0) return {};
  if (kept_at_ < kept_.size()) {
    // What the open read of a stream held first.
    const std::size_t n = std::min(size, kept_.size() - kept_at_);
    std::memcpy(out, kept_.data() + kept_at_, n);
    kept_at_ += n;
    // Swapping with an empty string gives the memory back, which clear() need not do.
    if (kept_at_ == kept_.size()) std::string().swap(kept_);
    if (kept_.empty()) kept_at_ = 0;
    offset_ += static_cast<long long>(n);
    if (bytes_read_ != nullptr) bytes_read_->fetch_add(n, std::memory_order_relaxed);
    return {n, 0};
  }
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
      // Pins the end here, so a later call returns empty without reading and an error is reported
      // once.
      limit_ = offset_;
      return {0, n == 0 ? 0 : errno};
    }
  }
}

}  // namespace run
