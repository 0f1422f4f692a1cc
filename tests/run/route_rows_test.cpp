// The route matcher's rows over a run's batches, written as they are decided:
// the same lines as matching and formatting the whole run at once, whatever
// the batches, on one thread or many; an output written in place keeps whole
// groups of lines only, and on failure those of the rows before the fault.
#include "route_rows.h"

#include <egomap/engine.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "row_source.h"
#include "support/test_support.h"

namespace {

struct Fixture {
  Fixture() {
    testing_support::writeFile(tmp.file("hd_link.csv"), testing_support::ONE_LINK_TABLE);
    map = run::loadRunMap(tmp.path(), false);
    options.match.matcher = run::Match::ROUTE;
    options.match.details = true;
  }

  // Ego rows along link 12 (local y = -5), every ninth off it (y = 50), a
  // time gap before row 5000, in batches of the sizes given.
  std::vector<std::vector<run::EgoRow>> batches(const std::vector<std::size_t>& sizes) const {
    std::vector<std::vector<run::EgoRow>> out;
    int k = 0;
    for (std::size_t size : sizes) {
      std::vector<run::EgoRow> batch;
      for (std::size_t i = 0; i < size; ++i, ++k) {
        const double y = k % 9 == 8 ? 50.0 : -5.0;
        batch.push_back(run::EgoRow{0.05 * k + (k >= 5000 ? 10.0 : 0.0), k,
                                    options.read.x_offset + (k % 900) * 1.0,
                                    options.read.y_offset + y, 0.0});
      }
      out.push_back(batch);
    }
    return out;
  }

  std::string whole(const std::vector<std::vector<run::EgoRow>>& batches, std::size_t count,
                    std::uint64_t* off = nullptr) const {
    return whole(batches, count, options, off);
  }
  std::string whole(const std::vector<std::vector<run::EgoRow>>& batches, std::size_t count,
                    const run::Options& options, std::uint64_t* off = nullptr) const {
    std::vector<run::EgoRow> all;
    for (const auto& b : batches) all.insert(all.end(), b.begin(), b.end());
    all.resize(std::min(all.size(), count));
    std::vector<run::RowMatch> matches;
    run::matchRows(map, options, all, matches);
    std::string text;
    run::formatRows(all, matches, options, text);
    if (off != nullptr) {
      *off = 0;
      for (const run::RowMatch& m : matches) *off += m.link->id == linkPlaceholder().id;
    }
    return text;
  }

  testing_support::TempDir tmp;
  HdMap map{MapLayers{}};
  run::Options options;
};

// The first `lines` lines of `text`.
std::string firstLines(const std::string& text, std::size_t lines) {
  std::size_t at = 0;
  for (std::size_t k = 0; k < lines; ++k) at = text.find('\n', at) + 1;
  return text.substr(0, at);
}

// Blocks of the default size, and small ones (many in flight at once).
TEST(RouteRows, WritesWhatTheWholeRunWrites) {
  const Fixture f;
  const auto batches = f.batches({1, run::CHUNK_ROWS + 3, 0, 7, run::CHUNK_ROWS, 2});
  for (const std::size_t block : {std::size_t{0}, std::size_t{300}}) {
    run::Options options = f.options;
    if (block > 0) options.match.params.route_block = block;
    std::uint64_t want_off = 0;
    const std::string want = f.whole(batches, SIZE_MAX, options, &want_off);
    ASSERT_GT(want_off, 0u);

    for (bool parallel : {false, true}) {
      for (bool in_place : {false, true}) {
        SCOPED_TRACE(std::string(parallel ? "parallel" : "one thread") +
                     (in_place ? ", in place" : ", replaced") + ", blocks of " +
                     std::to_string(options.match.params.route_block));
        std::ostringstream out;
        io::LineWriter writer(out, "out");
        std::uint64_t off = 0;
        tbb::task_arena arena(parallel ? 4 : 1);
        arena.execute([&] {
          run::RouteRows route(f.map, options, writer, parallel, in_place);
          long long at = 0;
          for (const auto& rows : batches) {
            run::RouteBatch prepared;
            run::RouteRows::prepare(f.map, options, rows, prepared);
            route.add(at, at + 1, prepared);
            at += 1;
            // Settled one batch behind, as a reader fetching ahead reports.
            route.release(at - 1);
            if (in_place) {
              // Whole groups only, each as the whole run writes it.
              const std::string& got = out.str();
              const auto lines = static_cast<std::size_t>(std::count(got.begin(), got.end(), '\n'));
              EXPECT_EQ(lines % run::CHUNK_ROWS, 0u);
              EXPECT_TRUE(got == firstLines(want, lines));
            }
          }
          off = route.finish();
        });
        EXPECT_EQ(off, want_off);
        EXPECT_TRUE(out.str() == want) << out.str().size() << " vs " << want.size() << " bytes";
      }
    }
  }
}

TEST(RouteRows, AFailedRunInPlaceKeepsTheWholeGroupsBeforeTheFault) {
  const Fixture f;
  const std::vector<std::size_t> sizes = {3000, 3000, 3000, 3000};
  const auto batches = f.batches(sizes);
  // Fault at the start of batch `fail_at`: the rows before it, matched as if
  // the run ended there, in whole groups.
  run::Options small = f.options;
  small.match.params.route_block = 700;
  for (const run::Options* options : {&f.options, static_cast<const run::Options*>(&small)}) {
    for (bool parallel : {false, true}) {
      for (long long fail_at : {1, 2, 3}) {
        SCOPED_TRACE(testing::Message() << "fault at " << fail_at << ", blocks of "
                                        << options->match.params.route_block
                                        << (parallel ? ", parallel" : ", one thread"));
        const std::size_t before = 3000 * static_cast<std::size_t>(fail_at);
        const std::string want =
            firstLines(f.whole(batches, before, *options), before - before % run::CHUNK_ROWS);
        std::ostringstream out;
        io::LineWriter writer(out, "out");
        tbb::task_arena arena(parallel ? 4 : 1);
        arena.execute([&] {
          run::RouteRows route(f.map, *options, writer, parallel, true);
          long long at = 0;
          for (const auto& rows : batches) {
            run::RouteBatch prepared;
            run::RouteRows::prepare(f.map, *options, rows, prepared);
            route.add(at, at + 1, prepared);
            ++at;
            // The batches after the fault are read, never settled.
            if (at <= fail_at) route.release(at);
          }
          route.fail(fail_at);
        });
        EXPECT_TRUE(out.str() == want) << out.str().size() << " vs " << want.size() << " bytes";
      }
    }
  }
}

}  // namespace
