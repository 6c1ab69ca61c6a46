// Recognition of a linked git worktree nested in its repository, and the git
// metadata directories it needs writable.
#pragma once

#include <string>
#include <vector>

#include "sandbox/error.h"
#include "sandbox/paths.h"

namespace sandbox {

// The common directory's shared paths; each is empty when it does not exist.
struct CommonPaths {
  std::string objects;
  std::string refs;
  std::string logs;
};

// The extra writable paths for `worktreeDir`: its private git directory,
// then the repository's objects, refs and logs. Never fails: anything
// unexpected leaves paths out. Each entry carries the place it must resolve
// to, checked where the path is finally used.
std::vector<ExtraPath> resolveWorktreeGitPaths(const std::string& worktreeDir);

// The git directory named by the worktree's ".git" file, absolute and clean.
Result<std::string> parseWorktreeGitDir(const std::string& worktreeDir);

// The nearest directory from `worktreeDir` upwards holding a ".git"
// directory, or "" when there is none.
std::string resolveRepoRoot(const std::string& worktreeDir);

// Whether `gitDir` lies, by name, strictly inside repoRoot/.git/worktrees.
bool isValidGitDir(const std::string& repoRoot, const std::string& gitDir);

// The objects, refs and logs directories named by gitDir/commondir.
CommonPaths parseCommondirPaths(const std::string& gitDir);

// The trimmed first line of a file; a missing file gives "". The line must
// end within the first 65536 bytes.
Result<std::string> readFirstLine(const std::string& path);

}  // namespace sandbox
