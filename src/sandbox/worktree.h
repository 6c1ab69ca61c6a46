// Recognition of a linked git worktree nested in its repository, and the git
// metadata directories it needs writable.
//
// Everything read here (the worktree's .git file, the git directory's
// gitdir and commondir files) can be written by an earlier confined command,
// and a process it left running may change it while this launch runs. So
// each directory is decided on an opened descriptor and its identity, never
// on a name looked up twice, and only small regular files are read.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "sandbox/error.h"
#include "sandbox/report.h"
#include "sandbox/sys.h"

namespace sandbox {

// One git metadata directory admitted as writable.
struct GitPath {
  // Where it lies: the repository's git directory as the kernel names it,
  // followed by fixed names. Used to bind it under the fallback and in
  // reports; never read back from a file.
  std::string name;
  // The directory itself, opened without following links below the
  // repository's git directory.
  Fd fd;
  dev_t dev = 0;
  ino_t ino = 0;
};

// What the worktree needs besides itself: its git directory, then the
// repository's objects, refs and logs, each when admitted.
struct WorktreeGit {
  std::vector<GitPath> paths;
};

// The git paths for `worktreeDir` (absolute, clean). Never fails: anything
// unexpected only leaves paths out, and with a `report`, says why there.
WorktreeGit resolveWorktreeGitPaths(const std::string& worktreeDir,
                                    const Reporter& report = {});

// The largest git file read; anything longer is not git's.
inline constexpr std::size_t kMaxGitFile = 65536;

// The git directory named by a worktree's .git file content: "gitdir: "
// and a path, absolute or relative to `worktreeDir`, after white space is
// trimmed from both ends. The result is absolute and clean. A NUL byte or
// any other content is an error.
Result<std::string> parseGitFile(std::string_view content,
                                 const std::string& worktreeDir);

// The trimmed first line of a file's content: up to the first newline, less
// one carriage return before it. An error when no newline ends it within
// kMaxGitFile bytes of content that long, or when the line holds a NUL.
Result<std::string> firstLine(std::string_view content);

// Reads the regular file `name` in the directory `dirFd`: not through a
// symbolic link, without blocking or taking a terminal, and no more than
// kMaxGitFile + 1 bytes, so that the caller can tell a file that is too
// long. `st` receives the opened file's status.
Result<std::string> readGitFile(int dirFd, const std::string& name,
                                struct stat* st = nullptr);

}  // namespace sandbox
