// The batch's pieces that need no process: shard selection, the run list, the
// escaping of paths in messages and the summary's JSON form.
#include <egomap/batch.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using namespace std::string_literals;

// Accepted text is two unsigned decimal numbers around one slash, with the index below the count:
// 2/3 passes, 3/3 and 0/0 do not. A sign or a space is refused in either number, as is anything
// after the count. 4294967296 is one more than a 32-bit unsigned holds and has to be refused
// rather than wrapped to 0; 4294967294/4294967295 is the largest pair that fits.
TEST(BatchTest, ParseShard) {
  struct Case {
    const char* text;
    bool ok;
    unsigned index, count;
  } cases[] = {
      {"0/1", true, 0, 1},
      {"2/3", true, 2, 3},
      {"9/10", true, 9, 10},
      {"3/3", false, 0, 0},
      {"0/0", false, 0, 0},
      {"-1/2", false, 0, 0},
      {"+1/2", false, 0, 0},
      {"1/-2", false, 0, 0},
      {"1/+2", false, 0, 0},
      {"1", false, 0, 0},
      {"1/", false, 0, 0},
      {"/2", false, 0, 0},
      {"1/2x", false, 0, 0},
      {"1 /2", false, 0, 0},
      {"1/ 2", false, 0, 0},
      {"a/b", false, 0, 0},
      {"", false, 0, 0},
      {"1/2/3", false, 0, 0},
      {"0/4294967296", false, 0, 0},
      {"4294967294/4294967295", true, 4294967294u, 4294967295u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // 77 is in no case, so a parse that returned true without setting its outputs would fail
    // below.
    unsigned index = 77, count = 77;
    EXPECT_EQ(batch::parseShard(c.text, index, count), c.ok);
    // For refused text only the return value is checked; what the two outputs then hold is left
    // open.
    if (c.ok) {
      EXPECT_EQ(index, c.index);
      EXPECT_EQ(count, c.count);
    }
  }
}

// N shards of the same list, in whatever order it was given, cover each run
// exactly once; the order is byte-wise (upper case before lower case).
TEST(BatchTest, ShardsCoverTheListExactlyOnce) {
  std::vector<std::string> runs;
  runs.reserve(23);
  // 7919 leaves 41 on division by 101, and 101 is prime, so the 23 numbers differ and come out
  // unsorted: 0, 41, 82, 22, 63, 3 and so on.
  for (int i = 0; i < 23; ++i) runs.push_back("runs/" + std::to_string(i * 7919 % 101));
  // "runs/3" is already there from i = 5, so the 28 entries hold 27 distinct runs. The last name
  // starts with byte 0xC3, which sorts after the ASCII names only if bytes compare as unsigned, as
  // std::string does.
  runs.insert(runs.end(), {"B", "a", "a/b", "runs/3", "\xC3\xA9t\xC3\xA9"});
  std::vector<std::string> distinct = runs;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  EXPECT_EQ(batch::selectShard(runs, 0, 1), distinct);
  EXPECT_EQ(distinct.front(), "B");
  for (unsigned n = 1; n <= 8; ++n) {
    SCOPED_TRACE(n);
    // A shard has to depend on the set of runs, not on their order, or two processes given
    // differently ordered lists would overlap or leave gaps.
    std::vector<std::string> reversed(runs.rbegin(), runs.rend());
    std::vector<std::string> all;
    for (unsigned k = 0; k < n; ++k) {
      const auto part = batch::selectShard(runs, k, n);
      EXPECT_EQ(part, batch::selectShard(reversed, k, n));
      // The first size % n shards take one run more. With 27 runs and n = 8, shards 0 to 2 get 4
      // each and shards 3 to 7 get 3 each, which makes 27.
      const std::size_t want = distinct.size() / n + (k < distinct.size() % n ? 1 : 0);
      EXPECT_EQ(part.size(), want);
      all.insert(all.end(), part.begin(), part.end());
    }
    // Sorted but not made unique: a run given to two shards stays in twice and breaks the
    // comparison, as a run given to none does.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, distinct);
  }
}

// One CR before each line end is dropped (a list written on Windows), empty
// lines are skipped, a NUL byte is refused with its line.
TEST(BatchTest, RunList) {
  using Runs = std::vector<std::string>;
  struct Case {
    // A std::string and not a char pointer, because two of the texts hold a NUL byte; their s
    // suffix keeps what follows it.
    std::string text;
    Runs runs;
    std::string error;  // empty: none
  } cases[] = {
      {"a\n\nb c\n/abs/run\n\n", {"a", "b c", "/abs/run"}, ""},
      {"a\r\nb\r\n\r\nc", {"a", "b", "c"}, ""},
      {"last\r", {"last"}, ""},
      {"a\r\r\nb\rc\n", {"a\r", "b\rc"}, ""},  // only the one before the line end
      {"", {}, ""},
      {"a\nb\nc\0d\n"s, {}, "egomap batch: cannot read list: NUL byte in line 3"},
      {"a\r\n\r\n\0"s, {}, "egomap batch: cannot read list: NUL byte in line 3"},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the CR and NUL bytes, so the trace stays readable.
    SCOPED_TRACE(testing::PrintToString(c.text));
    if (c.error.empty()) {
      EXPECT_EQ(batch::parseRunList(c.text, "list"), c.runs);
      continue;
    }
    try {
      batch::parseRunList(c.text, "list");
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

// A list that cannot be read is an error naming it and the cause, a folder too.
TEST(BatchTest, RunListThatCannotBeRead) {
  testing_support::TempDir tmp;
  testing_support::writeFile(tmp.file("list"), "a\r\nb\n");
  EXPECT_EQ(batch::readRunList(tmp.file("list")), (std::vector<std::string>{"a", "b"}));
  // On Linux a folder can be opened for reading and fails only at the first read, so the reason
  // has to come from the read as well as from the open.
  const std::string cases[][2] = {{tmp.path(), "Is a directory"},
                                  {tmp.file("nope"), "No such file or directory"}};
  for (const auto& [path, reason] : cases) {
    try {
      batch::readRunList(path);
      ADD_FAILURE() << path;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), "egomap batch: cannot read " + path + ": " + reason);
    }
  }
}

// CR, LF and tab get their short escapes, other control bytes \x and two upper-case hex digits.
// The bytes of é are not control characters and pass unchanged. Of the terminal sequence only the
// ESC byte is replaced; the "[2J" after it is plain text.
TEST(BatchTest, PrintableEscapesControlCharacters) {
  EXPECT_EQ(batch::printable("runs/é 1"), "runs/é 1");
  EXPECT_EQ(batch::printable("a\rb\nc\td\x1b[2J\x7f\x01"s + '\0'),
            "a\\rb\\nc\\td\\x1B[2J\\x7F\\x01\\x00");
}

// Spellings of one folder are one run, named as the first in byte order;
// folders that cannot be stat'ed are kept by their text.
TEST(BatchTest, ShardsDropSpellingsOfOneFolder) {
  testing_support::TempDir tmp;
  const std::string trail = tmp.file("trail");
  const std::string other = tmp.file("other");
  mkdir(trail.c_str(), 0755);
  mkdir(other.c_str(), 0755);
  // Without the link its path could not be stat'ed and would be kept as a run of its own, so the
  // test stops here if it can't be made.
  ASSERT_EQ(symlink(trail.c_str(), tmp.file("link").c_str()), 0);
  // Five of the eight entries are spellings of trail: with one or two slashes at the end, through
  // "/./", through the link, and plain.
  const std::vector<std::string> runs = {
      trail + "/", tmp.path() + "/./trail", tmp.file("link"),     other,
      trail,       tmp.file("missing"),     tmp.file("missing/"), trail + "//"};
  // "/./trail" stands for trail since '.' sorts before letters. The two spellings of missing both
  // stay, as there is no folder to tell that they are the same.
  const std::vector<std::string> want = {tmp.path() + "/./trail", tmp.file("missing"),
                                         tmp.file("missing/"), other};
  EXPECT_EQ(batch::selectShard(runs, 0, 1), want);
  // Spellings are dropped before the runs are dealt out in turn: of the four left, shard 1 of 2
  // gets positions 1 and 3.
  EXPECT_EQ(batch::selectShard(runs, 1, 2), (std::vector<std::string>{want[1], want[3]}));
}

TEST(BatchTest, SummaryJsonRoundTrip) {
  batch::Summary s;
  // One more than the three runs pushed below, as in a batch stopped early; the totals and the
  // summary line report this number, not the size of runs.
  s.listed = 4;
  s.seconds = 2.5;
  s.interrupted = "SIGTERM";
  s.runs.push_back({"r1", batch::Status::ANNOTATED, {100, 20, 5, 0.25}, "", true});
  s.runs.push_back({"r2", batch::Status::SKIPPED, {}, ""});
  s.runs.push_back({"r\"3", batch::Status::FAILED, {0, 0, 0, 0.5}, "Can not open file \"x\"."});
  const std::string text = batch::summaryJson(s);
  const auto j = nlohmann::json::parse(text);
  // Compared as parsed JSON, so key order and spacing don't matter. off_link is a percentage of
  // the ego rows: 5 of 20 gives 25.0.
  EXPECT_EQ(j["runs"][0],
            nlohmann::json::parse(R"({"path": "r1", "status": "annotated", "rows": 100,
                "ego_rows": 20, "rows_on_no_link": 5, "off_link": 25.0, "off_link_flagged": true,
                "seconds": 0.25, "error": null})"));
  // A skipped run has no ego rows to divide by, so its share is null, not 0.
  EXPECT_EQ(j["runs"][1]["off_link"], nullptr);
  EXPECT_EQ(j["runs"][1]["off_link_flagged"], false);
  EXPECT_EQ(j["runs"][2]["error"], "Can not open file \"x\".");
  // share_on_no_link is a fraction, 5 / 20 = 0.25, unlike the percentage in each run. The rate
  // uses the batch's own time, 100 rows / 2.5 s = 40, not the 0.75 s the runs add up to.
  EXPECT_EQ(j["totals"], nlohmann::json::parse(R"({"runs": 4, "annotated": 1, "skipped": 1,
                "failed": 1, "rows": 100, "ego_rows": 20, "rows_on_no_link": 5,
                "share_on_no_link": 0.25, "off_link_flagged": 1, "seconds": 2.5, "rows_per_second": 40.0,
                "interrupted": "SIGTERM"})"));
  EXPECT_EQ(batch::summaryJson(batch::parseSummary(text)), text);
  EXPECT_EQ(batch::summaryLine(s),
            "egomap batch: 1 annotated, 1 skipped, 1 failed of 4 runs, interrupted by SIGTERM; "
            "100 rows, 20 ego rows, 25.00% of them on no link; 2.50 s, 40 rows/s; 1 run flagged "
            "by --warn-off-link");
  // A summary of an earlier version, without off_link, still reads.
  const batch::Summary old = batch::parseSummary(R"({"runs": [{"path": "a", "status": "annotated",
      "rows": 4, "ego_rows": 2, "rows_on_no_link": 2, "seconds": 0.5, "error": null}],
      "totals": {"runs": 1, "seconds": 0.5, "interrupted": null}})");
  ASSERT_EQ(old.runs.size(), 1u);
  EXPECT_FALSE(old.runs[0].off_link_flagged);
  // off_link is worked out from the counts when writing, so it appears even though the text read
  // had none: 2 of 2 ego rows give 100.
  EXPECT_EQ(nlohmann::json::parse(batch::summaryJson(old))["runs"][0]["off_link"], 100.0);
  // Malformed summaries have to end in std::runtime_error. The JSON library's own exceptions
  // derive from std::exception directly and would not pass here.
  EXPECT_THROW(batch::parseSummary("[]"), std::runtime_error);
  EXPECT_THROW(batch::parseSummary("{\"runs\": [{\"path\": 1}]}"), std::runtime_error);
}

}  // namespace
