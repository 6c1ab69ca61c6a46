#include <gtest/gtest.h>

#include "support/run.h"

using namespace testing_support;

TEST(Cli, UsageWithoutArguments) {
  const RunResult r = run({sandboxBin()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "usage: " + sandboxBin() + " <worktree-dir> [--] <command...>\n");
}
