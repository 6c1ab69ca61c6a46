#include "sandbox/paths.h"

#include <gtest/gtest.h>

using namespace sandbox;

TEST(CleanPath, Basic) { EXPECT_EQ(cleanPath("/a/b/../c/"), "/a/c"); }
