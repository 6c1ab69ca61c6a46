#include "sandbox/landlock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace sandbox;

namespace {

// What a ruleset handles, what each kind of rule grants on a directory and
// on another file, and the scopes, per ABI up to one past the newest known.
// Device nodes are handled on every ABI and granted nowhere; named sockets
// (ABI 9) are granted beneath the worktree and extra paths only.
TEST(LandlockMasks, PerABI) {
  const struct {
    int abi;
    std::uint64_t handled;
    std::uint64_t shared;  // /tmp and the git paths, as directories
    std::uint64_t owned;   // the worktree and extra paths, as directories
    std::uint64_t sharedFile, ownedFile;
    std::uint64_t scoped;
  } cases[] = {
      {1, 0x1FF2, 0x17B2, 0x17B2, 0x2, 0x2, 0},
      {2, 0x3FF2, 0x37B2, 0x37B2, 0x2, 0x2, 0},
      {3, 0x7FF2, 0x77B2, 0x77B2, 0x4002, 0x4002, 0},
      {4, 0x7FF2, 0x77B2, 0x77B2, 0x4002, 0x4002, 0},
      {5, 0xFFF2, 0xF7B2, 0xF7B2, 0xC002, 0xC002, 0},
      {6, 0xFFF2, 0xF7B2, 0xF7B2, 0xC002, 0xC002, 3},
      {7, 0xFFF2, 0xF7B2, 0xF7B2, 0xC002, 0xC002, 3},
      {8, 0xFFF2, 0xF7B2, 0xF7B2, 0xC002, 0xC002, 3},
      {9, 0x1FFF2, 0xF7B2, 0x1F7B2, 0xC002, 0x1C002, 3},
      {10, 0x1FFF2, 0xF7B2, 0x1F7B2, 0xC002, 0x1C002, 3},
      {11, 0x1FFF2, 0xF7B2, 0x1F7B2, 0xC002, 0x1C002, 3},
      {12, 0x1FFF2, 0xF7B2, 0x1F7B2, 0xC002, 0x1C002, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.abi);
    const std::uint64_t handled = landlockWriteMaskForABI(c.abi);
    EXPECT_EQ(handled, c.handled);
    EXPECT_EQ(landlockScopesForABI(c.abi), c.scoped);
    for (const auto kind : {LandlockPathKind::always, LandlockPathKind::git}) {
      const std::uint64_t dir = landlockGrantMask(c.abi, kind);
      EXPECT_EQ(dir, c.shared);
      EXPECT_EQ(landlockRuleMask(dir, /*isDirectory=*/true), c.shared);
      EXPECT_EQ(landlockRuleMask(dir, /*isDirectory=*/false), c.sharedFile);
    }
    for (const auto kind : {LandlockPathKind::worktree, LandlockPathKind::extra}) {
      const std::uint64_t dir = landlockGrantMask(c.abi, kind);
      EXPECT_EQ(dir, c.owned);
      EXPECT_EQ(landlockRuleMask(dir, /*isDirectory=*/false), c.ownedFile);
    }
    // Execute, read file and read directory are never handled, so reading
    // and running stay free everywhere; make_char and make_block are
    // handled and granted on no path.
    EXPECT_EQ(handled & 0xD, 0u);
    EXPECT_EQ(handled & 0x840, 0x840u);
    EXPECT_EQ(c.owned & 0x840, 0u);
  }
}

// What the report says stays open, per ABI and for the fallback (0).
TEST(LandlockOutsideReach, PerABI) {
  using Lines = std::vector<std::string>;
  const std::string scopes = "abstract sockets made outside and signals to processes outside";
  // Below ABI 9 the socket broker decides named sockets.
  const std::string brokered =
      "named sockets made outside are refused by the socket broker, which stays the command's "
      "parent; those beneath the worktree and the extra paths stay reachable";
  const struct {
    int abi;
    Lines want;
  } cases[] = {
      {0,
       {"signals to processes outside are refused: the command has a process namespace of its own",
        "unix sockets are refused, but for stream and seqpacket socket pairs: no abstract or "
        "named socket made outside can be reached, and the command's own socket servers need "
        "the Landlock road"}},
      {1, {scopes + " are refused by the socket broker", brokered}},
      {5, {scopes + " are refused by the socket broker", brokered}},
      {6, {scopes + " are refused", brokered}},
      {8, {scopes + " are refused", brokered}},
      {9,
       {"abstract sockets made outside, signals to processes outside and named sockets made "
        "outside are refused",
        "named sockets beneath the worktree and the extra paths stay reachable"}},
      {12,
       {"abstract sockets made outside, signals to processes outside and named sockets made "
        "outside are refused",
        "named sockets beneath the worktree and the extra paths stay reachable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.abi);
    EXPECT_EQ(landlockOutsideReach(c.abi), c.want);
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
      {0x1C002, "fs.write_file,fs.truncate,fs.ioctl_dev,fs.resolve_unix"},
      // Bits past the file-system rights this program knows are not named.
      {0x20000 | 0x2, "fs.write_file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    EXPECT_EQ(landlockRightNames(c.mask), c.want);
  }
}

}  // namespace
