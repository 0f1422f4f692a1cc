#include "route_rows.h"

#include <egomap/engine.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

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
      matcher_(map, options.match.params) {}

void RouteRows::prepare(const HdMap& map, const Options& options, const std::vector<EgoRow>& rows,
                        RouteBatch& out) {
  out.points.clear();
  out.text.clear();
  out.text_end.clear();
  for (const EgoRow& r : rows) {
    out.points.push_back(TrajectoryPoint{r.sim_time, r.x, r.y, r.h});
    // formatRows' columns before the link's.
    io::appendValue(out.text, r.sim_time);
    out.text += ',';
    io::appendValue(out.text, r.sim_frame);
    out.text += ',';
    io::appendValue(out.text, options.read.ego_id);
    for (double v : {r.x, r.y, r.h}) {
      out.text += ',';
      io::appendValue(out.text, v);
    }
    out.text_end.push_back(static_cast<std::uint32_t>(out.text.size()));
  }
  out.prep.prepare(map, out.points, options.match.params);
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
  matcher_.finish();
  writeDecided();
  flush(false);
  return off_link_;
}

void RouteRows::fail(long long at) {
  if (!in_place_) return;  // the output is discarded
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
  RouteBatch& r = held.route;
  if (r.points.empty()) return;
  matcher_.add(r.points, &r.prep);
  r.prep = RoutePrep();
  if (!options_.match.details) r.points = std::vector<TrajectoryPoint>();
  fed_.push_back(std::move(r));
  writeDecided();
}

const std::string& RouteRows::linkText(std::uint32_t link) {
  const std::vector<RoadInfo>& links = map_.layers().links;
  if (link_text_.empty()) link_text_.resize(links.size() + 1);
  static const RoadInfo placeholder = linkPlaceholder();
  const bool none = link == RouteMatcher::NO_LINK;
  std::string& text = link_text_[none ? links.size() : link];
  if (text.empty()) {
    const RoadInfo& l = none ? placeholder : links[link];
    for (int v : {l.id, l.fc, l.type, l.speed_max, l.speed_min}) {
      text += ',';
      io::appendValue(text, v);
    }
  }
  return text;
}

void RouteRows::writeDecided() {
  matcher_.takeDecided(decided_, &confidence_);
  if (decided_.empty()) return;
  const bool details = options_.match.details;
  if (details) {
    // Distance, offset and lane of each row decided, in parallel slices.
    const std::vector<RoadInfo>& links = map_.layers().links;
    static const RoadInfo placeholder = linkPlaceholder();
    std::vector<const TrajectoryPoint*> points;
    std::size_t b = 0;
    std::size_t k = front_written_;
    for (std::size_t i = 0; i < decided_.size(); ++i, ++k) {
      if (k == fed_[b].points.size()) {
        ++b;
        k = 0;
      }
      points.push_back(&fed_[b].points[k]);
    }
    matches_.resize(decided_.size());
    const auto describe = [&](std::size_t a, std::size_t e) {
      for (std::size_t i = a; i < e; ++i) {
        const TrajectoryPoint& t = *points[i];
        const Point p(t.x, t.y, t.heading);
        const LinkMatch m = decided_[i] == RouteMatcher::NO_LINK
                                ? describeMatch(map_, placeholder, p, false)
                                : describeMatch(map_, links[decided_[i]], p, true);
        matches_[i] = RowMatch{m.link, m.distance, m.offset, m.lane_id, confidence_[i]};
      }
    };
    if (parallel_ && decided_.size() > DESCRIBE_SLICE) {
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(0, decided_.size(), DESCRIBE_SLICE),
          [&](const tbb::blocked_range<std::size_t>& r) { describe(r.begin(), r.end()); });
    } else {
      describe(0, decided_.size());
    }
  }
  // Each line: the row's columns, the link's, the details.
  const int placeholder_id = linkPlaceholder().id;
  for (std::size_t i = 0; i < decided_.size(); ++i) {
    const RouteBatch& batch = fed_.front();
    const std::size_t from = front_written_ == 0 ? 0 : batch.text_end[front_written_ - 1];
    text_.append(batch.text, from, batch.text_end[front_written_] - from);
    const std::string& link = linkText(decided_[i]);
    text_ += link;
    off_link_ += (decided_[i] == RouteMatcher::NO_LINK
                      ? placeholder_id
                      : map_.layers().links[decided_[i]].id) == placeholder_id;
    if (details) appendDetailColumns(matches_[i], text_);
    text_ += '\n';
    if (++front_written_ == batch.text_end.size()) {
      fed_.pop_front();
      front_written_ = 0;
    }
  }
  lines_ += decided_.size();
  decided_.clear();
  confidence_.clear();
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
