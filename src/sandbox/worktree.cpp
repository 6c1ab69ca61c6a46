#include "sandbox/worktree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sandbox/paths.h"

namespace sandbox {

namespace {

const Error& notLookedAt() {
  static const Error e = Error::text("not looked at");
  return e;
}

Result<FileId> idOf(const Result<Fd>& fd) {
  if (!fd) return std::unexpected(fd.error());
  auto st = statFd(fd->get());
  if (!st) return std::unexpected(st.error());
  return fileIdOf(*st);
}

Result<FileId> idOfPath(const std::string& path) {
  auto st = statPath(path);
  if (!st) return std::unexpected(st.error());
  return fileIdOf(*st);
}

// The last element of a clean absolute path; "" for "/".
std::string_view baseName(std::string_view path) {
  return path.substr(path.rfind('/') + 1);
}

// A line for the debug report; kept out of line, so that the common path
// stays small. Every call site asks the reporter first, so that a launch
// nobody watches works nothing out for it.
[[gnu::cold, gnu::noinline]] void note(const Reporter& report,
                                       std::initializer_list<std::string_view> parts) {
  std::string line;
  for (std::string_view part : parts) line += part;
  report(line);
}

// The repository's common directory as reports and binds name it: where
// the kernel says the opened directory lies, or the text it was opened by
// when that is unknown (no /proc); either way checked again where used.
std::string commonName(const GitFacts& f, const LinkedGitDir& linked) {
  return f.commonPlace.empty() ? linked.common : f.commonPlace;
}

// The descriptors behind the gathered facts, handed on with the grants.
struct Opened {
  Fd gitDir;
  std::array<Fd, kSharedGitDirs.size()> shared;
};

Fd take(Result<Fd>& fd) { return fd ? std::move(*fd) : Fd(); }

// Where each shared directory sits in kSharedGitDirs.
constexpr std::size_t kRefs = 1, kLogs = 2, kReftable = 3;
static_assert(std::string_view(kSharedGitDirs[kRefs]) == "refs" &&
              std::string_view(kSharedGitDirs[kLogs]) == "logs" &&
              std::string_view(kSharedGitDirs[kReftable]) == "reftable");

// Gathers the facts the rule decides on; each directory is opened once and
// kept, so what is granted is what was looked at.
void gather(GitFacts& f, Opened& opened, int worktreeFd, const std::string& given) {
  struct stat gitFileSt {};
  f.gitFile = readGitFile(worktreeFd, ".git", &gitFileSt);
  if (!f.gitFile || f.gitFile->size() > kMaxGitFile) return;
  f.gitFileId = fileIdOf(gitFileSt);
  // Only a .git file makes the worktree's real place matter; most launches
  // never ask the kernel for it.
  if (f.worktree.empty()) {
    auto place = descriptorPath(worktreeFd);
    f.worktree = place ? std::move(*place) : given;
  }
  auto gitDirText = parseGitFile(*f.gitFile, f.worktree);
  if (!gitDirText) return;
  auto linked = splitLinkedGitDir(*gitDirText);
  if (!linked) return;

  auto common = openAt(AT_FDCWD, linked->common, O_PATH | O_DIRECTORY);
  f.common = idOf(common);
  if (!f.common) return;
  if (auto place = descriptorPath(common->get())) f.commonPlace = std::move(*place);
  auto worktrees = openDirNoFollow(common->get(), "worktrees");
  Result<Fd> gitDir = std::unexpected(worktrees ? notLookedAt() : worktrees.error());
  if (worktrees) gitDir = openDirNoFollow(worktrees->get(), linked->name);
  f.gitDir = idOf(gitDir);
  if (!f.gitDir) return;
  f.gitDirNamed = idOfPath(*gitDirText);

  const std::string gitDirName = joinPath({commonName(f, *linked), "worktrees", linked->name});
  f.backLink = readGitFile(gitDir->get(), "gitdir");
  if (f.backLink && f.backLink->size() <= kMaxGitFile)
    f.backLinkLeadsTo = idOfPath(pathFrom(gitDirName, trimSpace(*f.backLink)));

  f.commondir = readGitFile(gitDir->get(), "commondir");
  if (f.commondir)
    if (auto line = firstLine(*f.commondir); line && !line->empty())
      f.commondirLeadsTo = idOfPath(pathFrom(gitDirName, *line));
  for (std::size_t i = 0; i < kSharedGitDirs.size(); ++i) {
    auto fd = openDirNoFollow(common->get(), kSharedGitDirs[i]);
    f.shared[i] = idOf(fd);
    opened.shared[i] = take(fd);
  }
  opened.gitDir = take(gitDir);
}

// A reason why the .git file names no linked worktree's git directory.
[[gnu::cold, gnu::noinline]] std::string notLinkedReason(const std::string& gitDir) {
  std::string why = "not one name below a worktrees directory";
  if (gitDir.find("/modules/") != std::string::npos)
    why += " (a submodule's git directory: it would need the whole git directory, hooks and"
           " configuration included)";
  else
    why += " (a checkout with a separate git directory would need the whole git directory,"
           " hooks and configuration included)";
  return why;
}

// `place` is the worktree's real place, or empty to have it worked out from
// the descriptor when needed (`given` standing in when the kernel cannot
// name it).
WorktreeGit resolveAt(int worktreeFd, std::string place, const std::string& given,
                      Result<void> usable, const Reporter& report) {
  GitFacts facts;
  if (place.empty() && report) [[unlikely]] {
    auto named = descriptorPath(worktreeFd);
    place = named ? std::move(*named) : given;
  }
  facts.worktree = std::move(place);
  Opened opened;
  facts.worktreeOpened = usable;
  if (usable) gather(facts, opened, worktreeFd, given);
  WorktreeGit out;
  out.worktree = facts.worktree;
  for (const GitGrant& g : decideWorktreeGit(facts, report)) {
    const auto i = static_cast<std::size_t>(g.slot - 1);
    Fd& fd = g.slot == 0 ? opened.gitDir : opened.shared[i];
    const FileId id = g.slot == 0 ? *facts.gitDir : *facts.shared[i];
    out.paths.push_back({g.name, std::move(fd), id.dev, id.ino});
  }
  return out;
}

}  // namespace

FileId fileIdOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

GitFacts::GitFacts()
    : gitFile(std::unexpected(notLookedAt())),
      common(std::unexpected(notLookedAt())),
      gitDir(std::unexpected(notLookedAt())),
      gitDirNamed(std::unexpected(notLookedAt())),
      backLink(std::unexpected(notLookedAt())),
      backLinkLeadsTo(std::unexpected(notLookedAt())),
      commondir(std::unexpected(notLookedAt())),
      commondirLeadsTo(std::unexpected(notLookedAt())) {
  shared.fill(std::unexpected(notLookedAt()));
}

std::string pathFrom(const std::string& base, std::string_view line) {
  return isAbsPath(line) ? cleanPath(line) : joinPath({base, line});
}

std::optional<LinkedGitDir> splitLinkedGitDir(const std::string& gitDir) {
  if (!isAbsPath(gitDir)) return std::nullopt;
  const std::string_view name = baseName(gitDir);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::string parent = parentPath(gitDir);
  if (baseName(parent) != "worktrees") return std::nullopt;
  const std::string common = parentPath(parent);
  if (common == parent) return std::nullopt;
  return LinkedGitDir{common, std::string(name)};
}

std::vector<GitGrant> decideWorktreeGit(const GitFacts& f, const Reporter& report) {
  std::vector<GitGrant> grants;
  const std::string gitFileName = joinPath({f.worktree, ".git"});
  if (!f.worktreeOpened) {
    if (report)
      note(report, {"no git paths: ", f.worktree, ": ", f.worktreeOpened.error().message()});
    return grants;
  }
  if (!f.gitFile) {
    if (report) note(report, {"no git paths: ", gitFileName, ": ", f.gitFile.error().message()});
    return grants;
  }
  if (f.gitFile->size() > kMaxGitFile) {
    if (report)
      note(report, {"no git paths: ", gitFileName, ": larger than ", std::to_string(kMaxGitFile),
                    " bytes"});
    return grants;
  }
  auto gitDirText = parseGitFile(*f.gitFile, f.worktree);
  if (!gitDirText) {
    if (report) note(report, {"no git paths: ", gitFileName, ": ", gitDirText.error().message()});
    return grants;
  }
  const auto linked = splitLinkedGitDir(*gitDirText);
  if (!linked) {
    if (report)
      note(report, {"no git paths: ", gitFileName, " names ", *gitDirText, ", ",
                    notLinkedReason(*gitDirText)});
    return grants;
  }
  if (!f.common) {
    if (report)
      note(report, {"no git paths: ", gitFileName, " names ", *gitDirText,
                    ", whose repository cannot be opened (", linked->common, ": ",
                    f.common.error().message(), ")"});
    return grants;
  }
  const std::string common = commonName(f, *linked);
  const std::string gitDirName = joinPath({common, "worktrees", linked->name});
  if (!f.gitDir) {
    if (report)
      note(report, {"git path ", gitDirName, ": left out: not a real directory (",
                    f.gitDir.error().message(), ")"});
    return grants;
  }
  if (!f.gitDirNamed || *f.gitDirNamed != *f.gitDir) {
    if (report)
      note(report, {"git path ", *gitDirText, ": left out: leads elsewhere, not to ", gitDirName});
    return grants;
  }

  // Tied to this worktree: git's back-link names this very .git file, by
  // its place and by identity. The text is compared as written, without
  // resolving links in it: a link in a place the command can write (another
  // worktree's .git turned into a link to this one) must not make that
  // worktree's registration this one's; nor may a hard link.
  if (!f.backLink || f.backLink->size() > kMaxGitFile ||
      f.backLink->find('\0') != std::string::npos || trimSpace(*f.backLink).empty()) {
    if (report)
      note(report, {"git path ", gitDirName, ": left out: not tied to this worktree (gitdir: ",
                    f.backLink ? std::string_view("unexpected content")
                               : std::string_view(f.backLink.error().message()),
                    ")"});
    return grants;
  }
  const std::string backPath = pathFrom(gitDirName, trimSpace(*f.backLink));
  if (backPath != gitFileName) {
    if (report)
      note(report, {"git path ", gitDirName,
                    ": left out: not tied to this worktree (its gitdir names ", backPath, ")"});
    return grants;
  }
  if (!f.backLinkLeadsTo || *f.backLinkLeadsTo != f.gitFileId) {
    if (report)
      note(report, {"git path ", gitDirName, ": left out: not tied to this worktree (",
                    backPath, " is not the .git file read)"});
    return grants;
  }
  grants.push_back({gitDirName, 0});

  // The shared directories, when commondir leads to the repository the
  // .git file named.
  if (!f.commondir) {
    if (f.commondir.error().osCode() != ENOENT && report)
      note(report, {"no shared git paths: ", gitDirName, "/commondir: ",
                    f.commondir.error().message()});
    return grants;
  }
  auto line = firstLine(*f.commondir);
  if (!line) {
    if (report)
      note(report, {"no shared git paths: ", gitDirName, "/commondir: ", line.error().message()});
    return grants;
  }
  if (line->empty()) return grants;
  if (!f.commondirLeadsTo || *f.commondirLeadsTo != *f.common) {
    if (report)
      note(report, {"no shared git paths: commondir names ", pathFrom(gitDirName, *line),
                    ", which does not lead to ", common});
    return grants;
  }
  // A repository whose references live in reftable keeps its reflogs there
  // too; any entry of that name counts, granted or not.
  const bool reftable = f.shared[kReftable] || f.shared[kReftable].error().osCode() != ENOENT;
  for (std::size_t i = 0; i < kSharedGitDirs.size(); ++i) {
    const std::string name = joinPath({common, kSharedGitDirs[i]});
    if (!f.shared[i]) {
      const bool missing = f.shared[i].error().osCode() == ENOENT;
      // The files store has no reftable; the reftable store needs no logs.
      if (missing && (i == kReftable || (i == kLogs && reftable))) {
        if (report && i == kLogs)
          note(report, {"git path ", name, ": absent, not needed: reftable holds the reflogs"});
        continue;
      }
      // A bare repository has no logs until its first logged update, which
      // a confined commit cannot make: the common directory stays closed.
      const bool noLogs = i == kLogs && missing;
      if (report)
        note(report, {"git path ", name, ": left out: not a real directory (",
                      f.shared[i].error().message(), ")",
                      noLogs ? "; commits cannot log until it exists: run \"mkdir " : "",
                      noLogs ? name : "", noLogs ? "\" once, outside the sandbox" : ""});
      continue;
    }
    grants.push_back({name, static_cast<int>(i) + 1});
  }
  // Under the files store, deleting a reference or packing references
  // rewrites packed-refs beside config and hooks, which stay closed.
  if (!reftable && f.shared[kRefs] && report)
    note(report, {"deleting or packing refs needs ", joinPath({common, "packed-refs"}),
                  ", which the command cannot write"});
  return grants;
}

Result<std::string> readGitFile(int dirFd, const std::string& name, struct stat* st) {
  // O_NONBLOCK keeps a FIFO from holding the launch; O_NOCTTY keeps a
  // terminal from becoming ours; O_NOFOLLOW refuses a link to anything
  // (the caller's standard input, /dev/zero, another repository's file).
  auto fd = openAt(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    if (fd.error().osCode() == ELOOP)
      return std::unexpected(Error::text("a symbolic link"));
    return std::unexpected(fd.error());
  }
  auto status = statFd(fd->get());
  if (!status) return std::unexpected(status.error());
  if (S_ISDIR(status->st_mode)) return std::unexpected(Error::text("a directory"));
  if (!S_ISREG(status->st_mode)) return std::unexpected(Error::text("not a regular file"));
  if (st != nullptr) *st = *status;
  // Read in small pieces: git's files are a line long, and a launch should
  // not clear and fault in 64 KiB for each.
  std::string content;
  char buf[4096];
  while (content.size() <= kMaxGitFile) {
    const std::size_t want = std::min(sizeof buf, kMaxGitFile + 1 - content.size());
    const ssize_t n = ::read(fd->get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::os(errno));
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  return content;
}

Result<std::string> parseGitFile(std::string_view content, const std::string& worktreeDir) {
  const std::string_view trimmed = trimSpace(content);
  constexpr std::string_view kPrefix = "gitdir: ";
  if (trimmed.find('\0') != std::string_view::npos || !trimmed.starts_with(kPrefix))
    return std::unexpected(Error::text("unexpected .git file content"));
  const std::string_view path = trimmed.substr(kPrefix.size());
  if (isAbsPath(path)) return cleanPath(path);
  return joinPath({worktreeDir, path});
}

Result<std::string> firstLine(std::string_view content) {
  const std::size_t nl = content.substr(0, kMaxGitFile).find('\n');
  if (nl == std::string_view::npos && content.size() >= kMaxGitFile)
    return std::unexpected(Error::text("first line too long"));
  std::string_view line = content.substr(0, nl);
  if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  if (line.find('\0') != std::string_view::npos)
    return std::unexpected(Error::text("unexpected content"));
  return std::string(trimSpace(line));
}

WorktreeGit resolveWorktreeGitPaths(int worktreeFd, const struct stat& st,
                                    const std::string& given, const Reporter& report) {
  Result<void> usable;
  if (!S_ISDIR(st.st_mode)) usable = std::unexpected(Error::os(ENOTDIR));
  return resolveAt(worktreeFd, "", given, usable, report);
}

WorktreeGit resolveWorktreeGitPaths(const std::string& worktreeDir, const Reporter& report) {
  auto fd = openAt(AT_FDCWD, worktreeDir, O_PATH | O_DIRECTORY);
  if (!fd) return resolveAt(-1, worktreeDir, worktreeDir, std::unexpected(fd.error()), report);
  auto place = descriptorPath(fd->get());
  return resolveAt(fd->get(), place ? *place : worktreeDir, worktreeDir, {}, report);
}

}  // namespace sandbox
