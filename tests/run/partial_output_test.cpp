// What an output written in place holds: batches held until settled, written
// in whole groups of lines, and on a failure every whole group of the lines
// before it, as the sequential run writes them. Groups of 3 lines here.
#include "partial_output.h"

#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Lines "0\n" ... "<n-1>\n", from `first`.
std::string lines(int first, int n) {
  std::string text;
  for (int i = first; i < first + n; ++i) text += std::to_string(i) + "\n";
  return text;
}

// A batch at positions [start, end) with `n` lines, and the settled position
// given to release() after it (LLONG_MIN: none).
struct Step {
  long long start;
  long long end;
  int n;
  long long settled;
};

TEST(PartialOutput, WritesWholeGroupsAsTheSequentialRun) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    long long fail_at;   // LLONG_MAX: finish without a fault
    std::string during;  // written before the end
    std::string after;   // written in all
  } cases[] = {
      {"held until settled",
       {{0, 10, 2, LLONG_MIN}, {10, 20, 2, LLONG_MIN}},
       LLONG_MAX,
       "",
       lines(0, 4)},
      {"released in whole groups",
       {{0, 10, 2, 10}, {10, 20, 2, 20}, {20, 30, 4, 30}},
       LLONG_MAX,
       lines(0, 6),
       lines(0, 8)},
      {"a batch settled later than it ends",
       {{0, 10, 2, LLONG_MIN}, {10, 20, 2, 10}, {20, 30, 2, LLONG_MIN}},
       LLONG_MAX,
       "",
       lines(0, 6)},
      {"a failure inside the third batch: the lines of the batches before it",
       {{0, 10, 2, 10}, {10, 20, 2, 10}, {20, 30, 3, 10}},
       25,
       "",
       lines(0, 6)},
      {"a failure in the first batch", {{0, 10, 2, LLONG_MIN}}, 5, "", ""},
      {"a failure before batches already held",
       {{0, 10, 4, LLONG_MIN}, {10, 20, 4, LLONG_MIN}},
       10,
       "",
       lines(0, 3)},
      {"a failure after released lines kept back",
       {{0, 10, 4, 10}, {10, 20, 1, 20}, {20, 30, 4, LLONG_MIN}},
       20,
       lines(0, 3),
       lines(0, 3)},
      {"a failure after a batch ending a group",
       {{0, 10, 3, 10}, {10, 20, 3, LLONG_MIN}},
       15,
       lines(0, 3),
       lines(0, 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    io::LineWriter writer(out, "out");
    run::PartialOutput partial(writer, 3);
    int next = 0;
    for (const Step& s : c.steps) {
      partial.hold(s.start, s.end, lines(next, s.n), static_cast<std::uint64_t>(s.n));
      next += s.n;
      if (s.settled != LLONG_MIN) partial.release(s.settled);
    }
    EXPECT_EQ(out.str(), c.during);
    if (c.fail_at == LLONG_MAX) {
      partial.finish();
    } else {
      partial.fail(c.fail_at);
    }
    EXPECT_EQ(out.str(), c.after);
  }
}

}  // namespace
