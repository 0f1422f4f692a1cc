#include "route_rows.h"

#include <egomap/engine.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <string>

#include "row_source.h"

namespace run {

std::uint64_t RouteRows::write(const HdMap& map, const Options& options, io::LineWriter& writer,
                               bool parallel) const {
  std::vector<RowMatch> matches;
  matchRows(map, options, rows_, matches);
  const int placeholder_id = linkPlaceholder().id;
  std::uint64_t off_link = 0;
  for (const RowMatch& m : matches) off_link += m.link->id == placeholder_id;
  const std::size_t chunks = (rows_.size() + CHUNK_ROWS - 1) / CHUNK_ROWS;
  const std::size_t window =
      parallel ? 4 * static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()))
               : 1;
  std::vector<std::string> texts(window);
  const auto format = [&](std::size_t first, std::size_t i) {
    const std::size_t a = (first + i) * CHUNK_ROWS;
    const std::size_t b = std::min(rows_.size(), a + CHUNK_ROWS);
    texts[i].clear();
    formatRows(rows_, matches, a, b, options, texts[i]);
  };
  for (std::size_t first = 0; first < chunks; first += window) {
    const std::size_t count = std::min(window, chunks - first);
    if (parallel) {
      tbb::parallel_for(std::size_t{0}, count, [&](std::size_t i) { format(first, i); });
    } else {
      format(first, 0);
    }
    for (std::size_t i = 0; i < count; ++i) writer.write(texts[i]);
  }
  return off_link;
}

}  // namespace run
