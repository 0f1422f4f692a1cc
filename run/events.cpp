/*
 * Finds the events of a driven run: link visits, off-map stretches, lane changes, speeds beyond
 * the limits and, when map features are given, junctions, crosswalks and stop lines.
 * readAnnotatedRun() maps the CSV file and parses it in parallel into one array per column.
 * EventMap owns the features with a grid over each layer. events() scans the rows, leaves the
 * geometry to place(), and sorts what the Builder collected; eventsCsv() and eventsJson() write
 * the result. Event kinds serve as array indices, so the enum, the names and the counts must keep
 * one order.
 */
#include <egomap/events.h>
#include <egomap/layers.h>
#include <egomap/run.h>
#include <egomap/utils.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "watched_mapping.h"

namespace run {

namespace {

// The link id of a row on no link: its stretches become OFF_MAP, and it takes part in neither lane
// changes nor speed events.
constexpr int LINK_PLACEHOLDER = 40000;
// A lane id that the lane change scan passes over just like a missing one.
constexpr int LANE_PLACEHOLDER = 50000;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// Indexed by the value of EventKind, so a new kind needs its name at the matching position.
constexpr const char* KIND_NAMES[] = {"link",      "off_map",  "lane_change", "junction",
                                      "crosswalk", "stopline", "speed_over",  "speed_under"};

// ---- Reading -------------------------------------------------------------------------

// A file's bytes: mapped when it is a regular file, else read whole.
class FileText {
 public:
  // Maps a non-empty regular file. Pipes, empty files (mmap refuses length 0) and files whose
  // mapping fails go through the read loop below, so callers see the same text either way.
  explicit FileText(const std::string& path) {
    const auto cannot_open = [&](int err) {
      return std::runtime_error("Can not open file \"" + path + "\" because \"" +
                                std::strerror(err) + "\".");
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw cannot_open(errno);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      void* p =
          ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        fd_ = fd;  // kept to tell whether the file was cut shorter since
        mapped_ = static_cast<const char*>(p);
        size_ = static_cast<std::size_t>(st.st_size);
        // The watch starts before a single byte of the mapping has been read.
        watch_.watch(mapped_, size_);
        return;
      }
    }
    char buffer[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        read_.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        // Saved first, because close() may overwrite errno before the message is built.
        const int err = errno;  // EISDIR for a folder
        ::close(fd);
        throw cannot_open(err);
      }
    }
    ::close(fd);
  }
  ~FileText() {
    // The watch must end while the address range still belongs to this file; after munmap the
    // system may give the range to something else.
    watch_.unwatch();
    if (mapped_ != nullptr) ::munmap(const_cast<char*>(mapped_), size_);
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would unmap the same range and close the same descriptor a second time.
  FileText(const FileText&) = delete;
  FileText& operator=(const FileText&) = delete;

  // The view points into this object and is valid only as long as it lives.
  std::string_view text() const {
    return mapped_ != nullptr ? std::string_view(mapped_, size_) : std::string_view(read_);
  }
  //! Whether the mapped file was cut shorter while it was read: what was read
  //! may be the zeros of its lost pages (watched_mapping.h).
  bool changed() const {
    // Bytes that went through read() are a private copy, which later changes to the file cannot
    // reach.
    if (mapped_ == nullptr) return false;
    struct stat st {};
    return watch_.lost() ||
           (::fstat(fd_, &st) == 0 && static_cast<std::size_t>(st.st_size) < size_);
  }

 private:
  int fd_ = -1;
  WatchedMapping watch_;
  const char* mapped_ = nullptr;
  std::size_t size_ = 0;
  std::string read_;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The line starting at `pos` of `text`, without its line end (LF, CR LF);
// `next` is where the following line starts.
std::string_view lineAt(std::string_view text, std::size_t pos, std::size_t& next) {
  // For "a,b\r\nc" and pos 0 the line feed is at 4, so `next` becomes 5 and the line is "a,b". A
  // last line without a line feed runs to the end of the text, and `next` then stops the caller's
  // loop.
  const std::size_t lf = text.find('\n', pos);
  const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
  next = lf == std::string_view::npos ? text.size() : lf + 1;
  std::string_view line = text.substr(pos, end - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool parseReal(std::string_view s, double& v) {
  const char* first = s.data();
  const char* last = first + s.size();
  if (first != last && *first == '+') ++first;  // strtod's sign, which from_chars refuses
  const auto [ptr, ec] = std::from_chars(first, last, v);
  // The whole field must be used up, so "1.5x" and an empty field fail. from_chars does accept
  // "nan" and "inf", which is why the geometry and speed code checks for finite values.
  return ec == std::errc() && ptr == last && first != last;
}

bool parseInt(std::string_view s, int& v) {
  const char* first = s.data();
  const char* last = first + s.size();
  if (first != last && *first == '+') ++first;
  const auto [ptr, ec] = std::from_chars(first, last, v);
  // A number beyond the range of int fails as well, and so does "12.0", where parsing stops at the
  // point.
  return ec == std::errc() && ptr == last && first != last;
}

// The columns read: the required ones, then the optional ones.
enum Column { TIME, FRAME, X, Y, LINK, SPEED_MAX, SPEED_MIN, LANE, COLUMN_COUNT };
// In the order of Column, which indexes it.
constexpr const char* COLUMN_NAMES[] = {"simTime",        "simFrame",     "posX",
                                        "posY",           "road_link_id", "road_speed_max",
                                        "road_speed_min", "lane_id"};
// Everything before LANE in the enum is required, so a new required column goes in front of LANE
// and an optional one after it.
constexpr int REQUIRED_COLUMNS = LANE;

// A part of the body, whole lines, parsed on its own.
struct Chunk {
  std::size_t begin = 0, end = 0;  // byte range of the text
  std::size_t lines = 0;           // physical lines in it
  std::size_t rows = 0;            // of them data rows (not empty)
  std::size_t first_line = 0;      // file line number of its first line
  std::size_t first_row = 0;       // data row index of its first row
  std::string error;               // the first fault found in it
};

}  // namespace

namespace {

// Goes over the body twice: the first pass counts lines and rows per chunk, the second parses.
// Once the counts are summed, each chunk knows its first row and line, so threads can write
// straight into the final arrays without locks and report exact line numbers.
AnnotatedRun readRun(const FileText& file, const std::string& path, unsigned threads) {
  const std::string_view all = file.text();
  std::size_t body = 0;
  const std::string_view header = lineAt(all, 0, body);
  if (header.empty()) {
    throw std::runtime_error("Can not read run file \"" + path + "\": no header line");
  }
  // Field position -> column read there (or -1).
  std::vector<int> target;
  int where[COLUMN_COUNT];
  // `where` is the inverse of `target`: the field position of each known column, or -1 while it
  // has not been found.
  std::fill(std::begin(where), std::end(where), -1);
  for (std::size_t pos = 0;;) {
    const std::size_t comma = header.find(',', pos);
    // On the last field `comma` is npos; substr() cuts the oversized length down to what is left.
    const std::string_view name = trim(header.substr(pos, comma - pos));
    int column = -1;
    for (int c = 0; c < COLUMN_COUNT; ++c) {
      // The first occurrence of a repeated name wins; a later one keeps -1 and is skipped like an
      // unknown column.
      if (name == COLUMN_NAMES[c] && where[c] < 0) column = c;
    }
    if (column >= 0) where[column] = static_cast<int>(target.size());
    target.push_back(column);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  for (int c = 0; c < REQUIRED_COLUMNS; ++c) {
    if (where[c] < 0) {
      throw std::runtime_error(std::string("Missing column \"") + COLUMN_NAMES[c] +
                               "\" in header of file \"" + path + "\".");
    }
  }
  // Fields beyond the last wanted one are not even split. If that one is at position 9 of 30,
  // `needed` is 10 and the other 20 are ignored, whatever they hold.
  std::size_t needed = 0;  // fields to read on each line
  for (int c = 0; c < COLUMN_COUNT; ++c) {
    if (where[c] >= 0) needed = std::max(needed, static_cast<std::size_t>(where[c]) + 1);
  }
  target.resize(needed);

  // Whole lines of about 1 MiB each.
  constexpr std::size_t CHUNK_BYTES = 1 << 20;
  std::vector<Chunk> chunks;
  for (std::size_t pos = body; pos < all.size();) {
    std::size_t end = std::min(all.size(), pos + CHUNK_BYTES);
    if (end < all.size()) {
      // Starts at the chunk's last byte, not after it: a chunk that already ends in a line feed
      // stays as it is, and any other grows to the end of its current line. No line is ever split
      // between chunks.
      const std::size_t lf = all.find('\n', end - 1);
      end = lf == std::string_view::npos ? all.size() : lf + 1;
    }
    Chunk chunk;
    chunk.begin = pos;
    chunk.end = end;
    chunks.push_back(std::move(chunk));
    pos = end;
  }
  // A chunk is handled by one thread, which writes to that Chunk alone.
  forSlices(threads, chunks.size(), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      Chunk& c = chunks[k];
      for (std::size_t pos = c.begin, next = 0; pos < c.end; pos = next) {
        const std::string_view line = lineAt(all.substr(0, c.end), pos, next);
        ++c.lines;
        if (!line.empty()) ++c.rows;
      }
    }
  });
  std::size_t line_no = 2, rows = 0;
  for (Chunk& c : chunks) {
    c.first_line = line_no;
    c.first_row = rows;
    line_no += c.lines;
    rows += c.rows;
  }

  AnnotatedRun run;
  run.sim_time.resize(rows);
  run.sim_frame.resize(rows);
  run.x.resize(rows);
  run.y.resize(rows);
  run.link_id.resize(rows);
  run.speed_max.resize(rows);
  run.speed_min.resize(rows);
  // Left empty without the column; events() reads that as "no lane information".
  if (where[LANE] >= 0) run.lane_id.resize(rows);
  // For a column that is read, either `reals` or `ints` has a pointer; the entries not listed are
  // null. The parse loop picks the conversion by that.
  double* reals[COLUMN_COUNT] = {run.sim_time.data(), nullptr, run.x.data(), run.y.data()};
  int* ints[COLUMN_COUNT] = {nullptr,
                             run.sim_frame.data(),
                             nullptr,
                             nullptr,
                             run.link_id.data(),
                             run.speed_max.data(),
                             run.speed_min.data(),
                             run.lane_id.empty() ? nullptr : run.lane_id.data()};

  forSlices(threads, chunks.size(), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      Chunk& c = chunks[k];
      std::size_t row = c.first_row, line_number = c.first_line;
      for (std::size_t pos = c.begin, next = 0; pos < c.end; pos = next, ++line_number) {
        const std::string_view line = lineAt(all.substr(0, c.end), pos, next);
        // An empty line moves the line number on, through the loop header, but not the row. The
        // counting pass uses the same test, and the two must agree or rows would land in another
        // chunk's range.
        if (line.empty()) continue;
        std::size_t field = 0;
        const char* at = line.data();
        const char* const end = at + line.size();
        bool more = true;  // a field follows
        for (; field < needed && more; ++field) {
          const char* stop = at;
          while (stop != end && *stop != ',') ++stop;  // fields are short: no memchr call
          const std::string_view text_field =
              trim(std::string_view(at, static_cast<std::size_t>(stop - at)));
          // A comma means that another field follows, even at the end of the line: "7," has two
          // fields, the second one empty.
          more = stop != end;
          at = more ? stop + 1 : end;
          const int column = target[field];
          if (column < 0) continue;
          bool ok = true;
          if (reals[column] != nullptr) {
            ok = parseReal(text_field, reals[column][row]);
          } else if (column == LANE && text_field.empty()) {
            // Only the lane may be left blank; in the other wanted columns an empty field fails to
            // parse and is reported.
            ints[column][row] = NO_ID;
          } else {
            ok = parseInt(text_field, ints[column][row]);
          }
          if (!ok) {
            c.error = "Can not read run file \"" + path + "\": line " +
                      std::to_string(line_number) + ", column \"" + COLUMN_NAMES[column] +
                      "\": not a number: \"" + std::string(text_field) + "\"";
            // Leaves the rest of this slice unparsed, which is fine since the run is rejected
            // below.
            return;
          }
        }
        if (field < needed) {
          c.error = "Can not read run file \"" + path + "\": line " + std::to_string(line_number) +
                    ": too few columns";
          return;
        }
        ++row;
      }
    }
  });
  // Chunks are in file order, and a slice stops at its first fault, so the error thrown is the
  // earliest in the file however many threads ran.
  for (const Chunk& c : chunks) {
    if (!c.error.empty()) throw std::runtime_error(c.error);
  }
  return run;
}

}  // namespace

AnnotatedRun readAnnotatedRun(const std::string& path, unsigned threads) {
  const FileText file(path);
  const auto changed = [&] {
    return std::runtime_error("Can not read run file \"" + path +
                              "\": it changed while it was read");
  };
  AnnotatedRun run;
  try {
    // A runtime error is held back until the file has been checked, so that a file cut short is
    // reported as such and not as a bad number in some line.
    run = readRun(file, path, threads);
  } catch (const std::runtime_error&) {
    if (file.changed()) throw changed();  // the error may be the zeros of lost pages
    throw;
  }
  // Has to come after the parse, when the last byte has been read. The returned arrays hold their
  // own numbers and do not depend on the mapping.
  if (file.changed()) throw changed();
  return run;
}

// ---- The map's features ----------------------------------------------------------------

namespace {

// A uniform grid over the features' bounding boxes: each cell's features in
// one array; features spanning too many cells are always candidates.
class Grid {
 public:
  static constexpr double CELL = 32.0;  // map units
  // Limits the cells of one feature as well as those of one query. 64 by 64 cells, a square of
  // 2048 units, just fits.
  static constexpr std::int64_t MAX_CELLS = 4096;

  template <class Record>
  void build(const std::vector<Record>& records) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> entries;  // (cell, feature)
    wide_.clear();
    for (std::uint32_t i = 0; i < records.size(); ++i) {
      const std::vector<Point>& pts = records[i].coords;
      if (pts.empty()) continue;
      double x0 = pts[0].x, x1 = x0, y0 = pts[0].y, y1 = y0;
      for (const Point& p : pts) {
        x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
      }
      // One infinite or NaN extent makes the sum non-finite, so a single test covers the four.
      // Such a feature is left out of the grid and is not returned as a candidate.
      if (!std::isfinite(x0 + x1 + y0 + y1)) continue;
      const std::int64_t cx0 = cell(x0), cx1 = cell(x1), cy0 = cell(y0), cy1 = cell(y1);
      if ((cx1 - cx0 + 1) * (cy1 - cy0 + 1) > MAX_CELLS) {
        wide_.push_back(i);
        continue;
      }
      for (std::int64_t cx = cx0; cx <= cx1; ++cx) {
        for (std::int64_t cy = cy0; cy <= cy1; ++cy) entries.emplace_back(key(cx, cy), i);
      }
    }
    // Sorting by cell, then feature, makes each cell's features one contiguous ascending run. The
    // ranges below and the single-cell shortcut in candidates() rely on that.
    std::sort(entries.begin(), entries.end());
    features_.resize(entries.size());
    cells_.clear();
    cells_.reserve(entries.size());
    for (std::size_t e = 0; e < entries.size(); ++e) {
      features_[e] = entries[e].second;
      // The first entry of a cell opens the empty range [e, e), and each entry widens it by one:
      // entries 5, 6 and 7 of one cell end up as [5, 8).
      auto [it, added] = cells_.try_emplace(entries[e].first, static_cast<std::uint32_t>(e),
                                            static_cast<std::uint32_t>(e));
      ++it->second.second;
    }
  }

  //! Replaces `out` with the features whose cells meet the box, ascending, unique.
  void candidates(double x0, double y0, double x1, double y1,
                  std::vector<std::uint32_t>& out) const {
    out.clear();
    // A row with a non-finite position gets no candidates, so it lies in no polygon and its steps
    // cross nothing.
    if (!std::isfinite(x0 + x1 + y0 + y1)) return;
    out = wide_;
    const std::int64_t cx0 = cell(x0), cx1 = cell(x1), cy0 = cell(y0), cy1 = cell(y1);
    // Leaves the wide features alone in the list, so a jump this long is not tested against the
    // smaller ones.
    if ((cx1 - cx0 + 1) * (cy1 - cy0 + 1) > MAX_CELLS) return;  // a step across the map
    for (std::int64_t cx = cx0; cx <= cx1; ++cx) {
      for (std::int64_t cy = cy0; cy <= cy1; ++cy) {
        const auto it = cells_.find(key(cx, cy));
        if (it == cells_.end()) continue;
        out.insert(out.end(), features_.begin() + it->second.first,
                   features_.begin() + it->second.second);
      }
    }
    // One cell alone lists its features ascending, once each.
    if (!wide_.empty() || cx0 != cx1 || cy0 != cy1) {
      // A feature that covers several of the visited cells was added once per cell; callers expect
      // it once, and in table order.
      std::sort(out.begin(), out.end());
      out.erase(std::unique(out.begin(), out.end()), out.end());
    }
  }

 private:
  static std::int64_t cell(double v) {
    // Clamped so that a far-out coordinate still makes a valid key.
    return static_cast<std::int64_t>(std::floor(std::clamp(v / CELL, -1e9, 1e9)));
  }
  static std::uint64_t key(std::int64_t cx, std::int64_t cy) {
    // The casts to 32 bits keep a negative cy from spreading its sign bits over the half that
    // holds cx.
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(cx)) << 32) |
           static_cast<std::uint32_t>(cy);
  }

  std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>>
      cells_;                            // [begin, end)
  std::vector<std::uint32_t> features_;  // by cell, ascending within each
  std::vector<std::uint32_t> wide_;
};

// Twice the signed area of (a, b, c): > 0 when c lies left of a->b.
double orient(const Point& a, const Point& b, const Point& c) {
  // With a = (0, 0), b = (10, 0) and c = (5, 2) this gives 10 * 2 - 0 * 5 = 20, so c is on the
  // left.
  return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

// Whether (x, y) lies inside the polygon `ring` (even-odd rule; the closing
// edge implied).
bool inside(const std::vector<Point>& ring, double x, double y) {
  bool in = false;
  // `j` trails `i` by one vertex and starts at the last, which supplies the closing edge.
  for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
    const Point& a = ring[i];
    const Point& b = ring[j];
    // Comparing with > at both ends counts a vertex at height y for one of its two edges when the
    // outline passes through it, and skips horizontal edges, so the division is never by zero. In
    // a square from 0 to 10, the point (5, 5) has only the edge at x = 10 to its right: one flip,
    // inside.
    if ((a.y > y) != (b.y > y) && x < (b.x - a.x) * (y - a.y) / (b.y - a.y) + a.x) in = !in;
  }
  return in;
}

// Whether the step p -> q crosses the segment a-b: p strictly on one side of
// the segment's line, q on the other or on it, and a, b not on one side of the
// step. A step that starts on the line does not cross it (the step that ended
// there did), so a line is passed once.
bool crosses(const Point& p, const Point& q, const Point& a, const Point& b) {
  const double o1 = orient(a, b, p);
  const double o2 = orient(a, b, q);
  // For a line from (0, 0) to (0, 10), the step (-1, 5) to (0, 5) has o1 = 10 and o2 = 0 and
  // crosses; the next one, (0, 5) to (1, 5), has o1 = 0 and does not. NaN fails these comparisons
  // and counts as no crossing.
  if (!((o1 > 0 && o2 <= 0) || (o1 < 0 && o2 >= 0))) return false;
  const double o3 = orient(p, q, a);
  const double o4 = orient(p, q, b);
  // Zero is allowed here, so a step through an end point of the segment counts and nothing slips
  // between two joined segments.
  return (o3 <= 0 && o4 >= 0) || (o3 >= 0 && o4 <= 0);
}

// Whether the step p -> q crosses the polyline `pts` (closed when `ring`).
bool crossesLine(const Point& p, const Point& q, const std::vector<Point>& pts, bool ring) {
  // Written as i + 1 < size() because size() - 1 would wrap around on an empty line.
  for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
    if (crosses(p, q, pts[i], pts[i + 1])) return true;
  }
  // If the ring already repeats its first point at the end, this segment has no length, both
  // orientations are 0 and it adds no crossing.
  return ring && pts.size() > 2 && crosses(p, q, pts.back(), pts.front());
}

}  // namespace

struct EventMap::Impl {
  // Separates a map that was supplied but has no features from no map at all.
  bool given = false;
  std::vector<InterInfo> inters;
  std::vector<CrosswalkInfo> crosswalks;
  std::vector<StoplineInfo> stoplines;
  Grid inter_grid, crosswalk_grid, stopline_grid;

  // The grids store indices into the three vectors, so they have to be rebuilt whenever a vector
  // changes.
  void index() {
    inter_grid.build(inters);
    crosswalk_grid.build(crosswalks);
    stopline_grid.build(stoplines);
  }
};

EventMap::EventMap() : impl_(std::make_unique<Impl>()) {}
EventMap::EventMap(std::vector<InterInfo> inters, std::vector<CrosswalkInfo> crosswalks,
                   std::vector<StoplineInfo> stoplines)
    : impl_(std::make_unique<Impl>()) {
  // Set even if the three lists are empty.
  impl_->given = true;
  impl_->inters = std::move(inters);
  impl_->crosswalks = std::move(crosswalks);
  impl_->stoplines = std::move(stoplines);
  impl_->index();
}
// Defaulted here, where Impl is a complete type. A move hands over the whole Impl, so the grids
// stay with the vectors they index.
EventMap::EventMap(EventMap&&) noexcept = default;
EventMap& EventMap::operator=(EventMap&&) noexcept = default;
EventMap::~EventMap() = default;

bool EventMap::given() const { return impl_->given; }

EventMap EventMap::fromDirectory(const std::string& map_dir, unsigned threads) {
  return fromSource(MapSource{map_dir, "", true}, threads);
}

EventMap EventMap::fromSource(const MapSource& source, unsigned threads) {
  // Needed during this call only: the new EventMap owns its records.
  const MapReader map(source, threads);
  return EventMap(map.read<InterInfo>(), map.read<CrosswalkInfo>(), map.read<StoplineInfo>());
}

// ---- Events --------------------------------------------------------------------------

const char* eventKindName(EventKind kind) { return KIND_NAMES[static_cast<int>(kind)]; }

std::vector<double> rowSpeeds(const AnnotatedRun& run) {
  const std::size_t n = run.size();
  std::vector<double> v(n, NaN);
  for (std::size_t i = 1; i < n; ++i) {
    const double dt = run.sim_time[i] - run.sim_time[i - 1];
    const double d = std::hypot(run.x[i] - run.x[i - 1], run.y[i] - run.y[i - 1]);
    // A repeated or decreasing time, or a non-finite position, leaves NaN. NaN is neither above
    // nor below a limit, so it raises no speed event.
    if (dt > 0 && std::isfinite(dt) && std::isfinite(d)) v[i] = 3.6 * d / dt;
  }
  // No step ends at the first row, so it borrows the second row's speed; a run of one row keeps
  // NaN.
  if (n > 1) v[0] = v[1];
  return v;
}

namespace {

// What the map says about each row and each step, found on several threads.
struct Placement {
  std::vector<std::int32_t> inter;       // row i inside intersection (index), or -1
  std::vector<std::int32_t> crosswalk;   // row i inside crosswalk, or -1
  // A fast step can pass over a small polygon without a row inside it. Steps with an end inside
  // are left out because the stretches of `inter` report them already.
  std::vector<std::int32_t> inter_over;  // step i-1 -> i over an intersection, no end inside, or -1
  std::vector<std::int32_t> crosswalk_over;                      // the same for the crosswalks
  std::vector<std::pair<std::size_t, std::uint32_t>> stoplines;  // (i, line) step i-1 -> i crosses
};

// The first feature of `records` (table order) among the grid's candidates
// whose polygon holds (x, y), or -1.
template <class Record>
std::int32_t containing(const std::vector<Record>& records, const Grid& grid, double x, double y,
                        std::vector<std::uint32_t>& cand) {
  // A box without extent, hence one cell plus the wide features. Candidates come in ascending
  // order, so where polygons overlap the one first in the table wins.
  grid.candidates(x, y, x, y, cand);
  for (const std::uint32_t f : cand) {
    if (records[f].coords.size() >= 3 && inside(records[f].coords, x, y)) {
      return static_cast<std::int32_t>(f);
    }
  }
  return -1;
}

// The first feature of `records` whose polygon the step p -> q crosses, or -1.
template <class Record>
std::int32_t crossed(const std::vector<Record>& records, const Grid& grid, const Point& p,
                     const Point& q, std::vector<std::uint32_t>& cand) {
  // The bounding box of the step may bring in features the step misses; crossesLine() sorts those
  // out.
  grid.candidates(std::min(p.x, q.x), std::min(p.y, q.y), std::max(p.x, q.x), std::max(p.y, q.y),
                  cand);
  for (const std::uint32_t f : cand) {
    if (records[f].coords.size() >= 3 && crossesLine(p, q, records[f].coords, true)) {
      return static_cast<std::int32_t>(f);
    }
  }
  return -1;
}

// Splits the rows into slices of fixed size and handles them in parallel. A slice writes only its
// own rows and its own list in `lines`, so no locking is needed and the result does not depend on
// the number of threads.
Placement place(const AnnotatedRun& run, const EventMap::Impl& m, unsigned threads) {
  const std::size_t n = run.size();
  Placement out;
  out.inter.assign(n, -1);
  out.crosswalk.assign(n, -1);
  out.inter_over.assign(n, -1);
  out.crosswalk_over.assign(n, -1);
  constexpr std::size_t SLICE = 8192;
  // Rounds up: 10000 rows make (10000 + 8191) / 8192 = 2 slices, the second one shorter.
  const std::size_t slices = (n + SLICE - 1) / SLICE;
  std::vector<std::vector<std::pair<std::size_t, std::uint32_t>>> lines(slices);
  forSlices(threads, slices, 1, [&](std::size_t sb, std::size_t se) {
    std::vector<std::uint32_t> cand;
    for (std::size_t s = sb; s < se; ++s) {
      // The row before the slice is another slice's: found again here.
      std::int32_t inter_before = -1, crosswalk_before = -1;
      if (s > 0) {
        const std::size_t i = s * SLICE - 1;
        inter_before = containing(m.inters, m.inter_grid, run.x[i], run.y[i], cand);
        crosswalk_before = containing(m.crosswalks, m.crosswalk_grid, run.x[i], run.y[i], cand);
      }
      for (std::size_t i = s * SLICE; i < std::min(n, (s + 1) * SLICE); ++i) {
        const double x = run.x[i], y = run.y[i];
        const std::int32_t inter = containing(m.inters, m.inter_grid, x, y, cand);
        const std::int32_t crosswalk = containing(m.crosswalks, m.crosswalk_grid, x, y, cand);
        out.inter[i] = inter;
        out.crosswalk[i] = crosswalk;
        if (i > 0) {
          const Point p(run.x[i - 1], run.y[i - 1], 0.0), q(x, y, 0.0);
          m.stopline_grid.candidates(std::min(p.x, q.x), std::min(p.y, q.y), std::max(p.x, q.x),
                                     std::max(p.y, q.y), cand);
          for (const std::uint32_t f : cand) {
            // One step may cross several stop lines, and each gets its own entry.
            if (crossesLine(p, q, m.stoplines[f].coords, false)) lines[s].emplace_back(i, f);
          }
          // Both ends must be outside of every intersection, not just of the one that is crossed.
          if (inter < 0 && inter_before < 0)
            out.inter_over[i] = crossed(m.inters, m.inter_grid, p, q, cand);
          if (crosswalk < 0 && crosswalk_before < 0) {
            out.crosswalk_over[i] = crossed(m.crosswalks, m.crosswalk_grid, p, q, cand);
          }
        }
        // Carried to the next row, so that inside a slice each row is located once.
        inter_before = inter;
        crosswalk_before = crosswalk;
      }
    }
  });
  // Joined in slice order, which keeps the crossings sorted by row.
  for (auto& l : lines) out.stoplines.insert(out.stoplines.end(), l.begin(), l.end());
  return out;
}

class Builder {
 public:
  // Keeps references only: the run and the speeds must outlive the Builder.
  Builder(const AnnotatedRun& run, const std::vector<double>& speed) : run_(run), speed_(speed) {}

  // The returned reference lets the caller fill in further fields, but holds only until the next
  // add(), which may move the vector's storage.
  Event& add(EventKind kind, std::size_t first, std::size_t last, int id, double value) {
    Event e;
    e.kind = kind;
    e.start_row = first;
    e.end_row = last;
    e.start_time = run_.sim_time[first];
    e.end_time = run_.sim_time[last];
    e.start_frame = run_.sim_frame[first];
    e.end_frame = run_.sim_frame[last];
    // The link of the first row stands for the event, even if it goes on over other links.
    e.link_id = run_.link_id[first];
    e.id = id;
    e.value = value;
    out.push_back(e);
    return out.back();
  }

  // Metres travelled from row first to row last (finite steps only).
  double travelled(std::size_t first, std::size_t last) const {
    double d = 0.0;
    for (std::size_t i = first + 1; i <= last; ++i) {
      const double step = std::hypot(run_.x[i] - run_.x[i - 1], run_.y[i] - run_.y[i - 1]);
      // One broken position costs the steps next to it, not the whole sum. A stretch of a single
      // row has no step and yields 0.
      if (std::isfinite(step)) d += step;
    }
    return d;
  }

  // The lowest (or highest) speed of rows first..last, NaN ignored.
  double extreme(std::size_t first, std::size_t last, bool highest) const {
    double best = NaN;
    for (std::size_t i = first; i <= last; ++i) {
      const double v = speed_[i];
      if (std::isnan(v)) continue;
      // The first number has to be taken by the isnan test, since a comparison with NaN is false.
      // With no number in the range the result stays NaN, which the writers show as a missing
      // value.
      if (std::isnan(best) || (highest ? v > best : v < best)) best = v;
    }
    return best;
  }

  // Maximal stretches of consecutive rows where key(i) is not `none` and the
  // same; `emit(first, last, key)` for each.
  template <class Key, class Value, class Emit>
  void stretches(std::size_t n, Key key, Value none, Emit emit) const {
    std::size_t first = 0;
    // Runs one past the last row, so that a stretch reaching the end is emitted as well; with n =
    // 0 nothing is.
    for (std::size_t i = 0; i <= n; ++i) {
      // The tests on `i` come first and keep key() from being called with n or with -1. Keys 7, 7,
      // none, 7 give (0, 1, 7) and (3, 3, 7).
      const bool boundary = i == n || i == 0 || key(i) != key(i - 1);
      if (!boundary) continue;
      if (i > 0 && key(i - 1) != none) emit(first, i - 1, key(i - 1));
      first = i;
    }
  }

  std::vector<Event> out;

 private:
  const AnnotatedRun& run_;
  const std::vector<double>& speed_;
};

}  // namespace

// Collects the events one kind after another, with no regard to row order, and sorts them at the
// end. Just the geometry in place() uses the threads.
std::vector<Event> events(const AnnotatedRun& run, const EventMap& map, unsigned threads) {
  const std::size_t n = run.size();
  const std::vector<double> speed = rowSpeeds(run);
  Builder b(run, speed);
  const std::vector<int>& link = run.link_id;

  // Link visits and off-map stretches: consecutive rows on one link id.
  b.stretches(
      n, [&](std::size_t i) { return link[i]; }, NO_ID,
      [&](std::size_t first, std::size_t last, int id) {
        // An off-map event has no id of its own, yet its link_id still shows the placeholder,
        // which add() copies from the row.
        const bool off = id == LINK_PLACEHOLDER;
        b.add(off ? EventKind::OFF_MAP : EventKind::LINK, first, last, off ? NO_ID : id,
              b.travelled(first, last));
      });

  // Lane changes: on one link, the lane differs from the last row's that had one.
  if (!run.lane_id.empty()) {
    std::size_t last_row = 0;
    int last_lane = NO_ID;
    for (std::size_t i = 0; i < n; ++i) {
      // Lanes are compared within one visit to a link; entering another link, or leaving the map,
      // starts afresh.
      if (i > 0 && link[i] != link[i - 1]) last_lane = NO_ID;
      const int lane = run.lane_id[i];
      // Rows without a lane are passed over without forgetting the last one. Lanes 3, none, 5 in
      // rows 10 to 12 of one link give a single change from row 10 to row 12, from_id 3 and id 5.
      if (link[i] == LINK_PLACEHOLDER || lane == NO_ID || lane == LANE_PLACEHOLDER) continue;
      if (last_lane != NO_ID && lane != last_lane) {
        b.add(EventKind::LANE_CHANGE, last_row, i, lane, speed[i]).from_id = last_lane;
      }
      last_lane = lane;
      last_row = i;
    }
  }

  // Speed against the row's link: above speed_max, below speed_min (0: no limit).
  const auto speed_stretch = [&](EventKind kind, auto beyond) {
    // The key says just whether the row is beyond its limit, so a stretch goes on across links and
    // changing limits until one row complies.
    b.stretches(
        n, [&](std::size_t i) { return link[i] != LINK_PLACEHOLDER && beyond(i) ? 1 : 0; }, 0,
        [&](std::size_t first, std::size_t last, int) {
          // The worst speed of the stretch: its highest when over, its lowest when under.
          b.add(kind, first, last, NO_ID, b.extreme(first, last, kind == EventKind::SPEED_OVER));
        });
  };
  speed_stretch(EventKind::SPEED_OVER,
                [&](std::size_t i) { return run.speed_max[i] > 0 && speed[i] > run.speed_max[i]; });
  // Standing still counts too: a speed of 0 is below any positive minimum.
  speed_stretch(EventKind::SPEED_UNDER,
                [&](std::size_t i) { return run.speed_min[i] > 0 && speed[i] < run.speed_min[i]; });

  // Without map features the geometry is skipped, and junctions, crosswalks and stop lines yield
  // no events.
  if (map.given()) {
    const EventMap::Impl& m = map.impl();
    const Placement at = place(run, m, threads);
    // Keyed by the feature's index, so passing from one intersection straight into the next gives
    // two events. The value is the lowest speed inside.
    b.stretches(
        n, [&](std::size_t i) { return at.inter[i]; }, -1,
        [&](std::size_t first, std::size_t last, std::int32_t f) {
          b.add(EventKind::JUNCTION, first, last, m.inters[f].id, b.extreme(first, last, false));
        });
    b.stretches(
        n, [&](std::size_t i) { return at.crosswalk[i]; }, -1,
        [&](std::size_t first, std::size_t last, std::int32_t f) {
          b.add(EventKind::CROSSWALK, first, last, m.crosswalks[f].id,
                b.extreme(first, last, false));
        });
    // Polygons passed between two rows become events of two rows, valued with the speed of that
    // step. Row 0 has no step before it.
    for (std::size_t i = 1; i < n; ++i) {
      if (at.inter_over[i] >= 0)
        b.add(EventKind::JUNCTION, i - 1, i, m.inters[at.inter_over[i]].id, speed[i]);
      if (at.crosswalk_over[i] >= 0)
        b.add(EventKind::CROSSWALK, i - 1, i, m.crosswalks[at.crosswalk_over[i]].id, speed[i]);
    }
    for (const auto& [i, f] : at.stoplines)
      b.add(EventKind::STOPLINE, i - 1, i, m.stoplines[f].id, speed[i]);
  }

  // Stable, so events equal in all three keys keep the order they were added in: two stop lines
  // crossed in one step stay in table order.
  std::stable_sort(b.out.begin(), b.out.end(), [](const Event& x, const Event& y) {
    if (x.start_row != y.start_row) return x.start_row < y.start_row;
    if (x.kind != y.kind) return x.kind < y.kind;
    return x.end_row < y.end_row;
  });
  // `b.out` is a member and not a local variable, so without the move it would be copied.
  return std::move(b.out);
}

std::vector<Event> events(const std::string& path, const EventMap& map, unsigned threads) {
  return events(readAnnotatedRun(path, threads), map, threads);
}

EventCounts countEvents(const std::vector<Event>& events) {
  // The braces set the counts to zero, so a kind that does not occur reports 0.
  EventCounts counts{};
  for (const Event& e : events) ++counts[static_cast<int>(e.kind)];
  return counts;
}

// ---- Writing -------------------------------------------------------------------------

namespace {

// `v` in the shortest form that reads back the same, or with `decimals`
// decimals; `none` for NaN (and infinities when `finite_only`).
void appendReal(std::string& out, double v, int decimals, const char* none, bool finite_only) {
  // JSON has no infinity, so its callers set `finite_only` and get "null"; in the CSV an infinity
  // is written as a number.
  if (std::isnan(v) || (finite_only && !std::isfinite(v))) {
    out += none;
    return;
  }
  char buf[64];
  // A negative `decimals` selects the shortest form. Times use it to read back exactly, while
  // values get 3 decimals: 36.12345 becomes 36.123.
  const auto r = decimals < 0
                     ? std::to_chars(buf, buf + sizeof buf, v)
                     : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  out.append(buf, r.ptr);
}

void appendId(std::string& out, int id, const char* none) {
  // NO_ID is an internal marker and must not reach the output as a number.
  if (id == NO_ID) {
    out += none;
  } else {
    out += std::to_string(id);
  }
}

}  // namespace

std::string eventsCsv(const std::vector<Event>& events) {
  // The names have to match the order of the appends below, one for one.
  std::string out =
      "kind,start_row,end_row,start_time,end_time,start_frame,end_frame,link_id,id,from_id,value\n";
  for (const Event& e : events) {
    out += eventKindName(e.kind);
    out.append(",").append(std::to_string(e.start_row));
    out.append(",").append(std::to_string(e.end_row));
    out += ',';
    appendReal(out, e.start_time, -1, "", false);
    out += ',';
    appendReal(out, e.end_time, -1, "", false);
    out.append(",").append(std::to_string(e.start_frame));
    out.append(",").append(std::to_string(e.end_frame));
    out.append(",").append(std::to_string(e.link_id));
    out += ',';
    appendId(out, e.id, "");
    out += ',';
    appendId(out, e.from_id, "");
    out += ',';
    appendReal(out, e.value, 3, "", false);
    out += '\n';
  }
  return out;
}

std::string eventsJson(const std::vector<Event>& events) {
  const EventCounts counts = countEvents(events);
  std::string out = "{\"counts\": {";
  // Lists every kind, zero counts included, so a consumer finds the same keys whatever happened in
  // the run.
  for (std::size_t k = 0; k < EVENT_KIND_COUNT; ++k) {
    out.append(k == 0 ? "\"" : ", \"").append(KIND_NAMES[k]).append("\": ");
    out += std::to_string(counts[k]);
  }
  out += "},\n \"events\": [";
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    out.append(i == 0 ? "\n  " : ",\n  ");
    // The kind is the only string among these values and comes from KIND_NAMES, whose plain
    // letters and underscores need no escaping.
    out.append("{\"kind\": \"").append(eventKindName(e.kind)).append("\"");
    out.append(", \"start_row\": ").append(std::to_string(e.start_row));
    out.append(", \"end_row\": ").append(std::to_string(e.end_row));
    out += ", \"start_time\": ";
    appendReal(out, e.start_time, -1, "null", true);
    out += ", \"end_time\": ";
    appendReal(out, e.end_time, -1, "null", true);
    out.append(", \"start_frame\": ").append(std::to_string(e.start_frame));
    out.append(", \"end_frame\": ").append(std::to_string(e.end_frame));
    out.append(", \"link_id\": ").append(std::to_string(e.link_id));
    out += ", \"id\": ";
    appendId(out, e.id, "null");
    out += ", \"from_id\": ";
    appendId(out, e.from_id, "null");
    out += ", \"value\": ";
    appendReal(out, e.value, 3, "null", true);
    out += '}';
  }
  // Without events the brackets close at once as "[]"; otherwise the closing bracket gets its own
  // line.
  out += events.empty() ? "]}\n" : "\n ]}\n";
  return out;
}

}  // namespace run
