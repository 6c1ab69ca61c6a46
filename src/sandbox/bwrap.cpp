#include "sandbox/bwrap.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>

#include "sandbox/exec.h"
#include "sandbox/sys.h"

namespace sandbox {

std::vector<std::string> buildBwrapArgv(const std::string& worktreeDir,
                                        const std::vector<std::string>& extraPaths,
                                        const std::vector<std::string>& cmdArgs) {
  std::vector<std::string> argv = {
      "bwrap",
      "--ro-bind", "/", "/",
      // A private /dev: the standard devices and a pseudo-terminal instance
      // of its own, so reading devices works while nothing written there
      // reaches outside. It comes before the writable binds, which must not
      // be hidden by it when they lie under /dev.
      "--dev", "/dev",
      "--bind", worktreeDir, worktreeDir,
      "--bind", "/tmp", "/tmp",
      "--dev-bind", "/dev/null", "/dev/null",
      // Without these a command could write through /proc/PID/root of a
      // process outside, or (started by root) remount / read-write.
      "--unshare-pid",
      "--proc", "/proc",
      "--remount-ro", "/proc",
      "--cap-drop", "ALL",
      // Killing the launcher's pid (which bwrap now holds) ends the command.
      "--die-with-parent",
  };
  for (const std::string& p : extraPaths) {
    argv.push_back("--bind");
    argv.push_back(p);
    argv.push_back(p);
  }
  argv.push_back("--");
  argv.insert(argv.end(), cmdArgs.begin(), cmdArgs.end());
  return argv;
}

std::vector<std::string> bindableGitPaths(const std::vector<GitPath>& gitPaths) {
  std::vector<std::string> out;
  for (const GitPath& g : gitPaths) {
    // Followed as bwrap will follow it. The name was built from the
    // repository's real place, so only a change made since can make it
    // lead elsewhere, and then it is left out.
    auto fd = openAt(AT_FDCWD, g.name, O_PATH | O_DIRECTORY);
    if (!fd) continue;
    auto st = statFd(fd->get());
    if (!st || st->st_dev != g.dev || st->st_ino != g.ino) continue;
    out.push_back(g.name);
  }
  return out;
}

std::vector<struct stat> writableIdentities(const std::string& worktreeDir,
                                            const std::vector<GitPath>& gitPaths) {
  std::vector<struct stat> ids;
  for (const std::string& path : {worktreeDir, std::string("/tmp"), std::string("/dev/null")}) {
    if (auto st = statPath(path)) ids.push_back(*st);
  }
  for (const GitPath& g : gitPaths) {
    struct stat st {};
    st.st_dev = g.dev;
    st.st_ino = g.ino;
    ids.push_back(st);
  }
  return ids;
}

std::optional<std::string> outsideWritable(const std::string& candidate,
                                           const std::vector<struct stat>& writable) {
  if (candidate.find('\0') != std::string::npos) return std::nullopt;
  char buf[PATH_MAX];
  if (::realpath(candidate.c_str(), buf) == nullptr) return std::nullopt;
  const std::string resolved = buf;
  // Every directory on the resolved path is a real one; if any of them, or
  // the file itself, is in the writable set, an earlier command could have
  // put the file there.
  for (std::string p = resolved;; p = parentPath(p)) {
    auto st = statPath(p);
    if (!st) return std::nullopt;
    for (const struct stat& w : writable)
      if (sameFile(*st, w)) return std::nullopt;
    if (p == "/") break;
  }
  return resolved;
}

Error fallbackBwrap(const std::string& worktreeDir,
                    const std::vector<GitPath>& gitPaths,
                    const std::vector<std::string>& cmdArgs,
                    const EnvList& env) {
  const std::vector<struct stat> writable = writableIdentities(worktreeDir, gitPaths);
  auto bwrapPath = lookupCommand("bwrap", env, [&](const std::string& candidate) {
    return outsideWritable(candidate, writable);
  });
  if (!bwrapPath)
    return bwrapPath.error().wrap("bwrap not found (and landlock unavailable)");
  const auto argv = buildBwrapArgv(worktreeDir, bindableGitPaths(gitPaths), cmdArgs);
  return execFile(*bwrapPath, argv, env);
}

}  // namespace sandbox
