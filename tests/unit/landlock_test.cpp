#include "sandbox/landlock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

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

// The names the kernel's audit records use for the same rights.
TEST(LandlockRightNames, Table) {
  const struct {
    std::uint64_t mask;
    const char* want;
  } cases[] = {
      {0, ""},
      {0x2, "fs.write_file"},
      {0xC002, "fs.write_file,fs.truncate,fs.ioctl_dev"},
      {0x1FF2,
       "fs.write_file,fs.remove_dir,fs.remove_file,fs.make_char,fs.make_dir,fs.make_reg,"
       "fs.make_sock,fs.make_fifo,fs.make_block,fs.make_sym"},
      {0xFFF2,
       "fs.write_file,fs.remove_dir,fs.remove_file,fs.make_char,fs.make_dir,fs.make_reg,"
       "fs.make_sock,fs.make_fifo,fs.make_block,fs.make_sym,fs.refer,fs.truncate,fs.ioctl_dev"},
      {0xD, "fs.execute,fs.read_file,fs.read_dir"},
      // Bits past the file-system rights this program knows are not named.
      {0x10000 | 0x2, "fs.write_file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    EXPECT_EQ(landlockRightNames(c.mask), c.want);
  }
}

}  // namespace
