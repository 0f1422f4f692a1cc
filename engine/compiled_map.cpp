// The compiled map's file: its header, section table and metadata, the checks
// made when it is opened, and the packed tree. The layout is documented in
// docs/compiled_map.md; the writer of the sections is writeCompiledMap (hd_map.cpp).
#include <egomap/compiled_map.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "compiled_format.h"

namespace compiled {

namespace {

// Turns map data into one binary file and opens that file again for reading in place.
// SectionWriter appends aligned sections to a Sink and at the end hands it the header and section
// table, which go over the zeroed room at the start. openFile maps the file, has SectionReader
// check header and table, then takes the sections in the order they were written, since a section
// is identified only by its position and element size. Opening settles bounds and counts;
// File::ensure checks the contents of a layer's index arrays once, on demand.
constexpr std::array<char, 8> MAGIC{'\x89', 'E', 'G', 'O', 'M', 'A', 'P', '\n'};
// Stored in the writer's own byte order: a machine of the opposite order reads 0x04030201 and
// refuses the file.
constexpr std::uint32_t BYTE_ORDER_MARK = 0x01020304;
constexpr std::size_t HEADER_SIZE = 64;
// An entry is put field by field: id 4, element size 4, offset 8 and count 8 bytes, 24 in all.
constexpr std::size_t ENTRY_SIZE = 24;
// The fields before it take 8 + 4 + 4 + 8 + 4 + 4 = 32 bytes. SectionWriter::finish and the
// SectionReader constructor must agree on these positions.
constexpr std::size_t CHECKSUM_AT = 32;

// Rounds up to a multiple of 8: 1001 gives 1008, and 1008 stays 1008.
std::size_t align8(std::size_t n) { return (n + 7) & ~static_cast<std::size_t>(7); }

template <class T>
void put(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

// Copies the bytes out, so `at` needs no alignment; the caller must have checked that sizeof(T)
// bytes are there.
template <class T>
T get(const std::byte* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

}  // namespace

// The metadata, each layer's columns (one array per scalar column, offsets and
// pool per list column) and its three index arrays, the link graph (2), the
// lanes of each link (2) and the lane count range.
std::size_t sectionCount() {
  // This total must match the take() calls of openFile one for one: a section counted here but not
  // taken there leaves done() false, and one taken but not counted fails in next().
  std::size_t n = 1;
  layers::forEachLayer([&](auto layer) {
    using Record = typename decltype(layer)::Record;
    layers::forEachColumn<Record>([&](const auto& col) {
      using Field = typename std::decay_t<decltype(col)>::FieldType;
      n += std::is_same_v<Field, int> || std::is_same_v<Field, double> ? 1 : 2;
    });
    n += 3;
  });
  return n + 5;
}

namespace {

// The bytes of a Hilbert curve position of (x, y) on a 2^16 grid.
std::uint32_t hilbert(std::uint32_t x, std::uint32_t y) {
  std::uint32_t d = 0;
  for (std::uint32_t s = 1u << 15; s > 0; s >>= 1) {
    const std::uint32_t rx = (x & s) > 0 ? 1 : 0;
    const std::uint32_t ry = (y & s) > 0 ? 1 : 0;
    // Each step picks a quadrant of side s, and s * s is the number of cells in one. The pair (rx,
    // ry) maps to 0 for (0,0), 1 for (0,1), 2 for (1,1) and 3 for (1,0), so consecutive quadrants
    // share an edge.
    d += s * s * ((3 * rx) ^ ry);
    if (ry == 0) {
      if (rx == 1) {
        // The subtraction may wrap when x still has higher bits set. That does no harm: the bits
        // below s come out inverted as needed, and later steps read only those.
        x = s - 1 - x;
        y = s - 1 - y;
      }
      std::swap(x, y);
    }
  }
  return d;
}

// Has no destructor, so the mapping outlives this object: openFile passes base and size to a File,
// whose destructor unmaps them.
class Mapping {
 public:
  explicit Mapping(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(path, std::string("cannot open the compiled map: ") + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      fail(path, "not a regular file");
    }
    size = static_cast<std::size_t>(st.st_size);
    // Lets SectionReader read the fixed header fields without bounds checks of its own.
    if (size < HEADER_SIZE) {
      ::close(fd);
      fail(path, "not a compiled map (too short for its header)");
    }
    // The mapping stays valid after the descriptor is closed, so no descriptor is held while the
    // map is in use.
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED)
      fail(path, std::string("cannot map the compiled map: ") + std::strerror(errno));
    base = static_cast<const std::byte*>(p);
  }

  [[noreturn]] static void fail(const std::string& path, const std::string& why) {
    throw std::runtime_error(path + ": " + why);
  }

  const std::byte* base = nullptr;
  std::size_t size = 0;
};

}  // namespace

void Checker::require(bool ok, const char* what) const {
  if (!ok) throw std::runtime_error(path + ": corrupted compiled map (" + what + ")");
}

namespace {

// Walks the sections in file order, checking each against what it must hold.
class SectionReader {
 public:
  SectionReader(const std::byte* base, std::size_t size, std::string path)
      : base_(base), size_(size), path_(std::move(path)) {
    if (std::memcmp(base, MAGIC.data(), MAGIC.size()) != 0) fail("not a compiled map (bad magic)");
    if (get<std::uint32_t>(base + 12) != BYTE_ORDER_MARK) {
      fail("compiled map of another byte order");
    }
    // The version is judged before anything that depends on the layout, so a file of another
    // version gets the advice to rebuild and not a report of corruption.
    version_ = get<std::uint32_t>(base + 8);
    if (version_ != FORMAT_VERSION) {
      fail("compiled map of format version " + std::to_string(version_) + ", this egomap reads " +
           std::to_string(FORMAT_VERSION) + " (run egomap map build again)");
    }
    if (get<std::uint64_t>(base + 16) != size) fail("truncated or extended compiled map");
    count_ = get<std::uint32_t>(base + 24);
    // Once the count is known to equal sectionCount(), the table size computed from it below is a
    // small number that cannot overflow.
    if (count_ != sectionCount() || get<std::uint32_t>(base + 28) != HEADER_SIZE) {
      fail("corrupted compiled map (section table)");
    }
    const std::size_t table_end = HEADER_SIZE + count_ * ENTRY_SIZE;
    if (table_end > size) fail("truncated compiled map");
    // The checksum was computed with its own field still zero. The mapping is read-only, so the
    // field is cleared in a copy. Only the header and section table are covered, not the contents
    // of the sections.
    std::string covered(reinterpret_cast<const char*>(base), table_end);
    std::memset(covered.data() + CHECKSUM_AT, 0, 8);
    if (contentHash(covered) != get<std::uint64_t>(base + CHECKSUM_AT)) {
      fail("corrupted compiled map (section table checksum)");
    }
    data_start_ = align8(table_end);
  }

  std::uint32_t version() const { return version_; }
  bool done() const { return next_ == count_; }

  //! The next section as items of T: its element size, bounds and alignment checked.
  template <class T>
  std::span<const T> take() {
    // The mapping starts on a page boundary and next() accepts only offsets that are multiples of
    // 8, so ints, doubles and 64-bit offsets can be read where they lie. The span points into the
    // mapping and is valid only as long as it.
    const auto [at, count] = next(sizeof(T));
    return {reinterpret_cast<const T*>(base_ + at), count};
  }
  std::string_view takeBytes() {
    const auto [at, count] = next(1);
    return {reinterpret_cast<const char*>(base_ + at), count};
  }

  [[noreturn]] void fail(const std::string& why) const { Mapping::fail(path_, why); }
  void require(bool ok, const char* what) const { Checker{path_}.require(ok, what); }

 private:
  std::pair<std::size_t, std::size_t> next(std::size_t elem_size) {
    require(next_ < count_, "section table");
    const std::byte* e = base_ + HEADER_SIZE + next_ * ENTRY_SIZE;
    const auto id = get<std::uint32_t>(e);
    const auto elem = get<std::uint32_t>(e + 4);
    const auto offset = get<std::uint64_t>(e + 8);
    const auto count = get<std::uint64_t>(e + 16);
    // Ids are the positions in the table, so taking sections out of order or as items of another
    // size ends here. Two types of equal size are not told apart.
    require(id == next_ && elem == elem_size, "section table");
    require(offset % 8 == 0 && offset >= data_start_ && offset <= size_, "section bounds");
    // Dividing the room left avoids the overflow that count * elem_size could have with a huge
    // count. With 100 bytes left and 24-byte items, at most 4 fit.
    require(count <= (size_ - offset) / elem_size, "section bounds");
    ++next_;
    return {static_cast<std::size_t>(offset), static_cast<std::size_t>(count)};
  }

  const std::byte* base_;
  std::size_t size_;
  std::string path_;
  std::uint32_t version_ = 0;
  std::size_t count_ = 0;
  std::size_t next_ = 0;
  std::size_t data_start_ = 0;
};

// Reads the metadata blob: strings and numbers in order, each bounds-checked.
class MetaReader {
 public:
  MetaReader(std::string_view bytes, const SectionReader& file) : bytes_(bytes), file_(file) {}
  template <class T>
  T number() {
    // at_ never passes the end of the blob, so the subtraction cannot wrap. The value is copied
    // because fields follow one another without padding.
    file_.require(bytes_.size() - at_ >= sizeof(T), "metadata");
    T v;
    std::memcpy(&v, bytes_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return v;
  }
  std::string_view text() {
    // A string is its 64-bit length followed by that many bytes. The view returned points into the
    // mapped file, so a caller that must outlive the mapping has to copy it.
    const auto n = number<std::uint64_t>();
    file_.require(n <= bytes_.size() - at_, "metadata");
    const std::string_view s = bytes_.substr(at_, n);
    at_ += n;
    return s;
  }
  bool done() const { return at_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  const SectionReader& file_;
  std::size_t at_ = 0;
};

// Offsets into a pool never decrease (their ends are checked on opening).
void checkOffsets(const std::uint64_t* offsets, std::size_t count, const Checker& r) {
  // Reads count + 1 offsets. As the first is 0 and the last is the pool's size, offsets that never
  // decrease keep every record's range inside the pool.
  for (std::size_t i = 0; i < count; ++i) r.require(offsets[i] <= offsets[i + 1], "list offsets");
}

void checkTree(const PackedTree& t, std::size_t features, const Checker& r) {
  // Children lie before their node and have one parent each: a walk from the
  // root goes down, visits each node at most once and ends.
  std::vector<bool> has_parent(t.refs.size(), false);
  for (std::size_t i = 0; i < t.refs.size(); ++i) {
    const NodeRef n = t.refs[i];
    if (n.count == 0) {
      r.require(n.first < features, "tree leaf");
    } else {
      // The order of the tests matters: first <= i makes i - first safe to compute. Together they
      // mean first + count <= i, so node 19 with first 17 and count 2 just passes, its children
      // being 17 and 18.
      r.require(n.count <= PackedTree::NODE_SIZE && n.first <= i && n.count <= i - n.first,
                "tree node");
      for (std::size_t c = n.first; c < n.first + n.count; ++c) {
        // A child listed under two nodes would be visited once for each of them, and its features
        // reported twice.
        r.require(!has_parent[c], "tree node");
        has_parent[c] = true;
      }
    }
  }
}

template <class T>
void checkBelow(std::span<const T> ids, std::size_t bound, const Checker& r, const char* what) {
  // A negative id of a signed type turns into a huge size_t and fails the same comparison.
  for (const T id : ids) r.require(static_cast<std::size_t>(id) < bound, what);
}

}  // namespace

namespace {
constexpr std::uint64_t FNV_PRIME = 0x100000001b3ULL;
}  // namespace

void ContentHash::add(std::string_view bytes) {
  std::size_t i = 0;
  // Eight bytes make one step, each byte of the tail its own: 11 bytes take one word and three
  // single steps. A piece whose length is not a multiple of 8 must therefore come last, or the
  // steps differ from those for the whole.
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    h_ = (h_ ^ w) * FNV_PRIME;
  }
  for (; i < bytes.size(); ++i) h_ = (h_ ^ static_cast<unsigned char>(bytes[i])) * FNV_PRIME;
  size_ += bytes.size();
}

// The length separates inputs that take the same steps: one zero byte and eight zero bytes both
// mix in a single 0. The state is not changed.
std::uint64_t ContentHash::value() const { return (h_ ^ size_) * FNV_PRIME; }

std::uint64_t contentHash(std::string_view bytes) {
  ContentHash h;
  h.add(bytes);
  return h.value();
}

PackedTreeData packTree(std::vector<std::pair<Box, std::uint32_t>> entries) {
  PackedTreeData t;
  if (entries.empty()) return t;
  // Starts inverted, so the first centre sets both ends. The extent is that of the centres, not of
  // the boxes, which spreads the centres over the whole Hilbert grid.
  Box all{std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
          std::numeric_limits<double>::lowest(), std::numeric_limits<double>::lowest()};
  for (const auto& [b, id] : entries) {
    all.min_x = std::min(all.min_x, (b.min_x + b.max_x) / 2);
    all.min_y = std::min(all.min_y, (b.min_y + b.max_y) / 2);
    all.max_x = std::max(all.max_x, (b.min_x + b.max_x) / 2);
    all.max_y = std::max(all.max_y, (b.min_y + b.max_y) / 2);
  }
  const double w = all.max_x - all.min_x;
  const double h = all.max_y - all.min_y;
  const auto cell = [](double v, double lo, double span) {
    // Scales a centre to the 65536 grid cells of an axis: with lo 0 and span 100, 50 gives
    // 32767.5, cut to 32767. If all centres share a coordinate the span is 0 and each goes to cell
    // 0, avoiding a division by zero.
    const double c = span > 0 ? (v - lo) / span * 65535.0 : 0.0;
    return static_cast<std::uint32_t>(std::clamp(c, 0.0, 65535.0));
  };
  std::vector<std::pair<std::uint32_t, std::size_t>> order;
  order.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Box& b = entries[i].first;
    order.emplace_back(hilbert(cell((b.min_x + b.max_x) / 2, all.min_x, w),
                               cell((b.min_y + b.max_y) / 2, all.min_y, h)),
                       i);
  }
  // Entries with equal keys are ordered by their index, which makes the result deterministic
  // although std::sort is not stable.
  std::sort(order.begin(), order.end());
  for (const auto& [key, i] : order) {
    t.boxes.push_back(entries[i].first);
    t.refs.push_back(NodeRef{entries[i].second, 0});
  }
  // Each pass groups the last level's nodes by 16 and appends their parents, until a level has one
  // node, the root. 17 entries give leaves 0 to 16, parents 17 (children 0 to 15) and 18 (child
  // 16), and root 19. A single entry is its own root.
  std::size_t level_begin = 0;
  std::size_t level_end = t.refs.size();
  while (level_end - level_begin > 1) {
    for (std::size_t c = level_begin; c < level_end; c += PackedTree::NODE_SIZE) {
      const std::size_t last = std::min(level_end, c + PackedTree::NODE_SIZE);
      Box b = t.boxes[c];
      for (std::size_t k = c + 1; k < last; ++k) {
        b.min_x = std::min(b.min_x, t.boxes[k].min_x);
        b.min_y = std::min(b.min_y, t.boxes[k].min_y);
        b.max_x = std::max(b.max_x, t.boxes[k].max_x);
        b.max_y = std::max(b.max_y, t.boxes[k].max_y);
      }
      t.boxes.push_back(b);
      t.refs.push_back(
          NodeRef{static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(last - c)});
    }
    level_begin = level_end;
    level_end = t.refs.size();
  }
  return t;
}

// Errors are not checked here: the stream keeps its failed state, which finish() tests.
void StreamSink::write(const char* data, std::size_t size) {
  out_.write(data, static_cast<std::streamsize>(size));
}

void StreamSink::finish(std::string_view head) {
  // The end is remembered so that the stream is left after the whole map and not just after its
  // head.
  const std::streampos end = out_.tellp();
  out_.seekp(start_);
  out_.write(head.data(), static_cast<std::streamsize>(head.size()));
  out_.seekp(end);
  out_.flush();
  if (!out_) throw std::runtime_error("cannot write the compiled map");
}

namespace {
constexpr std::size_t DIRECT_ALIGN = 4096;     // O_DIRECT's alignment of memory, offsets and sizes
// A multiple of DIRECT_ALIGN, so that full buffers keep sizes and file offsets aligned, and as
// aligned_alloc is given it as a size.
constexpr std::size_t SINK_BUFFER = 8u << 20;  // bytes a write() call
}  // namespace

FileSink::FileSink(const std::string& path, std::string shown_as) : shown_as_(std::move(shown_as)) {
  // The file is opened as it stands (an OutputFile's temporary file), never created.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_DIRECT);
  direct_ = fd_ >= 0;
  // EINVAL is how open() reports that the file system does not support O_DIRECT; other errors are
  // not retried.
  if (fd_ < 0 && errno == EINVAL) fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd_ < 0 || ::ftruncate(fd_, 0) != 0) failOpen();
  for (std::byte*& b : bufs_) {
    b = static_cast<std::byte*>(std::aligned_alloc(DIRECT_ALIGN, SINK_BUFFER));
    if (b == nullptr) throw std::bad_alloc();
  }
  buf_ = bufs_[0];
}

FileSink::~FileSink() {
  // The writing thread also uses fd_, so the wait comes before the close as well.
  if (pending_.valid()) pending_.wait();  // never free a buffer being written
  for (std::byte* b : bufs_) std::free(b);
  if (fd_ >= 0) ::close(fd_);
}

void FileSink::failOpen() const { throw std::runtime_error("Unable to write file: " + shown_as_); }

namespace {

[[noreturn]] void failWrite() { throw std::runtime_error("cannot write the compiled map"); }

// Writes all `bytes` at the file's offset; returns 0 or the errno of the failure.
int writeAll(int fd, const std::byte* data, std::size_t bytes) {
  // write() may take fewer bytes than asked, so the loop goes on from where it stopped. A result
  // of 0 is reported as EIO, as it would otherwise repeat without progress.
  std::size_t done = 0;
  while (done < bytes) {
    const ssize_t n = ::write(fd, data + done, bytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

void FileSink::await() {
  if (!pending_.valid()) return;
  // get() leaves pending_ invalid, so a result is consumed once and a later await() returns at
  // once.
  const int error = pending_.get();
  if (error != 0) {
    errno = error;
    failWrite();
  }
}

void FileSink::handOff(std::size_t bytes) {
  // At most one write is in flight. Waiting for it keeps the file in order, since the writes share
  // the descriptor's offset, and frees the other buffer for filling. A failed write surfaces here,
  // one buffer late.
  await();
  // The buffer pointer and size are captured by value, because buf_ moves on to the other buffer
  // while the thread runs.
  pending_ = std::async(std::launch::async,
                        [fd = fd_, data = buf_, bytes] { return writeAll(fd, data, bytes); });
  buf_ = buf_ == bufs_[0] ? bufs_[1] : bufs_[0];
  used_ = 0;
}

void FileSink::write(const char* data, std::size_t size) {
  // Counts the caller's bytes only, never the padding, so finish() can cut the file to this
  // length.
  size_ += size;
  while (size > 0) {
    const std::size_t n = std::min(size, SINK_BUFFER - used_);
    std::memcpy(buf_ + used_, data, n);
    used_ += n;
    data += n;
    size -= n;
    // Handing off as soon as the buffer is full keeps used_ below SINK_BUFFER between calls, so
    // there is room for at least one byte on each round and for finish()'s padding.
    if (used_ == SINK_BUFFER) handOff(used_);
  }
}

void FileSink::finish(std::string_view head) {
  // Direct writes go in whole blocks: the last one padded, the padding cut off after.
  const std::size_t tail =
      direct_ ? (used_ + DIRECT_ALIGN - 1) / DIRECT_ALIGN * DIRECT_ALIGN : used_;
  // With 5000 bytes left in direct mode, tail is 8192: 3192 zeros are added, and ftruncate removes
  // them once the write is done.
  std::memset(buf_ + used_, 0, tail - used_);
  handOff(tail);
  await();
  // Must follow await(), or the pending write could extend the file again.
  if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) failWrite();
  // The head is small and unaligned: written through the page cache.
  if (direct_ && ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_DIRECT) != 0) failWrite();
  std::size_t done = 0;
  while (done < head.size()) {
    // Written at absolute positions from 0, over the zeros SectionWriter put there first.
    const ssize_t n =
        ::pwrite(fd_, head.data() + done, head.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failWrite();
    done += static_cast<std::size_t>(n);
  }
  const int fd = fd_;
  // Cleared before close(), so that the destructor does not close the descriptor a second time
  // when this throws.
  fd_ = -1;
  if (::close(fd) != 0) failOpen();
}

SectionWriter::SectionWriter(Sink& out) : out_(out), sections_(sectionCount()) {
  table_.reserve(sections_);
  // Must equal the data_start_ that SectionReader computes, as sections at a lower offset are
  // refused. The room is written as zeros now, since its contents are known only at the end.
  size_ = align8(HEADER_SIZE + sections_ * ENTRY_SIZE);
  const std::string room(size_, '\0');
  out_.write(room.data(), room.size());
}

void SectionWriter::begin(std::size_t elem_size) {
  static constexpr char PAD[8] = {};
  // At most 7 bytes of padding: a section that would start at 1005 starts at 1008. The padding
  // belongs to no section's count.
  const std::size_t offset = align8(size_);
  out_.write(PAD, offset - size_);
  size_ = offset;
  // The id is the entry's place in the table. The count stays 0 until end() derives it from the
  // bytes appended.
  table_.push_back(Entry{static_cast<std::uint32_t>(table_.size()),
                         static_cast<std::uint32_t>(elem_size), offset, 0});
}

void SectionWriter::end() {
  Entry& e = table_.back();
  // Appending three 24-byte items adds 72 bytes, hence a count of 3. Only whole items may be
  // appended, as a remainder would be dropped from the count.
  e.count = (size_ - e.offset) / e.elem_size;
}

void SectionWriter::addRaw(std::size_t elem_size, const void* data, std::size_t count) {
  begin(elem_size);
  append(std::span<const char>(static_cast<const char*>(data), elem_size * count));
  end();
}

void SectionWriter::finish() {
  // Checked before the head is built: the room at the start was sized for exactly this many
  // entries.
  if (table_.size() != sections_) throw std::logic_error("compiled map: sections missing");
  std::string head;
  head.append(MAGIC.data(), MAGIC.size());
  put<std::uint32_t>(head, FORMAT_VERSION);
  put<std::uint32_t>(head, BYTE_ORDER_MARK);
  put<std::uint64_t>(head, size_);
  put<std::uint32_t>(head, static_cast<std::uint32_t>(table_.size()));
  put<std::uint32_t>(head, HEADER_SIZE);
  put<std::uint64_t>(head, 0);  // the checksum, filled in below
  head.resize(HEADER_SIZE, '\0');
  for (const Entry& e : table_) {
    put(head, e.id);
    put(head, e.elem_size);
    put(head, e.offset);
    put(head, e.count);
  }
  // Taken while the checksum field is still zero, as SectionReader reproduces it.
  const std::uint64_t sum = contentHash(head);
  std::memcpy(head.data() + CHECKSUM_AT, &sum, 8);
  out_.finish(head);
}

void File::ensure(std::size_t layer) const {
  // If a check throws, call_once leaves the flag unset, so the next call checks again and throws
  // again. Concurrent callers wait for the one that is checking.
  std::call_once(checked_[layer], [this, layer] {
    const Checker& r = checker;
    const LayerData& d = layers[layer];
    for (const ColumnData& c : d.columns) {
      if (c.offsets != nullptr) checkOffsets(c.offsets, d.count, r);
    }
    checkTree(d.tree, d.count, r);
    checkBelow(d.everywhere, d.count, r, "candidates");
    if (layer == layerIndex<RoadInfo>()) {
      const auto& b = graph_begin;
      // The ends were checked in openFile, so begins that never decrease keep each link's targets
      // within graph_targets.
      for (std::size_t i = 0; i < d.count; ++i) r.require(b[i] <= b[i + 1], "link graph");
      checkBelow(graph_targets, d.count, r, "link graph");
    }
    if (layer == layerIndex<LaneInfo>()) {
      r.require(std::is_sorted(lane_links.begin(), lane_links.end()), "lanes of links");
      checkBelow(lane_order, d.count, r, "lanes of links");
    }
  });
}

File::~File() {
  if (base != nullptr) ::munmap(const_cast<std::byte*>(base), size);
}

std::shared_ptr<const File> openFile(const std::string& path) {
  Mapping m(path);
  auto file = std::make_shared<File>();
  // From here the File owns the mapping, so any check below that throws also unmaps it.
  file->base = m.base;
  file->size = m.size;
  SectionReader r(m.base, m.size, path);
  file->checker.path = path;
  Info& info = file->info;
  info.version = r.version();
  info.file_size = m.size;

  MetaReader meta(r.takeBytes(), r);
  info.map_dir = std::string(meta.text());
  for (std::size_t l = 0; l < layers::COUNT; ++l) {
    SourceTable& t = info.tables[l];
    t.name = std::string(meta.text());
    t.present = meta.number<std::uint8_t>() != 0;
    t.size = meta.number<std::uint64_t>();
    t.mtime_ns = meta.number<std::int64_t>();
    t.hash = meta.number<std::uint64_t>();
    // These remain views into the mapping, valid as long as the File, whereas map_dir and the
    // table names are copied.
    file->diag_zh[l] = meta.text();
    file->diag_en[l] = meta.text();
  }
  r.require(meta.done(), "metadata");

  std::size_t l = 0;
  layers::forEachLayer([&](auto layer) {
    using L = decltype(layer);
    using Record = typename L::Record;
    r.require(info.tables[l].name == L::TABLE_FILE, "metadata");
    LayerData& d = file->layers[l];
    bool first = true;
    layers::forEachColumn<Record>([&](const auto& col) {
      using Field = typename std::decay_t<decltype(col)>::FieldType;
      ColumnData c;
      std::size_t n = 0;
      if constexpr (std::is_same_v<Field, int> || std::is_same_v<Field, double>) {
        const auto values = r.take<Field>();
        c.values = reinterpret_cast<const std::byte*>(values.data());
        n = values.size();
      } else {
        const auto offsets = r.take<std::uint64_t>();
        const auto pool = r.take<typename Field::value_type>();
        r.require(!offsets.empty(), "list offsets");
        n = offsets.size() - 1;
        // An empty list column still has one offset, 0. For n records there are n + 1, the last
        // being the pool's size.
        r.require(offsets[0] == 0 && offsets[n] == pool.size(), "list offsets");
        c.values = reinterpret_cast<const std::byte*>(pool.data());
        c.offsets = offsets.data();
      }
      // The layer's first column sets its record count and the others must agree. The 32-bit limit
      // matches the width of the indices in the tree and the candidate lists.
      if (first) d.count = n;
      first = false;
      r.require(n == d.count && n <= std::numeric_limits<std::uint32_t>::max(), "record counts");
      d.columns.push_back(c);
    });
    info.counts[l] = d.count;
    if constexpr (L::QUERY == layers::Query::POINT) {
      d.tree.boxes = r.take<Box>();
      d.tree.refs = r.take<NodeRef>();
      d.everywhere = r.take<std::uint32_t>();
    } else {
      d.centroids = r.take<Point>();
      r.require(d.centroids.size() == d.count, "centroids");
      d.tree.boxes = r.take<Box>();
      d.tree.refs = r.take<NodeRef>();
    }
    // A node's box and reference share an index, so the two arrays must be equally long.
    r.require(d.tree.boxes.size() == d.tree.refs.size(), "tree");
    ++l;
  });

  const std::size_t links = file->layers[layerIndex<RoadInfo>()].count;
  const std::size_t lanes = file->layers[layerIndex<LaneInfo>()].count;
  file->graph_begin = r.take<std::uint32_t>();
  file->graph_targets = r.take<std::uint32_t>();
  {
    const auto& b = file->graph_begin;
    // The length is tested first, which makes b[0] and b[links] valid to read: even with no links
    // there is one entry.
    r.require(b.size() == links + 1 && b[0] == 0 && b[links] == file->graph_targets.size(),
              "link graph");
  }
  file->lane_links = r.take<std::int32_t>();
  file->lane_order = r.take<std::uint32_t>();
  r.require(file->lane_links.size() == lanes && file->lane_order.size() == lanes, "lanes of links");
  const auto range = r.take<std::int32_t>();
  r.require(range.size() == 2, "lane count range");
  file->lane_range = {range[0], range[1]};
  r.require(r.done(), "section table");
  return file;
}

// Runs all the checks of opening but none of ensure(). The Info is copied out before the temporary
// File is released.
Info readInfo(const std::string& path) { return openFile(path)->info; }

bool looksCompiled(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::array<char, 8> head{};
  // A missing file or one shorter than 8 bytes fails the read and gives false. Nothing beyond the
  // magic is looked at, so openFile may still refuse the file.
  return in.read(head.data(), head.size()) && head == MAGIC;
}

bool tablesMatch(const Info& info, const std::string& map_dir) {
  for (const SourceTable& t : info.tables) {
    struct stat st {};
    const std::string path = map_dir + "/" + t.name;
    // Any failure of stat() counts as absent. A table absent both at build time and now is a
    // match.
    const bool present = ::stat(path.c_str(), &st) == 0;
    if (present != t.present) return false;
    if (!present) continue;
    const std::int64_t mtime =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // Compares size and modification time in nanoseconds, without reading the tables or using
    // their stored hashes: 2 s and 5 ns make 2000000005.
    if (static_cast<std::uint64_t>(st.st_size) != t.size || mtime != t.mtime_ns) return false;
  }
  return true;
}

}  // namespace compiled
