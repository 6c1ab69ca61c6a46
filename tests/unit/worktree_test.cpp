// Parsing git's own files: the worktree's .git file and the first line of a
// git directory's commondir. What they lead to on disk is checked by the
// integration tests.
#include "sandbox/worktree.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace sandbox;

namespace {

using namespace std::string_literals;

TEST(ParseGitFile, Table) {
  struct Case {
    std::string content;
    std::optional<std::string> want;  // nothing: refused
  };
  const Case cases[] = {
      {"gitdir: /r/.git/worktrees/wt\n", "/r/.git/worktrees/wt"},
      {"gitdir: ../.git/worktrees/wt", "/r/.git/worktrees/wt"},
      {"  gitdir: /r/.git/worktrees//wt/\r\n", "/r/.git/worktrees/wt"},
      // The path runs to the end of the trimmed content, line breaks and all.
      {"gitdir: /a/b\nx\n", "/a/b\nx"},
      // A blank after the one the prefix holds belongs to a relative path.
      {"gitdir:  /x", "/r/wt/ /x"},
      {"gitdir:\t/r/.git/worktrees/wt", std::nullopt},
      {"gitdir:/r/.git/worktrees/wt", std::nullopt},
      {"GITDIR: /r", std::nullopt},
      {"", std::nullopt},
      {"gitdir: /r/.git/worktrees/wt\0"s, std::nullopt},
      {"gitdir: /r/.git/worktrees/wt\0x"s, std::nullopt},
      {"\0gitdir: /r"s, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const auto got = parseGitFile(c.content, "/r/wt");
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST(FirstLine, Table) {
  const std::string pad65530(65530, ' '), pad65531(65531, ' ');
  struct Case {
    std::string content;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"../..\n", "../.."},
      {"../..", "../.."},
      {"  ../..\t \r\nx\n", "../.."},
      {"\n../..\n", ""},
      {"", ""},
      {"a\r\r\n", "a"},
      // The newline must lie within the first 65536 bytes.
      {pad65530 + "../..", "../.."},
      {pad65530 + "../..\n", "../.."},
      {pad65531 + "../..", std::nullopt},
      {pad65531 + "../..\n", std::nullopt},
      {"../..\0\n"s, std::nullopt},
      {"../..\nx\0"s, "../.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.size());
    const auto got = firstLine(c.content);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

}  // namespace
