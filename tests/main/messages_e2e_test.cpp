// --messages and EGOMAP_MESSAGES end to end: every command that reads the map
// (run, batch, query, export, plot) writes its diagnostics in English when
// asked, by the option or the variable (the option wins), and in the original
// Chinese bytes otherwise; a language other than zh and en is a usage error.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using namespace testing_support;

// The run tests' one-link map with a bad row on line 3, and a run of two ego
// rows beside the link. The other seven tables are missing.
struct Scene {
  TempDir tmp;
  std::string map = tmp.file("map");
  std::string run = tmp.file("run");
  std::string link_table = map + "/hd_link.csv";
  Scene() {
    std::filesystem::create_directories(map);
    std::filesystem::create_directories(run);
    writeFile(link_table, std::string(ONE_LINK_TABLE) + "x,3,2,60.0,0,1,2,\"[]\"\n");
    writeFile(run + "/ObjState.csv",
              "simTime,simFrame,playerId,posX,posY,posH\n0.05,1,1,10.0,-5.0,0\n"
              "0.10,2,1,11.0,-5.0,0\n");
  }
  std::string zhBadRow() const {
    return "解析错误，跳过行: x,3,2,60.0,0,1,2,\"[]\"\n错误信息: stoi\n";
  }
  std::string enBadRow() const {
    return "egomap: " + link_table +
           " line 3: skipped row: column \"link_id\": not an integer (stoi)\n";
  }
};

//! The child's EGOMAP_MESSAGES: `value`, or unset for nullptr.
std::function<void()> messagesEnv(const char* value) {
  return [value] {
    if (value == nullptr) {
      unsetenv("EGOMAP_MESSAGES");
    } else {
      setenv("EGOMAP_MESSAGES", value, 1);
    }
  };
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

//! Whether every line of `err` starts with "egomap"; false for no line.
bool allEnglish(const std::string& err) {
  if (err.empty()) return false;
  for (std::size_t at = 0; at < err.size(); at = err.find('\n', at) + 1) {
    if (err.compare(at, 6, "egomap") != 0) return false;
    if (err.find('\n', at) == std::string::npos) break;
  }
  return err.find("错误信息") == std::string::npos && err.find("csv文件") == std::string::npos;
}

//! `err` without the batch's summary line (it holds the time taken).
std::string withoutSummary(const std::string& err) {
  const std::size_t at = err.find("egomap batch: ");
  return at == std::string::npos ? err : err.substr(0, at);
}

TEST(MessagesEndToEnd, EveryCommandSpeaksEnglishWhenAsked) {
  Scene s;
  const std::string out = s.tmp.file("EgoMap.csv");
  ASSERT_EQ(runEgomap({"--input", s.run + "/ObjState.csv", "--output", out, "--map-dir", s.map},
                      messagesEnv(nullptr))
                .exit_code,
            0);
  struct Case {
    const char* command;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"run",
       {"--input", s.run + "/ObjState.csv", "--output", s.tmp.file("o.csv"), "--map-dir", s.map,
        "--jobs", "3"}},
      {"batch", {"batch", "--map-dir", s.map, "--jobs", "2", s.run}},
      {"query", {"query", "link", "--map-dir", s.map, "--x", "10", "--y", "-10"}},
      {"export", {"export", "geojson", "--map-dir", s.map, "--output", s.tmp.file("m.json")}},
      {"plot", {"plot", "--map-dir", s.map, "--run", out, "--output", s.tmp.file("p.svg")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const ProcessResult zh = runEgomap(c.args, messagesEnv(nullptr));
    ASSERT_EQ(zh.exit_code, 0) << zh.err;
    EXPECT_NE(zh.err.find(s.zhBadRow()), std::string::npos) << zh.err;
    EXPECT_EQ(zh.err.find("egomap: " + s.map), std::string::npos) << zh.err;

    const ProcessResult by_option =
        runEgomap(with(c.args, {"--messages", "en"}), messagesEnv("zh"));
    const ProcessResult by_env = runEgomap(c.args, messagesEnv("en"));
    for (const ProcessResult* en : {&by_option, &by_env}) {
      EXPECT_EQ(en->exit_code, 0) << en->err;
      EXPECT_EQ(en->out, zh.out);
      EXPECT_NE(en->err.find(s.enBadRow()), std::string::npos) << en->err;
      EXPECT_TRUE(allEnglish(en->err)) << en->err;
    }
    // The option wins over the variable; zh is the original bytes.
    const ProcessResult zh_again = runEgomap(with(c.args, {"--messages", "zh"}), messagesEnv("en"));
    EXPECT_EQ(withoutSummary(zh_again.err), withoutSummary(zh.err));
  }
}

// The run's and the query's standard error, whole.
TEST(MessagesEndToEnd, RunAndQueryBytes) {
  Scene s;
  const std::vector<std::string> run = {
      "--input", s.run + "/ObjState.csv", "--output", s.tmp.file("o.csv"), "--map-dir", s.map};
  EXPECT_EQ(runEgomap(run, messagesEnv(nullptr)).err, s.zhBadRow());
  EXPECT_EQ(runEgomap(with(run, {"--messages", "en"}), messagesEnv(nullptr)).err, s.enBadRow());
  // Given before the subcommand, on the top level.
  const ProcessResult query =
      runEgomap({"--messages", "en", "query", "lane", "--map-dir", s.map, "--x", "0", "--y", "0"},
                messagesEnv(nullptr));
  EXPECT_EQ(query.exit_code, 1);
  const std::string lanes = s.map + "/hd_lane.csv";
  EXPECT_EQ(query.err, "egomap: " + lanes +
                           ": cannot open the lane table: No such file or directory\n"
                           "egomap: no lanes were read\n"
                           "egomap: query: no lane record read from " +
                           lanes + "\n");

  // No link at all: the run fails with both lines.
  const std::string links = s.tmp.file("hd_link.csv");
  const std::vector<std::string> empty_map = {"--input",   s.run + "/ObjState.csv",
                                              "--output",  s.tmp.file("o.csv"),
                                              "--map-dir", s.tmp.path()};
  const ProcessResult zh = runEgomap(empty_map, messagesEnv(nullptr));
  EXPECT_EQ(zh.exit_code, 1);
  EXPECT_EQ(zh.err, "无法打开道路信息csv文件: " + links + "\n没有读取到道路信息。\n");
  const ProcessResult en = runEgomap(empty_map, messagesEnv("en"));
  EXPECT_EQ(en.exit_code, 1);
  EXPECT_EQ(en.err, "egomap: " + links +
                        ": cannot open the road link table: No such file or directory\n"
                        "egomap: " +
                        links + ": no road links were read\n");
}

TEST(MessagesEndToEnd, OtherLanguagesAreUsageErrors) {
  Scene s;
  const std::vector<std::string> query = {"query", "link", "--map-dir", s.map,
                                          "--x",   "0",    "--y",       "0"};
  struct Case {
    std::vector<std::string> args;
    const char* env;
    std::string err;
  };
  const Case cases[] = {
      {with(query, {"--messages", "fr"}), nullptr,
       "egomap: --messages: want zh (the default) or en, got fr\n"},
      {{"--messages", "EN", "--map-dir", s.map},
       nullptr,
       "egomap: --messages: want zh (the default) or en, got EN\n"},
      {query, "english", "egomap: EGOMAP_MESSAGES: want zh (the default) or en, got english\n"},
      {{"batch", "--map-dir", s.map, s.run},
       "de",
       "egomap: EGOMAP_MESSAGES: want zh (the default) or en, got de\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const ProcessResult r = runEgomap(c.args, messagesEnv(c.env));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // A valid option hides a bad variable; an empty variable counts as unset.
  EXPECT_EQ(runEgomap(with(query, {"--messages", "zh"}), messagesEnv("fr")).exit_code, 0);
  EXPECT_EQ(runEgomap(query, messagesEnv("")).exit_code, 0);
}

}  // namespace
