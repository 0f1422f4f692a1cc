#include <gtest/gtest.h>

#include "support/test_support.h"

using namespace testing_support;

// The e2e helpers themselves: output capture and exit status of a real process.
TEST(TestSupport, RunsTheBinaryAndCapturesBothStreams) {
  const ProcessResult r = runEgomap({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.out.empty());
  const ProcessResult bad = runEgomap({"--no-such-option"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("--no-such-option"), std::string::npos);
}
