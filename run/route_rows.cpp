#include "route_rows.h"

#include <egomap/engine.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "row_source.h"

namespace run {

namespace {

// Rows formatted together; slices of this many are formatted in parallel.
constexpr std::size_t FORMAT_SLICE = 1024;

}  // namespace

RouteRows::RouteRows(const HdMap& map, const Options& options, io::LineWriter& writer,
                     bool parallel, bool in_place)
    : map_(map),
      options_(options),
      writer_(writer),
      parallel_(parallel),
      in_place_(in_place),
      matcher_(map, options.match.params) {}

void RouteRows::prepare(const HdMap& map, const Options& options, const std::vector<EgoRow>& rows,
                        RouteBatch& out) {
  out.points.clear();
  for (const EgoRow& r : rows) out.points.push_back(TrajectoryPoint{r.sim_time, r.x, r.y, r.h});
  out.prep.prepare(map, out.points, options.match.params);
}

void RouteRows::add(long long start, long long end, std::vector<EgoRow>& rows,
                    RouteBatch& prepared) {
  unfed_.push_back(Held{start, end, std::move(rows), std::move(prepared)});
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
  matcher_.finish();
  writeDecided();
  flush(false);
  return off_link_;
}

void RouteRows::fail(long long at) {
  while (!unfed_.empty() && unfed_.front().start < at) {
    feed(unfed_.front());
    unfed_.pop_front();
  }
  matcher_.finish();
  writeDecided();
  flush(true);
  unfed_.clear();
  text_.clear();
  lines_ = 0;
}

void RouteRows::feed(Held& held) {
  if (held.rows.empty()) return;
  matcher_.add(held.route.points, &held.route.prep);
  fed_.push_back(std::move(held.rows));
  held.route = RouteBatch();
  writeDecided();
}

void RouteRows::writeDecided() {
  matcher_.takeDecided(decided_);
  if (decided_.empty()) return;
  // The decided rows, in order, out of the batches fed.
  rows_.clear();
  while (rows_.size() < decided_.size()) {
    const std::vector<EgoRow>& front = fed_.front();
    const std::size_t take =
        std::min(front.size() - front_written_, decided_.size() - rows_.size());
    const auto from = front.begin() + static_cast<std::ptrdiff_t>(front_written_);
    rows_.insert(rows_.end(), from, from + static_cast<std::ptrdiff_t>(take));
    front_written_ += take;
    if (front_written_ == front.size()) {
      fed_.pop_front();
      front_written_ = 0;
    }
  }
  const std::vector<RoadInfo>& links = map_.layers().links;
  static const RoadInfo placeholder = linkPlaceholder();
  const bool details = options_.match.details;
  matches_.resize(rows_.size());
  const std::size_t slices = (rows_.size() + FORMAT_SLICE - 1) / FORMAT_SLICE;
  texts_.resize(std::max(texts_.size(), slices));
  const auto format = [&](std::size_t s) {
    const std::size_t a = s * FORMAT_SLICE;
    const std::size_t b = std::min(rows_.size(), a + FORMAT_SLICE);
    for (std::size_t i = a; i < b; ++i) {
      const EgoRow& r = rows_[i];
      const Point p(r.x, r.y, r.h);
      const LinkMatch m = decided_[i] == RouteMatcher::NO_LINK
                              ? describeMatch(map_, placeholder, p, false)
                              : describeMatch(map_, links[decided_[i]], p, details);
      matches_[i] = RowMatch{m.link, m.distance, m.offset, m.lane_id};
    }
    texts_[s].clear();
    formatRows(rows_, matches_, a, b, options_, texts_[s]);
  };
  if (parallel_ && slices > 1) {
    tbb::parallel_for(std::size_t{0}, slices, format);
  } else {
    for (std::size_t s = 0; s < slices; ++s) format(s);
  }
  const int placeholder_id = placeholder.id;
  for (const RowMatch& m : matches_) off_link_ += m.link->id == placeholder_id;
  for (std::size_t s = 0; s < slices; ++s) text_ += texts_[s];
  lines_ += rows_.size();
  decided_.clear();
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
