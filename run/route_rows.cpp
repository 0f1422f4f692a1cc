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

// Rows described together; slices of this many are described in parallel.
constexpr std::size_t DESCRIBE_SLICE = 1024;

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
      ahead_(map, options) {
  // The confidence is a detail column.
  matcher_.keepConfidence(options.match.details);
  // In parallel, the blocks are decoded on the task arena, a block per thread
  // in flight at most (each holds its window and its rows' lines).
  matcher_.deferBlocks(parallel_);
  if (parallel_)
    max_blocks_ = static_cast<std::size_t>(std::max(2, tbb::this_task_arena::max_concurrency()));
}

RouteRows::~RouteRows() {
  // A block's decoding throws nothing (its error waits for takeDecided).
  decoding_.wait();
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
}

void RouteRows::prepare(const HdMap& map, const Options& options, const std::vector<EgoRow>& rows,
                        RouteBatch& out) {
  out.piece = std::make_shared<RoutePiece>();
  std::vector<TrajectoryPoint>& points = out.piece->points;
  points.reserve(rows.size());
  out.text.clear();
  out.text_end.clear();
  out.text.reserve(rows.size() * 80);
  char line[8 * row_format::VALUE_BYTES];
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
    // formatRows' columns before the link's.
    char* p = row_format::writeFixed6(line, r.sim_time);
    *p++ = ',';
    p = row_format::writeInt(p, r.sim_frame);
    *p++ = ',';
    p = row_format::writeInt(p, options.read.ego_id);
    for (double v : {r.x, r.y, r.h}) {
      *p++ = ',';
      p = row_format::writeFixed6(p, v);
    }
    out.text.append(line, static_cast<std::size_t>(p - line));
    out.text_end.push_back(static_cast<std::uint32_t>(out.text.size()));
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
  matcher_.add(r.piece);
  // The positions are read again for the details and the context only.
  if (!options_.match.details && !context_.active()) r.piece.reset();
  fed_.push_back(std::move(r));
  decodeBlocks();
  writeDecided();
}

const RouteRows::LinkText& RouteRows::linkText(std::uint32_t link) {
  if (link_slot_.empty()) link_slot_.resize(map_.size(layers::Layer<RoadInfo>::NAME) + 1, 0);
  static const RoadInfo placeholder = linkPlaceholder();
  const bool none = link == RouteMatcher::NO_LINK;
  std::uint32_t& slot = link_slot_[none ? link_slot_.size() - 1 : link];
  if (slot == 0) {
    const RoadInfo l = none ? placeholder : map_.linkHead(link);
    LinkText text;
    for (int v : {l.id, l.fc, l.type, l.speed_max, l.speed_min}) {
      text.columns += ',';
      io::appendValue(text.columns, v);
    }
    text.off_link = l.id == placeholder.id;
    link_texts_.push_back(std::move(text));
    slot = static_cast<std::uint32_t>(link_texts_.size());
  }
  return link_texts_[slot - 1];
}

void RouteRows::writeDecided() {
  matcher_.takeDecided(decided_, &confidence_);
  if (decided_.empty()) return;
  const bool details = options_.match.details;
  const bool context = context_.active();
  const bool lanes = context_.writesLane();
  std::vector<const TrajectoryPoint*> points;
  if (details || context) {
    std::size_t b = 0;
    std::size_t k = front_written_;
    for (std::size_t i = 0; i < decided_.size(); ++i, ++k) {
      if (k == fed_[b].piece->points.size()) {
        ++b;
        k = 0;
      }
      points.push_back(&fed_[b].piece->points[k]);
    }
  }
  if (details || lanes) {
    // Distance, offset and lane of each row decided, and its context lane,
    // in parallel slices.
    const std::vector<RoadInfo>& links = map_.links();
    static const RoadInfo placeholder = linkPlaceholder();
    if (details) matches_.resize(decided_.size());
    const std::size_t slices = (decided_.size() + DESCRIBE_SLICE - 1) / DESCRIBE_SLICE;
    context_text_.resize(std::max(context_text_.size(), slices));
    context_end_.resize(decided_.size());
    const auto describe = [&](std::size_t slice) {
      const std::size_t a = slice * DESCRIBE_SLICE;
      const std::size_t e = std::min(decided_.size(), a + DESCRIBE_SLICE);
      std::string& text = context_text_[slice];
      text.clear();
      for (std::size_t i = a; i < e; ++i) {
        const TrajectoryPoint& t = *points[i];
        const Point p(t.x, t.y, t.heading);
        const RoadInfo& link =
            decided_[i] == RouteMatcher::NO_LINK ? placeholder : links[decided_[i]];
        if (details) {
          const LinkMatch m = describeMatch(map_, link, p, &link != &placeholder);
          matches_[i] = RowMatch{m.link, m.distance, m.offset, m.lane_id, confidence_[i]};
        }
        if (lanes) {
          context_.appendLane(p, link, text);
          context_end_[i] = static_cast<std::uint32_t>(text.size());
        }
      }
    };
    if (parallel_ && slices > 1) {
      tbb::parallel_for(std::size_t{0}, slices, describe);
    } else {
      for (std::size_t slice = 0; slice < slices; ++slice) describe(slice);
    }
  }
  // Each line: the row's columns, the link's, the details, the context.
  std::string line;
  for (std::size_t i = 0; i < decided_.size(); ++i) {
    const RouteBatch& batch = fed_.front();
    std::string& out = ahead_.active() ? line : text_;
    const std::size_t from = front_written_ == 0 ? 0 : batch.text_end[front_written_ - 1];
    out.append(batch.text, from, batch.text_end[front_written_] - from);
    const LinkText& link = linkText(decided_[i]);
    out += link.columns;
    off_link_ += link.off_link;
    if (details) {
      if (context) {
        appendDetails(matches_[i], context_, out);
      } else {
        appendDetailColumns(matches_[i], out);
      }
    }
    if (lanes) {
      const std::string& text = context_text_[i / DESCRIBE_SLICE];
      const std::size_t a = i % DESCRIBE_SLICE == 0 ? 0 : context_end_[i - 1];
      out.append(text, a, context_end_[i] - a);
    }
    if (context) {
      const std::size_t a = front_written_ == 0 ? 0 : batch.nearby_end[front_written_ - 1];
      out.append(batch.nearby, a, batch.nearby_end[front_written_] - a);
    }
    if (ahead_.active()) {
      ahead_.add(decided_[i], *points[i], std::move(line));
      line = std::string();
    } else {
      text_ += '\n';
      ++lines_;
    }
    if (++front_written_ == batch.text_end.size()) {
      fed_.pop_front();
      front_written_ = 0;
    }
  }
  if (ahead_.active()) lines_ += ahead_.take(text_);
  decided_.clear();
  confidence_.clear();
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
