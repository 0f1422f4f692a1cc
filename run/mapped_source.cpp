#include "mapped_source.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "range_reader.h"

namespace run {

std::exception_ptr changedError(const std::string& path) {
  return std::make_exception_ptr(
      std::runtime_error("egomap: " + path + " changed while it was read"));
}

MappedInput::MappedInput(const std::string& path, csv::Schedule schedule) : path_(path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    io::error::can_not_open_file e;
    e.set_errno(err);
    e.set_file_name(path.c_str());
    throw e;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    std::rethrow_exception(csv::readError(path, err));
  }
  size_ = mapped_ = static_cast<std::size_t>(st.st_size);
  fd_ = fd;
  if (size_ > 0) {
    void* map = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      const int err = errno;
      ::close(fd);
      std::rethrow_exception(csv::readError(path, err));
    }
    data_ = static_cast<const char*>(map);
    watch_.watch(data_, mapped_);
  }
  // What the reader reads at open: its first two blocks, checked for NUL
  // bytes before the header is looked at.
  const std::size_t open_bytes = std::min(size_, static_cast<std::size_t>(schedule.openBytes()));
  try {
    if (const void* nul = open_bytes == 0 ? nullptr : std::memchr(data_, '\0', open_bytes)) {
      std::rethrow_exception(csv::nulByteError(path, static_cast<const char*>(nul) - data_));
    }
    const std::string_view first(data_, open_bytes);
    const std::size_t lf = first.find('\n');
    const bool bom = first.compare(0, 3, "\xEF\xBB\xBF") == 0;
    const std::size_t line_end = lf == std::string_view::npos ? open_bytes : lf;
    // The header's length as the reader measures it: after a byte-order mark,
    // before the line feed.
    if (static_cast<long long>(line_end - (bom ? 3 : 0)) > schedule.maxLineBytes())
      std::rethrow_exception(csv::lineLengthError(path, 1));
    body_ = lf == std::string_view::npos ? size_ : lf + 1;
    columns_ = parseObjStateHeader(objStateHeaderLine(bytes().substr(0, body_), path), path);
    if (changedBefore(open_bytes)) std::rethrow_exception(changedError(path));
  } catch (...) {
    // An error of the zeros of lost pages is the file's change.
    const bool changed = open_bytes > 0 && changedBefore(open_bytes);
    watch_.unwatch();
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), mapped_);
    ::close(fd_);
    if (changed) std::rethrow_exception(changedError(path));
    throw;
  }
}

MappedInput::~MappedInput() {
  watch_.unwatch();
  if (data_ != nullptr) ::munmap(const_cast<char*>(data_), mapped_);
  ::close(fd_);
}

std::size_t MappedInput::shrink() {
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && static_cast<std::size_t>(st.st_size) < size_)
    size_ = static_cast<std::size_t>(st.st_size);
  return size_;
}

bool MappedInput::changedBefore(std::size_t end) const {
  if (watch_.lost()) return true;
  struct stat st {};
  return ::fstat(fd_, &st) == 0 && static_cast<std::size_t>(st.st_size) < end;
}

void MappedInput::release(std::size_t begin, std::size_t end) const {
  // The range widened to the aligned 64 KiB around its ends: a fault maps the
  // cached pages of its aligned 64 KiB (the kernel's fault-around), so reading
  // one range's first or last line maps pages of its neighbour, which may have
  // released its pages already. A neighbour's page dropped while it is read
  // is read again from the file, unchanged.
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t around = std::max(page, std::size_t{64} * 1024);
  begin -= begin % around;
  end = std::min(mapped_, (end + around - 1) / around * around);
  if (end > begin) ::madvise(const_cast<char*>(data_) + begin, end - begin, MADV_DONTNEED);
}

namespace {

// The largest page-cache folio a read may map at once: a fault maps the whole
// folio it falls in (naturally aligned, at most the size of a huge page),
// which may reach back into a range whose pages were let go already.
std::size_t largestFolio() {
  std::size_t bytes = std::size_t{2} << 20;
  if (FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", "re")) {
    unsigned long long v = 0;
    if (std::fscanf(f, "%llu", &v) == 1 && v > bytes && v <= (std::size_t{1} << 30))
      bytes = static_cast<std::size_t>(v);
    std::fclose(f);
  }
  return bytes;
}

}  // namespace

std::size_t MappedInput::sweepLag() { return 9 * largestFolio(); }

void MappedInput::releaseBefore(std::size_t end) {
  // A later read at or after `end` maps nothing before the folio boundary
  // below it; the pages before that, mapped again by the reads of the ranges
  // after theirs, go once they make 8 folios (each call interrupts every core
  // the run uses).
  static const std::size_t folio = largestFolio();
  const std::size_t before = std::min(end, mapped_) / folio * folio;
  if (before < swept_ + 8 * folio) return;
  ::madvise(const_cast<char*>(data_) + swept_, before - swept_, MADV_DONTNEED);
  swept_ = before;
}

MappedSource::MappedSource(MappedInput& input, const Options& options, csv::Schedule schedule)
    : input_(input),
      options_(options),
      schedule_(schedule),
      range_bytes_(std::min(rangeBytes(options), static_cast<std::size_t>(schedule.block / 2))),
      lines_(input.columns(), options, input.path()),
      next_(input.body()) {}

bool MappedSource::next(RowBatch& batch, long long stop_before) {
  // The file as it stands now: the reader reads it as it goes, and a mapping
  // must not be read past the file's end.
  input_.shrink();
  const std::string_view file = input_.bytes();
  if (done_ || next_ >= file.size()) return false;
  const std::size_t start = next_;
  if (static_cast<long long>(start) >= stop_before) {
    done_ = true;
    return false;
  }
  batch.clear();
  batch.start = static_cast<long long>(start);
  const char* data = file.data();
  const std::size_t rest = file.size() - start;
  const auto max_line = static_cast<std::size_t>(schedule_.maxLineBytes());
  const void* lf = std::memchr(data + start, '\n', std::min(rest, max_line + 1));
  std::size_t end = 0;
  if (lf == nullptr && rest > max_line) {
    // A line over the limit ends the input; the range reaches as far as the
    // reader has read when it meets the line, for the NUL bytes it meets first.
    done_ = true;
    end = std::min(file.size(), static_cast<std::size_t>(schedule_.fetchedBefore(batch.start)));
    batch.fault = lineFault(schedule_, batch.start, 1, csv::lineLengthError(input_.path(), 1));
  } else {
    const std::size_t first_end =
        lf == nullptr ? file.size() : static_cast<const char*>(lf) - data + 1;
    const auto boundary =
        static_cast<std::size_t>((batch.start / schedule_.block + 1) * schedule_.block);
    const std::size_t limit = std::min({start + range_bytes_, boundary, file.size()});
    if (first_end >= boundary || limit == file.size()) {
      end = std::max(first_end, limit);
    } else if (limit <= first_end) {
      end = first_end;
    } else {
      const void* last = ::memrchr(data + first_end, '\n', limit - first_end);
      end = last == nullptr ? first_end : static_cast<const char*>(last) - data + 1;
    }
  }
  next_ = end;
  batch.end = static_cast<long long>(end);
  batch.settled = batch.end - schedule_.settleBytes();
  if (options_.exec.bytes_read != nullptr)
    options_.exec.bytes_read->fetch_add(end - start, std::memory_order_relaxed);
  if (after_cut != nullptr) after_cut(input_.path(), end);
  return true;
}

void MappedSource::parse(RowBatch& batch) {
  const auto start = static_cast<std::size_t>(batch.start);
  const std::string_view bytes(input_.data() + start, static_cast<std::size_t>(batch.end) - start);
  if (const void* nul = std::memchr(bytes.data(), '\0', bytes.size())) {
    keepFirst(batch.fault, nulFault(schedule_, input_.path(),
                                    batch.start + (static_cast<const char*>(nul) - bytes.data())));
  }
  const std::size_t size =
      batch.fault ? linesBefore(bytes.data(), bytes.size(), batch.start, batch.fault->at)
                  : bytes.size();
  if (size > 0) {
    const ObjStateLines::Result r = lines_.read(bytes.substr(0, size), batch.rows);
    batch.data_rows = r.data_rows;
    batch.lines = r.lines;
    if (r.error) {
      keepFirst(batch.fault, lineFault(schedule_, batch.start + static_cast<long long>(r.error_at),
                                       static_cast<unsigned>(r.lines), r.error));
    }
  }
  // Once the file was cut short, what this range read may be the zeros of lost
  // pages: its rows and faults do not count. The fault goes before any the
  // zeros made, and no later range counts.
  if (input_.changedBefore(static_cast<std::size_t>(batch.end))) {
    const long long at = batch.fault ? std::min(batch.fault->at, batch.start) : batch.start;
    batch.rows.clear();
    batch.fault = Fault{at, READ_FAULT, batch.start, batch.start, 0, changedError(input_.path())};
  }
  input_.release(start, static_cast<std::size_t>(batch.end));
}

void MappedSource::consumed(const RowBatch& batch) {
  if (batch.end > batch.start) input_.releaseBefore(static_cast<std::size_t>(batch.end));
}

}  // namespace run
