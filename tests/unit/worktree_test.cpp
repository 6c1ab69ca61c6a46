// The lexical checks that decide which git paths of a linked worktree are
// trusted: the git directory's place by name, and where a path may resolve.
#include "sandbox/worktree.h"

#include <gtest/gtest.h>

#include <string>

using namespace sandbox;

namespace {

TEST(IsValidGitDir, Table) {
  struct Case {
    const char* repoRoot;
    const char* gitDir;
    bool want;
  };
  const Case cases[] = {
      {"/r", "/r/.git/worktrees/wt", true},
      {"/r", "/r/.git/worktrees/wt/sub", true},
      {"/r", "/r/.git/worktrees", false},
      {"/r", "/r/.git/worktrees/", false},
      {"/r", "/r/.git/worktrees/.", false},
      {"/r", "/r/.git/worktrees/..", false},
      {"/r", "/r/.git/worktrees/wt/../../hooks", false},
      {"/r", "/r/.git/worktrees/./wt", false},
      {"/r", "/r/.git/worktreesx/wt", false},
      {"/r", "/r/.git/objects", false},
      {"/r", "/other/.git/worktrees/wt", false},
      {"/r", "/rr/.git/worktrees/wt", false},
      // Pieces that merely start with dots are names like any other.
      {"/r", "/r/.git/worktrees/..wt", true},
      {"/r", "/r/.git/worktrees/.wt", true},
      // A repository at the root: one slash at the front of the prefix.
      {"/", "/.git/worktrees/wt", true},
      {"/", "//.git/worktrees/wt", false},
      // Compared as written: no link is resolved, nothing is cleaned.
      {"/link", "/r/.git/worktrees/wt", false},
      {"/r/", "/r/.git/worktrees/wt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.repoRoot) + " " + c.gitDir);
    EXPECT_EQ(isValidGitDir(c.repoRoot, c.gitDir), c.want);
  }
}

TEST(ExtraPathAdmits, Table) {
  struct Case {
    ExtraPath where;
    const char* resolved;
    bool want;
  };
  const ExtraPath gitDir{"/r/.git/worktrees/wt", "/r/.git/worktrees", true};
  const ExtraPath objects{"/r/.git/objects", "/r/.git/objects", false};
  const ExtraPath fromRoot{"/x", "/", true};
  const Case cases[] = {
      {gitDir, "/r/.git/worktrees/wt", true},
      {gitDir, "/r/.git/worktrees/wt/sub", true},
      {gitDir, "/r/.git/worktrees", false},
      {gitDir, "/r/.git/worktrees/", false},
      {gitDir, "/r/.git/worktreesx", false},
      {gitDir, "/r/.git/hooks", false},
      {gitDir, "/r/.git", false},
      {gitDir, "/home/u", false},
      {objects, "/r/.git/objects", true},
      {objects, "/r/.git/objects/pack", false},
      {objects, "/r/.git/objectsx", false},
      {objects, "/r/.git/config", false},
      {objects, "/", false},
      {fromRoot, "/a", true},
      {fromRoot, "/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where.anchor + (c.where.beneath ? " beneath, " : " exactly, ") + c.resolved);
    EXPECT_EQ(c.where.admits(c.resolved), c.want);
  }
}

}  // namespace
