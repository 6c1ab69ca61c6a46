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
  return idOfFd(fd->get());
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

// What the .git file's text names: the git directory G, and its pieces when
// it is one name below a directory called worktrees.
struct Named {
  std::string gitDir;
  std::optional<LinkedGitDir> linked;
};

Result<Named> namedByGitFile(const std::string& content, const std::string& worktree) {
  auto gitDir = parseGitFile(content, worktree);
  if (!gitDir) return std::unexpected(gitDir.error());
  auto linked = splitLinkedGitDir(*gitDir);
  return Named{std::move(*gitDir), std::move(linked)};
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
void gather(GitFacts& f, Opened& opened, int worktreeFd, const std::string& given,
            const WritableIds& writable) {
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
  auto named = namedByGitFile(*f.gitFile, f.worktree);
  if (!named || !named->linked) return;
  const LinkedGitDir& linked = *named->linked;

  auto common = openAt(AT_FDCWD, linked.common, O_PATH | O_DIRECTORY);
  f.common = idOf(common);
  if (!f.common) return;
  if (auto place = descriptorPath(common->get())) f.commonPlace = std::move(*place);
  auto worktrees = openDirNoFollow(common->get(), "worktrees");
  Result<Fd> gitDir = std::unexpected(worktrees ? notLookedAt() : worktrees.error());
  if (worktrees) gitDir = openDirNoFollow(worktrees->get(), linked.name);
  f.gitDir = idOf(gitDir);
  if (!f.gitDir) return;
  f.gitDirNamed = idOfPath(named->gitDir);
  f.gitDirUpward = idsUpward(gitDir->get());
  if (writable) f.writable = writable();

  const std::string gitDirName = joinPath({commonName(f, linked), "worktrees", linked.name});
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

// Whether a line of the rule's report leaves a git path out, as opposed to
// one that explains what is fine as it is (a reftable repository without
// logs) or what stays closed on purpose (packed-refs).
bool leavesOut(std::string_view line) {
  return line.starts_with("no git paths: ") || line.starts_with("no shared git paths: ") ||
         (line.starts_with("git path ") && line.find(": left out: ") != std::string_view::npos);
}

// Each check of the rule says why it refuses, or nothing when it passes;
// the text goes to the report only when one was asked for.
using Refusal = std::optional<std::string>;

// The names the checks speak of, once the .git file has named a linked
// worktree's git directory.
struct Names {
  std::string gitFile;  // W/.git
  std::string gitDirText;  // G as the .git file names it
  LinkedGitDir linked;
  std::string common;   // C where it really lies
  std::string gitDir;   // N where it really lies
};

// 1. W/.git holds "gitdir: G", and G is one name below a worktrees
//    directory.
Result<Names> checkGitFile(const GitFacts& f) {
  const std::string gitFile = joinPath({f.worktree, ".git"});
  const auto refuse = [&](std::string why) {
    return std::unexpected(Error::text("no git paths: " + gitFile + why));
  };
  if (!f.worktreeOpened) return refuse("");  // reported by the caller
  if (!f.gitFile) return refuse(": " + f.gitFile.error().message());
  if (f.gitFile->size() > kMaxGitFile)
    return refuse(": larger than " + std::to_string(kMaxGitFile) + " bytes");
  auto named = namedByGitFile(*f.gitFile, f.worktree);
  if (!named) return refuse(": " + named.error().message());
  if (!named->linked)
    return refuse(" names " + named->gitDir + ", " + notLinkedReason(named->gitDir));
  Names n{gitFile, named->gitDir, *named->linked, "", ""};
  return n;
}

// 2. C can be opened, N is a real directory in it, and N is what G leads
//    to.
Refusal checkGitDir(const GitFacts& f, Names& n) {
  if (!f.common)
    return "no git paths: " + n.gitFile + " names " + n.gitDirText +
           ", whose repository cannot be opened (" + n.linked.common + ": " +
           f.common.error().message() + ")";
  n.common = commonName(f, n.linked);
  n.gitDir = joinPath({n.common, "worktrees", n.linked.name});
  if (!f.gitDir)
    return "git path " + n.gitDir + ": left out: not a real directory (" +
           f.gitDir.error().message() + ")";
  if (!f.gitDirNamed || *f.gitDirNamed != *f.gitDir)
    return "git path " + n.gitDirText + ": left out: leads elsewhere, not to " + n.gitDir;
  return std::nullopt;
}

// 3. Neither N nor C, nor a directory above either, is writable already.
//    The walk from N passes through C; one that does not has met a tree
//    that moved while it was walked.
Refusal checkOutsideWritable(const GitFacts& f, const Names& n) {
  const auto& up = f.gitDirUpward;
  if (up.empty() || up.front() != *f.gitDir || !containsId(up, *f.common))
    return "git path " + n.gitDir + ": left out: its repository moved while it was checked";
  for (const FileId& id : up)
    if (containsId(f.writable, id))
      return "git path " + n.gitDir +
             ": left out: it or a directory above it is writable by the command (the "
             "worktree, /tmp or an extra entry), so a command could have built it";
  return std::nullopt;
}

// 4. Tied to this worktree: git's back-link names this very .git file, by
//    its place and by identity. The text is compared as written, without
//    resolving links in it: a link in a place the command can write
//    (another worktree's .git turned into a link to this one) must not make
//    that worktree's registration this one's; nor may a hard link.
Refusal checkBackLink(const GitFacts& f, const Names& n) {
  const std::string prefix = "git path " + n.gitDir + ": left out: not tied to this worktree (";
  if (!f.backLink || f.backLink->size() > kMaxGitFile ||
      f.backLink->find('\0') != std::string::npos || trimSpace(*f.backLink).empty())
    return prefix + "gitdir: " +
           (f.backLink ? std::string("unexpected content") : f.backLink.error().message()) + ")";
  const std::string backPath = pathFrom(n.gitDir, trimSpace(*f.backLink));
  if (backPath != n.gitFile) return prefix + "its gitdir names " + backPath + ")";
  if (!f.backLinkLeadsTo || *f.backLinkLeadsTo != f.gitFileId)
    return prefix + backPath + " is not the .git file read)";
  return std::nullopt;
}

// 5. The shared directories, when commondir leads to the repository the
//    .git file named. An empty refusal text: only N, and nothing to say.
Refusal checkCommondir(const GitFacts& f, const Names& n) {
  const std::string prefix = "no shared git paths: ";
  if (!f.commondir)
    return f.commondir.error().osCode() == ENOENT
               ? std::string()
               : prefix + n.gitDir + "/commondir: " + f.commondir.error().message();
  auto line = firstLine(*f.commondir);
  if (!line) return prefix + n.gitDir + "/commondir: " + line.error().message();
  if (line->empty()) return std::string();
  if (!f.commondirLeadsTo || *f.commondirLeadsTo != *f.common)
    return prefix + "commondir names " + pathFrom(n.gitDir, *line) +
           ", which does not lead to " + n.common;
  return std::nullopt;
}

// A repository whose references live in reftable keeps its reflogs there
// too; any entry of that name counts, granted or not.
bool usesReftable(const GitFacts& f) {
  return f.shared[kReftable] || f.shared[kReftable].error().osCode() != ENOENT;
}

// 6. Each shared directory alone, when it is a real directory. The files
//    store has no reftable and the reftable store needs no logs: their
//    absence refuses nothing worth a word, or only a note.
Refusal checkShared(const GitFacts& f, const Names& n, std::size_t i) {
  if (f.shared[i]) return std::nullopt;
  const std::string name = joinPath({n.common, kSharedGitDirs[i]});
  const bool missing = f.shared[i].error().osCode() == ENOENT;
  if (missing && i == kReftable) return std::string();
  if (missing && i == kLogs && usesReftable(f))
    return "git path " + name + ": absent, not needed: reftable holds the reflogs";
  // A bare repository has no logs until its first logged update, which a
  // confined commit cannot make: the common directory stays closed.
  const bool noLogs = i == kLogs && missing;
  return "git path " + name + ": left out: not a real directory (" +
         f.shared[i].error().message() + ")" +
         (noLogs ? "; commits cannot log until it exists: run \"mkdir " + name +
                       "\" once, outside the sandbox"
                 : "");
}

// `place` is the worktree's real place, or empty to have it worked out from
// the descriptor when needed (`given` standing in when the kernel cannot
// name it).
WorktreeGit resolveAt(int worktreeFd, std::string place, const std::string& given,
                      Result<void> usable, const WritableIds& writable,
                      const Reporter& report) {
  GitFacts facts;
  if (place.empty() && report) [[unlikely]] {
    auto named = descriptorPath(worktreeFd);
    place = named ? std::move(*named) : given;
  }
  facts.worktree = std::move(place);
  Opened opened;
  facts.worktreeOpened = usable;
  if (usable) gather(facts, opened, worktreeFd, given, writable);
  WorktreeGit out;
  out.worktree = facts.worktree;
  out.noDotGit = !facts.gitFile && facts.gitFile.error().osCode() == ENOENT;
  // Only a .git file that was read can lead to paths left out; only then
  // are the reasons kept, so other launches build nothing for them.
  Reporter keep;
  if (facts.gitFile)
    keep = [&](const std::string& line) {
      if (leavesOut(line)) out.leftOut.push_back(line);
      if (report) report(line);
    };
  for (const GitGrant& g : decideWorktreeGit(facts, keep ? keep : report)) {
    const auto i = static_cast<std::size_t>(g.slot - 1);
    Fd& fd = g.slot == 0 ? opened.gitDir : opened.shared[i];
    const FileId id = g.slot == 0 ? *facts.gitDir : *facts.shared[i];
    out.paths.push_back({g.name, std::move(fd), id});
  }
  return out;
}

}  // namespace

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
  const auto refused = [&](const Refusal& why) {
    if (why && !why->empty() && report) note(report, {*why});
    return why.has_value();
  };
  if (!f.worktreeOpened) {
    if (report)
      note(report, {"no git paths: ", f.worktree, ": ", f.worktreeOpened.error().message()});
    return grants;
  }
  auto names = checkGitFile(f);
  if (!names) {
    refused(names.error().message());
    return grants;
  }
  if (refused(checkGitDir(f, *names)) || refused(checkOutsideWritable(f, *names)) ||
      refused(checkBackLink(f, *names)))
    return grants;
  grants.push_back({names->gitDir, 0});
  if (refused(checkCommondir(f, *names))) return grants;
  for (std::size_t i = 0; i < kSharedGitDirs.size(); ++i)
    if (!refused(checkShared(f, *names, i)))
      grants.push_back({joinPath({names->common, kSharedGitDirs[i]}), static_cast<int>(i) + 1});
  // Under the files store, deleting a reference or packing references
  // rewrites packed-refs beside config and hooks, which stay closed.
  if (!usesReftable(f) && f.shared[kRefs] && report)
    note(report, {"deleting or packing refs needs ", joinPath({names->common, "packed-refs"}),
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
                                    const std::string& given,
                                    const WritableIds& writable,
                                    const Reporter& report) {
  Result<void> usable;
  if (!S_ISDIR(st.st_mode)) usable = std::unexpected(Error::os(ENOTDIR));
  return resolveAt(worktreeFd, "", given, usable, writable, report);
}

WorktreeGit resolveWorktreeGitPaths(const std::string& worktreeDir,
                                    const WritableIds& writable,
                                    const Reporter& report) {
  auto fd = openAt(AT_FDCWD, worktreeDir, O_PATH | O_DIRECTORY);
  if (!fd)
    return resolveAt(-1, worktreeDir, worktreeDir, std::unexpected(fd.error()), writable,
                     report);
  auto place = descriptorPath(fd->get());
  return resolveAt(fd->get(), place ? *place : worktreeDir, worktreeDir, {}, writable, report);
}

}  // namespace sandbox
