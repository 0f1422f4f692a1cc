// Each subcommand's settle step in process: a command line's words -> the
// options it runs with, or the usage error (message and status) it ends with.
// The spawned end-to-end tests cover the exit codes of the program itself.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cmd_batch.h"
#include "cmd_export.h"
#include "cmd_plot.h"
#include "cmd_query.h"
#include "cmd_run.h"

namespace {

using Args = std::vector<std::string>;

//! One command line: the settled options pass `check`, or settling fails
//! with `error` (the whole line) and `status`.
template <class Settled>
struct Case {
  // The words after the subcommand's name: a batch row starts straight at its options or runs, and
  // an export row at the format word.
  Args args;
  // Whether this is set decides which outcome the row expects, so a row must give either a check
  // or an error, not both.
  std::function<void(const Settled&)> check;  // empty when an error is expected
  std::string error = "";
  // 2 is the status of a usage error. The batch row whose --runs-from file cannot be read
  // overrides it with 1, because there the words themselves are well formed.
  int status = 2;
};

// Runs each row through `settle` and sorts the outcome by whether it returned or threw
// cli::Failure. An exception of another type is not caught here and fails the whole test. Callers
// name Settled explicitly, since it cannot be deduced from a plain function passed as a
// std::function.
template <class Settled>
void expectSettles(const std::function<Settled(const Args&)>& settle,
                   const std::vector<Case<Settled>>& cases) {
  for (const Case<Settled>& c : cases) {
    // The rows share the same assertions, so without the words in the trace a failure would not
    // say which row it came from.
    SCOPED_TRACE(testing::PrintToString(c.args));
    try {
      const Settled settled = settle(c.args);
      // Fatal on purpose: calling an empty std::function throws std::bad_function_call. A failure
      // here returns from the helper, so the rows after it are not run.
      ASSERT_TRUE(c.check) << "settled, expected: " << c.error;
      c.check(settled);
    } catch (const cli::Failure& f) {
      EXPECT_FALSE(c.check) << "failed: " << f.message();
      if (c.error.back() == '*') {  // a CLI11 message: its start only
        // rfind with position 0 can match only at the very start, which makes it a prefix test.
        // For "egomap: --match: *" the star is cut off and the first 17 characters must agree;
        // whatever follows in the message is free to change.
        EXPECT_EQ(f.message().rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << f.message();
      } else {
        EXPECT_EQ(f.message(), c.error);
      }
      EXPECT_EQ(f.status(), c.status);
    }
  }
}

TEST(SettleTest, Run) {
  using O = run::Options;
  // Rows with {} in the check's place expect an error. The limits of --jobs are tried on both
  // sides: 0 and 1025 are refused, 1024 settles. 1e999 has the form of a number but is too large
  // for a double, so it gets the same message as a word.
  expectSettles<O>(
      cli::settleRun,
      {
          {{},
           [](const O& o) {
             EXPECT_EQ(o.map_dir, EGOMAP_MAP_DIR);
             EXPECT_EQ(o.exec.jobs, run::defaultJobs());
             EXPECT_EQ(o.read.ego_id, 1);
             EXPECT_EQ(o.read.x_offset, run::X_OFFSET);
             EXPECT_EQ(o.read.y_offset, run::Y_OFFSET);
             EXPECT_EQ(o.match.matcher, run::Match::FIRST);
             EXPECT_FALSE(o.match.details);
             // An empty string from validate() means no complaint, so the defaults have to pass
             // the options' own check.
             EXPECT_EQ(o.validate(), "");
           }},
          {{"--input", "runs/a/ObjState.csv"},
           [](const O& o) {
             EXPECT_EQ(o.read.input, "runs/a/ObjState.csv");
             // The output goes beside the input. ObjState.csv becomes EgoMap.csv; another name
             // loses a lower-case .csv ending and gains .EgoMap.csv, so an input called EgoMap.csv
             // is not its own output. The rows below show the edges: run.v2.CSV keeps its
             // upper-case ending, and a file named just .csv keeps its whole name. Input "-" gives
             // output "-", and an explicit --output wins.
             EXPECT_EQ(o.output, "runs/a/EgoMap.csv");
           }},
          {{"--input", "-"}, [](const O& o) { EXPECT_EQ(o.output, "-"); }},
          // Another input name than ObjState.csv gets its own output beside it.
          {{"--input", "d/ObjState_noisy.csv"},
           [](const O& o) { EXPECT_EQ(o.output, "d/ObjState_noisy.EgoMap.csv"); }},
          {{"--input", "trace"}, [](const O& o) { EXPECT_EQ(o.output, "trace.EgoMap.csv"); }},
          {{"--input", "d/run.v2.CSV"},
           [](const O& o) { EXPECT_EQ(o.output, "d/run.v2.CSV.EgoMap.csv"); }},
          {{"--input", "x/EgoMap.csv"},
           [](const O& o) { EXPECT_EQ(o.output, "x/EgoMap.EgoMap.csv"); }},
          {{"--input", "/abs/.csv", "--jobs", "2"},
           [](const O& o) { EXPECT_EQ(o.output, "/abs/.csv.EgoMap.csv"); }},
          {{"--input", "a.csv", "--output", "b.csv"},
           [](const O& o) { EXPECT_EQ(o.output, "b.csv"); }},
          {{"--ego-id", "-7", "--offset", "1.5", "-2", "--match", "route", "--match-param",
            "sigma=2", "--match-param", "max_candidates=3", "--match-param", "sigma=0.5",
            "--details", "--jobs", "1024", "--map-dir", "m"},
           [](const O& o) {
             // A word that starts with a dash must still be read as the value here, not as an
             // option; the same goes for the -2 of --offset.
             EXPECT_EQ(o.read.ego_id, -7);
             EXPECT_EQ(o.read.x_offset, 1.5);
             EXPECT_EQ(o.read.y_offset, -2.0);
             EXPECT_EQ(o.match.matcher, run::Match::ROUTE);
             EXPECT_EQ(o.match.params.sigma, 0.5);  // the last one given
             EXPECT_EQ(o.match.params.max_candidates, 3u);
             // Parameters that were not named keep their defaults, however many others
             // --match-param sets.
             EXPECT_EQ(o.match.params.jump_cost, MatchParams{}.jump_cost);
             EXPECT_TRUE(o.match.details);
             EXPECT_EQ(o.exec.jobs, 1024u);
             EXPECT_EQ(o.map_dir, "m");
           }},
          {{"--jobs", "0"}, {}, "egomap: --jobs: Value 0 not in range 1 to 1024"},
          {{"--jobs", "1025"}, {}, "egomap: --jobs: Value 1025 not in range 1 to 1024"},
          {{"--match", "best"}, {}, "egomap: --match: *"},
          {{"--offset", "1", "nan"}, {}, "egomap: --offset: not a finite number: nan"},
          {{"--ego-id", "1e3"}, {}, "egomap: --ego-id: not a 32-bit integer: 1e3"},
          {{"--match-param", "sigma"}, {}, "egomap: --match-param: want NAME=VALUE: sigma"},
          {{"--match-param", "sigma=two"}, {}, "egomap: --match-param: sigma: not a number: two"},
          {{"--match-param", "sigma=1e999"},
           {},
           "egomap: --match-param: sigma: not a number: 1e999"},
          {{"--match-param", "max_candidates=0.5"},
           {},
           "egomap: --match-param: match parameter max_candidates: want a whole number from 1 to "
           "127, "
           "got 0.5"},
          {{"--match-param", "=1"},
           {},
           "egomap: --match-param: unknown match parameter '' (parameters: " +
               run::matchParamNames() + ")"},
          {{"--unknown"}, {}, "egomap: The following argument was not expected: --unknown"},
      });
}

TEST(SettleTest, Batch) {
  using P = cli::BatchPlan;
  expectSettles<P>(
      cli::settleBatch,
      {
          {{"r2", "r1", "r1"},
           [](const P& p) {
             EXPECT_FALSE(p.merge);
             // Runs come out sorted and without repeats, whatever order they were typed in.
             // Sharding works on that order: for c, a, b the sorted list is a, b, c, and shard
             // 1/2, counted from 0, holds just b at index 1.
             EXPECT_EQ(p.options.runs, (Args{"r1", "r2"}));
             EXPECT_EQ(p.options.run.exec.jobs, run::defaultJobs());
             EXPECT_EQ(p.options.run.map_dir, EGOMAP_MAP_DIR);
             EXPECT_FALSE(p.options.quiet);
           }},
          // The run-options group, the runs after it.
          {{"--ego-id", "3", "--offset", "10", "20", "--match-param", "jump_cost=5", "--match",
            "nearest", "--jobs", "2", "r"},
           [](const P& p) {
             // Each option before it takes a fixed number of words, two for --offset and one for
             // the others, so the last word is left over as a run.
             EXPECT_EQ(p.options.runs, Args{"r"});
             EXPECT_EQ(p.options.run.read.ego_id, 3);
             EXPECT_EQ(p.options.run.read.x_offset, 10.0);
             EXPECT_EQ(p.options.run.read.y_offset, 20.0);
             EXPECT_EQ(p.options.run.match.params.jump_cost, 5.0);
             EXPECT_EQ(p.options.run.match.matcher, run::Match::NEAREST);
             EXPECT_EQ(p.options.run.exec.jobs, 2u);
           }},
          {{"--shard", "1/2", "c", "a", "b"},
           [](const P& p) { EXPECT_EQ(p.options.runs, Args{"b"}); }},
          {{"--merge-summaries", "out.json", "s1", "s2", "--quiet"},
           [](const P& p) {
             EXPECT_TRUE(p.merge);
             EXPECT_EQ(p.merge_output, "out.json");
             // With --merge-summaries the bare words are summary files instead of runs. --quiet is
             // accepted in this mode, while --resume is refused by a row below.
             EXPECT_EQ(p.summaries, (Args{"s1", "s2"}));
             EXPECT_TRUE(p.options.quiet);
           }},
          {{}, {}, "egomap: batch: give RUN... or --runs-from FILE"},
          {{"--runs-from", "list", "r"},
           {},
           "egomap: batch: give RUN... or --runs-from FILE, not both"},
          {{"--shard", "2/2", "r"}, {}, "egomap: --shard: expected K/N with 0 <= K < N: 2/2"},
          {{"--merge-summaries", "o", "--resume", "s"},
           {},
           "egomap: batch: --merge-summaries does not take --resume"},
          {{"--jobs", "65536", "r"}, {}, "egomap: --jobs: Value 65536 not in range 1 to 1024"},
          {{"--match-param", "sigma=0", "r"},
           {},
           "egomap: --match-param: match parameter sigma: want a number from 0.001 to 1000, got 0"},
          {{"--runs-from", "/nonexistent/list"},
           {},
           "egomap batch: cannot read /nonexistent/list: No such file or directory",
           1},
      });
}

// --context and --context-radius, the same for the run and for every run of a batch.
TEST(SettleTest, Context) {
  using O = run::Options;
  // The tail shared by both unknown-layer messages. It offers "all" along with the real layer
  // names.
  const std::string layers =
      "(all, lane, intersection, crosswalk, sign, trafficlight, stopline, "
      "arrow)";
  // Kept in a named vector because the batch rows built below hold references to its elements, so
  // it must outlive them.
  const std::vector<Case<O>> cases = {
      {{},
       [](const O& o) {
         EXPECT_TRUE(o.context.layers.empty());
         EXPECT_EQ(o.context.radius, 50.0);
       }},
      {{"--context", "stopline,lane,stopline", "--context-radius", "0"},
       [](const O& o) {
         // Repeats collapse and the typed order is not kept: stopline,lane,stopline settles as
         // lane, stopline.
         EXPECT_EQ(o.context.layers, (Args{"lane", "stopline"}));
         // Zero is a valid radius; only values below it, and nan, are refused as out of range.
         EXPECT_EQ(o.context.radius, 0.0);
       }},
      {{"--context", "arrow,all", "--context-radius", "1e3"},
       [](const O& o) {
         // "all" absorbs layers named beside it, so arrow does not appear twice.
         EXPECT_EQ(o.context.layers, run::contextLayerNames());
         EXPECT_EQ(o.context.radius, 1000.0);
       }},
      {{"--context", "link"}, {}, "egomap: --context: unknown context layer 'link' " + layers},
      {{"--context", "lane,"}, {}, "egomap: --context: unknown context layer '' " + layers},
      {{"--context-radius", "-1"}, {}, "egomap: --context-radius: want a number >= 0: -1"},
      {{"--context-radius", "nan"}, {}, "egomap: --context-radius: want a number >= 0: nan"},
      {{"--context-radius", "far"}, {}, "egomap: --context-radius: not a number: far"},
  };
  expectSettles<O>(cli::settleRun, cases);
  std::vector<Case<cli::BatchPlan>> batch;
  for (const Case<O>& c : cases) {
    Args args = c.args;
    // Batch refuses a command line without runs, so each row needs one for its context options to
    // be what decides the outcome.
    args.push_back("r");
    std::function<void(const cli::BatchPlan&)> check;
    // An empty check stays empty, because wrapping it would give a callable that counts as set and
    // turn an error row into one expected to settle. The capture refers to the element in `cases`,
    // not to the loop variable.
    if (c.check) check = [&c](const cli::BatchPlan& p) { c.check(p.options.run); };
    // The expected message is reused unchanged, so batch must word these option errors exactly as
    // run does.
    batch.push_back({args, check, c.error, c.status});
  }
  expectSettles<cli::BatchPlan>(cli::settleBatch, batch);
}

TEST(SettleTest, Query) {
  using O = query::Options;
  expectSettles<O>(
      cli::settleQuery,
      {
          {{"link", "--map-dir", "m", "--x", "1", "--y", "-2.5"},
           [](const O& o) {
             // The table path is built from the directory and the layer: m and link give
             // m/hd_link.csv. With --table the given path is used as it is.
             EXPECT_EQ(o.table, "m/hd_link.csv");
             EXPECT_EQ(o.x, 1.0);
             EXPECT_EQ(o.y, -2.5);
             EXPECT_EQ(o.heading, 0.0);
             // Unset rather than zero, so that a missing radius can be told from a given one: sign
             // requires it, and link rejects it.
             EXPECT_FALSE(o.radius);
           }},
          {{"sign", "--table", "t.csv", "--x", "0", "--y", "0", "--radius", "5", "--raw"},
           [](const O& o) {
             EXPECT_EQ(o.table, "t.csv");
             EXPECT_EQ(o.radius, 5.0);
             EXPECT_TRUE(o.raw);
           }},
          {{"link", "--x", "1", "--y", "2"},
           {},
           "egomap: query: give --map-dir DIR or --table FILE"},
          {{"sign", "--table", "t", "--x", "1", "--y", "2"},
           {},
           "egomap: query sign: --radius is required"},
          {{"link", "--table", "t", "--x", "1", "--y", "2", "--radius", "1"},
           {},
           "egomap: query link: --radius is not used by this layer"},
          {{"link", "--table", "t", "--x", "one", "--y", "2"},
           {},
           "egomap: --x: not a number: one"},
          {{"sign", "--table", "t", "--x", "1", "--y", "2", "--radius", "-1"},
           {},
           "egomap: --radius: must not be negative: -1"},
          {{"road", "--table", "t", "--x", "1", "--y", "2"}, {}, "egomap: layer: *"},
      });
}

TEST(SettleTest, ExportAndPlot) {
  using G = geojson::Options;
  expectSettles<G>(
      cli::settleExport,
      {
          {{"geojson"},
           [](const G& o) {
             // Without --layers the export covers as many layers as the query table has.
             EXPECT_EQ(o.layers.size(), std::size(query::LAYERS));
             EXPECT_EQ(o.output, "-");
             EXPECT_EQ(o.map_dir, EGOMAP_MAP_DIR);
           }},
          {{"geojson", "--layers", "lane,link,lane", "--run", "r.csv"},
           [](const G& o) {
             EXPECT_EQ(o.layers, (Args{"lane", "link"}));
             EXPECT_EQ(o.run, "r.csv");
           }},
          {{"geojson", "--layers", ""}, [](const G& o) { EXPECT_TRUE(o.layers.empty()); }},
          {{"geojson", "--layers", "link,road"},
           {},
           "egomap: export geojson: --layers: unknown layer \"road\" (layers: link, lane, "
           "intersection, crosswalk, sign, trafficlight, stopline, arrow)"},
          {{}, {}, "egomap: A subcommand is required"},
      });
  using P = plot::Options;
  expectSettles<P>(
      cli::settlePlot,
      {
          {{"--run", "runs/EgoMap.csv"},
           [](const P& o) {
             // The default output is the run's path with .csv replaced by .svg, in the same
             // directory.
             EXPECT_EQ(o.output, "runs/EgoMap.svg");
             EXPECT_FALSE(o.around);
           }},
          {{"--run", "r.csv", "--around", "1,2,3", "--output", "-"},
           [](const P& o) {
             // Fatal because the next line dereferences the optional. It leaves only this lambda,
             // so the rows after it still run.
             ASSERT_TRUE(o.around);
             // The third number is the radius, which must be above 0: the row with 1,2,0 is
             // refused, unlike a --context-radius of 0.
             EXPECT_EQ(o.around->radius, 3.0);
             EXPECT_EQ(o.output, "-");
           }},
          {{"--run", "r.csv", "--around", "1,2,0"},
           {},
           "egomap: plot: --around: want X,Y,RADIUS (finite numbers, RADIUS above 0): 1,2,0"},
          {{}, {}, "egomap: --run is required"},
      });
}

}  // namespace
