// `egomap map build` / `map info`, and every front-end on a compiled map: the
// same standard output, standard error, exit status and files with --map FILE,
// with --map-dir DIR beside a current DIR/map.egomap, and with the tables.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using testing_support::listDir;
using testing_support::ProcessResult;
using testing_support::readFile;
using testing_support::runEgomap;
using testing_support::TempDir;
using testing_support::writeFile;

// EGOMAP_MAP_DIR and EGOMAP_SOURCE_DIR are macros the build has to define as strings. The second
// is wrapped in std::string so that + joins text instead of trying to add two pointers.
const std::string SAMPLE_MAP = EGOMAP_MAP_DIR;
const std::string SAMPLE_RUN = std::string(EGOMAP_SOURCE_DIR) + "/data/processed/data/ObjState.csv";
// The counts in BuildIsAtomicAndFailsLeavingNothing rest on this list: eight copied tables, nine
// files once map.egomap stands beside them. A name added here changes both numbers.
const char* const TABLES[] = {"hd_link.csv",       "hd_lane.csv", "hd_intersections.csv",
                              "hd_crosswalks.csv", "hd_sign.csv", "hd_trafficlight.csv",
                              "hd_stopline.csv",   "hd_arrow.csv"};

// The sample tables with a bad row in the link and lane tables, so that the
// messages the tables give are part of what is compared.
void copyMap(const TempDir& dir) {
  for (const char* t : TABLES) {
    std::string text = readFile(SAMPLE_MAP + "/" + t);
    // "x" is no integer and the row has three fields, so it is a row to report, not a record. It
    // is appended as plain text, and so forms a line of its own only when the sample table ends in
    // a line feed.
    if (std::string(t) == "hd_link.csv" || std::string(t) == "hd_lane.csv") text += "x,1,2\n";
    writeFile(dir.file(t), text);
  }
}

// A command that only prints leaves `file` empty in each outcome, so that part of the comparison
// holds trivially.
struct Outcome {
  ProcessResult r;
  std::string file;  //!< what the command wrote, when it writes a file
};

// The four checks are EXPECTs, so one mismatch still lets the others report; `what` tells which
// command and map source differed.
void expectSame(const Outcome& got, const Outcome& want, const std::string& what) {
  EXPECT_EQ(got.r.exit_code, want.r.exit_code) << what;
  EXPECT_EQ(got.r.out, want.r.out) << what;
  EXPECT_EQ(got.r.err, want.r.err) << what;
  EXPECT_EQ(got.file, want.file) << what;
}

class CompiledFrontEnds : public testing::Test {
 protected:
  // Builds two compiled maps from the same tables: one under the default name beside them, one in
  // a directory that holds no tables. An ASSERT that fails here keeps the test body from running,
  // so no test works on a missing map.
  void SetUp() override {
    copyMap(tables_dir);
    const ProcessResult built = runEgomap({"map", "build", "--map-dir", tables_dir.path()});
    ASSERT_EQ(built.exit_code, 0) << built.err;
    compiled_file = tables_dir.file("map.egomap");
    // Elsewhere too, named by --map alone.
    const ProcessResult copy = runEgomap({"map", "build", "--map-dir", tables_dir.path(),
                                          "--output", other_dir.file("city.egomap")});
    ASSERT_EQ(copy.exit_code, 0);
    // The bad rows do not fail the build, but they are reported each time the tables are compiled,
    // with the same bytes wherever the output goes.
    EXPECT_EQ(copy.err, built.err);
  }

  // The command's outcome with each map source: {"--map-dir", DIR,
  // "--no-compiled"} (the tables), {"--map-dir", DIR} (the compiled map
  // beside them) and {"--map", FILE}.
  template <class Run>
  void compare(const std::string& what, Run run) {
    // The reference. --no-compiled is needed because SetUp has left a map.egomap in this
    // directory.
    const Outcome tables =
        run(std::vector<std::string>{"--map-dir", tables_dir.path(), "--no-compiled"});
    const Outcome beside = run(std::vector<std::string>{"--map-dir", tables_dir.path()});
    // No table directory is given here, yet standard error is compared as well, so the messages
    // about the bad rows have to come out of a run that was pointed at the compiled file alone.
    const Outcome named = run(std::vector<std::string>{"--map", other_dir.file("city.egomap")});
    expectSame(beside, tables, what + " with --map-dir beside map.egomap");
    expectSame(named, tables, what + " with --map");
  }

  // gtest makes a new fixture object for each TEST_F, so a test may touch or corrupt these files
  // without affecting the next one.
  TempDir tables_dir;
  TempDir other_dir;
  TempDir out_dir;
  std::string compiled_file;
};

// `a` is taken by value, so the caller's list stays as it was and can be joined again with another
// map source.
std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST_F(CompiledFrontEnds, RunAndBatchWriteTheSameBytes) {
  // The first entry spells out its type so that the element type of the braced list can be
  // deduced; the other entries convert to it. Being empty, it is also the run with the default
  // options.
  for (const std::vector<std::string>& how : {std::vector<std::string>{},
                                              {"--details"},
                                              {"--match", "route", "--details"},
                                              {"--match", "nearest", "--jobs", "3"},
                                              {"--messages", "en"}}) {
    std::string name = "run";
    for (const auto& w : how) name += " " + w;
    compare(name, [&](const std::vector<std::string>& map) {
      const std::string output = out_dir.file("EgoMap.csv");
      Outcome o{runEgomap(join(join({"--input", SAMPLE_RUN, "--output", output}, how), map)), ""};
      // The three map sources write to the same path, so the bytes are read back before the next
      // run replaces them.
      o.file = readFile(output);
      return o;
    });
  }
  compare("batch", [&](const std::vector<std::string>& map) {
    // A new directory for each map source, because batch writes EgoMap.csv beside the input. Its
    // path differs from call to call, so the compared streams can match only if they do not
    // mention it.
    TempDir runs;
    ::mkdir(runs.file("a").c_str(), 0755);
    writeFile(runs.file("a/ObjState.csv"), readFile(SAMPLE_RUN));
    Outcome o{runEgomap(join({"batch", "--quiet", runs.file("a")}, map)), ""};
    o.file = readFile(runs.file("a/EgoMap.csv"));
    return o;
  });
}

TEST_F(CompiledFrontEnds, QueriesExportAndPlotAnswerAlike) {
  struct Query {
    const char* layer;
    const char* radius;
  };
  // A null radius means that --radius is left off the command line, so link and lane are asked
  // without one.
  const Query queries[] = {{"link", nullptr},    {"lane", nullptr}, {"intersection", "200"},
                           {"crosswalk", "200"}, {"sign", "300"},   {"trafficlight", "300"},
                           {"stopline", "300"},  {"arrow", "300"}};
  for (const Query& q : queries) {
    // Each string is cut at its comma into --x and --y. The point 0,0 lies over four million units
    // from the other two, which brings a far-off position into the comparison.
    for (const char* xy : {"257642.767209,4149622.369818", "257700,4149700", "0,0"}) {
      const std::string s(xy);
      std::vector<std::string> words{
          "query",     q.layer, "--x", s.substr(0, s.find(',')), "--y", s.substr(s.find(',') + 1),
          "--heading", "0.3"};
      if (q.radius != nullptr) words.insert(words.end(), {"--radius", q.radius});
      compare(std::string("query ") + q.layer + " at " + xy,
              [&](const std::vector<std::string>& map) {
                return Outcome{runEgomap(join(words, map)), ""};
              });
      // Added after the first comparison, as the lambdas capture `words` by reference: the second
      // round is the same query plus --raw.
      words.emplace_back("--raw");
      compare(std::string("query --raw ") + q.layer + " at " + xy,
              [&](const std::vector<std::string>& map) {
                return Outcome{runEgomap(join(words, map)), ""};
              });
    }
  }
  compare("export geojson", [&](const std::vector<std::string>& map) {
    const std::string output = out_dir.file("map.geojson");
    Outcome o{runEgomap(join({"export", "geojson", "--output", output}, map)), ""};
    o.file = readFile(output);
    return o;
  });
  // Annotated once, outside compare(), so that the three plots start from the same run file and
  // can differ only through the map.
  const std::string run = out_dir.file("run.EgoMap.csv");
  ASSERT_EQ(runEgomap({"--input", SAMPLE_RUN, "--output", run}).exit_code, 0);
  compare("plot", [&](const std::vector<std::string>& map) {
    const std::string output = out_dir.file("run.svg");
    Outcome o{runEgomap(join({"plot", "--run", run, "--output", output}, map)), ""};
    o.file = readFile(output);
    return o;
  });
}

TEST_F(CompiledFrontEnds, AStaleCompiledMapIsSaidOnceAndNotUsed) {
  const std::vector<std::string> query{"query", "link",           "--x",       "257642.767209",
                                       "--y",   "4149622.369818", "--map-dir", tables_dir.path()};
  // Taken while map.egomap is still current, so this is the answer and standard error without any
  // note about a stale map.
  const ProcessResult fresh = runEgomap(query);
  // Touched: the same bytes, another time.
  struct stat st {};
  ::stat(tables_dir.file("hd_sign.csv").c_str(), &st);
  // utimbuf counts whole seconds, so moving the time by 5 makes it differ even on a file system
  // with coarse timestamps. The content stays the same, which keeps `fresh` valid as the
  // reference.
  const struct utimbuf times { st.st_atime, st.st_mtime + 5 };
  ::utime(tables_dir.file("hd_sign.csv").c_str(), &times);
  const std::string said = "egomap: " + compiled_file +
                           ": the tables changed since it was built; reading the tables (egomap "
                           "map build updates it)\n";
  const ProcessResult stale = runEgomap(query);
  EXPECT_EQ(stale.exit_code, 0);
  EXPECT_EQ(stale.out, fresh.out);
  // The note comes first, then the tables' own messages, just as when the compiled map was
  // current.
  EXPECT_EQ(stale.err, said + fresh.err);
  // Once for a batch of several runs.
  TempDir runs;
  for (const char* r : {"a", "b"}) {
    ::mkdir(runs.file(r).c_str(), 0755);
    writeFile(runs.file(std::string(r) + "/ObjState.csv"), readFile(SAMPLE_RUN));
  }
  const ProcessResult batch = runEgomap(
      {"batch", "--quiet", "--map-dir", tables_dir.path(), runs.file("a"), runs.file("b")});
  EXPECT_EQ(batch.exit_code, 0);
  // Position 0 means the note opens standard error; searching again from position 1 shows that the
  // second run did not repeat it.
  EXPECT_EQ(batch.err.find(said), 0u);
  EXPECT_EQ(batch.err.find(said, 1), std::string::npos);
  // --no-compiled says nothing about it.
  EXPECT_EQ(runEgomap(join(query, {"--no-compiled"})).err, fresh.err);
  // A corrupted file beside the tables: said, and the tables read.
  std::string bytes = readFile(compiled_file);
  // Flips the lowest bit of one byte and leaves the file's length alone. hd_sign.csv is still
  // touched from above, so the map is now both stale and corrupted, and the expected text below
  // has the corruption line without the stale one.
  bytes[100] = static_cast<char>(bytes[100] ^ 1);
  writeFile(compiled_file, bytes);
  const ProcessResult corrupt = runEgomap(query);
  EXPECT_EQ(corrupt.out, fresh.out);
  EXPECT_EQ(corrupt.err,
            "egomap: " + compiled_file +
                ": corrupted compiled map (section table checksum); reading the tables\n" +
                fresh.err);
}

TEST(MapCommand, BuildIsAtomicAndFailsLeavingNothing) {
  TempDir empty;
  const ProcessResult none = runEgomap({"map", "build", "--map-dir", empty.path()});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(
      none.err.find("egomap: map build: no map table of " + empty.path() + " holds a record\n"),
      std::string::npos);
  // An empty listing shows that the failed build left neither a map nor a temporary file.
  EXPECT_EQ(listDir(empty.path()), std::vector<std::string>{});

  TempDir tables;
  copyMap(tables);
  // The output names one of the tables being compiled. The build has to refuse, and the table must
  // keep its bytes, including the bad row that copyMap added.
  const ProcessResult over = runEgomap(
      {"map", "build", "--map-dir", tables.path(), "--output", tables.file("hd_lane.csv")});
  EXPECT_EQ(over.exit_code, 1);
  EXPECT_NE(over.err.find("egomap: map build: Refusing to write"), std::string::npos);
  EXPECT_EQ(readFile(tables.file("hd_lane.csv")),
            readFile(SAMPLE_MAP + "/hd_lane.csv") + "x,1,2\n");

  const ProcessResult nowhere = runEgomap({"map", "build", "--map-dir", tables.path(), "--output",
                                           tables.file("no/such/dir/m.egomap")});
  EXPECT_EQ(nowhere.exit_code, 1);
  // Still just the eight copied tables: the failed build put nothing beside its source.
  EXPECT_EQ(listDir(tables.path()).size(), 8u);

  // Status 2 marks a wrong command line, as opposed to status 1 for a build that was started
  // properly and failed.
  EXPECT_EQ(runEgomap({"map", "build", "--jobs", "0"}).exit_code, 2);
  EXPECT_EQ(runEgomap({"map", "info"}).exit_code, 2);

  // The tables' messages as a run on them writes them, and a file in place.
  const ProcessResult built =
      runEgomap({"map", "build", "--map-dir", tables.path(), "--jobs", "2"});
  EXPECT_EQ(built.exit_code, 0);
  EXPECT_NE(built.err, "");
  EXPECT_EQ(listDir(tables.path()).size(), 9u);
}

TEST(MapCommand, InfoTellsTheTablesAndRefusesOtherFiles) {
  TempDir dir;
  const std::string file = dir.file("m.egomap");
  // Built without --map-dir, so the checks below hold only while the default map is the one in
  // SAMPLE_MAP.
  ASSERT_EQ(runEgomap({"map", "build", "--output", file}).exit_code, 0);
  const ProcessResult text = runEgomap({"map", "info", file});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_EQ(text.out.find("format version: 1\n"), 0u);
  // The leading line feed ties the match to the start of a line, and the open bracket at the end
  // leaves the details after it unchecked.
  EXPECT_NE(text.out.find("\nlink: 40 records from hd_link.csv ("), std::string::npos) << text.out;
  const ProcessResult json = runEgomap({"map", "info", "--json", file});
  ASSERT_EQ(json.exit_code, 0);
  const auto j = nlohmann::json::parse(json.out);
  EXPECT_EQ(j["format_version"], 1);
  EXPECT_EQ(j["size"], readFile(file).size());
  ASSERT_EQ(j["tables"].size(), 8u);
  EXPECT_EQ(j["tables"][0]["table"], "hd_link.csv");
  EXPECT_EQ(j["tables"][0]["size"], readFile(SAMPLE_MAP + "/hd_link.csv").size());
  EXPECT_EQ(j["tables"][0]["records"], 40);
  EXPECT_EQ(j["tables"][0]["hash"].get<std::string>().size(), 16u);

  const ProcessResult table = runEgomap({"map", "info", SAMPLE_MAP + "/hd_link.csv"});
  EXPECT_EQ(table.exit_code, 1);
  EXPECT_EQ(table.err,
            "egomap: map info: " + SAMPLE_MAP + "/hd_link.csv: not a compiled map (bad magic)\n");
  // The built map has to be longer than 5000 bytes; for a shorter one substr would return the
  // whole file and nothing would be cut.
  writeFile(dir.file("cut.egomap"), readFile(file).substr(0, 5000));
  const ProcessResult cut =
      runEgomap({"query", "link", "--x", "0", "--y", "0", "--map", dir.file("cut.egomap")});
  EXPECT_EQ(cut.exit_code, 1);
  EXPECT_EQ(cut.err,
            "egomap: query: " + dir.file("cut.egomap") + ": truncated or extended compiled map\n");
  EXPECT_EQ(cut.out, "");
  // Each front-end ends on it with one line and writes nothing.
  const std::string bad = dir.file("cut.egomap");
  // The shared end of the messages. What stands before it depends on the command: a plain run has
  // "egomap: " alone, a subcommand adds its name.
  const std::string why = bad + ": truncated or extended compiled map\n";
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const Case cases[] = {
      {{"--input", SAMPLE_RUN, "--output", dir.file("o.csv"), "--map", bad}, "egomap: " + why},
      {{"export", "geojson", "--output", dir.file("o.json"), "--map", bad},
       "egomap: export geojson: " + why},
  };
  for (const Case& c : cases) {
    const ProcessResult r = runEgomap(c.words);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // The output files did not exist before, so their absence shows that the map was rejected before
  // any output was left in place.
  EXPECT_FALSE(testing_support::fileExists(dir.file("o.csv")));
  EXPECT_FALSE(testing_support::fileExists(dir.file("o.json")));
}
