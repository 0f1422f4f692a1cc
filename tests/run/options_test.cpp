// The run's options: matcher names, the match parameters set by name, each
// group's validation, and how a jobs count becomes threads.
#include <egomap/run.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Returns the message of the std::invalid_argument that f throws, or "" when f returns normally.
// An exception of another type passes through and fails the calling test.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(RunOptionsTest, MatcherNamesReadBack) {
  for (run::Match m : {run::Match::FIRST, run::Match::NEAREST, run::Match::ROUTE}) {
    EXPECT_EQ(run::parseMatcher(run::matcherName(m)), m);
  }
  // Matching is case-sensitive: "route" differs from the refused name only in its first letter.
  EXPECT_EQ(errorOf([] { run::parseMatcher("Route"); }),
            "unknown matcher 'Route' (first, nearest, route)");
  EXPECT_EQ(errorOf([] { run::parseMatcher(""); }), "unknown matcher '' (first, nearest, route)");
}

TEST(RunOptionsTest, EveryParameterReadsBackItsDefaultAndIsInItsRange) {
  const MatchParams defaults;
  std::vector<std::string> names;
  for (const run::MatchParamSpec& p : run::matchParams()) {
    SCOPED_TRACE(p.name);
    names.push_back(p.name);
    // The != between the two null tests is an exclusive or: a spec with both pointers set fails,
    // and so does one with neither.
    EXPECT_TRUE((p.real == nullptr) != (p.count == nullptr));
    const double value = run::matchParam(defaults, p.name);
    EXPECT_GE(value, p.min);
    EXPECT_LE(value, p.max);
    MatchParams set;
    // The upper limit itself must be accepted and read back exactly, for counts as well as reals.
    run::setMatchParam(set, p.name, p.max);
    EXPECT_EQ(run::matchParam(set, p.name), p.max);
  }
  // Every tunable of MatchParams can be named: 34 reals and five counts.
  EXPECT_EQ(names.size(), 39u);
  EXPECT_EQ(run::MatchOptions{}.validate(), "");
}

// Values are tried on and just past the limits: 127 is taken and 128 refused. 2.5 lies between 1
// and 127 but is still refused, because a count must be whole. NaN needs its own row, since it
// compares false with both limits and a plain "below min or above max" test would let it through.
TEST(RunOptionsTest, SetMatchParamRefusesBadNamesAndValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double value;
    std::string error;  // "" when accepted
  } cases[] = {
      {"sigma", 0.25, ""},
      {"join_tolerance", 0, ""},
      {"max_candidates", 3, ""},
      {"max_candidates", 127, ""},
      {"sigma", 0, "match parameter sigma: want a number from 0.001 to 1000, got 0"},
      {"sigma", -1, "match parameter sigma: want a number from 0.001 to 1000, got -1"},
      {"jump_cost", inf, "match parameter jump_cost: want a number from 0 to 1e+06, got inf"},
      {"jump_cost", nan, "match parameter jump_cost: want a number from 0 to 1e+06, got nan"},
      {"max_candidates", 2.5,
       "match parameter max_candidates: want a whole number from 1 to 127, got 2.5"},
      {"max_candidates", 128,
       "match parameter max_candidates: want a whole number from 1 to 127, got 128"},
      {"max_candidates", 0,
       "match parameter max_candidates: want a whole number from 1 to 127, got 0"},
      {"Sigma", 1, "unknown match parameter 'Sigma' (parameters: " + run::matchParamNames() + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + std::to_string(c.value));
    MatchParams params;
    const MatchParams before = params;
    EXPECT_EQ(errorOf([&] { run::setMatchParam(params, c.name, c.value); }), c.error);
    if (c.error.empty()) {
      // Exact comparison works here because 0.25, 0, 3 and 127 have no rounding error in binary.
      EXPECT_EQ(run::matchParam(params, c.name), c.value);
    } else {
      EXPECT_EQ(run::matchParam(params, "sigma"), before.sigma);  // left as it was
    }
  }
  // rfind with position 0 can match only at the start, so this is a prefix test that also pins the
  // order of the first two names.
  EXPECT_EQ(run::matchParamNames().rfind("lane_half_width, sigma, ", 0), 0u);
}

TEST(RunOptionsTest, EachGroupReportsWhatIsWrong) {
  run::Options o;
  EXPECT_EQ(o.validate(), "");
  o.read.y_offset = std::numeric_limits<double>::infinity();
  EXPECT_EQ(o.read.validate(), "offset: not a finite number: 258109.4239876 inf");
  // The whole-run check passes a group's message on unchanged.
  EXPECT_EQ(o.validate(), o.read.validate());
  // Each group is reset before the next is broken, so the message expected next can come only from
  // the new fault.
  o.read = {};
  o.match.params.stand_weight = -0.5;  // set around setMatchParam
  EXPECT_EQ(o.validate(), "match parameter stand_weight: want a number from 0 to 1000, got -0.5");
  o.match = {};
  // The values just outside each end, 0 and 1025; line by line below, 1024 itself passes.
  for (unsigned jobs : {0u, run::MAX_JOBS + 1}) {
    o.exec.jobs = jobs;
    EXPECT_EQ(o.validate(), "jobs: want 1 to 1024, got " + std::to_string(jobs));
  }
  o.exec.jobs = run::MAX_JOBS;
  EXPECT_EQ(o.validate(), "");
}

TEST(RunOptionsTest, AnnotateRefusesOptionsThatCannotBeRun) {
  run::Options o;
  // Only jobs differs from the defaults, so annotate must throw the text that validate() returns
  // for it.
  o.exec.jobs = 0;
  EXPECT_EQ(errorOf([&] { run::annotate(o); }), "jobs: want 1 to 1024, got 0");
}

TEST(RunThreadsTest, ThreadsNeverExceedWhatTheProcessAllows) {
  const unsigned cores = run::threadsFor(run::MAX_JOBS);
  EXPECT_GE(cores, 1u);
  EXPECT_LE(cores, run::availableCores());
  // A count of 0, which validate() refuses, still gives one thread here.
  EXPECT_EQ(run::threadsFor(0), 1u);
  EXPECT_EQ(run::threadsFor(1), 1u);
  EXPECT_LE(run::defaultJobs(), run::MAX_JOBS);
}

TEST(RunThreadsTest, ForSlicesCoversEveryItemOnceAndRethrows) {
  for (std::size_t count : {0u, 1u, 999u, 100000u}) {
    // Slices may run at the same time, so the counters are atomic; each starts at 0.
    std::vector<std::atomic<int>> seen(count);
    run::forSlices(run::MAX_JOBS, count, 100, [&](std::size_t begin, std::size_t end) {
      // An empty slice is tolerated only when there are no items at all.
      EXPECT_TRUE(begin < end || count == 0);
      for (std::size_t i = begin; i < end; ++i) ++seen[i];
    });
    // A count of 0 means an item was missed, 2 that slices overlapped. ASSERT stops at the first
    // bad index instead of reporting up to 100000.
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(seen[i].load(), 1) << i;
  }
  // An exception thrown inside a slice must reach the caller with its type kept; one escaping a
  // std::thread would end the process.
  EXPECT_THROW(run::forSlices(8, 100000, 10,
                              [](std::size_t, std::size_t end) {
                                // The last slice, which exists on any number of cores.
                                if (end == 100000) throw std::runtime_error("slice");
                              }),
               std::runtime_error);
}

}  // namespace
