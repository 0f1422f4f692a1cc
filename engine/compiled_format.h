// The pieces of the compiled map shared by its writer and the indexed map:
// the packed static tree, the section writer, and the mapped file's views.
#pragma once

#include <egomap/compiled_map.h>
#include <egomap/layers.h>
#include <egomap/map_types.h>

#include <array>
#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace compiled {

static_assert(sizeof(int) == 4, "records' integers are stored as 32-bit values");
static_assert(sizeof(Point) == 24 && std::is_trivially_copyable_v<Point>,
              "points are stored as three doubles");

//! An axis-aligned box of the packed tree, borders included.
struct Box {
  double min_x;
  double min_y;
  double max_x;
  double max_y;
};

//! A node of the packed tree: a leaf (count 0) names a feature; an inner node
//! names its children, stored before it: nodes [first, first + count).
struct NodeRef {
  std::uint32_t first;  //!< the feature's index (leaf) or the first child's node
  std::uint32_t count;  //!< children, 0 for a leaf
};

//! A static R-tree packed as node arrays: the leaves in Hilbert order of their
//! centres, then each level's nodes of up to NODE_SIZE children, the root last.
struct PackedTree {
  static constexpr std::uint32_t NODE_SIZE = 16;

  std::span<const Box> boxes;
  std::span<const NodeRef> refs;

  //! Calls f(feature) for every leaf whose box meets `q` (borders included), in
  //! no particular order. A box holding a NaN meets every query.
  template <class F>
  void query(const Box& q, F&& f) const {
    if (refs.empty()) return;
    // Written so that a comparison with NaN never excludes a box.
    const auto meets = [&q](const Box& b) {
      return !(b.min_x > q.max_x || b.max_x < q.min_x || b.min_y > q.max_y || b.max_y < q.min_y);
    };
    // Only the nodes that meet the query are stacked.
    const auto root = static_cast<std::uint32_t>(refs.size() - 1);
    if (!meets(boxes[root])) return;
    boost::container::small_vector<std::uint32_t, 128> stack;
    stack.push_back(root);
    while (!stack.empty()) {
      const std::uint32_t i = stack.back();
      stack.pop_back();
      const NodeRef r = refs[i];
      if (r.count == 0) {
        f(r.first);
        continue;
      }
      for (std::uint32_t c = r.first; c < r.first + r.count; ++c) {
        if (meets(boxes[c])) stack.push_back(c);
      }
    }
  }

  //! As query(), calling f(reach, feature), where `reach` is where in the leaf's
  //! box a point lies for query() to find the leaf at that point: the boxes on
  //! the way from the root to the leaf intersected, a NaN bound counting as none
  //! (as in query(), a comparison with NaN never excludes). For a tree as
  //! packTree builds it, whose nodes hold their children, that is the leaf's box.
  template <class F>
  void queryReached(const Box& q, F&& f) const {
    if (refs.empty()) return;
    const auto meets = [&q](const Box& b) {
      return !(b.min_x > q.max_x || b.max_x < q.min_x || b.min_y > q.max_y || b.max_y < q.min_y);
    };
    const auto clip = [](Box a, const Box& b) {
      if (b.min_x > a.min_x) a.min_x = b.min_x;
      if (b.min_y > a.min_y) a.min_y = b.min_y;
      if (b.max_x < a.max_x) a.max_x = b.max_x;
      if (b.max_y < a.max_y) a.max_y = b.max_y;
      return a;
    };
    constexpr double INF = std::numeric_limits<double>::infinity();
    const auto root = static_cast<std::uint32_t>(refs.size() - 1);
    if (!meets(boxes[root])) return;
    boost::container::small_vector<std::pair<std::uint32_t, Box>, 64> stack;
    stack.emplace_back(root, clip(Box{-INF, -INF, INF, INF}, boxes[root]));
    while (!stack.empty()) {
      const auto [i, reach] = stack.back();
      stack.pop_back();
      const NodeRef r = refs[i];
      if (r.count == 0) {
        f(reach, r.first);
        continue;
      }
      for (std::uint32_t c = r.first; c < r.first + r.count; ++c) {
        if (meets(boxes[c])) stack.emplace_back(c, clip(reach, boxes[c]));
      }
    }
  }
};

//! The node arrays of a packed tree, as built.
struct PackedTreeData {
  std::vector<Box> boxes;
  std::vector<NodeRef> refs;
  PackedTree view() const { return {boxes, refs}; }
};

//! Packs `entries` (a box and its feature's index each). Deterministic: the
//! same entries give the same arrays.
PackedTreeData packTree(std::vector<std::pair<Box, std::uint32_t>> entries);

//! Where a compiled map's bytes go: the sections in order, then the header
//! and section table over the room left for them at the start.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const char* data, std::size_t size) = 0;
  //! Writes `head` at the start and completes the file; throws std::runtime_error
  //! when anything could not be written.
  virtual void finish(std::string_view head) = 0;
};

//! A sink on a seekable stream, the head written over its start position.
class StreamSink : public Sink {
 public:
  explicit StreamSink(std::ostream& out) : out_(out), start_(out.tellp()) {}
  void write(const char* data, std::size_t size) override;
  void finish(std::string_view head) override;

 private:
  std::ostream& out_;
  std::streampos start_;
};

//! A sink on an existing file, which it empties: the bytes go through two
//! aligned buffers and large write() calls that bypass the page cache where the
//! file system allows (O_DIRECT), since filling fresh cache pages costs more
//! than the disk; elsewhere the same calls are buffered.
class FileSink : public Sink {
 public:
  //! Failures to open or close say "Unable to write file: <shown_as>".
  FileSink(const std::string& path, std::string shown_as);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  void write(const char* data, std::size_t size) override;
  void finish(std::string_view head) override;

 private:
  // Hands the current buffer's first `bytes` to a thread that writes them
  // while the other buffer fills.
  void handOff(std::size_t bytes);
  void await();
  [[noreturn]] void failOpen() const;

  std::string shown_as_;
  int fd_ = -1;
  bool direct_ = false;
  std::array<std::byte*, 2> bufs_{};
  std::byte* buf_ = nullptr;  //!< the buffer being filled
  std::future<int> pending_;  //!< the other buffer's write: 0 or its errno
  std::size_t used_ = 0;
  std::uint64_t size_ = 0;  //!< bytes given so far
};

//! Writes the sections to a sink as they are added, each straight from the
//! caller's memory (which may be freed right after), then the header and
//! section table.
class SectionWriter {
 public:
  //! Leaves room on `out` for the header and the section table of the current version.
  explicit SectionWriter(Sink& out);

  template <class T>
  void add(std::span<const T> items) {
    static_assert(std::is_trivially_copyable_v<T>);
    addRaw(sizeof(T), items.data(), items.size());
  }
  template <class T>
  void add(const std::vector<T>& items) {
    add(std::span<const T>(items));
  }
  void addBytes(std::string_view bytes) { addRaw(1, bytes.data(), bytes.size()); }
  //! A section given in pieces, none held here: begin(sizeof(T)), any number of
  //! append(items), then end().
  void begin(std::size_t elem_size);
  template <class T>
  void append(std::span<const T> items) {
    static_assert(std::is_trivially_copyable_v<T>);
    out_.write(reinterpret_cast<const char*>(items.data()), items.size_bytes());
    size_ += items.size_bytes();
  }
  void end();
  //! Writes the header and section table; throws std::runtime_error when
  //! writing failed, std::logic_error when sections are missing.
  void finish();

 private:
  struct Entry {
    std::uint32_t id;
    std::uint32_t elem_size;
    std::uint64_t offset;  //!< from the start of the file
    std::uint64_t count;
  };
  void addRaw(std::size_t elem_size, const void* data, std::size_t count);

  Sink& out_;
  std::size_t sections_;
  std::vector<Entry> table_;
  std::size_t size_ = 0;  //!< bytes written so far, from the start of the file
};

//! The number of sections of the current version.
std::size_t sectionCount();

//! A column's arrays in the mapped file.
struct ColumnData {
  const std::byte* values = nullptr;       //!< count (scalars) or pool entries (lists)
  const std::uint64_t* offsets = nullptr;  //!< lists: count + 1 offsets into the pool
};

//! A layer's arrays in the mapped file.
struct LayerData {
  std::size_t count = 0;
  std::vector<ColumnData> columns;            //!< in table order
  std::span<const Point> centroids;           //!< point-like layers: calculateCentroid of each
  std::span<const std::uint32_t> everywhere;  //!< links and lanes: candidates for every point
  PackedTree tree;
};

//! Throws std::runtime_error "<path>: corrupted compiled map (<what>)" unless `ok`.
struct Checker {
  std::string path;
  void require(bool ok, const char* what) const;
};

//! A compiled map mapped read-only. Opening checks the header, the section
//! table, every section's bounds and counts and the ends of every offset array;
//! what lies inside a layer's arrays (offsets in order, tree nodes, indices in
//! range) is checked by ensure() before the layer is first used, so that a
//! command touches only the layers it reads.
struct File {
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  const std::byte* base = nullptr;
  std::size_t size = 0;
  Info info;
  std::array<LayerData, layers::COUNT> layers;
  std::array<std::string_view, layers::COUNT> diag_zh;  //!< each table's messages, Chinese
  std::array<std::string_view, layers::COUNT> diag_en;  //!< and English
  std::span<const std::uint32_t> graph_begin;
  std::span<const std::uint32_t> graph_targets;
  std::span<const std::int32_t> lane_links;   //!< lane_ref_link by (lane_ref_link, index)
  std::span<const std::uint32_t> lane_order;  //!< the lanes in that order
  std::pair<int, int> lane_range{0, 0};
  Checker checker;

  //! Checks the arrays of layer `layer` (with the link graph for the links,
  //! the lanes of each link for the lanes) once; throws as Checker.
  void ensure(std::size_t layer) const;

 private:
  mutable std::array<std::once_flag, layers::COUNT> checked_;
};

//! Maps and checks the compiled map at `path`; throws std::runtime_error
//! "<path>: <what is wrong>".
std::shared_ptr<const File> openFile(const std::string& path);

//! The position of `Record`'s layer in the registry.
template <class Record>
constexpr std::size_t layerIndex() {
  std::size_t index = 0;
  std::size_t i = 0;
  layers::forEachLayer([&](auto layer) {
    if (std::is_same_v<typename decltype(layer)::Record, Record>) index = i;
    ++i;
  });
  return index;
}

//! Record `i` of the layer, copied out of the file; without its list columns
//! (the geometry among them) when `lists` is false.
template <class Record>
Record recordAt(const LayerData& layer, std::size_t i, bool lists = true) {
  Record r;
  std::size_t c = 0;
  layers::forEachColumn<Record>([&](const auto& col) {
    using Field = typename std::decay_t<decltype(col)>::FieldType;
    const ColumnData& d = layer.columns[c++];
    if constexpr (std::is_same_v<Field, int> || std::is_same_v<Field, double>) {
      r.*col.member = reinterpret_cast<const Field*>(d.values)[i];
    } else if (lists) {
      using Item = typename Field::value_type;
      const Item* pool = reinterpret_cast<const Item*>(d.values);
      (r.*col.member).assign(pool + d.offsets[i], pool + d.offsets[i + 1]);
    }
  });
  return r;
}

//! The points of record `i`'s geometry column, in the file.
template <class Record>
std::span<const Point> coordsAt(const LayerData& layer, std::size_t i) {
  std::size_t c = 0;
  std::size_t at = 0;
  layers::forEachColumn<Record>([&](const auto& col) {
    if constexpr (std::decay_t<decltype(col)>::IS_GEOMETRY) at = c;
    ++c;
  });
  const ColumnData& d = layer.columns[at];
  const Point* pool = reinterpret_cast<const Point*>(d.values);
  return {pool + d.offsets[i], pool + d.offsets[i + 1]};
}

//! The scalar column of `Record` filling `member`, in the file.
template <class Record, class Field>
const Field* scalarColumn(const LayerData& layer, Field Record::*member) {
  std::size_t c = 0;
  std::size_t at = 0;
  layers::forEachColumn<Record>([&](const auto& col) {
    if constexpr (std::is_same_v<typename std::decay_t<decltype(col)>::FieldType, Field>) {
      if (col.member == member) at = c;
    }
    ++c;
  });
  return reinterpret_cast<const Field*>(layer.columns[at].values);
}

//! 64-bit FNV-1a over the bytes taken as little-endian 8-byte words (the tail
//! byte by byte), then the length.
std::uint64_t contentHash(std::string_view bytes);

//! contentHash of bytes given in pieces, every piece but the last a multiple
//! of 8 bytes long.
class ContentHash {
 public:
  void add(std::string_view bytes);
  std::uint64_t value() const;

 private:
  std::uint64_t h_ = 0xcbf29ce484222325ULL;
  std::uint64_t size_ = 0;
};

}  // namespace compiled
