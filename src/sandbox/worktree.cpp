#include "sandbox/worktree.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "sandbox/paths.h"

namespace sandbox {

namespace {

// Where a name leads once every link is resolved, for reports only.
std::string whereItLeads(const std::string& path) {
  if (path.find('\0') != std::string::npos) return "(unnamed)";
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return errnoText(errno);
  return buf;
}

// The nearest ".git" above the worktree that is a directory itself, not a
// link to one. The worktree's own .git was just read as a file, so the walk
// starts at its parent.
Result<Fd> findAnchor(const std::string& worktreeDir, std::string& repoGit) {
  std::string dir = parentPath(worktreeDir);
  while (true) {
    const std::string candidate = joinPath({dir, ".git"});
    if (auto fd = openDirNoFollow(AT_FDCWD, candidate)) {
      repoGit = candidate;
      return fd;
    }
    std::string parent = parentPath(dir);
    if (parent == dir) return std::unexpected(Error::os(ENOENT));
    dir = std::move(parent);
  }
}

// The last element of a clean absolute path; "" for "/".
std::string_view baseName(std::string_view path) {
  return path.substr(path.rfind('/') + 1);
}

// Where the repository's git directory lies, as the kernel names the opened
// directory; the name it was found by when that cannot be read (no /proc).
// Either way the name is checked again wherever it is used.
std::string placeOf(int fd, const std::string& foundAs) {
  auto named = descriptorPath(fd);
  return named ? *named : foundAs;
}

class Resolver {
 public:
  Resolver(const std::string& worktreeDir, const Reporter& report)
      : wt_(worktreeDir), report_(report) {}

  WorktreeGit run() {
    resolve();
    return std::move(out_);
  }

 private:
  // A line for the debug report. Every call site asks report_ first, so
  // that a launch nobody watches works nothing out for it; kept out of
  // line, so that the common path stays small.
  [[gnu::cold, gnu::noinline]] void note(std::initializer_list<std::string_view> parts) {
    std::string line;
    for (std::string_view part : parts) line += part;
    report_(line);
  }

  // Why .git could not be read: the worktree itself may be what is missing.
  [[gnu::cold, gnu::noinline]] void noteUnreadable(const std::string& gitFileName,
                                                   const Error& error) {
    auto st = statPath(wt_);
    if (!st)
      note({"no git paths: ", wt_, ": ", st.error().message()});
    else if (!S_ISDIR(st->st_mode))
      note({"no git paths: ", wt_, ": ", errnoText(ENOTDIR)});
    else
      note({"no git paths: ", gitFileName, ": ", error.message()});
  }

  void admit(std::string name, Fd fd) {
    auto st = statFd(fd.get());
    if (!st) {
      if (report_)
        note({"git path ", name, ": left out: ", st.error().message()});
      return;
    }
    out_.paths.push_back({std::move(name), std::move(fd), st->st_dev, st->st_ino});
  }

  void resolve() {
    const std::string gitFileName = joinPath({wt_, ".git"});
    struct stat gitFileSt {};
    auto content = readGitFile(AT_FDCWD, gitFileName, &gitFileSt);
    if (!content) {
      if (report_) noteUnreadable(gitFileName, content.error());
      return;
    }
    if (content->size() > kMaxGitFile) {
      if (report_)
        note({"no git paths: ", gitFileName, ": larger than ", std::to_string(kMaxGitFile),
              " bytes"});
      return;
    }
    auto gitDirText = parseGitFile(*content, wt_);
    if (!gitDirText) {
      if (report_)
        note({"no git paths: ", gitFileName, ": ", gitDirText.error().message()});
      return;
    }

    std::string repoGit;
    auto anchor = findAnchor(wt_, repoGit);
    if (!anchor) {
      if (report_)
        note({"no git paths: no repository (.git directory) above ", wt_});
      return;
    }
    auto anchorSt = statFd(anchor->get());
    if (!anchorSt) return;
    const std::string place = placeOf(anchor->get(), repoGit);

    // The git directory is exactly one name below the repository's
    // worktrees directory, as git makes it, and is the very directory the
    // .git file names.
    const std::string_view name = baseName(*gitDirText);
    const std::string gitDirName = joinPath({place, "worktrees", name});
    if (name.empty() || name == "." || name == "..") {
      if (report_)
        note({"git path ", *gitDirText, ": left out: not inside ", place, "/worktrees"});
      return;
    }
    auto worktrees = openDirNoFollow(anchor->get(), "worktrees");
    Result<Fd> gitDir = std::unexpected(worktrees ? Error::os(ENOENT) : worktrees.error());
    if (worktrees) gitDir = openDirNoFollow(worktrees->get(), std::string(name));
    if (!gitDir) {
      if (report_)
        note({"git path ", gitDirName, ": left out: not a real directory (",
              gitDir.error().message(), ")"});
      return;
    }
    auto gitDirSt = statFd(gitDir->get());
    auto namedSt = statPath(*gitDirText);
    if (!gitDirSt || !namedSt || !sameFile(*gitDirSt, *namedSt)) {
      if (report_)
        note({"git path ", *gitDirText, ": left out: leads elsewhere (to ",
              whereItLeads(*gitDirText), "), not to ", gitDirName});
      return;
    }

    // Tied to this worktree: git's back-link names this very .git file.
    // Without it a .git file could borrow another worktree's git directory.
    auto back = readGitFile(gitDir->get(), "gitdir");
    if (back && back->size() <= kMaxGitFile && back->find('\0') == std::string::npos) {
      const std::string_view line = trimSpace(*back);
      const std::string backPath = isAbsPath(line) ? cleanPath(line)
                                                   : joinPath({gitDirName, line});
      auto backSt = statPath(backPath);
      if (line.empty() || !backSt || !sameFile(*backSt, gitFileSt)) {
        if (report_)
          note({"git path ", gitDirName, ": left out: not tied to this worktree (its gitdir names ",
                backPath, ")"});
        return;
      }
    } else {
      if (report_)
        note({"git path ", gitDirName, ": left out: not tied to this worktree (gitdir: ",
              back ? std::string_view("unexpected content") : back.error().message(), ")"});
      return;
    }

    admit(gitDirName, std::move(*gitDir));
    if (out_.paths.empty()) return;
    resolveCommon(out_.paths.back().fd.get(), gitDirName, *anchor, *anchorSt, place);
  }

  // The shared directories, when the git directory's commondir names the
  // repository's own git directory.
  void resolveCommon(int gitDirFd, const std::string& gitDirName, const Fd& anchor,
                     const struct stat& anchorSt, const std::string& place) {
    auto content = readGitFile(gitDirFd, "commondir");
    if (!content) {
      if (content.error().osCode() != ENOENT)
        if (report_)
          note({"no shared git paths: ", gitDirName, "/commondir: ", content.error().message()});
      return;
    }
    auto line = firstLine(*content);
    if (!line) {
      if (report_)
        note({"no shared git paths: ", gitDirName, "/commondir: ", line.error().message()});
      return;
    }
    if (line->empty()) return;
    const std::string common = isAbsPath(*line) ? cleanPath(*line) : joinPath({gitDirName, *line});
    auto commonSt = statPath(common);
    if (!commonSt || !sameFile(*commonSt, anchorSt)) {
      if (report_)
        note({"no shared git paths: commondir names ", common, ", which leads elsewhere (to ",
              whereItLeads(common), "), not to ", place});
      return;
    }
    for (const char* shared : {"objects", "refs", "logs"}) {
      const std::string sharedName = joinPath({place, shared});
      auto fd = openDirNoFollow(anchor.get(), shared);
      if (!fd) {
        if (report_)
          note({"git path ", sharedName, ": left out: not a real directory (", fd.error().message(),
                ")"});
        continue;
      }
      admit(sharedName, std::move(*fd));
    }
  }

  const std::string& wt_;
  const Reporter& report_;
  WorktreeGit out_;
};

}  // namespace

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

WorktreeGit resolveWorktreeGitPaths(const std::string& worktreeDir, const Reporter& report) {
  return Resolver(worktreeDir, report).run();
}

}  // namespace sandbox
