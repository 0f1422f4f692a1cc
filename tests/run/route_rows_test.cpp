// The route matcher's rows gathered over a run's batches, matched as one run
// and written in chunks: the same lines as matching and formatting them all at
// once, on one thread or many.
#include "route_rows.h"

#include <egomap/engine.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <sstream>
#include <string>
#include <vector>

#include "row_source.h"
#include "support/test_support.h"

namespace {

TEST(RouteRows, GathersBatchesAndWritesTheWholeRun) {
  testing_support::TempDir tmp;
  testing_support::writeFile(tmp.file("hd_link.csv"), testing_support::ONE_LINK_TABLE);
  const HdMap map = run::loadRunMap(tmp.path(), false);
  run::Options options;
  options.match.matcher = run::Match::ROUTE;
  options.match.details = true;

  // Ego rows along link 12 (local y = -5), every ninth off it (y = 50), in
  // batches of uneven sizes spanning more than two chunks.
  std::vector<std::vector<run::EgoRow>> batches;
  std::vector<run::EgoRow> all;
  int k = 0;
  for (std::size_t size : {std::size_t{1}, run::CHUNK_ROWS + 3, std::size_t{0}, run::CHUNK_ROWS}) {
    std::vector<run::EgoRow> batch;
    for (std::size_t i = 0; i < size; ++i, ++k) {
      const double y = k % 9 == 8 ? 50.0 : -5.0;
      batch.push_back(run::EgoRow{0.05 * k, k, options.read.x_offset + (k % 900) * 1.0,
                                  options.read.y_offset + y, 0.0});
    }
    all.insert(all.end(), batch.begin(), batch.end());
    batches.push_back(batch);
  }
  run::RouteRows route;
  for (const auto& b : batches) route.add(b);
  ASSERT_EQ(route.rows().size(), all.size());

  std::vector<run::RowMatch> matches;
  run::matchRows(map, options, all, matches);
  std::string want;
  run::formatRows(all, matches, options, want);
  std::uint64_t want_off = 0;
  for (const run::RowMatch& m : matches) want_off += m.link->id == linkPlaceholder().id;
  ASSERT_GT(want_off, 0u);

  for (bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "parallel" : "one thread");
    std::ostringstream out;
    io::LineWriter writer(out, "out");
    std::uint64_t off = 0;
    tbb::task_arena arena(parallel ? 4 : 1);
    arena.execute([&] { off = route.write(map, options, writer, parallel); });
    EXPECT_EQ(off, want_off);
    EXPECT_TRUE(out.str() == want) << out.str().size() << " vs " << want.size() << " bytes";
  }
}

}  // namespace
