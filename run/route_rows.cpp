#include "route_rows.h"

#include <egomap/engine.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "context.h"
#include "row_format.h"
#include "row_source.h"

namespace run {

namespace {

// Rows described together; slices of this many are described in parallel,
// and each slice's lines leave in one write: at 1,024 rows the writes of a
// run took a quarter longer than the same bytes in fewer, larger ones.
constexpr std::size_t DESCRIBE_SLICE = 4096;

// About the bytes of a row's own columns (room reserved for them).
constexpr std::size_t OWN_BYTES = 64;

// A row's own columns, formatRows' before the link's.
void appendOwnColumns(const TrajectoryPoint& t, int frame, int ego, std::string& out) {
  char line[6 * row_format::VALUE_BYTES];
  const char* end = row_format::writeOwnColumns(line, t.time, frame, ego, t.x, t.y, t.heading);
  out.append(line, static_cast<std::size_t>(end - line));
}

}  // namespace

RouteRows::RouteRows(const HdMap& map, const Options& options, io::LineWriter& writer,
                     bool parallel, bool in_place)
    : map_(map),
      options_(options),
      writer_(writer),
      parallel_(parallel),
      in_place_(in_place),
      matcher_(map, options.match.params),
      context_(map, options),
      ahead_(map, options),
      link_count_(map.size(layers::Layer<RoadInfo>::NAME)),
      link_texts_(new std::atomic<const LinkText*>[link_count_ + 1]()) {
  // The confidence is a detail column.
  matcher_.keepConfidence(options.match.details);
  // In parallel, the blocks are decoded on the task arena. Each holds its
  // window and its rows' lines; a block takes a few milliseconds and the
  // rows come slower than that, so a quarter of the threads (two at least)
  // keeps them busy: more only holds more memory (19 MB on sumo-train x 20).
  matcher_.deferBlocks(parallel_);
  if (parallel_)
    max_blocks_ =
        static_cast<std::size_t>(std::max(2, tbb::this_task_arena::max_concurrency() / 4));
}

RouteRows::~RouteRows() {
  // A block's decoding throws nothing (its error waits for takeDecided).
  decoding_.wait();
  for (std::size_t i = 0; i <= link_count_; ++i) delete link_texts_[i].load();
}

void RouteRows::decodeBlocks() {
  for (std::shared_ptr<RouteMatcher::Block>& b : matcher_.takeBlocks()) {
    decoding_.run([b = std::move(b)] { RouteMatcher::decode(*b); });
  }
  while (matcher_.blocksHeld() > max_blocks_) {
    matcher_.awaitFirst();
    writeDecided();
  }
}

void RouteRows::decideAll() {
  matcher_.finish();
  decodeBlocks();
  while (matcher_.blocksHeld() > 0) {
    matcher_.awaitFirst();
    writeDecided();
  }
  writeChunks(true);
}

void RouteRows::prepare(const HdMap& map, const Options& options, const std::vector<EgoRow>& rows,
                        RouteBatch& out) {
  out.piece = std::make_shared<RoutePiece>();
  std::vector<TrajectoryPoint>& points = out.piece->points;
  points.reserve(rows.size());
  out.frames.clear();
  out.frames.reserve(rows.size());
  out.nearby.clear();
  out.nearby_end.clear();
  // The context of the point-like layers needs no link: it is formatted here.
  const RowContext context(map, options);
  for (const EgoRow& r : rows) {
    if (context.active()) {
      context.appendNearby(Point(r.x, r.y, r.h), out.nearby);
      out.nearby_end.push_back(static_cast<std::uint32_t>(out.nearby.size()));
    }
    points.push_back(TrajectoryPoint{r.sim_time, r.x, r.y, r.h});
    out.frames.push_back(r.sim_frame);
  }
  out.piece->prep.prepare(map, points, options.match.params);
}

void RouteRows::add(long long start, long long end, RouteBatch& prepared) {
  unfed_.push_back(Held{start, end, std::move(prepared)});
  if (!in_place_) release(LLONG_MAX);
}

void RouteRows::release(long long settled) {
  while (!unfed_.empty() && unfed_.front().end <= settled) {
    feed(unfed_.front());
    unfed_.pop_front();
  }
  flush(true);
}

std::uint64_t RouteRows::finish() {
  release(LLONG_MAX);
  decideAll();
  endRows();
  flush(false);
  return off_link_;
}

void RouteRows::fail(long long at) {
  if (!in_place_) return;  // the output is discarded
  while (!unfed_.empty() && unfed_.front().start < at) {
    feed(unfed_.front());
    unfed_.pop_front();
  }
  decideAll();
  endRows();
  flush(true);
  unfed_.clear();
  text_.clear();
  lines_ = 0;
}

void RouteRows::feed(Held& held) {
  RouteBatch& r = held.route;
  if (r.piece == nullptr || r.piece->points.empty()) return;
  // The rows' lines read their positions again.
  matcher_.add(r.piece);
  fed_.push_back(std::move(r));
  decodeBlocks();
  writeDecided();
}

const RouteRows::LinkText& RouteRows::linkText(std::uint32_t link) const {
  const bool none = link == RouteMatcher::NO_LINK;
  std::atomic<const LinkText*>& slot = link_texts_[none ? link_count_ : link];
  const LinkText* made = slot.load(std::memory_order_acquire);
  if (made != nullptr) return *made;
  static const RoadInfo placeholder = linkPlaceholder();
  const RoadInfo l = none ? placeholder : map_.linkHead(link);
  auto text = std::make_unique<LinkText>();
  for (int v : {l.id, l.fc, l.type, l.speed_max, l.speed_min}) {
    text->columns += ',';
    io::appendValue(text->columns, v);
  }
  text->off_link = l.id == placeholder.id;
  // Another thread may have made it meanwhile: the first one stays.
  if (slot.compare_exchange_strong(made, text.get(), std::memory_order_acq_rel)) {
    return *text.release();
  }
  return *made;
}

void RouteRows::writeDecided() {
  auto chunk = std::make_shared<Chunk>();
  matcher_.takeDecided(chunk->decided);
  for (const RouteMatcher::Decided& d : chunk->decided) chunk->size += d.links.size();
  if (chunk->size > 0) {
    // The rows' places, a run per batch they lie in.
    for (std::size_t left = chunk->size; left > 0;) {
      if (next_row_ == fed_[next_batch_].frames.size()) {
        ++next_batch_;
        next_row_ = 0;
      }
      const RouteBatch& batch = fed_[next_batch_];
      const std::size_t count = std::min(left, batch.frames.size() - next_row_);
      chunk->runs.push_back(Run{&batch, next_row_, count});
      next_row_ += count;
      left -= count;
    }
    // The task holds the chunk: the writer may assemble it first and drop it.
    if (parallel_) decoding_.run([this, chunk] { assemble(*chunk); });
    chunks_.push_back(std::move(chunk));
  }
  // One thread assembles here; many write what is ready, all of it when
  // too many chunks wait.
  writeChunks(!parallel_ || chunks_.size() > max_blocks_);
}

void RouteRows::assemble(Chunk& chunk) const {
  int idle = 0;
  if (!chunk.state.compare_exchange_strong(idle, 1)) return;
  try {
    const bool details = options_.match.details;
    const bool context = context_.active();
    const bool lanes = context_.writesLane();
    const bool ahead = ahead_.active();
    const int ego = options_.read.ego_id;
    const std::size_t n = chunk.size;
    // Each row: its place, its link and the link's text.
    chunk.rows.reserve(n);
    auto run = chunk.runs.begin();
    std::size_t k = run->k;
    for (const RouteMatcher::Decided& d : chunk.decided) {
      for (std::size_t j = 0; j < d.links.size(); ++j, ++k) {
        if (k == run->k + run->count) k = (++run)->k;
        const LinkText& text = linkText(d.links[j]);
        chunk.off_link += text.off_link;
        chunk.rows.push_back(Row{run->batch, static_cast<std::uint32_t>(k), d.links[j],
                                 details ? d.confidence(j) : 0.0, &text});
      }
    }
    chunk.decided = {};
    // (A compiled map makes its link records on the first call of links():
    // only the details and the lanes read them.)
    const std::vector<RoadInfo>* links = details || lanes ? &map_.links() : nullptr;
    static const RoadInfo placeholder = linkPlaceholder();
    const std::size_t slices = (n + DESCRIBE_SLICE - 1) / DESCRIBE_SLICE;
    chunk.text.resize(slices);
    if (ahead) chunk.line_end.resize(n);
    // Each line: the row's columns, the link's, the details, the context;
    // each ended by "\n", or without for the route distances (their ends kept).
    const auto lines = [&](std::size_t slice) {
      std::string& out = chunk.text[slice];
      const std::size_t end = std::min(n, (slice + 1) * DESCRIBE_SLICE);
      // The rows' own columns and their links' (the details and context grow it).
      std::size_t bytes = 0;
      for (std::size_t i = slice * DESCRIBE_SLICE; i < end; ++i) {
        bytes += OWN_BYTES + chunk.rows[i].text->columns.size() + 1;
      }
      out.reserve(bytes);
      for (std::size_t i = slice * DESCRIBE_SLICE; i < end; ++i) {
        const Row& r = chunk.rows[i];
        const RouteBatch& batch = *r.batch;
        appendOwnColumns(batch.piece->points[r.k], batch.frames[r.k], ego, out);
        out += r.text->columns;
        if (details || lanes) {
          const TrajectoryPoint& t = batch.piece->points[r.k];
          const Point p(t.x, t.y, t.heading);
          const RoadInfo& link = r.link == RouteMatcher::NO_LINK ? placeholder : (*links)[r.link];
          if (details) {
            const LinkMatch m = describeMatch(map_, link, p, &link != &placeholder);
            const RowMatch match{m.link, m.distance, m.offset, m.lane_id, r.confidence};
            if (context) {
              appendDetails(match, context_, out);
            } else {
              appendDetailColumns(match, out);
            }
          }
          if (lanes) context_.appendLane(p, link, out);
        }
        if (context) {
          const std::size_t a = r.k == 0 ? 0 : batch.nearby_end[r.k - 1];
          out.append(batch.nearby, a, batch.nearby_end[r.k] - a);
        }
        if (ahead) {
          chunk.line_end[i] = static_cast<std::uint32_t>(out.size());
        } else {
          out += '\n';
        }
      }
    };
    if (parallel_ && slices > 1) {
      // Isolated: waiting for its slices, this thread takes no other work.
      tbb::this_task_arena::isolate([&] { tbb::parallel_for(std::size_t{0}, slices, lines); });
    } else {
      for (std::size_t slice = 0; slice < slices; ++slice) lines(slice);
    }
  } catch (...) {
    chunk.error = std::current_exception();
  }
  chunk.state.store(2, std::memory_order_release);
  chunk.state.notify_all();
}

void RouteRows::writeChunks(bool all) {
  while (!chunks_.empty()) {
    Chunk& chunk = *chunks_.front();
    if (all) {
      assemble(chunk);
      int state = chunk.state.load(std::memory_order_acquire);
      while (state != 2) {
        chunk.state.wait(state, std::memory_order_acquire);
        state = chunk.state.load(std::memory_order_acquire);
      }
    } else if (chunk.state.load(std::memory_order_acquire) != 2) {
      return;
    }
    if (chunk.error) std::rethrow_exception(chunk.error);
    const std::size_t n = chunk.size;
    off_link_ += chunk.off_link;
    if (ahead_.active()) {
      for (std::size_t i = 0; i < n; ++i) {
        const std::string& text = chunk.text[i / DESCRIBE_SLICE];
        const std::size_t a = i % DESCRIBE_SLICE == 0 ? 0 : chunk.line_end[i - 1];
        const Row& r = chunk.rows[i];
        ahead_.add(r.link, r.batch->piece->points[r.k], text.substr(a, chunk.line_end[i] - a));
      }
      lines_ += ahead_.take(text_);
    } else if (!in_place_) {
      // Written as they are: an output replaced on failure keeps no groups.
      if (!text_.empty()) writer_.write(text_);
      text_.clear();
      lines_ = 0;
      for (const std::string& t : chunk.text) writer_.write(t);
    } else {
      for (const std::string& t : chunk.text) text_ += t;
      lines_ += n;
    }
    // The batches written whole are dropped.
    front_written_ += n;
    while (!fed_.empty() && front_written_ >= fed_.front().frames.size() &&
           (next_batch_ > 0 || next_row_ == fed_.front().frames.size())) {
      front_written_ -= fed_.front().frames.size();
      fed_.pop_front();
      if (next_batch_ > 0) {
        --next_batch_;
      } else {
        next_row_ = 0;
      }
    }
    chunks_.pop_front();
  }
}

void RouteRows::endRows() {
  if (!ahead_.active()) return;
  ahead_.end();
  lines_ += ahead_.take(text_);
}

void RouteRows::flush(bool whole_groups) {
  if (!in_place_ || !whole_groups) {
    writer_.write(text_);
    text_.clear();
    lines_ = 0;
    return;
  }
  const std::uint64_t keep = lines_ % CHUNK_ROWS;
  if (lines_ == keep) return;
  // Split off the last `keep` lines, kept back for the next group.
  std::size_t split = text_.size();
  for (std::uint64_t k = 0; k < keep; ++k) {
    const void* lf = ::memrchr(text_.data(), '\n', split - 1);
    split = lf == nullptr ? 0 : static_cast<const char*>(lf) - text_.data() + 1;
  }
  writer_.write(std::string_view(text_).substr(0, split));
  text_.erase(0, split);
  lines_ = keep;
}

}  // namespace run
