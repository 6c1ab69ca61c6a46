// Recognition of a linked git worktree wherever it lies, and the git
// metadata directories it needs writable. The repository's own back-link
// (its git directory's gitdir file, naming this worktree's .git) decides,
// not where the worktree lies.
//
// Everything read here (the worktree's .git file, the git directory's
// gitdir and commondir files) can be written by an earlier confined command,
// and a process it left running may change it while this launch runs. So
// each directory is decided on an opened descriptor and its identity, never
// on a name looked up twice, and only small regular files are read.
#pragma once

#include <sys/types.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/error.h"
#include "sandbox/report.h"
#include "sandbox/sys.h"

namespace sandbox {

// One git metadata directory admitted as writable.
struct GitPath {
  // Where it lies: the repository's common directory as the kernel names
  // it, followed by fixed names. Used to bind it under the fallback and in
  // reports; never read back from a file.
  std::string name;
  // The directory itself, opened without following links below the
  // repository's common directory.
  Fd fd;
  dev_t dev = 0;
  ino_t ino = 0;
};

// What the worktree needs besides itself: its git directory, then the
// repository's objects, refs, logs and reftable, each when admitted.
struct WorktreeGit {
  std::vector<GitPath> paths;
  // The worktree's real place as the decision used it; empty when nothing
  // needed it (no .git file, no report).
  std::string worktree;
};

// The git paths for the worktree `worktreeDir` (absolute, clean), taken at
// its real place: where the kernel says the opened directory lies. Never
// fails: anything unexpected only leaves paths out, and with a `report`,
// says why there.
WorktreeGit resolveWorktreeGitPaths(const std::string& worktreeDir,
                                    const Reporter& report = {});

// The same, with the worktree already opened (`worktreeFd`, any kind of
// descriptor, of status `st`): its .git is read relative to that
// descriptor, so the worktree is looked up only once, and its real place is
// asked of the kernel only when a .git file or the report needs it (`given`
// stands in when the kernel cannot name it).
WorktreeGit resolveWorktreeGitPaths(int worktreeFd, const struct stat& st,
                                    const std::string& given, const Reporter& report = {});

// A file's identity.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};
FileId fileIdOf(const struct stat& st);

// The repository's shared directories a worktree may write, in this order.
// Under git's files ref store refs and logs hold the shared references and
// their logs; under the reftable store every shared reference, log and lock
// lies in reftable.
inline constexpr std::array<const char*, 4> kSharedGitDirs{"objects", "refs", "logs",
                                                           "reftable"};

// What a launch finds about a worktree's git files, gathered by system
// calls step by step; a step is only taken when the one before it gave
// something to look at, and a fact not looked at holds an error.
struct GitFacts {
  // W: the worktree's real place, absolute and clean.
  std::string worktree;
  // An error when W could not be opened as a directory.
  Result<void> worktreeOpened;
  // W/.git, read with readGitFile, and the identity of the file read.
  Result<std::string> gitFile;
  FileId gitFileId;
  // C: the directory the .git file's text names as the repository's common
  // directory, opened by that name (links followed: the text is only a
  // lead), and where the kernel says it lies ("" when that is unknown).
  Result<FileId> common;
  std::string commonPlace;
  // N: C/worktrees/NAME, each step opened without following a link.
  Result<FileId> gitDir;
  // What the .git file's text leads to, links followed.
  Result<FileId> gitDirNamed;
  // N/gitdir as read, and what its cleaned text leads to, links followed.
  Result<std::string> backLink;
  Result<FileId> backLinkLeadsTo;
  // N/commondir as read, and what its first line leads to.
  Result<std::string> commondir;
  Result<FileId> commondirLeadsTo;
  // C/objects, C/refs, C/logs and C/reftable, each opened without
  // following a link.
  std::array<Result<FileId>, kSharedGitDirs.size()> shared;

  GitFacts();
};

// Which of the gathered directories to admit, and under which names.
struct GitGrant {
  std::string name;
  // 0: the worktree's git directory N; 1 + i: kSharedGitDirs[i].
  int slot = 0;
};

// The rule, over gathered facts only:
//  1. W/.git holds "gitdir: G"; G, relative to W when relative, is cleaned.
//  2. G must be C/worktrees/NAME (exactly one name below a directory called
//     worktrees); the opened N must be what G leads to.
//  3. N/gitdir, cleaned (relative to N's real place when relative), must
//     read W/.git as text and lead to the very file read as W/.git.
//  4. N/commondir, when it has a first line, must lead to C; otherwise only
//     N is admitted.
//  5. N, then C's objects, refs, logs and reftable, each alone when it is a
//     real directory. Never C itself, its config, hooks, worktrees or
//     packed-refs.
// With a `report`, each refusal says why there.
std::vector<GitGrant> decideWorktreeGit(const GitFacts& facts, const Reporter& report = {});

// The text a cleaned relative or absolute `line` names, read in the
// directory `base`.
std::string pathFrom(const std::string& base, std::string_view line);

// The pieces of a git directory's cleaned path when it is exactly one name
// below a directory called worktrees: the common directory and the name.
struct LinkedGitDir {
  std::string common;
  std::string name;
};
std::optional<LinkedGitDir> splitLinkedGitDir(const std::string& gitDir);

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
