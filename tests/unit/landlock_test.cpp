#include "sandbox/landlock.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace sandbox;

namespace {

// What a ruleset handles and what its two kinds of rule grant, per ABI.
TEST(LandlockMasks, PerABI) {
  const struct {
    int abi;
    std::uint64_t ruleset;
    std::uint64_t file;
  } cases[] = {
      {1, 0x1FF2, 0x2},    {2, 0x3FF2, 0x2},    {3, 0x7FF2, 0x4002},
      {4, 0x7FF2, 0x4002}, {5, 0xFFF2, 0xC002}, {6, 0xFFF2, 0xC002},
      {7, 0xFFF2, 0xC002}, {8, 0xFFF2, 0xC002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.abi);
    const std::uint64_t mask = landlockWriteMaskForABI(c.abi);
    EXPECT_EQ(mask, c.ruleset);
    EXPECT_EQ(landlockRuleMask(mask, /*isDirectory=*/true), c.ruleset);
    EXPECT_EQ(landlockRuleMask(mask, /*isDirectory=*/false), c.file);
    // Execute, read file and read directory are never handled, so reading
    // and running stay free everywhere.
    EXPECT_EQ(mask & 0xD, 0u);
  }
}

}  // namespace
