// The route matcher in the run: rows written as they are decided, batch after
// batch, give the lines of matching the whole run's ego rows at once, for any
// number of jobs and any ranges, to a file or to standard output.
#include <egomap/output_file.h>
#include <egomap/run.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_capture.h"
#include "support/test_support.h"

using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// The ego rows of an ObjState.csv (simTime,simFrame,playerId,posX,posY,posZ,posH,...)
// as the run holds them.
std::vector<run::EgoRow> egoRows(const std::string& text, const run::Options& options) {
  std::vector<run::EgoRow> rows;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string v; std::getline(fields, v, ',');) f.push_back(v);
    if (std::atoi(f[2].c_str()) != options.read.ego_id) continue;
    rows.push_back(run::EgoRow{std::strtod(f[0].c_str(), nullptr), std::atoi(f[1].c_str()),
                               options.read.x_offset + std::strtod(f[3].c_str(), nullptr),
                               options.read.y_offset + std::strtod(f[4].c_str(), nullptr),
                               std::strtod(f[6].c_str(), nullptr)});
  }
  return rows;
}

// What matching the whole run at once writes; `off_link`, when given, counts
// its rows on the link placeholder.
std::string wholeRun(const run::Options& options, std::uint64_t* off_link = nullptr) {
  const HdMap map = run::loadRunMap(options.map_dir, options.match.details);
  const std::vector<run::EgoRow> rows = egoRows(readFile(options.read.input), options);
  std::vector<run::RowMatch> matches;
  run::matchRows(map, options, rows, matches);
  if (off_link != nullptr) {
    *off_link = 0;
    for (const run::RowMatch& m : matches) *off_link += m.link->id == linkPlaceholder().id;
  }
  std::string text = run::egoMapHeader(options.match.details);
  run::formatRows(rows, matches, options, text);
  return text;
}

// What run::annotate writes to `output` (a file, or "-" captured); its count
// of rows on no link into `off_link`.
std::string annotated(run::Options options, const std::string& output, std::uint64_t& off_link) {
  options.output = output;
  const testing_support::RunOutcome r = testing_support::annotateCaptured(options);
  EXPECT_EQ(r.status, 0) << r.err;
  off_link = r.stats.off_link;
  return output == "-" ? r.out : readFile(output);
}

void expectAsWholeRun(const run::Options& base, const std::string& out_file,
                      const std::vector<std::size_t>& ranges) {
  std::uint64_t want_off_link = 0;
  const std::string want = wholeRun(base, &want_off_link);
  ASSERT_GT(want.size(), 1000u);
  ASSERT_GT(want_off_link, 0u);
  for (unsigned jobs : {1u, 2u, 4u, 8u}) {
    for (std::size_t range : ranges) {
      for (const std::string& output : {out_file, std::string("-")}) {
        SCOPED_TRACE(testing::Message()
                     << "--jobs " << jobs << ", ranges of " << range << " bytes, to " << output);
        run::Options o = base;
        o.exec.jobs = jobs;
        o.exec.range_bytes = range;
        std::uint64_t off_link = 0;
        const std::string got = annotated(o, output, off_link);
        EXPECT_TRUE(got == want) << got.size() << " vs " << want.size() << " bytes";
        EXPECT_EQ(off_link, want_off_link);
      }
    }
  }
}

// A generated city and drive, driven twice (time starts again: a chain break),
// with and without the detail columns and with parameters that build their
// own link graph.
TEST(RouteRun, GeneratedRunAsTheWholeRunForAnyJobsAndRanges) {
  TempDir tmp;
  const std::string text = testing_support::generatedCity(tmp, 12000);
  writeFile(tmp.file("ObjState.csv"), text + text.substr(text.find('\n') + 1));

  run::Options options;
  options.read.input = tmp.file("ObjState.csv");
  options.map_dir = tmp.path();
  options.match.matcher = run::Match::ROUTE;
  expectAsWholeRun(options, tmp.file("EgoMap.csv"), {0, 3000, 40000});
  options.match.details = true;
  // Blocks of 700 rows: the run's many blocks decoded on many threads.
  run::Options blocks = options;
  run::setMatchParam(blocks.match.params, "route_block", 700);
  run::setMatchParam(blocks.match.params, "route_overlap", 50);
  expectAsWholeRun(blocks, tmp.file("EgoMap.csv"), {0, 3000});
  run::setMatchParam(options.match.params, "join_tolerance", 3.0);
  run::setMatchParam(options.match.params, "jump_cost", 20.0);
  expectAsWholeRun(options, tmp.file("EgoMap.csv"), {5000});
}

// The run of tmp's ObjState.csv (a bad line after the rows of before.csv)
// to standard output keeps the whole groups of lines of before.csv's run.
void expectFailedRunKeepsWholeGroups(run::Options options, const TempDir& tmp) {
  SCOPED_TRACE(testing::Message() << "blocks of " << options.match.params.route_block);
  options.read.input = tmp.file("before.csv");
  const std::string before = wholeRun(options);
  const std::size_t lines = egoRows(readFile(options.read.input), options).size();
  ASSERT_GT(lines, 2 * 4096u);
  std::size_t keep = 0;
  for (std::size_t k = 0; k <= lines - lines % 4096; ++k) keep = before.find('\n', keep) + 1;
  const std::string want = before.substr(0, keep);

  options.read.input = tmp.file("ObjState.csv");
  // (A std::string: GCC 12 sees a false overlap in assigning the literal here.)
  options.output = std::string("-");
  std::string want_error;
  for (unsigned jobs : {1u, 2u, 4u, 8u}) {
    for (std::size_t range : {std::size_t{3000}, std::size_t{40000}}) {
      SCOPED_TRACE(testing::Message() << "--jobs " << jobs << ", ranges of " << range);
      run::Options o = options;
      o.exec.jobs = jobs;
      o.exec.range_bytes = range;
      std::ostringstream out;
      std::ostream& stdout_stream = run::standardOutput();
      std::streambuf* old = stdout_stream.rdbuf(out.rdbuf());
      std::string error;
      try {
        run::annotate(o);
      } catch (const std::exception& e) {
        error = e.what();
      }
      stdout_stream.flush();
      stdout_stream.rdbuf(old);
      EXPECT_FALSE(error.empty());
      if (want_error.empty()) want_error = error;
      EXPECT_EQ(error, want_error);
      EXPECT_TRUE(out.str() == want) << out.str().size() << " vs " << want.size() << " bytes";
    }
  }
}

// A bad line in the middle of the run, written to standard output: what was
// written when the run fails is the whole groups of lines of the rows before
// the bad one, decided as if the run ended there, whatever the jobs and ranges.
TEST(RouteRun, AFailedRunToStandardOutputKeepsTheWholeGroupsBeforeTheFault) {
  TempDir tmp;
  const std::string text = testing_support::generatedCity(tmp, 24000);
  testing_support::writeWithBadLine(tmp, text, 20000);

  for (const double block : {0.0, 1500.0}) {
    run::Options options;
    options.map_dir = tmp.path();
    options.match.matcher = run::Match::ROUTE;
    if (block > 0) run::setMatchParam(options.match.params, "route_block", block);
    expectFailedRunKeepsWholeGroups(options, tmp);
  }
}

// The sample run on the sample map.
TEST(RouteRun, SampleRunAsTheWholeRun) {
  TempDir tmp;
  run::Options options;
  options.read.input = EGOMAP_SOURCE_DIR "/data/processed/data/ObjState.csv";
  options.map_dir = EGOMAP_MAP_DIR;
  options.match.matcher = run::Match::ROUTE;
  expectAsWholeRun(options, tmp.file("EgoMap.csv"), {0, 20000});
}

}  // namespace
