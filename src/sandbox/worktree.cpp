#include "sandbox/worktree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sandbox/sys.h"

namespace sandbox {

namespace {

constexpr std::size_t kMaxLine = 65536;

Result<std::string> readWhole(const std::string& path) {
  auto fd = openRead(path);
  if (!fd) return std::unexpected(fd.error());
  std::string content;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::os(errno));
    if (n == 0) return content;
    content.append(buf, static_cast<std::size_t>(n));
  }
}

// Kept unless the lookup says the path does not exist: a path that exists,
// or whose lookup failed otherwise, is left for the confinement to judge.
std::string ifPresent(std::string path) {
  auto st = statPath(path);
  if (!st && st.error().osCode() == ENOENT) return {};
  return path;
}

}  // namespace

Result<std::string> parseWorktreeGitDir(const std::string& worktreeDir) {
  auto content = readWhole(joinPath({worktreeDir, ".git"}));
  if (!content) return std::unexpected(content.error());
  const std::string_view trimmed = trimSpace(*content);
  constexpr std::string_view kPrefix = "gitdir: ";
  if (!trimmed.starts_with(kPrefix))
    return std::unexpected(Error::text("unexpected .git file content: " +
                                       std::string(trimmed)));
  const std::string_view path = trimmed.substr(kPrefix.size());
  if (isAbsPath(path)) return cleanPath(path);
  return joinPath({worktreeDir, path});
}

std::string resolveRepoRoot(const std::string& worktreeDir) {
  std::string dir = cleanPath(worktreeDir);
  while (true) {
    auto st = statPath(joinPath({dir, ".git"}));
    if (st && S_ISDIR(st->st_mode)) return dir;
    std::string parent = parentPath(dir);
    if (parent == dir) return {};
    dir = std::move(parent);
  }
}

bool isValidGitDir(const std::string& repoRoot, const std::string& gitDir) {
  const std::string prefix = joinPath({repoRoot, ".git", "worktrees"}) + "/";
  if (!gitDir.starts_with(prefix)) return false;
  const std::string_view rel = std::string_view(gitDir).substr(prefix.size());
  if (rel.empty() || rel == ".") return false;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    const std::string_view piece = rel.substr(start, slash - start);
    if (piece == "." || piece == "..") return false;
    if (slash == rel.size()) return true;
    start = slash + 1;
  }
}

Result<std::string> readFirstLine(const std::string& path) {
  auto fd = openRead(path);
  if (!fd) {
    if (fd.error().osCode() == ENOENT) return std::string();
    return std::unexpected(fd.error());
  }
  std::string line;
  char buf[4096];
  bool ended = false;
  while (!ended && line.size() < kMaxLine) {
    const std::size_t want = std::min(sizeof buf, kMaxLine - line.size());
    const ssize_t n = ::read(fd->get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (line.empty()) return std::unexpected(Error::os(errno));
      ended = true;  // keep what was read of the line
      break;
    }
    if (n == 0) {
      ended = true;
      break;
    }
    const std::string_view chunk(buf, static_cast<std::size_t>(n));
    const std::size_t nl = chunk.find('\n');
    if (nl != std::string_view::npos) {
      line.append(chunk.substr(0, nl));
      if (line.ends_with('\r')) line.pop_back();
      ended = true;
      break;
    }
    line.append(chunk);
  }
  if (!ended) return std::unexpected(Error::text("first line too long: " + path));
  return std::string(trimSpace(line));
}

CommonPaths parseCommondirPaths(const std::string& gitDir) {
  auto rel = readFirstLine(joinPath({gitDir, "commondir"}));
  if (!rel || rel->empty()) return {};
  // An absolute line names the common directory itself.
  const std::string commonAbs =
      isAbsPath(*rel) ? cleanPath(*rel) : joinPath({gitDir, *rel});
  return {ifPresent(joinPath({commonAbs, "objects"})),
          ifPresent(joinPath({commonAbs, "refs"})),
          ifPresent(joinPath({commonAbs, "logs"}))};
}

std::vector<ExtraPath> resolveWorktreeGitPaths(const std::string& worktreeDir) {
  auto gitDir = parseWorktreeGitDir(worktreeDir);
  if (!gitDir || gitDir->empty()) return {};
  const std::string repoRoot = resolveRepoRoot(worktreeDir);
  if (repoRoot.empty() || !isValidGitDir(repoRoot, *gitDir)) return {};

  // The ".git" and "commondir" files are writable from inside the sandbox,
  // so whatever they name is only trusted where it really lands: the git
  // directory strictly inside the repository's worktrees directory, the
  // shared paths exactly at the repository's own objects, refs and logs.
  auto gitRoot = resolvePath(joinPath({repoRoot, ".git"}));
  if (!gitRoot) return {};
  std::vector<ExtraPath> list;
  list.push_back({*gitDir, joinPath({*gitRoot, "worktrees"}), true});
  const CommonPaths common = parseCommondirPaths(*gitDir);
  if (common.objects.empty()) return list;
  list.push_back({common.objects, joinPath({*gitRoot, "objects"}), false});
  if (!common.refs.empty())
    list.push_back({common.refs, joinPath({*gitRoot, "refs"}), false});
  if (!common.logs.empty())
    list.push_back({common.logs, joinPath({*gitRoot, "logs"}), false});
  return list;
}

}  // namespace sandbox
